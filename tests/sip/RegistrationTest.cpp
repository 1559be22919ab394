// The registration on its own, driven through TRegistrationLink by a fake client: the
// lifetime a 2xx grants and the refresh it arms, 423 followed once per value, the refresh
// when it is due, the public address learned from the 2xx (RFC 3581) and the keep-alives,
// and which unanswered REGISTER may have left a binding behind.
#include "sip/Registration.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TStrings = std::vector<std::string>;

// An hour past the clock's epoch, so a deadline worked out from it can't be mistaken for a
// default-constructed time point.
const TSIPClock::time_point Start = TSIPClock::time_point {} + 1h;
// The value a deadline holds while nothing is armed. As the largest time point, it is later than
// any armed deadline it is compared with.
constexpr auto Never = TSIPClock::time_point::max();

// Records what the registration asks for, one line each: "REGISTER <extra>" (with
// " refresh" for a refresh), "keep-alive", "contact <address>:<port>".
struct TFakeRegistrationLink : TRegistrationLink
{
    // Moves only when a test assigns it, so the deadlines can be compared exactly, with no
    // tolerance.
    TSIPClock::time_point Now = Start;
    TStrings Asked;

    TSIPClock::time_point RegistrationClock() const override { return Now; }
    TClientTransaction* SendRegister(std::string_view Extra, bool Refresh) override
    {
        // An empty Extra still leaves its separator: a plain request reads "REGISTER " and a plain
        // refresh "REGISTER  refresh" with two spaces, which the expected texts below must repeat.
        Asked.push_back("REGISTER " + std::string(Extra) + (Refresh ? " refresh" : ""));
        // No transaction is handed back, so the paths driven here have to work with a null result.
        return nullptr;
    }
    void SendKeepAlive() override { Asked.push_back("keep-alive"); }
    std::string ContactUri(const std::string& HostPort) const override
    {
        // A query, so it isn't recorded in Asked. The user part has to be the one in the Contact
        // lines of the 2xx texts, or no binding there would match ours.
        return "sip:alice@" + HostPort;
    }
    void MoveContact(const std::string& Address, uint16_t Port) override
    {
        Asked.push_back("contact " + Address + ":" + std::to_string(Port));
    }
};

struct TRegistering
{
    TFakeRegistrationLink Link;
    // Declared after Link because members are built in order and this one is given Link on
    // construction.
    TRegistration Registration { Link };
    TRegistering() { Registration.Start(1800); }
};

std::string Ok(const std::string& Lines)
{
    // This Via has neither received nor rport, so the answer names no public address. Lines must
    // bring its own CRLF after each header.
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.168.1.2:5060;branch=z9hG4bK1\r\n" + Lines;
}

// In each row with a lifetime the refresh comes 60 s before its end: 120 gives Start + 60s, and
// 1800, taken from Start(1800) when the answer names nothing, gives Start + 1740s.
TEST(Registration, A2xxGrantsALifetimeAndArmsItsRefresh)
{
    struct
    {
        const char* Case;
        std::string Lines;
        uint32_t Granted;
        TSIPClock::duration RefreshAfter; // max: none
    } Rows[] = {
        { "our Contact's expires", "Contact: <sip:alice@192.168.1.2:5060>;expires=120\r\n", 120,
          60s },
        { "in any case, among other bindings",
          "Contact: <sip:alice@10.0.0.9:5060>;expires=30, "
          "<sip:alice@192.168.1.2:5060>;EXPIRES=600\r\n",
          600, 540s },
        { "another binding's expires is not ours: the Expires header",
          "Contact: <sip:alice@10.0.0.9:5060>;expires=30\r\nExpires: 300\r\n", 300, 240s },
        { "nothing named: what we asked", "", 1800, 1740s },
        { "zero: no refresh", "Expires: 0\r\n", 0, TSIPClock::duration::max() },
        { "beyond 31 bits: capped", "Expires: 99999999999\r\n", 0x7FFFFFFF,
          std::chrono::seconds(0x7FFFFFFF - 60) },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        TRegistering Setup;
        Setup.Registration.Granted(Ok(Row.Lines), "192.168.1.2", 5060);
        EXPECT_EQ(Setup.Registration.GrantedExpires, Row.Granted);
        // The marker is turned into Never and not added to Start, since that sum would overflow
        // the clock's signed count.
        EXPECT_EQ(Setup.Registration.RefreshAt,
                  Row.RefreshAfter == TSIPClock::duration::max() ? Never
                                                                 : Start + Row.RefreshAfter);
        // A grant only arms the deadline; the REGISTER itself waits for RefreshRegistration.
        EXPECT_TRUE(Setup.Link.Asked.empty());
    }
}

// The clock stays at Start although the grant sets the refresh for Start + 60s, and the first row
// still sends: whether the refresh is due is for the caller to decide before this call.
TEST(Registration, TheRefreshGoesWhenDueOnlyForABindingThatExists)
{
    struct
    {
        const char* Case;
        bool Registered, CanSend;
        TStrings Asked;
    } Rows[] = {
        { "registered", true, true, { "REGISTER  refresh" } },
        { "a REGISTER under way, or no socket", true, false, {} },
        { "not registered", false, true, {} },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        TRegistering Setup;
        Setup.Registration.Granted(Ok("Expires: 120\r\n"), "192.168.1.2", 5060);
        // Set after Granted, so that the row's value is the one the refresh sees.
        Setup.Registration.Registered = Row.Registered;
        Setup.Registration.RefreshRegistration(Row.CanSend);
        EXPECT_EQ(Setup.Link.Asked, Row.Asked);
        // The deadline is used up even when nothing was sent; left in place, it would stay due and
        // fire again at once.
        EXPECT_EQ(Setup.Registration.RefreshAt, Never);
    }
}

TEST(Registration, A423IsFollowedOnceForEachLifetimeItNames)
{
    struct
    {
        const char* MinExpires;
        bool Refresh;
        bool Followed;
        std::string Expires; // asked for afterwards
    } Rows[] = {
        { "3600", false, true, "3600" },        { "3600", false, false, "3600" },
        { "7200", true, true, "7200" },         { "0", false, false, "7200" },
        { "-5", false, false, "7200" },         { "60s", false, false, "7200" },
        { "2147483648", false, false, "7200" }, { "", false, false, "7200" },
    };
    // One registration for the whole table, as the rows build on each other: the second 3600 is
    // refused because the first was followed, and the later rows expect the 7200 left by the
    // third. Their order matters.
    TRegistering Setup;
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.MinExpires);
        Setup.Link.Asked.clear();
        // An empty value leaves the header out altogether, instead of sending it with nothing
        // after the colon.
        const std::string Head = std::string("SIP/2.0 423 Interval Too Brief\r\n")
            + (*Row.MinExpires ? std::string("Min-Expires: ") + Row.MinExpires + "\r\n" : "");
        EXPECT_EQ(Setup.Registration.TooBrief(Head, Row.Refresh), Row.Followed);
        // A refused value leaves the earlier one standing. 2147483648, one past 31 bits, is
        // refused here, whereas an oversized Expires in a 2xx is capped.
        EXPECT_EQ(Setup.Registration.ExpiresValue, Row.Expires);
        TStrings Asked;
        if (Row.Followed)
            Asked.push_back(Row.Refresh ? "REGISTER  refresh" : "REGISTER ");
        EXPECT_EQ(Setup.Link.Asked, Asked);
    }
}

// The move needs a received address of our own family that differs from ours in address or port,
// compared by value and not by spelling. The Contact moves first; then a single REGISTER also
// removes the old binding with expires=0.
TEST(Registration, APublicAddressSeenByTheRegistrarIsRegisteredInPlaceOfOurs)
{
    const std::string Removal = "Contact: <sip:alice@192.168.1.2:5060>;expires=0\r\n";
    // The URI puts an IPv6 address in brackets, while Own and the address given to MoveContact
    // have none: in "contact 2001:db8::5:40000" the last number is the port.
    const std::string Removal6 = "Contact: <sip:alice@[fd00::2]:5060>;expires=0\r\n";
    struct
    {
        const char* Case;
        std::string Via;
        bool Learn;
        TStrings Asked;
        std::string Own = "192.168.1.2";
    } Rows[] = {
        { "another address and port",
          "192.168.1.2:5060;rport=40000;received=203.0.113.5",
          true,
          { "contact 203.0.113.5:40000", "REGISTER " + Removal } },
        { "another port only",
          "192.168.1.2:5060;rport=40000;received=192.168.1.2",
          true,
          { "contact 192.168.1.2:40000", "REGISTER " + Removal } },
        { "another address, no rport value: our port",
          "192.168.1.2:5060;received=203.0.113.5",
          true,
          { "contact 203.0.113.5:5060", "REGISTER " + Removal } },
        { "the same address and port",
          "192.168.1.2:5060;rport=5060;received=192.168.1.2",
          true,
          {} },
        { "no received", "192.168.1.2:5060;rport=40000", true, {} },
        { "received is no address", "192.168.1.2:5060;rport=40000;received=nat.example", true, {} },
        { "learning turned off", "192.168.1.2:5060;rport=40000;received=203.0.113.5", false, {} },
        { "IPv6: another address, written short in Contact",
          "[fd00::2]:5060;rport=40000;received=2001:db8:0:0::5",
          true,
          { "contact 2001:db8::5:40000", "REGISTER " + Removal6 },
          "fd00::2" },
        { "IPv6: our address spelled another way",
          "[fd00::2]:5060;rport=5060;received=fd00:0:0::2",
          true,
          {},
          "fd00::2" },
        { "IPv6 ours, an IPv4 address seen",
          "[fd00::2]:5060;rport=40000;received=203.0.113.5",
          true,
          {},
          "fd00::2" },
        { "IPv4 ours, an IPv6 address seen",
          "192.168.1.2:5060;rport=40000;received=2001:db8::5",
          true,
          {} },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        TRegistering Setup;
        // The Contact is the same IPv4 one even in the IPv6 rows; the outcome there rests on the
        // Via and Own.
        const std::string Head = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + Row.Via
            + ";branch=z9hG4bK1\r\nContact: <sip:alice@192.168.1.2:5060>;expires=120\r\n";
        const bool Learned = Setup.Registration.LearnedAddress(Head, Row.Own, 5060, Row.Learn);
        EXPECT_EQ(Learned, !Row.Asked.empty());
        EXPECT_EQ(Setup.Link.Asked, Row.Asked);
        EXPECT_EQ(Setup.Registration.Registered, Learned);
        EXPECT_EQ(Setup.Registration.KeepAliveAt, Learned ? Start + 25s : Never);
        if (!Learned)
            continue;
        // Learned once: the 2xx to the REGISTER that moved the binding grants it.
        Setup.Link.Asked.clear();
        // Own is still the old address, so the Via differs from it as before; what refuses is that
        // an address was already learned. Without this, each 2xx would cause another REGISTER.
        EXPECT_FALSE(Setup.Registration.LearnedAddress(Head, Row.Own, 5060, true));
        EXPECT_TRUE(Setup.Link.Asked.empty());
    }
}

TEST(Registration, KeepAlivesHoldTheMappingOfAPublicAddressOnly)
{
    TRegistering Setup;
    TRegistration& Registration = Setup.Registration;
    Registration.KeepAlive(true);
    EXPECT_TRUE(Setup.Link.Asked.empty());
    // An ASSERT, since the keep-alive checks below mean nothing unless an address was learned.
    ASSERT_TRUE(Registration.LearnedAddress(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.168.1.2:5060;rport=40000;received=203.0.113.5\r\n",
        "192.168.1.2", 5060, true));
    Setup.Link.Asked.clear();
    // Exactly the deadline set by learning; the next one is counted from here, giving Start + 50s.
    Setup.Link.Now = Start + 25s;
    Registration.KeepAlive(true);
    EXPECT_EQ(Setup.Link.Asked, (TStrings { "keep-alive" }));
    EXPECT_EQ(Registration.KeepAliveAt, Start + 50s);
    // No Granted call armed a refresh in this test, so the keep-alive is the next deadline.
    EXPECT_EQ(Registration.NextTimer(), Start + 50s);
    // Without a socket, none is sent and none armed.
    Registration.KeepAlive(false);
    EXPECT_EQ(Setup.Link.Asked.size(), 1u);
    EXPECT_EQ(Registration.KeepAliveAt, Never);
}

TEST(Registration, TheUnregisterAsksForZeroAndAStartForgetsEverything)
{
    TRegistering Setup;
    TRegistration& Registration = Setup.Registration;
    Registration.Granted(Ok("Expires: 120\r\n"), "192.168.1.2", 5060);
    // Raises the lifetime to 3600 and marks that value as followed, so that Removing has a value
    // to replace and Start has a mark to forget.
    Registration.TooBrief("SIP/2.0 423 Interval Too Brief\r\nMin-Expires: 3600\r\n", false);
    Registration.Removing();
    EXPECT_EQ(Registration.ExpiresValue, "0");
    EXPECT_EQ(Registration.RefreshAt, Never);
    // Asking for removal doesn't end the registration yet.
    EXPECT_TRUE(Registration.Registered);
    // Set by hand to the other state, so the check after Start shows that it was reset.
    Registration.Event.State = rgUnregistered;
    Registration.Start(600);
    EXPECT_EQ(Registration.ExpiresValue, "600");
    EXPECT_FALSE(Registration.Registered);
    EXPECT_EQ(Registration.GrantedExpires, 0u);
    EXPECT_EQ(Registration.Event.State, rgRegistered);
    EXPECT_EQ(Registration.NextTimer(), Never);
    // The 423 values followed before are followed again after a start.
    EXPECT_TRUE(
        Registration.TooBrief("SIP/2.0 423 Interval Too Brief\r\nMin-Expires: 3600\r\n", false));
}

// The verdict needs only the transaction and the transport error, with no registration object. An
// error of 0 stands for a request that simply got no answer.
TEST(Registration, AnUnansweredRegisterWithCredentialsMayHaveMadeABinding)
{
    struct
    {
        const char* Case;
        const char* Method;
        bool Authorized;
        int TransportError;
        bool MayRemain;
    } Rows[] = {
        { "with credentials, Timer F", "REGISTER", true, 0, true },
        { "without credentials: refused before any binding", "REGISTER", false, 0, false },
        { "with credentials that never left (ICMP)", "REGISTER", true, ECONNREFUSED, false },
        { "another request", "INVITE", true, 0, false },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        TClientTransaction Sent(Row.Method, 2, "z9hG4bK2", "sip:example.net", "...", {}, Start);
        // The flag alone tells that credentials were sent: the request text is the same "..." in
        // every row.
        Sent.Authorized = Row.Authorized;
        EXPECT_EQ(TRegistration::MayRemain(Sent, Row.TransportError), Row.MayRemain);
    }
}

} // namespace

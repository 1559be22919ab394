// Client transactions on an injected clock: the retransmission schedules of RFC 3261
// §17.1 and their time-outs, the ring time, CANCEL and the repeated ACK of a 2xx; and the
// checks of what is sent (texts refused, display names quoted, URIs read, challenges
// chosen).
#include "SIPTestKit.h"

#include "sip/md5.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using TStrings = std::vector<std::string>;

// A client started against a silent loopback server, on a clock that moves only when
// the test steps it from one armed timer to the next.
struct TTimed : ::testing::Test
{
    TFakeClock Clock;
    TPeer Server;
    TRecordingClient Client;
    // When each text was sent, in milliseconds of the fake clock.
    std::vector<long> SentAt;

    void SetUp() override
    {
        Client.OnSend = [this](TSIPClient* C) {
            Client.Sent.push_back(C->Output);
            SentAt.push_back(TFakeClock::Elapsed());
        };
        Client.BuildSdpOffer("127.0.0.1", 40000);
        Client.ServerPort = Server.Port();
        Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
        ASSERT_EQ(Client.ErrorCode, 0);
    }

    void Register()
    {
        Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
        ASSERT_EQ(Client.State, ssRegistered);
    }

    // Fires the timers one after the other up to Until milliseconds of the clock.
    void StepTo(long Until)
    {
        for (;;) {
            TSIPClock::time_point Next = Client.NextTimer();
            if (Next == TSIPClock::time_point::max()
                || Next - TFakeClock::Now
                    > std::chrono::milliseconds(Until - TFakeClock::Elapsed()))
                break;
            TFakeClock::Now = Next;
            Client.RunTimers();
        }
        TFakeClock::Now += std::chrono::milliseconds(Until - TFakeClock::Elapsed());
    }

    // The times at which texts beginning with Start were sent, and whether each one was
    // the same bytes as the first.
    std::vector<long> TimesOf(const std::string& Start)
    {
        std::vector<long> Times;
        std::string First;
        for (size_t i = 0; i < Client.Sent.size(); ++i)
            if (Client.Sent[i].compare(0, Start.size(), Start) == 0) {
                if (First.empty())
                    First = Client.Sent[i];
                EXPECT_EQ(Client.Sent[i], First) << "a repetition differs";
                Times.push_back(SentAt[i]);
            }
        return Times;
    }
};

TEST_F(TTimed, UnansweredRegisterRepeatsUpToT2AndEndsTheSendAtTimerF)
{
    StepTo(31999);
    EXPECT_EQ(
        TimesOf("REGISTER "),
        (std::vector<long> { 0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500 }));
    EXPECT_EQ(Client.State, ssRegistering);
    Client.Events.clear();
    StepTo(32000);
    EXPECT_TRUE(Client.TransactionTimedOut);
    EXPECT_EQ(Client.Events, (TStrings { "state 9", "ended", "state 0", "close" }));
    EXPECT_EQ(Client.Socket, -1);
    EXPECT_EQ(Client.NextTimer(), TSIPClock::time_point::max());
}

TEST_F(TTimed, AProvisionalAnswerKeepsTimerEAtT2)
{
    StepTo(100);
    Client.Feed(Response("100 Trying", Client.CallID, "1 REGISTER"));
    StepTo(31999);
    // The running Timer E fires at 500, then every T2; Timer F still ends it at 32 s.
    EXPECT_EQ(TimesOf("REGISTER "),
              (std::vector<long> { 0, 500, 4500, 8500, 12500, 16500, 20500, 24500, 28500 }));
    StepTo(32000);
    EXPECT_EQ(Client.State, ssIdle);
    EXPECT_EQ(Client.Socket, -1);
}

TEST_F(TTimed, UnansweredInviteDoublesTimerAAndEndsAtTimerBWithTheUnregister)
{
    Register();
    Client.Clear();
    SentAt.clear();
    long Called = TFakeClock::Elapsed();
    Client.Call("0612345678");
    StepTo(Called + 31999);
    std::vector<long> Times = TimesOf("INVITE ");
    for (long& Time : Times)
        Time -= Called;
    EXPECT_EQ(Times, (std::vector<long> { 0, 500, 1500, 3500, 7500, 15500, 31500 }));
    StepTo(Called + 32000);
    EXPECT_TRUE(Client.TransactionTimedOut);
    EXPECT_EQ(Client.Outgoing.CallStatus, 0);
    EXPECT_EQ(Client.Events, (TStrings { "state 3", "state 9", "ended", "state 1" }));
    EXPECT_EQ(Client.Sent.back().substr(0, 9), "REGISTER ");
    EXPECT_NE(Client.Sent.back().find("Expires: 0\r\n"), std::string::npos);
}

TEST_F(TTimed, RingTimeCancelsAndThe487EndsTheAttempt)
{
    Client.RingTimeout = 20s;
    Register();
    Client.Call("0612345678");
    Client.Feed(Response("180 Ringing", Client.CallID, "2 INVITE"));
    Client.Clear();
    // After the 180 the INVITE is not repeated; only the ring time is armed.
    StepTo(19999);
    EXPECT_TRUE(Client.Sent.empty());
    StepTo(20000);
    EXPECT_TRUE(Client.Outgoing.RingTimedOut);
    EXPECT_EQ(Client.State, ssCancelling);
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_EQ(Client.Sent[0].substr(0, 7), "CANCEL ");
    StepTo(20500); // the CANCEL is a transaction of its own: repeated until answered
    ASSERT_EQ(Client.Sent.size(), 2u);
    EXPECT_EQ(Client.Sent[1], Client.Sent[0]);
    Client.Feed(Response("200 OK", Client.CallID, "2 CANCEL"));
    Client.Feed(Response("487 Request Terminated", Client.CallID, "2 INVITE"));
    EXPECT_EQ(Client.Outgoing.CallStatus, 487);
    EXPECT_EQ(Client.Events, (TStrings { "state 8", "state 9", "ended", "state 1" }));
    ASSERT_EQ(Client.Sent.size(), 4u);
    EXPECT_EQ(Client.Sent[2].substr(0, 4), "ACK ");
    EXPECT_EQ(Client.Sent[3].substr(0, 9), "REGISTER ");
    // The 487 repeated: the same ACK again, nothing else.
    Client.Feed(Response("487 Request Terminated", Client.CallID, "2 INVITE"));
    ASSERT_EQ(Client.Sent.size(), 5u);
    EXPECT_EQ(Client.Sent[4], Client.Sent[2]);
}

TEST_F(TTimed, ACancelledInviteWithoutFinalAnswerIsGivenUp64T1Later)
{
    Register();
    Client.Call("0612345678");
    Client.Feed(Response("183 Session Progress", Client.CallID, "2 INVITE"));
    long Cancelled = TFakeClock::Elapsed();
    Client.HangUp();
    Client.Feed(Response("200 OK", Client.CallID, "2 CANCEL"));
    Client.Clear();
    StepTo(Cancelled + 32000);
    EXPECT_TRUE(Client.TransactionTimedOut);
    EXPECT_EQ(Client.Events, (TStrings { "state 9", "ended", "state 1" }));
}

TEST_F(TTimed, HangUpBeforeAnyProvisionalCancelsOnTheFirstAndAnAnswerThatCrossesIsByed)
{
    Register();
    Client.Call("0612345678");
    Client.Clear();
    Client.HangUp();
    EXPECT_EQ(Client.State, ssCancelling);
    EXPECT_TRUE(Client.Sent.empty()); // RFC 3261 §9.1: not before a provisional response
    Client.Feed(Response("100 Trying", Client.CallID, "2 INVITE"));
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_EQ(Client.Sent[0].substr(0, 7), "CANCEL ");
    // The callee answered before the CANCEL reached it: ACK, then BYE.
    Client.Feed(Response("200 OK", Client.CallID, "2 INVITE",
                         "Contact: <sip:bob@127.0.0.1:" + std::to_string(Server.Port()) + ">\r\n"));
    ASSERT_EQ(Client.Sent.size(), 3u);
    EXPECT_EQ(Client.Sent[1].substr(0, 4), "ACK ");
    EXPECT_EQ(Client.Sent[2].substr(0, 4), "BYE ");
    EXPECT_EQ(Client.State, ssHangingUp);
    Client.Feed(Response("481 Call/Transaction Does Not Exist", Client.CallID, "2 CANCEL"));
    Client.Feed(Response("200 OK", Client.CallID, "3 BYE"));
    EXPECT_EQ(Client.Events, (TStrings { "state 8", "state 13", "state 9", "ended", "state 1" }));
}

// RFC 3261 §9.1: the CANCEL's To is the INVITE's, even when the un-REGISTER went out
// while the CANCEL waited for a provisional response.
TEST_F(TTimed, ACancelThatWaitedCarriesTheInvitesToAfterTheUnregister)
{
    Register();
    Client.Call("0612345678");
    const auto ToLine = [](const std::string& Text) {
        const size_t At = Text.find("\r\nTo: ");
        return At == std::string::npos ? std::string()
                                       : Text.substr(At, Text.find("\r\n", At + 2) - At);
    };
    const std::string InviteTo = ToLine(Client.Sent.back());
    Client.HangUp();
    Client.Unregister();
    Client.Clear();
    Client.Feed(Response("180 Ringing", Client.CallID, "2 INVITE"));
    ASSERT_EQ(Client.Sent.size(), 1u);
    ASSERT_EQ(Client.Sent[0].substr(0, 7), "CANCEL ");
    EXPECT_EQ(ToLine(Client.Sent[0]), InviteTo);
    EXPECT_NE(InviteTo.find("0612345678"), std::string::npos);
}

TEST_F(TTimed, ARepeated2xxGetsTheSameAckInEveryLaterState)
{
    Register();
    Client.Call("0612345678");
    const std::string Ok = Response("200 OK", Client.CallID, "2 INVITE");
    Client.Feed(Ok);
    ASSERT_EQ(Client.State, ssConnected);
    std::string Ack = Client.Sent.back();
    ASSERT_EQ(Ack.substr(0, 4), "ACK ");
    Client.Clear();
    Client.Feed(Ok);
    Client.HangUp();
    Client.Unregister();
    Client.Feed(Ok);
    EXPECT_EQ(Client.Events, (TStrings { "state 13", "state 1" }));
    ASSERT_EQ(Client.Sent.size(), 4u);
    EXPECT_EQ(Client.Sent[0], Ack);
    EXPECT_EQ(Client.Sent[3], Ack);
    // The un-REGISTER's answer comes before the BYE's: the socket stays for the BYE.
    Client.Feed(Response("200 OK", Client.CallID, "4 REGISTER"));
    EXPECT_EQ(Client.State, ssIdle);
    EXPECT_NE(Client.Socket, -1);
    Client.Feed(Response("200 OK", Client.CallID, "3 BYE"));
    EXPECT_EQ(Client.Socket, -1);
}

TEST_F(TTimed, UnregisterWhileRingingCancelsTheCallAndClosesOnceItEnded)
{
    Register();
    Client.Call("0612345678");
    Client.Feed(Response("180 Ringing", Client.CallID, "2 INVITE"));
    Client.Clear();
    Client.Unregister();
    ASSERT_EQ(Client.Sent.size(), 2u);
    EXPECT_EQ(Client.Sent[0].substr(0, 7), "CANCEL ");
    EXPECT_EQ(Client.Sent[1].substr(0, 9), "REGISTER ");
    Client.Feed(Response("200 OK", Client.CallID, "3 REGISTER"));
    EXPECT_EQ(Client.State, ssIdle);
    EXPECT_NE(Client.Socket, -1); // the cancelled INVITE has not ended yet
    Client.Feed(Response("200 OK", Client.CallID, "2 CANCEL"));
    Client.Feed(Response("487 Request Terminated", Client.CallID, "2 INVITE"));
    EXPECT_EQ(Client.Sent.back().substr(0, 4), "ACK ");
    EXPECT_EQ(Client.Socket, -1);
    EXPECT_EQ(Client.Events, (TStrings { "state 1", "state 0", "close" }));
}

TEST_F(TTimed, QopCountsPerNonceAndStaleIsNoRefusal)
{
    const std::string Challenge
        = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int, auth\"\r\n";
    Client.Feed(Response("401 Unauthorized", Client.CallID, "1 REGISTER", Challenge));
    ASSERT_EQ(Client.Sent.size(), 2u);
    const std::string& Line = Client.Sent[1];
    auto Param = [&](const std::string& Text, const std::string& Name) {
        size_t At = Text.find("," + Name + "=");
        EXPECT_NE(At, std::string::npos) << Name;
        At += Name.size() + 2;
        if (Text[At] == '"')
            ++At;
        return Text.substr(At, Text.find_first_of("\",\r", At) - At);
    };
    std::string CNonce = Param(Line, "cnonce");
    EXPECT_EQ(Param(Line, "qop"), "auth");
    EXPECT_EQ(Param(Line, "nc"), "00000001");
    std::string HA1 = MD5Hex("alice:r:s3cret");
    EXPECT_EQ(Param(Line, "response"),
              MD5Hex(HA1 + ":n1:00000001:" + CNonce + ":auth:" + MD5Hex("REGISTER:sip:127.0.0.1")));
    EXPECT_EQ(Line.find("opaque"), std::string::npos);

    // stale=true: the same credentials with the new nonce, its count from 1.
    Client.Feed(Response("401 Unauthorized", Client.CallID, "2 REGISTER",
                         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=auth, "
                         "stale=TRUE\r\n"));
    ASSERT_EQ(Client.Sent.size(), 3u);
    EXPECT_EQ(Param(Client.Sent[2], "nonce"), "n2");
    EXPECT_EQ(Param(Client.Sent[2], "nc"), "00000001");
    EXPECT_NE(Param(Client.Sent[2], "cnonce"), CNonce);
    Client.Feed(Response("200 OK", Client.CallID, "3 REGISTER"));
    ASSERT_EQ(Client.State, ssRegistered);

    // The same nonce again (the un-REGISTER's challenge): the count goes on.
    Client.Unregister();
    Client.Feed(Response("401 Unauthorized", Client.CallID, "4 REGISTER",
                         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=auth\r\n"));
    EXPECT_EQ(Param(Client.Sent.back(), "nc"), "00000002");

    // A challenge to credentials just sent, not stale: refused once, and the send ends.
    Client.Events.clear();
    Client.Feed(Response("401 Unauthorized", Client.CallID, "5 REGISTER",
                         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n3\", qop=auth\r\n"));
    EXPECT_EQ(Client.Events, (TStrings { "state 0", "close", "error 6" }));
}

TEST(Checks, TextsWithLineBreaksOrNulAreRefusedBeforeAnythingIsSent)
{
    TPeer Server;
    const std::string Bad[] = { "a\rb", "a\nb", std::string("a\0b", 3) };
    for (const std::string& Text : Bad) {
        for (int Field = 0; Field < 3; ++Field) {
            TRecordingClient Client;
            Client.ServerPort = Server.Port();
            std::string Values[3] = { "Alice", "127.0.0.1", "alice" };
            Values[Field] = Text;
            EXPECT_THROW(Client.Start(Values[0], Values[1], Values[2], "pw"), EAbort);
            EXPECT_EQ(Client.ErrorCode, ErrorBadText);
            EXPECT_EQ(Client.Events, (TStrings { "error 8" }));
            EXPECT_TRUE(Client.Sent.empty());
            EXPECT_EQ(Client.Socket, -1);
        }
        TRecordingClient Client;
        Client.ServerPort = Server.Port();
        Client.Start("Alice", "127.0.0.1", "alice", "pw");
        Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
        Client.Clear();
        EXPECT_THROW(Client.Call("06" + Text), EAbort);
        EXPECT_EQ(Client.ErrorCode, ErrorBadText);
        EXPECT_TRUE(Client.Sent.empty());
        EXPECT_EQ(Client.State, ssRegistered);
    }
    EXPECT_TRUE(CheckSipText("Alice \"A\" \\ \t"));
}

TEST(Checks, DisplayNamesURIsAndChallenges)
{
    struct
    {
        const char *Name, *Sent;
    } Names[] = {
        { "Alice", "Alice" },
        { "Alice Smith", "Alice Smith" },
        { "a.b-c_d+e~f'g`h!i%j*k", "a.b-c_d+e~f'g`h!i%j*k" },
        { "", "" },
        { "Alice \"A\" \\", "\"Alice \\\"A\\\" \\\\\"" },
        { "Anne-Marie, dite <Zaza>", "\"Anne-Marie, dite <Zaza>\"" },
        { "G\xc3\xa9rard", "\"G\xc3\xa9rard\"" },
        { " lead", "\" lead\"" },
        { "two  spaces", "\"two  spaces\"" },
    };
    for (const auto& Row : Names)
        EXPECT_EQ(DisplayNameText(Row.Name), Row.Sent) << Row.Name;

    struct
    {
        const char* URI;
        bool Read;
        const char* Host;
        uint16_t Port;
    } URIs[] = {
        { "<sip:p1.example.com;lr>", true, "p1.example.com", 5060 },
        { "<sip:10.0.0.1:5070;lr;transport=udp>", true, "10.0.0.1", 5070 },
        { "\"Bob\" <sip:bob:pw@192.0.2.9:5999;transport=udp>;expires=60", true, "192.0.2.9", 5999 },
        { "sip:bob@host?subject=x", true, "host", 5060 },
        { "sip:bob@host:0", false, "", 0 },
        { "sip:bob@host:70000", false, "", 0 },
        // RFC 5118: an IPv6 reference, the address read without its brackets.
        { "<sip:[2001:db8::1]:5070>", true, "2001:db8::1", 5070 },
        { "<sip:bob@[2001:DB8:0::1];lr>", true, "2001:db8::1", 5060 },
        { "<sip:[2001:db8::1]x>", false, "", 0 },
        { "<sip:[2001:db8::1:5060>", false, "", 0 },
        { "<sip:[printer]:5060>", false, "", 0 },
        { "<sip:[192.0.2.1]:5060>", false, "", 0 },
        { "no scheme", false, "", 0 },
    };
    for (const auto& Row : URIs) {
        std::string Host;
        uint16_t Port = 0;
        EXPECT_EQ(URIHostPort(Row.URI, Host, Port), Row.Read) << Row.URI;
        if (Row.Read) {
            EXPECT_EQ(Host, Row.Host) << Row.URI;
            EXPECT_EQ(Port, Row.Port) << Row.URI;
        }
    }
    // Over TLS, a URI that names no port is at 5061; one that names a port keeps it.
    for (const auto& [URI, Expected] :
         { std::pair { "<sip:proxy.example.net;transport=tls;lr>", 5061 },
           std::pair { "<sips:[2001:db8::1]>", 5061 },
           std::pair { "<sip:192.0.2.1:5060;lr>", 5060 } }) {
        std::string Host;
        uint16_t Port = 0;
        EXPECT_TRUE(URIHostPort(URI, Host, Port, 5061)) << URI;
        EXPECT_EQ(Port, Expected) << URI;
    }

    struct
    {
        std::vector<std::string> Values;
        const char* Realm; // of the challenge chosen; empty when none
    } Challenges[] = {
        { { "Digest realm=\"a\", nonce=\"1\"" }, "a" },
        { { "Digest realm=\"a\", algorithm=SHA-256", "Digest realm=\"b\", algorithm=MD5" }, "b" },
        { { "Digest realm=\"a\", algorithm=SHA-256, Digest realm=\"b\", nonce=\"2\"" }, "b" },
        { { "Basic realm=\"a\"", "digest realm=\"c\", algorithm=md5" }, "c" },
        { { "Digest realm=\"a\", algorithm=MD5-sess" }, "" },
        { {}, "" },
    };
    for (const auto& Row : Challenges) {
        std::string Chosen = ChooseChallenge(Row.Values);
        EXPECT_EQ(Chosen.empty() ? "" : DigestParam("realm", Chosen), Row.Realm);
        EXPECT_EQ(Chosen.empty(), std::string(Row.Realm).empty());
    }
}

} // namespace

namespace {

// RFC 3261 §10.2.8: a 423 is followed with its Min-Expires once; the same value again
// ends the registration. §10.2.4: the lifetime granted is refreshed before it runs out,
// also during a call, whose state its answers (a challenge included) leave alone.
TEST_F(TTimed, TooBriefFollowedOnceAndGrantedLifetimeRefreshedDuringACall)
{
    Client.Feed(
        Response("423 Interval Too Brief", Client.CallID, "1 REGISTER", "Min-Expires: 3600\r\n"));
    ASSERT_EQ(Client.Sent.size(), 2u);
    EXPECT_NE(Client.Sent[1].find("CSeq: 2 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(Client.Sent[1].find("\r\nExpires: 3600\r\n"), std::string::npos);
    Client.Feed(Response("200 OK", Client.CallID, "2 REGISTER", "Expires: 120\r\n"));
    ASSERT_EQ(Client.State, ssRegistered);
    EXPECT_EQ(Client.Registration.GrantedExpires, 120u);

    Client.Call("bob");
    Client.Feed(Response("200 OK", Client.CallID, "3 INVITE", "Contact: <sip:bob@127.0.0.1>\r\n"));
    ASSERT_EQ(Client.State, ssConnected);
    const size_t Before = Client.Sent.size();
    StepTo(59999);
    EXPECT_EQ(Client.Sent.size(), Before);
    StepTo(60000);
    ASSERT_EQ(Client.Sent.size(), Before + 1);
    const std::string& Refresh = Client.Sent.back();
    EXPECT_EQ(Refresh.rfind("REGISTER sip:127.0.0.1 SIP/2.0\r\n", 0), 0u) << Refresh;
    EXPECT_NE(Refresh.find("\r\nTo: Alice <sip:alice@127.0.0.1>\r\n"), std::string::npos);
    Client.Feed(Response("401 Unauthorized", Client.CallID, "4 REGISTER",
                         "WWW-Authenticate: Digest realm=\"r\",nonce=\"n\"\r\n"));
    EXPECT_EQ(Client.State, ssConnected);
    ASSERT_EQ(Client.Sent.size(), Before + 2);
    EXPECT_NE(Client.Sent.back().find("\r\nAuthorization: Digest "), std::string::npos);
    Client.Feed(Response("200 OK", Client.CallID, "5 REGISTER", "Expires: 3600\r\n"));
    EXPECT_EQ(Client.State, ssConnected);
    EXPECT_EQ(Client.Registration.GrantedExpires, 3600u);
    // The BYE still goes to the callee, along the dialog.
    Client.HangUp();
    EXPECT_EQ(Client.Sent.back().rfind("BYE sip:bob@127.0.0.1 SIP/2.0\r\n", 0), 0u)
        << Client.Sent.back();
}

TEST_F(TTimed, TheSameMinExpiresTwiceEndsTheRegistration)
{
    Client.Feed(
        Response("423 Interval Too Brief", Client.CallID, "1 REGISTER", "Min-Expires: 3600\r\n"));
    Client.Feed(
        Response("423 Interval Too Brief", Client.CallID, "2 REGISTER", "Min-Expires: 3600\r\n"));
    EXPECT_EQ(Client.Sent.size(), 2u);
    EXPECT_EQ(Client.State, ssIdle);
    EXPECT_EQ(Client.Registration.Event.State, rgRefused);
    EXPECT_EQ(Client.Registration.Event.Status, 423);
}

} // namespace

namespace {

// RFC 3581: the REGISTER's 2xx shows another address and port than ours (a NAT): the
// public ones are registered in place of the private binding, and go into the INVITE's
// Contact and SDP; CR LF keep-alives every 25 s hold the mapping. Without a difference,
// or with the learning off, nothing changes.
TEST_F(TTimed, PublicAddressFromTheRegisterAnswerIsRegisteredAndUsed)
{
    const std::string Private = "sip:alice@127.0.0.1:" + std::to_string(Client.LocalSipPort);
    Client.Feed("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:"
                + std::to_string(Client.LocalSipPort)
                + ";rport=40000;received=198.51.100.7;branch=z9hG4bK1\r\n"
                  "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>;tag=r\r\n"
                  "Call-ID: "
                + Client.CallID + "\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(Client.State, ssRegistered);
    ASSERT_EQ(Client.Sent.size(), 2u);
    const std::string& Again = Client.Sent[1];
    EXPECT_NE(Again.find("Contact: Alice <sip:alice@198.51.100.7:40000>\r\n"), std::string::npos)
        << Again;
    EXPECT_NE(Again.find("Contact: <" + Private + ">;expires=0\r\n"), std::string::npos) << Again;
    Client.Feed(Response("200 OK", Client.CallID, "2 REGISTER"));
    ASSERT_EQ(Client.State, ssRegistered);

    Client.Call("bob");
    const std::string& Invite = Client.Sent.back();
    EXPECT_NE(Invite.find("Contact: Alice <sip:alice@198.51.100.7:40000>\r\n"), std::string::npos);
    EXPECT_NE(Invite.find("o=Talvexine "), std::string::npos);
    EXPECT_NE(Invite.find(" IN IP4 198.51.100.7\r\ns=SIP Call\r\nc=IN IP4 198.51.100.7\r\n"),
              std::string::npos)
        << Invite;
    const size_t Before = Client.Sent.size();
    Client.Feed(Response("180 Ringing", Client.CallID, "3 INVITE"));
    StepTo(TFakeClock::Elapsed() + 25000);
    ASSERT_GT(Client.Sent.size(), Before);
    EXPECT_EQ(Client.Sent.back(), "\r\n\r\n");
}

} // namespace

namespace {

// RFC 3261 §8.2.2.3: a request that requires an extension we do not know gets 420 with
// Unsupported naming it; the extensions we know (100rel, timer) are no reason.
TEST_F(TTimed, RequiredUnknownExtensionRefusedWith420)
{
    Register();
    auto Options = [this](const std::string& Require) {
        Client.Feed("OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK"
                    + std::to_string(Client.Sent.size())
                    + "\r\nFrom: <sip:x@127.0.0.1>;tag=x\r\nTo: <sip:alice@127.0.0.1>\r\n"
                      "Call-ID: other@x\r\nCSeq: 1 OPTIONS\r\n"
                    + Require + "Content-Length: 0\r\n\r\n");
        return Client.Sent.back();
    };
    const std::string Refused = Options("Require: foo, 100rel\r\nRequire: bar\r\n");
    EXPECT_EQ(Refused.rfind("SIP/2.0 420 Bad Extension\r\n", 0), 0u) << Refused;
    EXPECT_NE(Refused.find("\r\nUnsupported: foo, bar\r\n"), std::string::npos) << Refused;
    EXPECT_EQ(Options("Require: timer, 100rel\r\n").rfind("SIP/2.0 200 OK\r\n", 0), 0u);
}

} // namespace

namespace {

// RFC 4028 as the caller, on the fake clock.
struct TSessionTimed : TTimed
{
    void Answer(const std::string& Extra)
    {
        Register();
        Client.Call("bob");
        Client.Feed(Response("200 OK", Client.CallID, "2 INVITE",
                             "Contact: <sip:bob@127.0.0.1>\r\n" + Extra,
                             "v=0\r\no=b 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                             "t=0 0\r\nm=audio 5004 RTP/AVP 8\r\n"));
        ASSERT_EQ(Client.State, ssConnected);
    }
    size_t Count(const std::string& Start) const
    {
        return static_cast<size_t>(
            std::count_if(Client.Sent.begin(), Client.Sent.end(),
                          [&](const std::string& Text) { return Text.rfind(Start, 0) == 0; }));
    }
};

// We refresh (refresher=uac) at half the interval, with UPDATE where allowed; its 2xx
// arms the next refresh.
TEST_F(TSessionTimed, RefresherRefreshesWithUpdateAtHalfTheInterval)
{
    Answer("Require: timer\r\nSession-Expires: 90;refresher=uac\r\n"
           "Allow: INVITE, ACK, BYE, UPDATE\r\n");
    const long Answered = TFakeClock::Elapsed();
    StepTo(Answered + 44999);
    EXPECT_EQ(Count("UPDATE "), 0u);
    StepTo(Answered + 45000);
    ASSERT_EQ(Count("UPDATE "), 1u);
    const std::string& Update = Client.Sent.back();
    EXPECT_EQ(Update.rfind("UPDATE sip:bob@127.0.0.1 SIP/2.0\r\n", 0), 0u);
    EXPECT_NE(Update.find("\r\nSession-Expires: 90;refresher=uac\r\n"), std::string::npos);
    EXPECT_NE(Update.find("\r\nTo: <sip:bob@127.0.0.1>;tag=far\r\n"), std::string::npos);
    Client.Feed(
        Response("200 OK", Client.CallID, "3 UPDATE", "Session-Expires: 90;refresher=uac\r\n"));
    StepTo(Answered + 89999);
    EXPECT_EQ(Count("UPDATE "), 1u);
    StepTo(Answered + 90000);
    EXPECT_EQ(Count("UPDATE "), 2u);
    EXPECT_EQ(Count("BYE "), 0u);
}

// Without UPDATE allowed, a re-INVITE with our session, its origin's version one higher;
// its 2xx is acknowledged in the dialog.
TEST_F(TSessionTimed, RefresherWithoutUpdateSendsReInviteWithTheNextVersion)
{
    Answer("Session-Expires: 120;refresher=uac\r\n");
    const std::string Offer = Client.LocalSdp;
    StepTo(TFakeClock::Elapsed() + 60000);
    ASSERT_EQ(Count("INVITE "), 2u);
    const std::string ReInvite = Client.Sent.back();
    EXPECT_EQ(ReInvite.rfind("INVITE sip:bob@127.0.0.1 SIP/2.0\r\n", 0), 0u);
    EXPECT_NE(ReInvite.find("\r\nSession-Expires: 120;refresher=uac\r\n"), std::string::npos);
    const size_t Origin = Offer.find("o=Talvexine ");
    const std::string OldOrigin = Offer.substr(Origin, Offer.find("\r\n", Origin) - Origin);
    EXPECT_EQ(ReInvite.find(OldOrigin), std::string::npos);
    Client.Feed(
        Response("200 OK", Client.CallID, "3 INVITE", "Session-Expires: 120;refresher=uac\r\n"));
    EXPECT_EQ(Client.Sent.back().rfind("ACK sip:bob@127.0.0.1 SIP/2.0\r\n", 0), 0u);
    EXPECT_NE(Client.Sent.back().find("CSeq: 3 ACK\r\n"), std::string::npos);
    EXPECT_EQ(Client.State, ssConnected);
}

// The far end refreshes (refresher=uas): its refresh restarts the timer; when none comes,
// BYE min(32 s, a third) before the interval ends, and the call ends as expired.
TEST_F(TSessionTimed, FarEndRefresherSilentGetsByeBeforeTheEnd)
{
    Answer("Session-Expires: 90;refresher=uas\r\n");
    const long Answered = TFakeClock::Elapsed();
    StepTo(Answered + 50000);
    Client.Feed(
        "UPDATE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKu1\r\n"
        "From: <sip:bob@127.0.0.1>;tag=far\r\nTo: "
        + Client.FromLine.substr(6, Client.FromLine.size() - 8) + "\r\nCall-ID: " + Client.CallID
        + "\r\nCSeq: 7 UPDATE\r\nSession-Expires: 90;refresher=uac\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(Client.Sent.back().rfind("SIP/2.0 200 OK\r\n", 0), 0u) << Client.Sent.back();
    EXPECT_NE(Client.Sent.back().find("\r\nSession-Expires: 90;refresher=uac\r\n"),
              std::string::npos);
    StepTo(Answered + 50000 + 59999);
    EXPECT_EQ(Count("BYE "), 0u);
    StepTo(Answered + 50000 + 60000);
    EXPECT_EQ(Count("BYE "), 1u);
    EXPECT_EQ(Client.CallEnd.Cause, ccSessionExpired);
}

// §7.3: 422 is retried once with its Min-SE as the interval asked for; the user's own
// header lines go with every INVITE of the call, before its body's type.
TEST_F(TSessionTimed, TooSmallRetriedWithMinSE)
{
    Client.UserHeaders = { "P-Asserted-Identity: <sip:+33123456789@example.net>" };
    Register();
    Client.Call("bob");
    Client.Feed(
        Response("422 Session Interval Too Small", Client.CallID, "2 INVITE", "Min-SE: 1800\r\n"));
    ASSERT_EQ(Count("INVITE "), 2u);
    EXPECT_NE(Client.Sent.back().find("\r\nSession-Expires: 1800\r\nMin-SE: 1800\r\n"
                                      "P-Asserted-Identity: <sip:+33123456789@example.net>\r\n"
                                      "Content-Type: application/sdp\r\n"),
              std::string::npos)
        << Client.Sent.back();
    Client.Feed(
        Response("422 Session Interval Too Small", Client.CallID, "3 INVITE", "Min-SE: 1800\r\n"));
    EXPECT_EQ(Count("INVITE "), 2u);
    EXPECT_EQ(Client.CallEnd.Cause, ccRejected);
    EXPECT_EQ(Client.CallEnd.Status, 422);
}

} // namespace

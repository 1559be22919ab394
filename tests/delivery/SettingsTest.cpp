// What a user types, in the form it goes on the wire: the user part's escapes (RFC 3261
// §25.1), the domain with its port, the destination's forms; and every fault listed.
#include "delivery/Settings.h"
#include "delivery/StunBinding.h"

#include <gtest/gtest.h>

namespace {

// Runs tables of typed text through the settings readers and compares each result with the form
// expected on the wire. EscapeUserPart has no way to refuse and just returns text. ReadDomain and
// ReadDestination return an optional and put the reason for a refusal in Why, while ReadStunServer
// returns a bool and fills Host and Port. CheckSettings takes a whole TDeliverySettings, returns
// its faults as a list and rewrites the fields in place. The tests share no state, so a new form
// needs only a new row.
TEST(Settings, UserPartEscapes)
{
    // A percent sign stays only when two hex digits follow: "%4" has one, so its sign becomes %25
    // and the result is "%254". Escaping goes byte by byte, so the two UTF-8 bytes of "é" give
    // %C3%A9. The semicolon and question mark are escaped although the RFC's grammar allows them
    // in a user part.
    const std::pair<std::string_view, std::string_view> Cases[] = {
        { "0612345678", "0612345678" },
        { "+33-1.(2)_!~*'", "+33-1.(2)_!~*'" },
        { "a&b=c$d,e/f", "a&b=c$d,e/f" },
        { "06 12", "06%2012" },
        { "a>b", "a%3Eb" },
        { "a;tag=x", "a%3Btag=x" },
        { "a?b", "a%3Fb" },
        { "%41ok", "%41ok" }, // an escape already there stays
        { "100%", "100%25" },
        { "%4", "%254" },
        { "é", "%C3%A9" },
        { std::string_view("\x01\xff", 2), "%01%FF" },
    };
    for (const auto& [Typed, Wire] : Cases)
        EXPECT_EQ(EscapeUserPart(Typed), Wire) << Typed;
}

TEST(Settings, DomainForms)
{
    struct TCase
    {
        std::string_view Typed;
        std::string_view Host; // empty: refused
        // Unset when no port was typed: the reader reports that as such and fills in no default.
        std::optional<uint16_t> Port;
    };
    // A lone "2001:db8::1" is all address, its last group not taken for a port; only what follows
    // the closing bracket is one. So "sip:[2001:db8::1]:5070" loses its scheme, keeps its brackets
    // in Host and gives 5070.
    const TCase Cases[] = {
        { "sip.example.net", "sip.example.net", std::nullopt },
        { "sip.example.net:5080", "sip.example.net", 5080 },
        { "sip:sip.example.net", "sip.example.net", std::nullopt },
        { "SIP:10.0.0.1:5062", "10.0.0.1", 5062 },
        { "host:0", "", std::nullopt },
        { "host:70000", "", std::nullopt },
        { "host:", "", std::nullopt },
        { "host:50a", "", std::nullopt },
        { "", "", std::nullopt },
        { "sip:", "", std::nullopt },
        { "a b", "", std::nullopt },
        { "host>x", "", std::nullopt },
        { "host\r", "", std::nullopt },
        // IPv6: in brackets with or without a port; alone it gets its brackets.
        { "[2001:db8::1]", "[2001:db8::1]", std::nullopt },
        { "sip:[2001:db8::1]:5070", "[2001:db8::1]", 5070 },
        { "2001:db8::1", "[2001:db8::1]", std::nullopt },
        { "[2001:db8::1]:0", "", std::nullopt },
        { "[2001:db8::1", "", std::nullopt },
        { "[2001:db8::1]x", "", std::nullopt },
        { "[2001:db8::1]:", "", std::nullopt },
        { "[fe80::1%eth0]", "", std::nullopt },
        { "[192.0.2.1]", "", std::nullopt },
        { "[host]:5060", "", std::nullopt },
        // ... after sips: and with a transport parameter.
        { "sips:[2001:db8::1]:5061;transport=tls", "[2001:db8::1]", 5061 },
        { "2001:db8::1;transport=tcp", "[2001:db8::1]", std::nullopt },
    };
    for (const TCase& Case : Cases) {
        // Fresh for each row, so a reason left by an earlier refusal cannot satisfy the check
        // below.
        std::string Why;
        const auto Domain = ReadDomain(Case.Typed, Why);
        EXPECT_EQ(Domain.has_value(), !Case.Host.empty()) << Case.Typed << ": " << Why;
        // The check above does not end the test, so a row wrongly refused still gets here and must
        // not be dereferenced.
        if (Domain) {
            EXPECT_EQ(Domain->Host, Case.Host);
            EXPECT_EQ(Domain->Port, Case.Port) << Case.Typed;
        } else {
            EXPECT_NE(Why.find("--domain"), std::string::npos) << Why;
        }
    }
}

TEST(Settings, DestinationForms)
{
    // Without an @ the scheme is dropped and the whole text escaped; with one, the scheme stays
    // and only the part before the @ is escaped. The literal holding a NUL is split so that "\0"
    // and "5" do not merge into one octal escape, and its length is given because a plain C string
    // would end at the NUL.
    const std::pair<std::string_view, std::string_view> Cases[] = {
        { "555", "555" },
        { "555\r", "555" }, // a line of a CR LF file
        { "sip:555", "555" },
        { "06 12 34", "06%2012%2034" },
        { "a>b", "a%3Eb" },
        { "bob@example.net", "bob@example.net" },
        { "sip:bob@example.net", "sip:bob@example.net" },
        { "sip:b;x@example.net:5062;transport=udp", "sip:b%3Bx@example.net:5062;transport=udp" },
        // refused
        { "", "" },
        { "\r", "" },
        { "sip:", "" },
        { "55\r5", "" },
        { "555\n", "" },
        { std::string_view("5\0"
                           "5",
                           3),
          "" },
        { "@example.net", "" },
        { "bob@", "" },
        { "bob@exa>mple", "" },
        { "bob@host;x=<y>", "" },
    };
    // An empty Wire marks a row that must be refused.
    for (const auto& [Typed, Wire] : Cases) {
        std::string Why;
        const auto Destination = ReadDestination(Typed, Why);
        EXPECT_EQ(Destination.has_value(), !Wire.empty()) << Typed << ": " << Why;
        if (Destination)
            EXPECT_EQ(*Destination, Wire);
        else
            EXPECT_NE(Why.find("--to"), std::string::npos) << Why;
    }
}

TEST(Settings, EveryFaultIsListedAndTheDomainPortIsTheServers)
{
    TDeliverySettings Settings;
    Settings.AccountId = "a>b";
    // ReadDomain accepts this text by itself; it is a fault here, beside a ServerPort of 5060 and
    // the true passed below.
    Settings.Domain = "host:5080";
    Settings.ServerPort = 5060;
    Settings.Destination = "";
    Settings.DisplayName = "Al\nice";
    const auto Faults = CheckSettings(Settings, true);
    std::vector<TSettingsField> Fields;
    for (const TSettingsFault& Fault : Faults)
        Fields.push_back(Fault.Field);
    // Compares whole vectors, so the order of the faults counts, as does one fault per field.
    // Password is listed because it was never set.
    EXPECT_EQ(Fields,
              (std::vector<TSettingsField> { TSettingsField::DisplayName, TSettingsField::Account,
                                             TSettingsField::Password, TSettingsField::Domain,
                                             TSettingsField::Destination }));

    TDeliverySettings Good;
    Good.AccountId = "095";
    Good.Password = "pw";
    Good.Domain = "sip:host:5080";
    Good.Destination = "06 12";
    // Must run before the fields are compared, since it splits "sip:host:5080" into Domain and
    // ServerPort and escapes Destination.
    EXPECT_TRUE(CheckSettings(Good).empty());
    EXPECT_EQ(Good.Domain, "host");
    EXPECT_EQ(Good.ServerPort, 5080);
    EXPECT_EQ(Good.Destination, "06%2012");
}

// --stun's HOST[:PORT]: 3478 by default, IPv6 in brackets; anything else is refused.
TEST(Settings, StunServerForms)
{
    struct TCase
    {
        std::string_view Text;
        const char* Host; // null: refused
        uint16_t Port;
    };
    // Unlike ReadDomain, brackets are removed from the host and a bare IPv6 address is refused.
    // 65536 is one past what uint16_t holds and would wrap to 0 if merely narrowed.
    const TCase Cases[] = {
        { "stun.example.net", "stun.example.net", 3478 },
        { "stun.example.net:19302", "stun.example.net", 19302 },
        { "192.0.2.7:3479", "192.0.2.7", 3479 },
        { "[2001:db8::7]", "2001:db8::7", 3478 },
        { "[2001:db8::7]:5349", "2001:db8::7", 5349 },
        { "", nullptr, 0 },
        { ":3478", nullptr, 0 },
        { "stun.example.net:", nullptr, 0 },
        { "stun.example.net:0", nullptr, 0 },
        { "stun.example.net:65536", nullptr, 0 },
        { "stun.example.net:99999999999", nullptr, 0 },
        { "stun.example.net:3x", nullptr, 0 },
        { "2001:db8::7", nullptr, 0 },
        { "[2001:db8::7", nullptr, 0 },
        { "[2001:db8::7]x", nullptr, 0 },
        { "[stun.example.net]:3478", nullptr, 0 },
        { "stun example", nullptr, 0 },
        { "stun;rm -rf", nullptr, 0 },
    };
    for (const TCase& Case : Cases) {
        std::string Host, Why;
        // Starts at 0, so the 3478 expected of a row without a port can come only from
        // ReadStunServer.
        uint16_t Port = 0;
        const bool Read = ReadStunServer(Case.Text, Host, Port, Why);
        EXPECT_EQ(Read, Case.Host != nullptr) << Case.Text << ": " << Why;
        // Tests both, because comparing a std::string with a null Host is undefined; a row wrongly
        // accepted goes to the else branch.
        if (Read && Case.Host) {
            EXPECT_EQ(Host, Case.Host) << Case.Text;
            EXPECT_EQ(Port, Case.Port) << Case.Text;
        } else {
            EXPECT_FALSE(Why.empty()) << Case.Text;
        }
    }
}

} // namespace

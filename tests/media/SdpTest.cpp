/*
 * Runs SDP answers through the reader and checks the address, ports, payload types and chosen
 * codec it gives, for refused answers as well as usable ones. A table of cases feeds one
 * parameterised test, in which each text is read into a fresh answer and the codec is then chosen
 * from that result. Further tests check which addresses are refused as a callee's, in numeric and
 * in text form, and that an IPv6 offer of our own can be read back.
 */
#include "media/Sdp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// One answer and all that reading it must give. The fields are filled by position in SdpCases, so
// a new field or another order means changing every row.
struct TSdpCase
{
    const char* Name;
    std::string Sdp;
    // The expected result of ReadSdpAnswer. The fields after it are compared even when this is
    // false, so they also fix what a refused answer leaves behind.
    bool Usable;
    std::string Address;
    // RtcpPort is AudioPort + 1 unless an a=rtcp line in the audio section names another. Both are
    // 0 without a valid audio port.
    uint16_t AudioPort, RtcpPort;
    std::vector<int> PayloadTypes;
    // Payload type 8 is preferred to 0 wherever it stands in the list, so "0 8" gives 8. With
    // neither of them the result is -1, though the answer itself stays usable.
    int Chosen;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TSdpCase. Failures then show the case's name and not the bytes of the structure.
void PrintTo(const TSdpCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

// End follows every line, the last one too. A case that needs an unfinished last line appends it
// to the result by hand.
std::string Lines(std::initializer_list<const char*> Texts, const char* End = "\r\n")
{
    std::string Text;
    for (const char* Line : Texts)
        Text += std::string(Line) + End;
    return Text;
}

// Has no c= line, so each case decides whether there is a connection address. The address in o=
// differs from those in the cases, so a reader that took it by mistake would fail.
const char* const Head[] = { "v=0", "o=- 1 1 IN IP4 198.51.100.1", "s=-" };

std::string Answer(std::initializer_list<const char*> Rest, const char* End = "\r\n")
{
    std::string Text;
    for (const char* Line : Head)
        Text += std::string(Line) + End;
    return Text + Lines(Rest, End);
}

std::vector<TSdpCase> SdpCases()
{
    const std::vector<int> Both = { 8, 0, 101 };
    // Two kinds of refusal differ in what remains. A bad port, 0 or 70000, gives 0 for both ports
    // but keeps the address and the payload types. A bad address keeps the ports, 4000 and 4001.
    // In VideoBeforeAudio the video section's a=rtcp:5555 must be ignored like its c= line, so the
    // RTCP port is 4001 there.
    return {
        { "SessionLevelConnection",
          Answer({ "c=IN IP4 192.0.2.7", "t=0 0", "m=audio 49170 RTP/AVP 8 0 101",
                   "a=rtpmap:8 PCMA/8000" }),
          true, "192.0.2.7", 49170, 49171, Both, 8 },
        // RFC 4566 §5.7: a media-level c= overrides the session's.
        { "MediaLevelConnectionWins",
          Answer(
              { "c=IN IP4 192.0.2.7", "t=0 0", "m=audio 49170 RTP/AVP 0", "c=IN IP4 203.0.113.9" }),
          true,
          "203.0.113.9",
          49170,
          49171,
          { 0 },
          0 },
        { "LineFeedsOnly",
          Answer({ "c=IN IP4 192.0.2.7", "t=0 0", "m=audio 4000 RTP/AVP 8" }, "\n"),
          true,
          "192.0.2.7",
          4000,
          4001,
          { 8 },
          8 },
        { "LastLineWithoutEnd",
          Answer({ "t=0 0", "m=audio 4000 RTP/AVP 8" }) + "c=IN IP4 192.0.2.8",
          true,
          "192.0.2.8",
          4000,
          4001,
          { 8 },
          8 },
        // RFC 3605: the RTCP port when it is not the next one.
        { "RtcpAttribute",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 4000 RTP/AVP 0 8", "a=rtcp:5999", "a=sendrecv" }),
          true,
          "192.0.2.7",
          4000,
          5999,
          { 0, 8 },
          8 },
        { "RtcpAttributeWithAddress",
          Answer(
              { "c=IN IP4 192.0.2.7", "m=audio 4000 RTP/AVP 0", "a=rtcp:4002 IN IP4 192.0.2.7" }),
          true,
          "192.0.2.7",
          4000,
          4002,
          { 0 },
          0 },
        { "OnlyPcmu",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 4000 RTP/AVP 0 101" }),
          true,
          "192.0.2.7",
          4000,
          4001,
          { 0, 101 },
          0 },
        { "NeitherLaw",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 4000 RTP/AVP 9 18" }),
          true,
          "192.0.2.7",
          4000,
          4001,
          { 9, 18 },
          -1 },
        // The audio section is found past a video one, whose c= is not the session's.
        { "VideoBeforeAudio",
          Answer({ "c=IN IP4 192.0.2.7", "m=video 5000 RTP/AVP 96", "c=IN IP4 192.0.2.99",
                   "a=rtcp:5555", "m=audio 4000 RTP/AVP 8" }),
          true,
          "192.0.2.7",
          4000,
          4001,
          { 8 },
          8 },
        { "SecondAudioIgnored",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 4000 RTP/AVP 8", "m=audio 6000 RTP/AVP 0",
                   "c=IN IP4 192.0.2.99" }),
          true,
          "192.0.2.7",
          4000,
          4001,
          { 8 },
          8 },
        { "PortWithCount",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 4000/2 RTP/AVP 8" }),
          true,
          "192.0.2.7",
          4000,
          4001,
          { 8 },
          8 },
        // Not usable: the call has no media that we can send.
        { "NoAudio",
          Answer({ "c=IN IP4 192.0.2.7", "m=video 5000 RTP/AVP 96" }),
          false,
          "192.0.2.7",
          0,
          0,
          {},
          -1 },
        { "RejectedStream",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 0 RTP/AVP 8" }),
          false,
          "192.0.2.7",
          0,
          0,
          { 8 },
          8 },
        // RFC 4566 §5.7 with an IPv6 address (RFC 4291 §2.2 spellings).
        { "IPv6",
          Answer({ "c=IN IP6 2001:db8::1", "m=audio 4000 RTP/AVP 8" }),
          true,
          "2001:db8::1",
          4000,
          4001,
          { 8 },
          8 },
        { "IPv6MediaLevelOverIPv4Session",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 4000 RTP/AVP 8", "c=IN IP6 2001:DB8:0:0::7" }),
          true,
          "2001:DB8:0:0::7",
          4000,
          4001,
          { 8 },
          8 },
        { "IPv6Unspecified",
          Answer({ "c=IN IP6 ::", "m=audio 4000 RTP/AVP 8" }),
          false,
          "::",
          4000,
          4001,
          { 8 },
          8 },
        { "IPv6Multicast",
          Answer({ "c=IN IP6 ff0e::1", "m=audio 4000 RTP/AVP 8" }),
          false,
          "ff0e::1",
          4000,
          4001,
          { 8 },
          8 },
        { "IPv6WithZone",
          Answer({ "c=IN IP6 fe80::1%eth0", "m=audio 4000 RTP/AVP 8" }),
          false,
          "",
          4000,
          4001,
          { 8 },
          8 },
        { "IPv6InBrackets",
          Answer({ "c=IN IP6 [2001:db8::1]", "m=audio 4000 RTP/AVP 8" }),
          false,
          "",
          4000,
          4001,
          { 8 },
          8 },
        { "IPv6AddressTypedIP4",
          Answer({ "c=IN IP4 2001:db8::1", "m=audio 4000 RTP/AVP 8" }),
          false,
          "",
          4000,
          4001,
          { 8 },
          8 },
        { "IPv4AddressTypedIP6",
          Answer({ "c=IN IP6 192.0.2.7", "m=audio 4000 RTP/AVP 8" }),
          false,
          "",
          4000,
          4001,
          { 8 },
          8 },
        { "HostName",
          Answer({ "c=IN IP4 media.example.net", "m=audio 4000 RTP/AVP 8" }),
          false,
          "",
          4000,
          4001,
          { 8 },
          8 },
        { "OnHold",
          Answer({ "c=IN IP4 0.0.0.0", "m=audio 4000 RTP/AVP 8" }),
          false,
          "0.0.0.0",
          4000,
          4001,
          { 8 },
          8 },
        { "ThisNetwork",
          Answer({ "c=IN IP4 0.1.2.3", "m=audio 4000 RTP/AVP 8" }),
          false,
          "0.1.2.3",
          4000,
          4001,
          { 8 },
          8 },
        { "Reserved",
          Answer({ "c=IN IP4 240.0.0.1", "m=audio 4000 RTP/AVP 8" }),
          false,
          "240.0.0.1",
          4000,
          4001,
          { 8 },
          8 },
        { "NoConnection", Answer({ "m=audio 4000 RTP/AVP 8" }), false, "", 4000, 4001, { 8 }, 8 },
        // Read as a stream; whether its keys serve is ChooseMediaKeying's to say.
        { "SecureProfile",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 4000 RTP/SAVP 8" }),
          true,
          "192.0.2.7",
          4000,
          4001,
          { 8 },
          8 },
        { "PortTooLarge",
          Answer({ "c=IN IP4 192.0.2.7", "m=audio 70000 RTP/AVP 8" }),
          false,
          "192.0.2.7",
          0,
          0,
          { 8 },
          8 },
        { "Empty", "", false, "", 0, 0, {}, -1 },
    };
}

} // namespace

// Adds nothing to the fixture; it gives the suite its name and ties it to the type of the
// parameter.
class SdpAnswer : public testing::TestWithParam<TSdpCase>
{
};

TEST_P(SdpAnswer, GivesTheAudioStream)
{
    const TSdpCase& Case = GetParam();
    TSdpAnswer Answer;
    Answer.PayloadTypes = { 99 }; // replaced, not added to
    EXPECT_EQ(ReadSdpAnswer(Case.Sdp, Answer), Case.Usable);
    EXPECT_EQ(Answer.Address, Case.Address);
    EXPECT_EQ(Answer.AudioPort, Case.AudioPort);
    EXPECT_EQ(Answer.RtcpPort, Case.RtcpPort);
    EXPECT_EQ(Answer.PayloadTypes, Case.PayloadTypes);
    // Checked for unusable answers too: the choice depends on the payload types alone, so a
    // rejected stream that lists 8 still gives 8.
    EXPECT_EQ(ChooseAudioPayload(Answer), Case.Chosen);
    // Only an IPv6 address contains a colon, which is enough here to tell the two versions apart.
    if (Case.Usable && Case.Address.find(':') != std::string::npos) {
        EXPECT_EQ(Answer.AddressValue, 0xFFFFFFFFu) << "no IPv4 value for an IPv6 address";
    } else if (Case.Usable) {
        // Room for the longest dotted address, 15 characters, and the terminating zero.
        char Text[16];
        const uint32_t Value = Answer.AddressValue;
        std::snprintf(Text, sizeof Text, "%u.%u.%u.%u", Value & 0xFF, (Value >> 8) & 0xFF,
                      (Value >> 16) & 0xFF, Value >> 24);
        EXPECT_EQ(Text, Case.Address) << "network byte order";
    }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(Cases, SdpAnswer, testing::ValuesIn(SdpCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Only what can never be a called party's unicast address is refused; the edges of each
// block are checked on both sides.
TEST(SdpAddress, NonCalleeBlocks)
{
    // The refused rows have a first octet of 0 or of 224 and above. Loopback and private addresses
    // pass, and so does one that ends in 255, which need not be a broadcast address.
    const struct
    {
        const char* Address;
        bool Callee;
    } Cases[] = {
        { "0.0.0.0", false },         { "0.255.255.255", false }, { "1.0.0.0", true },
        { "127.0.0.1", true },        { "192.0.2.255", true },    { "10.0.1.255", true },
        { "223.255.255.255", true },  { "224.0.0.0", false },     { "239.255.255.255", false },
        { "240.0.0.0", false },       { "240.0.0.1", false },     { "254.1.2.3", false },
        { "255.255.255.255", false },
    };
    for (const auto& Case : Cases) {
        in_addr Value {};
        ASSERT_EQ(::inet_pton(AF_INET, Case.Address, &Value), 1);
        // s_addr is in network byte order, the same form as AddressValue in the answer.
        EXPECT_EQ(CanBeCallee(Value.s_addr), Case.Callee) << Case.Address;
        // The two functions have to agree: the reason is empty exactly when the address is
        // allowed.
        EXPECT_EQ(NonCalleeReason(Value.s_addr).empty(), Case.Callee) << Case.Address;
    }
}

// The text form takes either IP version; for IPv6 only the unspecified address and the
// multicast groups are refused.
TEST(SdpAddress, NonCalleeTextOfEitherVersion)
{
    // "ff::1" stands for 00ff::1, whose first byte is 0, so it is no multicast address although
    // its text begins like one. A check on the first letters would refuse it. A host name is
    // refused as well, since it is not an address in either version.
    const struct
    {
        const char* Address;
        bool Callee;
    } Cases[] = {
        { "192.0.2.7", true },     { "224.0.0.1", false }, { "0.0.0.0", false },
        { "2001:db8::1", true },   { "fd00::2", true },    { "::1", true },
        { "::", false },           { "ff02::1", false },   { "ff::1", true },
        { "name.example", false },
    };
    // The string_view selects the text form of NonCalleeReason; the test above calls the numeric
    // one.
    for (const auto& Case : Cases)
        EXPECT_EQ(NonCalleeReason(std::string_view(Case.Address)).empty(), Case.Callee)
            << Case.Address;
}

// RFC 4566 §5.2, §5.7: our IPv6 address is offered as "IN IP6", and reads back.
TEST(SdpOffer, IPv6AddressOfferedAsIP6)
{
    // No address type is set here, so the "IP6" in both the o= and the c= line has to come from
    // the text of Address.
    TSdpOffer Offer;
    Offer.Address = "2001:db8::5";
    Offer.Port = 40000;
    Offer.SessionId = 1;
    Offer.Version = 2;
    const std::string Sdp = BuildSdpOffer(Offer);
    // Compares only the part before the t= line, with SessionId and Version appearing as "1 2".
    // The media lines after it are covered by reading the offer back.
    EXPECT_EQ(Sdp.substr(0, Sdp.find("t=")),
              "v=0\r\no=Talvexine 1 2 IN IP6 2001:db8::5\r\ns=SIP Call\r\n"
              "c=IN IP6 2001:db8::5\r\n");
    TSdpAnswer Read;
    // An assertion that ends the test, since the address and port below mean nothing if the offer
    // could not be read.
    ASSERT_TRUE(ReadSdpAnswer(Sdp, Read));
    EXPECT_EQ(Read.Address, "2001:db8::5");
    EXPECT_EQ(Read.AudioPort, 40000);
}

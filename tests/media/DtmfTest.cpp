/*
 * Drives the telephone-event reader with hand-made packets and checks that a key press counts
 * once, however many packets report it. Each case is a list of packets plus the digits expected
 * from it, and one parameterized test plays the list through a fresh reader. The remaining tests
 * cover how the event's payload type is agreed on in SDP: written into an offer on request, and
 * read from an answer only if its audio section both lists and maps it.
 */
#include "media/Dtmf.h"
#include "media/Sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The defaults describe an acceptable packet from one source, so a case spells out just the field
// it is about. Packets with the same Timestamp and SSRC belong to one press.
struct TEventPacket
{
    uint32_t Timestamp;
    uint8_t Code;
    bool End;
    uint8_t PayloadType = 101;
    uint32_t SSRC = 0x5EED0001;
    // Bytes of payload handed to the reader. An event takes four, so 3 makes a packet that must be
    // ignored.
    size_t Size = 4;
};

struct TDtmfCase
{
    const char* Name;
    std::vector<TEventPacket> Packets;
    std::string Digits;
    // The payload type the reader is told to expect; -1 means that no type was agreed on, and then
    // no packet counts.
    int Negotiated = 101;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const TDtmfCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

// Codes 0 to 9 are the digits, 10 is the star and 11 the hash; 12 and above add nothing here. In
// the long hold the timestamp moves by 65536, from 100 to 65636, without an end packet between,
// and the same key goes on. In the lost-ends case the key changes as well, so 5 counts before 6.
std::vector<TDtmfCase> DtmfCases()
{
    return {
        // RFC 4733 §2.5.1.4: the end packet goes three times, with the event's timestamp.
        { "OneKeyThreeEnds",
          { { 100, 1, false },
            { 100, 1, false },
            { 100, 1, true },
            { 100, 1, true },
            { 100, 1, true } },
          "1" },
        { "EndsOnly", { { 100, 9, true }, { 100, 9, true }, { 100, 9, true } }, "9" },
        { "TwoKeys",
          { { 100, 1, false }, { 100, 1, true }, { 900, 2, false }, { 900, 2, true } },
          "12" },
        { "SameKeyTwice", { { 100, 4, true }, { 100, 4, true }, { 900, 4, true } }, "44" },
        { "StarAndHash", { { 100, 10, true }, { 900, 11, true } }, "*#" },
        { "ZeroIsAKey", { { 100, 0, true } }, "0" },
        { "OtherEventsIgnored", { { 100, 12, true }, { 200, 15, true }, { 300, 16, true } }, "" },
        // Every end packet of the first key lost: it counts when the next begins.
        { "LostEndsCountAtTheNextKey",
          { { 100, 5, false }, { 100, 5, false }, { 900, 6, true } },
          "56" },
        { "LateRepeatOfAnEarlierKey",
          { { 100, 1, true }, { 900, 2, true }, { 100, 1, true } },
          "12" },
        // §2.5.1.3: a key held past a packet's longest duration goes on with a new
        // timestamp; it is one press.
        { "LongHoldIsOnePress",
          { { 100, 7, false }, { 65636, 7, false }, { 65636, 7, true } },
          "7" },
        { "AnotherPayloadType", { { 100, 1, true, 96 } }, "" },
        { "ShortPayload", { { 100, 1, true, 101, 0x5EED0001, 3 } }, "" },
        { "NoneNegotiated", { { 100, 1, true } }, "", -1 },
        // A second source (the callee changed its SSRC) with the same timestamp is new.
        { "OtherSource", { { 100, 3, true }, { 100, 3, true, 101, 0x5EED0002 } }, "33" },
    };
}

} // namespace

class DtmfEvents : public testing::TestWithParam<TDtmfCase>
{
};

TEST_P(DtmfEvents, CountEachPressOnce)
{
    const TDtmfCase& Case = GetParam();
    TTelephoneEventReader Reader;
    Reader.PayloadType = Case.Negotiated;
    const auto Start = std::chrono::system_clock::now();
    std::vector<std::string> Payloads;
    for (size_t i = 0; i < Case.Packets.size(); ++i) {
        const TEventPacket& Packet = Case.Packets[i];
        // The event payload: code, then the end bit 0x80 with volume 10, then a duration of 160 in
        // two big-endian bytes. 0x8A is thus an end packet and 0x0A one sent while the key is
        // down.
        std::string Payload { static_cast<char>(Packet.Code),
                              static_cast<char>(Packet.End ? 0x8A : 0x0A), 0,
                              static_cast<char>(160) };
        Payload.resize(Packet.Size);
        // The header is filled in directly, so these cases depend on the reader alone and not on
        // RTP parsing.
        TRtpHeader Header;
        Header.PayloadType = Packet.PayloadType;
        Header.SSRC = Packet.SSRC;
        Header.Timestamp = Packet.Timestamp;
        Header.Payload = Payload;
        // Arrival times step by a millisecond from Start, which is why no digit may carry an
        // earlier time.
        Reader.Read(Header, Start + std::chrono::milliseconds(i));
    }
    std::string Digits;
    for (const TDtmfDigit& Digit : Reader.Digits) {
        Digits += Digit.Digit;
        EXPECT_GE(Digit.Time, Start);
    }
    EXPECT_EQ(Digits, Case.Digits);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, DtmfEvents, testing::ValuesIn(DtmfCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SdpOffer, TelephoneEventsOnlyWhenAsked)
{
    TSdpOffer Offer { "192.0.2.7", 40000, 12, 34, -1, {} };
    // Kept as a constant because a type that cannot be used must lead back to exactly this text.
    const std::string Plain = "v=0\r\n"
                              "o=Talvexine 12 34 IN IP4 192.0.2.7\r\n"
                              "s=SIP Call\r\n"
                              "c=IN IP4 192.0.2.7\r\n"
                              "t=0 0\r\n"
                              "m=audio 40000 RTP/AVP 8 0\r\n"
                              "b=AS:64\r\n"
                              "a=rtpmap:8 PCMA/8000\r\n"
                              "a=rtpmap:0 PCMU/8000\r\n"
                              "a=ptime:30\r\n";
    EXPECT_EQ(BuildSdpOffer(Offer), Plain);
    // A usable type shows up in three places: at the end of the m= line, in an rtpmap line and in
    // an fmtp line for events 0-15. All must name the same number.
    Offer.TelephoneEventType = 101;
    EXPECT_EQ(BuildSdpOffer(Offer),
              "v=0\r\n"
              "o=Talvexine 12 34 IN IP4 192.0.2.7\r\n"
              "s=SIP Call\r\n"
              "c=IN IP4 192.0.2.7\r\n"
              "t=0 0\r\n"
              "m=audio 40000 RTP/AVP 8 0 101\r\n"
              "b=AS:64\r\n"
              "a=rtpmap:8 PCMA/8000\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-15\r\n"
              "a=ptime:30\r\n");
    // Only a dynamic payload type can carry it.
    Offer.TelephoneEventType = 8;
    EXPECT_EQ(BuildSdpOffer(Offer), Plain);

    // Our own offer read back as an answer names the type.
    Offer.TelephoneEventType = 101;
    TSdpAnswer Answer;
    ASSERT_TRUE(ReadSdpAnswer(BuildSdpOffer(Offer), Answer));
    EXPECT_EQ(Answer.TelephoneEventType, 101);
    // The event type is listed along with the codecs but is not a codec itself; the stream still
    // uses 8, the first one offered.
    EXPECT_EQ(ChooseAudioPayload(Answer), 8);
}

TEST(SdpAnswer, TelephoneEventType)
{
    // Puts the same session lines before the media part, so the cases differ only in their media
    // sections.
    const auto Answer = [](const std::string& Media) {
        return "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n" + Media;
    };
    // The encoding name matches in any letter case, but the clock rate must be 8000. With two
    // event types, 102 at 48000 is passed over and 101 at 8000 is taken. A mapping under m=video
    // does not serve the audio section, even for the same number.
    const struct
    {
        const char* Name;
        std::string Sdp;
        int Type;
    } Cases[] = {
        { "Named", Answer("m=audio 4000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n"),
          96 },
        { "CaseAndChannels",
          Answer("m=audio 4000 RTP/AVP 8 100\r\na=rtpmap:100 TELEPHONE-EVENT/8000/1\r\n"), 100 },
        { "NotInTheMediaLine",
          Answer("m=audio 4000 RTP/AVP 8\r\na=rtpmap:101 telephone-event/8000\r\n"), -1 },
        { "OtherRate",
          Answer("m=audio 4000 RTP/AVP 8 102\r\na=rtpmap:102 telephone-event/16000\r\n"), -1 },
        { "SecondOfTwoRates",
          Answer("m=audio 4000 RTP/AVP 8 102 101\r\na=rtpmap:102 telephone-event/48000\r\n"
                 "a=rtpmap:101 telephone-event/8000\r\n"),
          101 },
        { "InAnotherSection",
          Answer("m=video 5000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                 "m=audio 4000 RTP/AVP 8 101\r\n"),
          -1 },
        { "None", Answer("m=audio 4000 RTP/AVP 8 0\r\n"), -1 },
    };
    for (const auto& Case : Cases) {
        // A new answer for each case, so that a type found earlier cannot carry over.
        TSdpAnswer Read;
        ReadSdpAnswer(Case.Sdp, Read);
        EXPECT_EQ(Read.TelephoneEventType, Case.Type) << Case.Name;
    }
}

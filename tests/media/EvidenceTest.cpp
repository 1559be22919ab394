/*
 * Checks what counts as proof that the callee hears the stream or sends one. Small builders write
 * RTCP and RTP bytes by hand, broken ones included, and the parsers must accept or refuse them as
 * a whole. The evidence tests then feed such datagrams with chosen arrival times and addresses,
 * and compare the snapshot's kind, counters and round trip. SetStream has to come first, since it
 * says which SSRC and address belong to the call. The last test runs the same path over real
 * sockets and the receive loop.
 */
#include "media/Evidence.h"
#include "media/Playout.h"
#include "media/RTCP.h"
#include "media/Receiver.h"

#include "MediaTestSupport.h"

#include <chrono>
#include <thread>

using namespace MediaTest;

namespace {

// Appends the low Size bytes of Value, highest first: 0x1234 in two bytes gives 12 34. Higher
// bytes are dropped without notice.
void PutBig(std::string& Bytes, uint64_t Value, int Size)
{
    for (int i = Size - 1; i >= 0; --i)
        Bytes += static_cast<char>((Value >> (8 * i)) & 0xFF);
}

// One report block in plain numbers. All but the SSRC have defaults, so a case names just the
// fields it checks.
struct TBlock
{
    uint32_t SSRC;
    uint8_t Fraction = 0;
    int32_t Lost = 0;
    uint32_t Jitter = 0;
    uint32_t LSR = 0;
    uint32_t DLSR = 0;
};

std::string BlockBytes(const TBlock& Block)
{
    std::string Bytes;
    PutBig(Bytes, Block.SSRC, 4);
    PutBig(Bytes, Block.Fraction, 1);
    // Loss is a signed 24-bit field. The mask keeps the low three bytes, so -3 is written as FF FF
    // FD.
    PutBig(Bytes, static_cast<uint32_t>(Block.Lost) & 0xFFFFFF, 3);
    PutBig(Bytes, 0x00011234, 4); // highest sequence
    PutBig(Bytes, Block.Jitter, 4);
    PutBig(Bytes, Block.LSR, 4);
    PutBig(Bytes, Block.DLSR, 4);
    return Bytes;
}

// An RTCP packet: the header with a length in words written from Body's size.
std::string Packet(uint8_t Type, uint8_t Count, const std::string& Body, uint8_t Padding = 0)
{
    std::string Bytes;
    // 0x80 is version 2 and 0x20 the padding bit. Count goes into the low five bits as it is,
    // whether or not the body holds that many blocks, which lets a case lie about it.
    PutBig(Bytes, 0x80 | (Padding ? 0x20 : 0) | Count, 1);
    PutBig(Bytes, Type, 1);
    // The length is in 32-bit words less one: a report with one block has 4 + 28 bytes, 8 words,
    // and writes 7. Body and padding together must be a multiple of four, or the division rounds
    // down and the length is wrong.
    PutBig(Bytes, (4 + Body.size() + Padding) / 4 - 1, 2);
    Bytes += Body;
    if (Padding) {
        // The last padding byte holds the count, itself included: padding of 4 is 00 00 00 04.
        Bytes.append(Padding - 1, '\0');
        Bytes += static_cast<char>(Padding);
    }
    return Bytes;
}

std::string RR(std::initializer_list<TBlock> Blocks, uint32_t Sender = 0x5EED0001)
{
    std::string Body;
    PutBig(Body, Sender, 4);
    for (const TBlock& Block : Blocks)
        Body += BlockBytes(Block);
    return Packet(201, static_cast<uint8_t>(Blocks.size()), Body);
}

std::string SR(std::initializer_list<TBlock> Blocks, uint32_t Sender = 0x5EED0001)
{
    std::string Body;
    PutBig(Body, Sender, 4);
    // Filler is enough here, as the tests look only at the blocks that follow these 20 bytes.
    Body.append(20, '\x11'); // NTP time, RTP time, packet and octet counts
    for (const TBlock& Block : Blocks)
        Body += BlockBytes(Block);
    return Packet(200, static_cast<uint8_t>(Blocks.size()), Body);
}

std::string Sdes()
{
    std::string Body;
    PutBig(Body, 0x5EED0001, 4);
    // The literal is split because a hex escape takes all the hex digits that follow; the b of the
    // name would be read as part of \x03.
    Body += std::string("\x01\x03"
                        "bob",
                        5);
    // The item list ends with a zero byte, and the chunk must fill whole words: 4 + 5 + 3 makes 12
    // bytes.
    Body.append(3, '\0');
    return Packet(202, 1, Body);
}

// Four different bytes, so the value read in the wrong byte order is a different SSRC.
constexpr uint32_t Ours = 0x0D0C0B0A;

// The sender's SSRC for bodies put together by hand, the same as the default in RR and SR. Its
// zero byte is why the length is given.
std::string SenderField()
{
    return std::string("\x5E\xED\x00\x01", 4);
}

// Read is whether the datagram as a whole is accepted. Where it is not, Sources is empty, since no
// block may be left over from it.
struct TRtcpCase
{
    const char* Name;
    std::string Datagram;
    bool Read;
    std::vector<uint32_t> Sources; // of the blocks, in order
};

std::vector<TRtcpCase> RtcpCases()
{
    const std::string Rr = RR({ { Ours, 25, 7 } });
    // The length field goes from 7 to 8, which claims 36 bytes where there are 32.
    std::string LongLength = Rr;
    LongLength[3] = static_cast<char>(LongLength[3] + 1);
    // 0x41 is version 1 with the count still 1, so the version alone is wrong.
    std::string Version1 = Rr;
    Version1[0] = static_cast<char>(0x41);
    // 0x82 claims two blocks, which would need 8 + 48 = 56 bytes; the packet has 32.
    std::string CountTooHigh = Rr;
    CountTooHigh[0] = static_cast<char>(0x82);
    return {
        { "LoneRR", Rr, true, { Ours } },
        { "SRWithBlocks", SR({ { 1 }, { Ours } }), true, { 1, Ours } },
        { "SRWithoutBlocks", SR({}), true, {} },
        // RFC 3550 §6.1: SR, then SDES, then a BYE; all blocks of all reports are read.
        { "Compound",
          SR({ { Ours } }) + Sdes() + RR({ { 2 }, { 3 } }) + Packet(203, 0, ""),
          true,
          { Ours, 2, 3 } },
        { "OtherTypesOnly", Sdes() + Packet(206, 1, std::string(8, '\0')), true, {} },
        { "ProfileExtensionAfterBlocks",
          Packet(201, 1, SenderField() + BlockBytes({ Ours }) + "EXTN"),
          true,
          { Ours } },
        { "PaddedLastPacket",
          Sdes() + Packet(201, 1, SenderField() + BlockBytes({ Ours }), 4),
          true,
          { Ours } },
        { "Empty", "", false, {} },
        { "ShortHeader", Rr.substr(0, 3), false, {} },
        { "Truncated", Rr.substr(0, Rr.size() - 4), false, {} },
        { "LengthBeyondDatagram", LongLength, false, {} },
        { "TrailingBytes", Rr + "xy", false, {} },
        { "Version1", Version1, false, {} },
        { "CountBeyondPacket", CountTooHigh, false, {} },
        { "RtpPacket", std::string("\x80\x08\x00\x01", 4) + std::string(8, '\0'), false, {} },
        { "PaddingNotLast",
          Packet(201, 1, SenderField() + BlockBytes({ Ours }), 4) + Sdes(),
          false,
          {} },
        { "PaddingCountZero",
          [] {
              // The padding bit is set, but the final byte says 0. A count that includes itself
              // cannot be below 1.
              std::string Bytes = Packet(201, 0, SenderField(), 4);
              Bytes.back() = 0;
              return Bytes;
          }(),
          false,
          {} },
        // A good SR followed by a broken packet: nothing of the datagram is believed.
        { "GoodThenBroken", SR({ { Ours } }) + Rr.substr(0, 10), false, {} },
    };
}

// Lets GoogleTest print a failing case by name rather than as bytes.
void PrintTo(const TRtcpCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

} // namespace

class RtcpDatagram : public testing::TestWithParam<TRtcpCase>
{
};

TEST_P(RtcpDatagram, GivesTheReportBlocks)
{
    const TRtcpCase& Case = GetParam();
    std::vector<TReportBlock> Blocks { TReportBlock {} }; // replaced, not added to
    EXPECT_EQ(ReadRtcpReportBlocks(Case.Datagram, Blocks), Case.Read);
    std::vector<uint32_t> Sources;
    for (const TReportBlock& Block : Blocks)
        Sources.push_back(Block.SSRC);
    // Compared for refused datagrams too: the block put in at the start must be gone even when the
    // read fails.
    EXPECT_EQ(Sources, Case.Sources);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtcpDatagram, testing::ValuesIn(RtcpCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The fields of the first block hold different values, so two that were read in each other's place
// would show.
TEST(RtcpDatagram, BlockFieldsIncludingANegativeLoss)
{
    std::vector<TReportBlock> Blocks;
    ASSERT_TRUE(ReadRtcpReportBlocks(
        RR({ { Ours, 26, 1000, 80, 0xAABBCCDD, 0x00018000 }, { 1, 0, -3 } }), Blocks));
    ASSERT_EQ(Blocks.size(), 2u);
    EXPECT_EQ(Blocks[0].SSRC, Ours);
    EXPECT_EQ(Blocks[0].FractionLost, 26);
    EXPECT_EQ(Blocks[0].CumulativeLost, 1000);
    EXPECT_EQ(Blocks[0].HighestSequence, 0x00011234u);
    EXPECT_EQ(Blocks[0].Jitter, 80u);
    EXPECT_EQ(Blocks[0].LSR, 0xAABBCCDDu);
    EXPECT_EQ(Blocks[0].DLSR, 0x00018000u);
    EXPECT_EQ(Blocks[1].CumulativeLost, -3) << "24-bit two's complement";
}

TEST(RtpHeader, ReadsOnlyWellFormedPackets)
{
    // Writes the 12-byte fixed header with the same sequence number, timestamp and SSRC for all
    // cases. First holds version, flags and CSRC count, Second the marker and payload type.
    const auto Rtp = [](int First, int Second, const std::string& Rest) {
        std::string Bytes;
        PutBig(Bytes, static_cast<uint32_t>(First), 1);
        PutBig(Bytes, static_cast<uint32_t>(Second), 1);
        PutBig(Bytes, 0x1234, 2);
        PutBig(Bytes, 0xCAFEF00D, 4);
        PutBig(Bytes, 0x11223344, 4);
        return Bytes + Rest;
    };
    // What comes between header and payload is skipped by its own length. 0x82 has two CSRCs of 4
    // bytes; an extension length of 1 skips 4 bytes after its 4-byte head, while 4 would need 16
    // bytes and only 4 are there. Padding of 3 leaves "pay". A second byte of 201 is an RTCP type
    // and is refused as RTP.
    const struct
    {
        const char* Name;
        std::string Datagram;
        bool Read;
        std::string Payload;
    } Cases[] = {
        { "Plain", Rtp(0x80, 0x08, "abcd"), true, "abcd" },
        { "MarkerAndEvent", Rtp(0x80, 0x80 | 101, "abcd"), true, "abcd" },
        { "HeaderOnly", Rtp(0x80, 0, ""), true, "" },
        { "TwoCsrcs", Rtp(0x82, 0, std::string(8, 'c') + "pay"), true, "pay" },
        { "Extension", Rtp(0x90, 0, std::string("\xBE\xDE\x00\x01", 4) + "xxxx" + "pay"), true,
          "pay" },
        { "Padding", Rtp(0xA0, 0, std::string("pay\0\0\x03", 6)), true, "pay" },
        { "TooShort", Rtp(0x80, 0, "").substr(0, 11), false, "" },
        { "Version1", Rtp(0x40, 0, "abcd"), false, "" },
        { "CsrcsBeyondEnd", Rtp(0x83, 0, std::string(8, 'c')), false, "" },
        { "ExtensionBeyondEnd", Rtp(0x90, 0, std::string("\xBE\xDE\x00\x04", 4) + "xxxx"), false,
          "" },
        { "PaddingBeyondEnd", Rtp(0xA0, 0, std::string("p\x09", 2)), false, "" },
        { "PaddingZero", Rtp(0xA0, 0, std::string("p\0", 2)), false, "" },
        { "RtcpReceiverReport", Rtp(0x81, 201, ""), false, "" },
    };
    for (const auto& Case : Cases) {
        TRtpHeader Header;
        EXPECT_EQ(ReadRtpHeader(Case.Datagram, Header), Case.Read) << Case.Name;
        // The fields are looked at only after a successful read; a refused packet promises nothing
        // about them.
        if (Case.Read) {
            EXPECT_EQ(Header.Payload, Case.Payload) << Case.Name;
            EXPECT_EQ(Header.Sequence, 0x1234) << Case.Name;
            EXPECT_EQ(Header.Timestamp, 0xCAFEF00Du) << Case.Name;
            EXPECT_EQ(Header.SSRC, 0x11223344u) << Case.Name;
        }
    }
}

TEST(CallEvidence, KeepsTheLastBlockAboutOurStreamAndItsRoundTrip)
{
    TCallEvidence Evidence;
    const TSocketAddress Callee = TSocketAddress::V4(htonl(0xC0000207), 0); // 192.0.2.7
    Evidence.SetStream(Ours, Callee);
    EXPECT_EQ(Evidence.Snapshot().Kind(), "none");
    // Each report sent is noted with its middle NTP bits, which a receiver returns as LSR, and its
    // sending time in nanoseconds: here 1 s and 5.5 s.
    Evidence.ReportSent(0x11110000, 1'000'000'000);
    Evidence.ReportSent(0x22220000, 5'500'000'000);

    // About another stream, and our SSRC read the wrong way round: not ours.
    EXPECT_FALSE(Evidence.RtcpReceived(RR({ { 7, 255, 9 }, { SwapBytes32(Ours), 255 } }), 0));
    EXPECT_FALSE(Evidence.Snapshot().Report);

    // Round trip is arrival less sending time less the delay at the callee, which is in 1/65536 s.
    // SecondSR: 6.02 - 5.5 - 0.5 = 0.02 s, so 20 ms. In the last case 2 - 1 - 3 is negative and no
    // round trip is given. FirstSR is matched although a later report has gone out, so older ones
    // must be remembered.
    const struct
    {
        const char* Name;
        TBlock Block;
        int64_t Arrival;
        std::optional<double> RoundTrip;
    } Cases[] = {
        // Arrived 1.25 s after the SR left, held 1 s there: 250 ms.
        { "FirstSR", { Ours, 64, 12, 160, 0x11110000, 65536 }, 2'250'000'000, 250.0 },
        { "SecondSR", { Ours, 0, 12, 8, 0x22220000, 32768 }, 6'020'000'000, 20.0 },
        { "NoSRReceivedYet", { Ours, 0, 0, 0, 0, 0 }, 6'000'000'000, std::nullopt },
        { "UnknownSR", { Ours, 0, 0, 0, 0x33330000, 10 }, 6'000'000'000, std::nullopt },
        { "DelayLongerThanTheWait",
          { Ours, 0, 0, 0, 0x11110000, 3 * 65536 },
          2'000'000'000,
          std::nullopt },
    };
    size_t Reports = 0;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The block comes inside a sender report here, and counts just as it would in a receiver
        // report.
        EXPECT_TRUE(Evidence.RtcpReceived(SR({ Case.Block }), Case.Arrival));
        const TCallEvidence::TSnapshot Heard = Evidence.Snapshot();
        ASSERT_TRUE(Heard.Report);
        EXPECT_EQ(Heard.Reports, ++Reports);
        EXPECT_EQ(Heard.Kind(), "receiver-report");
        EXPECT_EQ(Heard.Report->CumulativeLost, Case.Block.Lost);
        // The fraction is in 256ths: 64 means a quarter of the packets.
        EXPECT_DOUBLE_EQ(Heard.Report->FractionLost, Case.Block.Fraction / 256.0);
        // Jitter is in timestamp units, 8 to the millisecond at 8000 Hz: 160 is 20 ms.
        EXPECT_DOUBLE_EQ(Heard.Report->JitterMs, Case.Block.Jitter / 8.0);
        // Whether a value is present is compared first, so the values are read only where both
        // exist.
        EXPECT_EQ(Heard.Report->RoundTripMs.has_value(), Case.RoundTrip.has_value());
        if (Case.RoundTrip && Heard.Report->RoundTripMs) {
            EXPECT_NEAR(*Heard.Report->RoundTripMs, *Case.RoundTrip, 0.01);
        }
    }

    // A new stream forgets what the last one heard.
    Evidence.SetStream(Ours + 1, Callee);
    EXPECT_EQ(Evidence.Snapshot().Kind(), "none");
}

TEST(CallEvidence, RtpCountsOnlyFromTheAnswersAddressAndNotOurOwn)
{
    TCallEvidence Evidence;
    Evidence.SetStream(Ours, TSocketAddress::V4(htonl(INADDR_LOOPBACK), 0));
    // The header up to the timestamp; the SSRC added below completes the 12 bytes and is the only
    // difference between the two packets.
    std::string Rtp("\x80\x08\x00\x01\x00\x00\x00\x00", 8);
    std::string Own = Rtp;
    PutBig(Rtp, 0x5EED0001, 4);
    PutBig(Own, Ours, 4);
    TSocketAddress From = TSocketAddress::V4(htonl(0xC0000263), 0); // 192.0.2.99: not the answer's
    EXPECT_FALSE(Evidence.RtpReceived(Rtp, From));
    From = TSocketAddress::V4(htonl(INADDR_LOOPBACK), 0);
    EXPECT_FALSE(Evidence.RtpReceived(Own, From)) << "our own stream coming back";
    // One byte short of a full RTP header.
    EXPECT_FALSE(Evidence.RtpReceived(Rtp.substr(0, 11), From));
    EXPECT_EQ(Evidence.Snapshot().Kind(), "none");
    // Three datagrams were refused, but the counter stands at 2.
    EXPECT_EQ(Evidence.Snapshot().StrangePackets, 2u);
    TRtpHeader Header;
    // The caller can have the parsed header as well; the calls above leave it out.
    EXPECT_TRUE(Evidence.RtpReceived(Rtp, From, &Header));
    EXPECT_EQ(Header.SSRC, 0x5EED0001u);
    EXPECT_EQ(Evidence.Snapshot().Kind(), "callee-media");
    EXPECT_EQ(Evidence.Snapshot().CalleePackets, 1u);
}

// Across the wire: a callee that reads our SSRC from our RTP packets and the LSR from our
// SR, as a real receiver does, is recognised; both sockets are read by the receive loop.
TEST(CallEvidence, ReportsAndMediaFromALoopbackCallee)
{
    TMediaPeer Peer;
    TRTPClient Rtp(0);
    TRTCPClient Rtcp(Rtp);
    TCallEvidence Evidence;
    // Connected before anything is sent, so that the first sender report is already noted and its
    // LSR can be matched later.
    Rtcp.Evidence = &Evidence;
    Rtcp.BindPair();
    EXPECT_EQ(Rtp.LocalPort % 2, 0);
    EXPECT_EQ(MediaTest::BoundPort(Rtcp.Socket), Rtp.LocalPort + 1);
    const int RtpSocket = Rtp.Socket;
    Rtcp.Start("alice", "127.0.0.1", Peer.Rtp.Port);
    EXPECT_EQ(Rtp.Socket, RtpSocket) << "the pair bound first is kept";

    // Declared after the evidence and the clients, so it is destroyed before the objects its
    // handlers refer to.
    TMediaReceiver Loop;
    Loop.Add(Rtp.Socket, [&](std::string_view Datagram, const TSocketAddress& From, int64_t) {
        Evidence.RtpReceived(Datagram, From);
    });
    Loop.Add(Rtcp.Socket, [&](std::string_view Datagram, const TSocketAddress&, int64_t At) {
        Evidence.RtcpReceived(Datagram, At);
    });

    // One call sends both the frame and a sender report, which the peer reads from its two
    // sockets.
    Rtcp.SendMedia(8, std::string(240, '\xD5'));
    const std::string Report = Peer.Rtcp.Receive();
    const std::string Media = Peer.Rtp.Receive();
    // 28 bytes are a sender report without blocks: 4 of header, 4 of SSRC and 20 of sender
    // information.
    ASSERT_GE(Report.size(), 28u);
    ASSERT_EQ(Media.size(), 252u);
    const uint32_t Source = Big32(Media, 8);
    // The NTP time starts at byte 8. Its middle 32 bits, the low half of the seconds and the high
    // half of the fraction, start at byte 10.
    const uint32_t Lsr = Big32(Report, 10);

    // Sends from the peer's own socket, as a callee would, so the datagram comes from the address
    // named in Start.
    const auto SendFromPeer = [](const TReceiver& From, uint16_t To, const std::string& Bytes) {
        sockaddr_in Address {};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(To);
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(From.Socket, Bytes.data(), Bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
    };
    std::string CalleeRtp("\x80\x08\x00\x01\x00\x00\x00\x00\x5E\xED\x00\x01", 12);
    SendFromPeer(Peer.Rtp, Rtp.LocalPort, CalleeRtp + std::string(160, '\xD5'));
    // With a delay of 0 the whole time since the sender report counts as round trip. A jitter of
    // 16 units is the 2 ms checked below.
    SendFromPeer(Peer.Rtcp, static_cast<uint16_t>(Rtp.LocalPort + 1),
                 RR({ { Source, 0, 0, 16, Lsr, 0 } }) + Sdes());

    TCallEvidence::TSnapshot Heard;
    // The datagrams are handled on the loop's side at a time the test cannot know, so it polls for
    // up to about a second and leaves once both have arrived.
    for (int Wait = 0; Wait < 200 && !(Heard.Report && Heard.CalleeMedia); ++Wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Heard = Evidence.Snapshot();
    }
    ASSERT_TRUE(Heard.Report);
    EXPECT_TRUE(Heard.CalleeMedia);
    EXPECT_EQ(Heard.Report->JitterMs, 2.0);
    ASSERT_TRUE(Heard.Report->RoundTripMs);
    // The real time depends on the machine, so only its sign and a wide upper limit are checked.
    EXPECT_GE(*Heard.Report->RoundTripMs, 0.0);
    EXPECT_LT(*Heard.Report->RoundTripMs, 10000.0);
}

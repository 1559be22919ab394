/*
 * Drives an RTP sender and its RTCP reporter towards a loopback peer and compares the bytes that
 * arrive with packets built by hand. A test reads the stream's start values after Connect or
 * Start, since these draw new random ones, and then predicts sequence numbers, timestamps and
 * counts from them. The reporter sends its packets through the RTP sender it was built on, so its
 * reports must agree with that stream's source, clock and last number. Queues are drained between
 * steps so that the next Receive returns the packet under test and not an older one.
 */
#include "media/RTP.h"
#include "media/RTCP.h"

#include "MediaTestSupport.h"

#include <chrono>
#include <set>
#include <thread>

using namespace MediaTest;

namespace {

// Takes ints so that a list may hold values above 0x7F, such as 0xCB, which a list of signed chars
// would reject as narrowing.
std::string Bytes(std::initializer_list<int> Values)
{
    std::string Result;
    for (int Value : Values)
        Result += static_cast<char>(Value);
    return Result;
}

// The source as it stands in a packet: 0x0A0B0C0D gives 0D 0C 0B 0A, while the other header fields
// are compared most significant byte first.
std::string LeSSRC(uint32_t SSRC)
{
    std::string Result;
    AppendLittle(Result, SSRC, 4);
    return Result;
}

// An RTP sender and its reporter on free local ports, started towards a loopback peer.
struct TCall
{
    // The order of these members matters: Rtcp is built from Rtp, so Rtp has to be declared, and
    // thus constructed, before it.
    TMediaPeer Peer;
    TRTPClient Rtp { FreePortPair() };
    TRTCPClient Rtcp { Rtp };

    void Start(const std::string& UserId = "alice")
    {
        // Only the peer's RTP port is handed over, yet the tests expect the reports on Peer.Rtcp.
        Rtcp.Start(UserId, "127.0.0.1", Peer.Rtp.Port);
    }
    // Matches the report only if UserId is the one that was given to Start.
    std::string CName(const std::string& UserId = "alice") const
    {
        return UserId + "@" + LocalHostName();
    }
};

} // namespace

TEST(RTPSender, HeaderIsLaidOutWithTheSSRCLeastSignificantByteFirst)
{
    TMediaPeer Peer;
    TRTPClient Client(FreePortPair());
    Client.Connect("127.0.0.1", Peer.Rtp.Port);
    // The fields are set after Connect, which would otherwise replace them with random values.
    Client.Sequence = 0x1234;
    Client.Timestamp = 0x01020304;
    Client.SSRC = 0x0A0B0C0D;
    EXPECT_EQ(Client.SendPacket(8, ""), 12);
    // 0x80 is version 2 with no padding, extension or contributing sources, and 0x08 is payload
    // type 8 with the marker bit clear.
    EXPECT_EQ(
        Hex(Peer.Rtp.Receive()),
        Hex(Bytes({ 0x80, 0x08, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x0D, 0x0C, 0x0B, 0x0A })));

    // Only size and payload are compared here: this packet follows an empty one, so its marker and
    // timestamp are a matter for the silence test.
    const std::string Payload(240, '\x5A');
    EXPECT_EQ(Client.SendPacket(8, Payload), 252);
    const std::string Packet = Peer.Rtp.Receive();
    ASSERT_EQ(Packet.size(), 252u);
    EXPECT_EQ(Packet.substr(12), Payload);
}

TEST(RTPSender, SequenceAndMediaClockAdvancePerPacketAndWrap)
{
    TMediaPeer Peer;
    TRTPClient Client(FreePortPair());
    Client.Connect("127.0.0.1", Peer.Rtp.Port);
    // Read before the first send, because the first packet must carry exactly these values and
    // sending moves them on.
    const uint32_t First = Client.Timestamp;
    const auto FirstNumber = static_cast<uint16_t>(Client.Sequence);
    // Three 30 ms frames: the clock advances by the samples of the previous packet.
    for (size_t i = 0; i < 3; ++i) {
        Client.SendPacket(8, std::string(240, '\xD5'));
        const std::string Packet = Peer.Rtp.Receive();
        ASSERT_EQ(Packet.size(), 252u);
        // The cast wraps the expected number as the 16-bit field does: from a first number of
        // 65534, the third packet is expected to carry 0.
        EXPECT_EQ(Big16(Packet, 2), static_cast<uint16_t>(FirstNumber + i)) << "packet " << i;
        EXPECT_EQ(Big32(Packet, 4), First + 240 * i) << "packet " << i;
        EXPECT_EQ(static_cast<unsigned char>(Packet[1]), 8) << "no marker without a silence";
    }

    // Starts at the largest 16-bit number, so the second packet has to wrap to 0.
    Client.Sequence = 65535;
    Client.SendPacket(8, "");
    Client.SendPacket(8, "");
    EXPECT_EQ(Big16(Peer.Rtp.Receive(), 2), 65535);
    EXPECT_EQ(Big16(Peer.Rtp.Receive(), 2), 0);
}

// RFC 3551 §4.1: the first packet of a talkspurt carries the marker bit, and its
// timestamp tells the receiver how long the silence lasted.
TEST(RTPSender, AudioAfterAnEmptyPacketIsMarkedAndStepsOverTheSilence)
{
    TMediaPeer Peer;
    TRTPClient Client(FreePortPair());
    Client.Connect("127.0.0.1", Peer.Rtp.Port);
    Client.SendPacket(8, "");
    Client.SendPacket(8, ""); // a second empty packet keeps the clock running
    const auto Before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i)
        Client.SendPacket(8, std::string(240, '\xD5'));
    // Taken after the audio has gone out, so it is at least as long as the silence counted from
    // Before.
    const auto Slept = std::chrono::steady_clock::now() - Before;

    const std::vector<std::string> Packets = Peer.Rtp.Drain();
    ASSERT_EQ(Packets.size(), 5u);
    // The second byte is the marker bit plus the payload type: 0x80 + 8 = 0x88 for the first audio
    // packet, and plain 8 for the empty packets and the later audio.
    const std::vector<int> SecondBytes = { 8, 8, 0x88, 8, 8 };
    for (size_t i = 0; i < Packets.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char>(Packets[i][1]), SecondBytes[i]) << "packet " << i;
    // The samples of the time between the first empty packet and the audio.
    const uint32_t Step = Big32(Packets[2], 4) - Big32(Packets[0], 4);
    // At 8000 samples a second, the 100 ms sleep is at least 800 samples.
    EXPECT_GE(Step, 800u);
    // One sample lasts 125 microseconds. The extra 800 allow for the time between the first empty
    // packet and Before: a measured 101 ms gives a limit of 808 + 800 = 1608.
    EXPECT_LE(
        Step,
        static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Slept).count() / 125 + 800));
    EXPECT_EQ(Big32(Packets[3], 4) - Big32(Packets[2], 4), 240u);
    EXPECT_EQ(Big32(Packets[4], 4) - Big32(Packets[3], 4), 240u);
}

TEST(RTPSender, ConnectAgainStartsANewRandomStream)
{
    TMediaPeer Peer;
    TRTPClient Client(FreePortPair());
    EXPECT_EQ(inet_addr(Client.LocalAddress.c_str()) != INADDR_NONE, true) << Client.LocalAddress;
    // Checks that sending without a socket is reported by the return value and does not throw.
    EXPECT_EQ(Client.SendPacket(8, ""), -1) << "no socket before the first Connect";

    // Each stream draws its source, first number and media clock from the kernel's
    // random source (RFC 3550 §5.1, §8).
    std::set<uint32_t> Sources, Starts;
    std::set<int32_t> Numbers;
    for (int i = 0; i < 4; ++i) {
        Client.Connect("127.0.0.1", Peer.Rtp.Port); // binds the same local port again
        const int32_t Number = Client.Sequence;
        EXPECT_GE(Number, 0);
        EXPECT_LE(Number, 65535);
        Sources.insert(Client.SSRC);
        Starts.insert(Client.Timestamp);
        Numbers.insert(Number);
        Client.SendPacket(8, "");
        const std::string Packet = Peer.Rtp.Receive();
        ASSERT_EQ(Packet.size(), 12u);
        EXPECT_EQ(Big16(Packet, 2), Number);
        EXPECT_EQ(Packet.substr(8, 4), LeSSRC(Client.SSRC));
    }
    // Four 32-bit draws practically never coincide, but 16-bit numbers have a chance of about 6 in
    // 65536, so only two different ones are demanded.
    EXPECT_EQ(Sources.size(), 4u);
    EXPECT_EQ(Starts.size(), 4u);
    EXPECT_GE(Numbers.size(), 2u);
}

TEST(RTPSender, ConnectToABusyPortRecordsTheErrorAndChangesNothing)
{
    int First = -1, Second = -1;
    // Both sockets stay open until the end of the test, which keeps the port taken while Connect
    // tries to bind it.
    const uint16_t Busy = BindPortPair(htonl(INADDR_ANY), First, Second);
    TRTPClient Client(Busy);
    // A marker value: had the failed Connect begun a new stream, a random number would almost
    // surely have replaced it.
    Client.Sequence = 7;
    EXPECT_THROW(Client.Connect("127.0.0.1", 9), EAbort);
    EXPECT_EQ(Client.ErrorCode, SocketErrorBase + EADDRINUSE);
    EXPECT_EQ(Client.Sequence, 7);
    EXPECT_EQ(Client.RemoteAddress.Port(), 0);
    ::close(First);
    ::close(Second);
}

TEST(RTCPReporter, FirstReportPrecedesTheEmptyFirstPacket)
{
    TCall Call;
    Call.Start();
    const auto Number = static_cast<uint16_t>(Call.Rtp.Sequence);
    const auto Before = std::chrono::system_clock::now();
    Call.Rtcp.SendEmptyPacket();
    // Report and packet arrive on separate sockets, so their order shows only in the contents: the
    // report still counts 0 packets and already carries the timestamp of the packet after it.
    const std::string Report = Call.Peer.Rtcp.Receive();
    const std::string Packet = Call.Peer.Rtp.Receive();
    const uint32_t SSRC = Call.Rtp.SSRC;

    const std::string CName = Call.CName();
    // The name starts at offset 94, after 52 bytes of sender report, 32 of receiver report and 10
    // of source description up to the name. At least one zero byte follows, and the total is
    // rounded up to a multiple of 4. A 10-byte name gives 108 / 4 * 4 = 108, hence 4 zero bytes,
    // and a 9-byte name gives 104 with 1.
    const size_t S = (95 + CName.size() + 3) / 4 * 4;
    ASSERT_EQ(Report.size(), S);
    // The fields that change with each report are checked on their own, then copied.
    const uint32_t NtpSeconds = Big32(Report, 8);
    const auto UnixSeconds
        = std::chrono::duration_cast<std::chrono::seconds>(Before.time_since_epoch()).count();
    // 2208988800 is the number of seconds from 1900 to 1970. The difference is unsigned, so a
    // report time before the test's start would become huge and fail as well.
    EXPECT_LE(static_cast<uint32_t>(NtpSeconds - (UnixSeconds + 2208988800u)), 2u);
    const std::string Ntp = Report.substr(8, 8);
    // The low half of the NTP seconds and the high half of the fraction, the short form that both
    // report blocks repeat.
    const std::string Middle = Report.substr(10, 4);
    // RTCP lengths count 32-bit words less one: 52 / 4 - 1 = 12 for the sender report and 32 / 4 -
    // 1 = 7 for the receiver report. 0x81 is version 2 with one block or source.
    const std::string Expected = Bytes({ 0x81, 200, 0, 12 }) + LeSSRC(SSRC) + Ntp
        + Packet.substr(4, 4) + Bytes({ 0, 0, 0, 0, 0, 0, 0, 0 }) // packet and octet counts
        + LeSSRC(SSRC) + Bytes({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) + Middle
        + Bytes({ 0, 0, 0, 1 }) // DLSR
        + Bytes({ 0x81, 201, 0, 7 }) + LeSSRC(SSRC) + Bytes({ 0, 0, 0, 0, 0, 0, 0, 0 })
        + Bytes({ 0, 0, 0, 0, 0, 0, 0, 0 }) + Middle + Bytes({ 0, 0, 0, 1 })
        + Bytes({ 0x81, 202, 0, static_cast<int>((S - 84) / 4 - 1) }) + LeSSRC(SSRC)
        + Bytes({ 1, static_cast<int>(CName.size()) }) + CName
        + std::string(S - 94 - CName.size(), '\0');
    EXPECT_EQ(Hex(Report), Hex(Expected));

    ASSERT_EQ(Packet.size(), 12u);
    EXPECT_EQ(Hex(Packet.substr(0, 4)), Hex(Bytes({ 0x80, 8, Number >> 8, Number & 0xFF })));
    EXPECT_EQ(Packet.substr(8), LeSSRC(SSRC));
}

TEST(RTCPReporter, ReportsGoOutBeforeEvery150thPacketWithTheCounts)
{
    TCall Call;
    Call.Start();
    const auto Number = static_cast<uint16_t>(Call.Rtp.Sequence);
    Call.Rtcp.SendEmptyPacket();
    Call.Peer.Rtp.Receive();
    // Takes the first report out of the queue, so that the check for silence below sees only later
    // ones.
    ASSERT_EQ(Call.Peer.Rtcp.Drain().size(), 1u);
    const std::string Frame(240, '\xD5');
    uint32_t FirstTime = 0;
    // Sends 149 frames, which makes 150 packets together with the empty one. The next send is the
    // one that a report must precede.
    for (int i = 1; i < 150; ++i) {
        Call.Rtcp.SendMedia(8, Frame);
        const std::string Packet = Call.Peer.Rtp.Receive(); // read as we go: no overflow
        ASSERT_EQ(Packet.size(), 252u);
        if (i == 1)
            FirstTime = Big32(Packet, 4);
    }
    EXPECT_TRUE(Call.Peer.Rtcp.Drain(50).empty()) << "no second report before the 150th frame";

    Call.Rtcp.SendMedia(8, Frame); // the 150th frame, the 151st packet
    const std::string Report = Call.Peer.Rtcp.Receive();
    const std::string Packet = Call.Peer.Rtp.Receive();
    ASSERT_GE(Report.size(), 52u);
    EXPECT_EQ(Big32(Report, 20), 150u);
    // The empty packet adds no octets: 149 * 240 = 35760.
    EXPECT_EQ(Big32(Report, 24), 149u * 240u);
    // Offsets 36 and 38 each hold the number of the last packet sent, Number + 149, not that of
    // the packet about to go.
    EXPECT_EQ(Big16(Report, 36), static_cast<uint16_t>(Number + 149));
    EXPECT_EQ(Big16(Report, 38), static_cast<uint16_t>(Number + 149));
    EXPECT_EQ(Big16(Packet, 2), static_cast<uint16_t>(Number + 150));
    // The report's RTP timestamp is that of the packet that follows it.
    EXPECT_EQ(Big32(Report, 16), Big32(Packet, 4));
    EXPECT_EQ(Big32(Packet, 4), FirstTime + 149u * 240u);
    // Offsets 44 and 76 are the last-report fields of the two report blocks.
    EXPECT_EQ(Report.substr(44, 4), Report.substr(10, 4));
    EXPECT_EQ(Report.substr(76, 4), Report.substr(10, 4));
}

TEST(RTCPReporter, SourceDescriptionIsPaddedForEveryCNameLength)
{
    TCall Call;
    const size_t Host = LocalHostName().size() + 1; // "@" + host name
    // Eight successive lengths cover every padding of 1 to 4 zero bytes; the last row
    // is cut to the 255 bytes that the one-byte length field can state.
    std::vector<size_t> UserLengths = { 0, 1, 2, 3, 4, 5, 6, 7, 300 };
    for (size_t UserLength : UserLengths) {
        const std::string UserId(UserLength, 'u');
        // The limit applies to the user name, "@" and host name together.
        const size_t L = std::min<size_t>(UserLength + Host, 255);
        const size_t S = (95 + L + 3) / 4 * 4;
        SCOPED_TRACE("L = " + std::to_string(L));
        Call.Start(UserId);
        Call.Rtcp.SendEmptyPacket();
        // Empties the RTP queue as well, so that no round leaves packets behind for the next.
        Call.Peer.Rtp.Drain(50);
        const std::string Report = Call.Peer.Rtcp.Receive();
        ASSERT_EQ(Report.size(), S);
        // Offset 86 is the length field of the source description, which begins at 84 and runs to
        // the end of the report.
        EXPECT_EQ(Big16(Report, 86), (S - 84) / 4 - 1);
        EXPECT_EQ(static_cast<unsigned char>(Report[93]), L);
        EXPECT_EQ(Report.substr(94, L), Call.CName(UserId).substr(0, L));
        EXPECT_EQ(Report.substr(94 + L), std::string(S - 94 - L, '\0'));
        // The zero byte that ends the item list is needed even if the name itself ends on a 4-byte
        // boundary, hence 1 to 4 and never 0.
        EXPECT_GE(S - 94 - L, 1u);
        EXPECT_LE(S - 94 - L, 4u);
    }
}

TEST(RTCPReporter, ByeAppendsTwelveBytesWithoutLengtheningTheReport)
{
    TCall Call;
    Call.Start();
    Call.Rtcp.SendEmptyPacket();
    const std::string First = Call.Peer.Rtcp.Receive();
    Call.Rtcp.SendBye();
    const std::string Bye = Call.Peer.Rtcp.Receive();
    ASSERT_EQ(Bye.size(), First.size() + 12);
    // 0xCB is type 203, and length 2 means three words: header, source, then the text with its
    // length byte. "\x03" and "BYE" must stay separate literals, as the B would otherwise be read
    // as another hex digit of the escape.
    EXPECT_EQ(Hex(Bye.substr(First.size())),
              Hex(Bytes({ 0x81, 0xCB, 0x00, 0x02 }) + LeSSRC(Call.Rtp.SSRC) + "\x03" + "BYE"));
    EXPECT_EQ(Big32(Bye, 20), 1u) << "the empty packet counts, its octets do not";
    // A plain report after the BYE has the first size again, which shows that the twelve bytes
    // were not left in ReportTemplate.
    Call.Rtcp.SendReport(false);
    EXPECT_EQ(Call.Peer.Rtcp.Receive().size(), First.size());
    EXPECT_EQ(Call.Rtcp.ReportTemplate.size(), First.size());
}

TEST(RTCPReporter, NewStartGivesAFreshReportAndCounts)
{
    TCall Call;
    Call.Start("alice");
    Call.Rtcp.SendEmptyPacket();
    // Brings the counts to 2 packets and 240 octets, so that the zeros after the second Start
    // prove a reset.
    Call.Rtcp.SendMedia(8, std::string(240, 'x'));
    Call.Peer.Rtcp.Drain(50);
    Call.Peer.Rtp.Drain(50);

    const uint32_t OldSSRC = Call.Rtp.SSRC;
    Call.Start("bob");
    const auto Number = static_cast<uint16_t>(Call.Rtp.Sequence);
    EXPECT_NE(Call.Rtp.SSRC, OldSSRC);
    EXPECT_EQ(Call.Rtcp.PacketCount, 0);
    EXPECT_EQ(Call.Rtcp.OctetCount, 0);
    Call.Rtcp.SendEmptyPacket();
    const std::string Report = Call.Peer.Rtcp.Receive();
    ASSERT_GT(Report.size(), 94u);
    EXPECT_EQ(Big32(Report, 20), 0u);
    EXPECT_EQ(Big32(Report, 24), 0u);
    // The highest sequence number is 0 again too, and not the last one of the old stream.
    EXPECT_EQ(Big32(Report, 36), 0u);
    EXPECT_EQ(Report.substr(94, Call.CName("bob").size()), Call.CName("bob"));
    EXPECT_EQ(Report.substr(4, 4), LeSSRC(Call.Rtp.SSRC)) << "the new stream's source";
    EXPECT_EQ(Big16(Call.Peer.Rtp.Receive(), 2), Number);
}

TEST(RTCPReporter, NothingIsSentOrWrittenBeforeTheFirstStart)
{
    TMediaPeer Peer;
    TRTPClient Rtp(FreePortPair());
    TRTCPClient Rtcp(Rtp);
    // Without a Start both calls have to return quietly, neither throwing nor opening a socket.
    Rtcp.SendReport(false);
    Rtcp.SendBye();
    EXPECT_EQ(Rtcp.SendMedia(8, "abc"), -1); // the RTP sender has no socket yet
    EXPECT_TRUE(Rtcp.ReportTemplate.empty());
    EXPECT_EQ(Rtcp.Socket, -1);
}

TEST(RTCPReporter, StartOnABusyReportPortFailsBeforeConnectingTheStream)
{
    int First = -1, Second = -1;
    const uint16_t Busy = BindPortPair(htonl(INADDR_ANY), First, Second);
    ::close(First); // the RTP port is free, the RTCP port (Busy + 1) is taken
    TRTPClient Rtp(Busy);
    TRTCPClient Rtcp(Rtp);
    EXPECT_THROW(Rtcp.Start("alice", "127.0.0.1", 40000), EAbort);
    EXPECT_EQ(Rtcp.ErrorCode, SocketErrorBase + EADDRINUSE);
    // Shows the order inside Start: the report port is bound first, so its failure leaves the
    // stream without a socket.
    EXPECT_EQ(Rtp.Socket, -1);
    EXPECT_EQ(Rtcp.RemoteAddress.Port(), 0);
    EXPECT_TRUE(Rtcp.ReportTemplate.empty()) << "a failed Start sends no report";
    ::close(Second);
}

TEST(RTCPReporter, NtpTimeKeepsWholeSecondsAndScalesTheMilliseconds)
{
    using namespace std::chrono;
    // 2026-12-16 12:00:00 UTC
    const sys_seconds Noon = sys_days(year(2026) / 12 / 16) + hours(12);
    const uint32_t Seconds = static_cast<uint32_t>(Noon.time_since_epoch().count() + 2208988800LL);
    // Each fraction equals Milliseconds * 4294967295 / 1000 rounded to the nearest whole number,
    // halves upward: 750 gives 3221225471.25 and so 3221225471, 500 gives 2147483647.5 and so
    // 2147483648.
    const std::vector<std::pair<int, uint32_t>> Cases
        = { { 750, 3221225471u }, { 0, 0u }, { 500, 2147483648u }, { 999, 4290672328u } };
    for (const auto& [Milliseconds, Fraction] : Cases) {
        char Dest[8] = {};
        // Microseconds beyond the millisecond are dropped, never rounded up.
        TRTCPClient::NtpTimeAt(Noon + milliseconds(Milliseconds) + microseconds(999), Dest);
        // The length is given because the eight bytes are binary, may contain zeros and have no
        // terminator.
        const std::string Ntp(Dest, 8);
        EXPECT_EQ(Big32(Ntp, 0), Seconds) << Milliseconds << " ms";
        EXPECT_EQ(Big32(Ntp, 4), Fraction) << Milliseconds << " ms";
    }
}

TEST(RTCPReporter, BuildRtcpHeaderWritesTheCommonHeader)
{
    std::string Header;
    // The size is passed in bytes and written in words less one: 12 / 4 - 1 = 2. The first byte is
    // 2 * 64 + 1 = 0x81.
    TRTCPClient::BuildRtcpHeader(TRTCPHeader { 2, false, 1, 203, 12, 0x0A0B0C0D }, Header);
    EXPECT_EQ(Hex(Header), Hex(Bytes({ 0x81, 0xCB, 0, 2, 0x0D, 0x0C, 0x0B, 0x0A })));
    // With padding and a count of 3 the first byte is 0x80 + 0x20 + 3 = 0xA3. Header still holds
    // the previous eight bytes, so this also checks that they are replaced and not added to.
    TRTCPClient::BuildRtcpHeader(TRTCPHeader { 2, true, 3, 200, 52, 1 }, Header);
    EXPECT_EQ(Hex(Header), Hex(Bytes({ 0xA3, 200, 0, 12, 1, 0, 0, 0 })));
}

// RFC 3550 §6.4.1: the sender report's RTP timestamp is the media clock at the report's
// time, also while the stream is silent after its empty first packet.
TEST(RTCPReporter, ReportDuringTheSilenceCarriesTheClockOfItsTime)
{
    TCall Call;
    Call.Start();
    Call.Rtcp.SendEmptyPacket();
    const uint32_t Empty = Big32(Call.Peer.Rtp.Receive(), 4);
    // Removes the report that went with the empty packet, so that the next Receive gives the one
    // sent after the sleep.
    Call.Peer.Rtcp.Drain(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Call.Rtcp.SendReport(false);
    const uint32_t Reported = Big32(Call.Peer.Rtcp.Receive(), 16);
    Call.Rtcp.SendMedia(8, std::string(240, '\xD5'));
    const uint32_t Audio = Big32(Call.Peer.Rtp.Receive(), 4);
    EXPECT_GE(Reported - Empty, 800u);
    // The subtraction is unsigned: audio stamped even one sample before the report would give a
    // huge difference and fail.
    EXPECT_LT(Audio - Reported, 8000u) << "not before the report, and within a second of it";
}

#include "media/RTP.h"
#include "media/RTCP.h"

#include "MediaTestSupport.h"

#include <chrono>

using namespace MediaTest;

namespace {

std::string Bytes(std::initializer_list<int> Values)
{
    std::string Result;
    for (int Value : Values)
        Result += static_cast<char>(Value);
    return Result;
}

std::string LeSSRC(uint32_t SSRC)
{
    std::string Result;
    AppendLittle(Result, SSRC, 4);
    return Result;
}

// An RTP sender and its reporter on free local ports, started towards a loopback peer.
struct TCall
{
    TMediaPeer Peer;
    TRTPClient Rtp { FreePortPair() };
    TRTCPClient Rtcp { Rtp };

    void Start(const std::string& UserId = "alice")
    {
        Rtcp.Start(UserId, "127.0.0.1", Peer.Rtp.Port);
    }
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
    Client.Sequence = 0x1234;
    Client.Timestamp = 0x01020304;
    Client.SSRC = 0x0A0B0C0D;
    EXPECT_EQ(Client.SendPacket(8, ""), 12);
    EXPECT_EQ(
        Hex(Peer.Rtp.Receive()),
        Hex(Bytes({ 0x80, 0x08, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x0D, 0x0C, 0x0B, 0x0A })));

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
    const uint32_t First = Client.Timestamp;
    // An empty packet, then three 30 ms frames: the clock advances by the samples of
    // the previous packet (0, then 240 each).
    const std::vector<size_t> Sizes = { 0, 240, 240, 240 };
    const std::vector<uint32_t> Times = { First, First, First + 240, First + 480 };
    for (size_t i = 0; i < Sizes.size(); ++i) {
        Client.SendPacket(8, std::string(Sizes[i], '\xD5'));
        const std::string Packet = Peer.Rtp.Receive();
        ASSERT_EQ(Packet.size(), 12 + Sizes[i]);
        EXPECT_EQ(Big16(Packet, 2), i) << "packet " << i;
        EXPECT_EQ(Big32(Packet, 4), Times[i]) << "packet " << i;
    }

    Client.Sequence = 65535;
    Client.SendPacket(8, "");
    Client.SendPacket(8, "");
    EXPECT_EQ(Big16(Peer.Rtp.Receive(), 2), 65535);
    EXPECT_EQ(Big16(Peer.Rtp.Receive(), 2), 0);
}

TEST(RTPSender, ConnectAgainRestartsTheStreamButKeepsTheSource)
{
    TMediaPeer Peer;
    TRTPClient Client(FreePortPair());
    EXPECT_EQ(inet_addr(Client.LocalAddress.c_str()) != INADDR_NONE, true) << Client.LocalAddress;
    EXPECT_EQ(Client.SendPacket(8, ""), -1) << "no socket before the first Connect";

    Client.Connect("127.0.0.1", Peer.Rtp.Port);
    const uint32_t SSRC = Client.SSRC;
    const uint32_t FirstStart = Client.Timestamp;
    Client.SendPacket(8, "");
    Client.SendPacket(8, std::string(240, 'x'));
    Peer.Rtp.Drain();

    Client.Connect("127.0.0.1", Peer.Rtp.Port); // binds the same local port again
    EXPECT_EQ(Client.Sequence, 0);
    EXPECT_EQ(Client.SSRC, SSRC);
    EXPECT_NE(Client.Timestamp, FirstStart) << "each stream starts the media clock anew";
    Client.SendPacket(8, "");
    const std::string Packet = Peer.Rtp.Receive();
    ASSERT_EQ(Packet.size(), 12u);
    EXPECT_EQ(Big16(Packet, 2), 0);
    EXPECT_EQ(Packet.substr(8, 4), LeSSRC(SSRC));
}

TEST(RTPSender, ConnectToABusyPortRecordsTheErrorAndChangesNothing)
{
    int First = -1, Second = -1;
    const uint16_t Busy = BindPortPair(htonl(INADDR_ANY), First, Second);
    TRTPClient Client(Busy);
    Client.Sequence = 7;
    EXPECT_THROW(Client.Connect("127.0.0.1", 9), EAbort);
    EXPECT_EQ(Client.ErrorCode, SocketErrorBase + EADDRINUSE);
    EXPECT_EQ(Client.Sequence, 7);
    EXPECT_EQ(Client.RemoteAddress.sin_port, 0);
    ::close(First);
    ::close(Second);
}

TEST(RTCPReporter, FirstReportPrecedesTheEmptyFirstPacket)
{
    TCall Call;
    Call.Start();
    const auto Before = std::chrono::system_clock::now();
    Call.Rtcp.SendEmptyPacket();
    const std::string Report = Call.Peer.Rtcp.Receive();
    const std::string Packet = Call.Peer.Rtp.Receive();
    const uint32_t SSRC = Call.Rtp.SSRC;

    const std::string CName = Call.CName();
    const size_t S = (95 + CName.size() + 3) / 4 * 4;
    ASSERT_EQ(Report.size(), S);
    // The fields that change with each report are checked on their own, then copied.
    const uint32_t NtpSeconds = Big32(Report, 8);
    const auto UnixSeconds
        = std::chrono::duration_cast<std::chrono::seconds>(Before.time_since_epoch()).count();
    EXPECT_LE(static_cast<uint32_t>(NtpSeconds - (UnixSeconds + 2208988800u)), 2u);
    const std::string Ntp = Report.substr(8, 8);
    const std::string Middle = Report.substr(10, 4);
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
    EXPECT_EQ(Hex(Packet.substr(0, 4)), Hex(Bytes({ 0x80, 8, 0, 0 })));
    EXPECT_EQ(Packet.substr(8), LeSSRC(SSRC));
}

TEST(RTCPReporter, ReportsGoOutBeforeEvery150thPacketWithTheCounts)
{
    TCall Call;
    Call.Start();
    Call.Rtcp.SendEmptyPacket();
    const uint32_t FirstTime = Big32(Call.Peer.Rtp.Receive(), 4);
    ASSERT_EQ(Call.Peer.Rtcp.Drain().size(), 1u);
    const std::string Frame(240, '\xD5');
    for (int i = 1; i < 150; ++i) {
        Call.Rtcp.SendMedia(8, Frame);
        ASSERT_EQ(Call.Peer.Rtp.Receive().size(), 252u); // read as we go: no overflow
    }
    EXPECT_TRUE(Call.Peer.Rtcp.Drain(50).empty()) << "no second report before the 150th frame";

    Call.Rtcp.SendMedia(8, Frame); // the 150th frame, the 151st packet
    const std::string Report = Call.Peer.Rtcp.Receive();
    const std::string Packet = Call.Peer.Rtp.Receive();
    ASSERT_GE(Report.size(), 52u);
    EXPECT_EQ(Big32(Report, 20), 150u);
    EXPECT_EQ(Big32(Report, 24), 149u * 240u);
    EXPECT_EQ(Big16(Report, 36), 149);
    EXPECT_EQ(Big16(Report, 38), 149);
    EXPECT_EQ(Big16(Packet, 2), 150);
    // The report's RTP timestamp is that of the packet that follows it.
    EXPECT_EQ(Big32(Report, 16), Big32(Packet, 4));
    EXPECT_EQ(Big32(Packet, 4), FirstTime + 149u * 240u);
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
        const size_t L = std::min<size_t>(UserLength + Host, 255);
        const size_t S = (95 + L + 3) / 4 * 4;
        SCOPED_TRACE("L = " + std::to_string(L));
        Call.Start(UserId);
        Call.Rtcp.SendEmptyPacket();
        Call.Peer.Rtp.Drain(50);
        const std::string Report = Call.Peer.Rtcp.Receive();
        ASSERT_EQ(Report.size(), S);
        EXPECT_EQ(Big16(Report, 86), (S - 84) / 4 - 1);
        EXPECT_EQ(static_cast<unsigned char>(Report[93]), L);
        EXPECT_EQ(Report.substr(94, L), Call.CName(UserId).substr(0, L));
        EXPECT_EQ(Report.substr(94 + L), std::string(S - 94 - L, '\0'));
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
    EXPECT_EQ(Hex(Bye.substr(First.size())),
              Hex(Bytes({ 0x81, 0xCB, 0x00, 0x02 }) + LeSSRC(Call.Rtp.SSRC) + "\x03" + "BYE"));
    EXPECT_EQ(Big32(Bye, 20), 1u) << "the empty packet counts, its octets do not";
    Call.Rtcp.SendReport(false);
    EXPECT_EQ(Call.Peer.Rtcp.Receive().size(), First.size());
    EXPECT_EQ(Call.Rtcp.ReportTemplate.size(), First.size());
}

TEST(RTCPReporter, NewStartGivesAFreshReportAndCounts)
{
    TCall Call;
    Call.Start("alice");
    Call.Rtcp.SendEmptyPacket();
    Call.Rtcp.SendMedia(8, std::string(240, 'x'));
    Call.Peer.Rtcp.Drain(50);
    Call.Peer.Rtp.Drain(50);

    Call.Start("bob");
    EXPECT_EQ(Call.Rtcp.PacketCount, 0);
    EXPECT_EQ(Call.Rtcp.OctetCount, 0);
    Call.Rtcp.SendEmptyPacket();
    const std::string Report = Call.Peer.Rtcp.Receive();
    ASSERT_GT(Report.size(), 94u);
    EXPECT_EQ(Big32(Report, 20), 0u);
    EXPECT_EQ(Big32(Report, 24), 0u);
    EXPECT_EQ(Big32(Report, 36), 0u);
    EXPECT_EQ(Report.substr(94, Call.CName("bob").size()), Call.CName("bob"));
    EXPECT_EQ(Big16(Call.Peer.Rtp.Receive(), 2), 0);
}

TEST(RTCPReporter, NothingIsSentOrWrittenBeforeTheFirstStart)
{
    TMediaPeer Peer;
    TRTPClient Rtp(FreePortPair());
    TRTCPClient Rtcp(Rtp);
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
    EXPECT_EQ(Rtp.Socket, -1);
    EXPECT_EQ(Rtcp.RemoteAddress.sin_port, 0);
    EXPECT_FALSE(Rtcp.ReportTemplate.empty());
    ::close(Second);
}

TEST(RTCPReporter, NtpTimeKeepsWholeSecondsAndScalesTheMilliseconds)
{
    using namespace std::chrono;
    // 2026-12-16 12:00:00 UTC
    const sys_seconds Noon = sys_days(year(2026) / 12 / 16) + hours(12);
    const uint32_t Seconds = static_cast<uint32_t>(Noon.time_since_epoch().count() + 2208988800LL);
    const std::vector<std::pair<int, uint32_t>> Cases
        = { { 750, 3221225471u }, { 0, 0u }, { 500, 2147483648u }, { 999, 4290672328u } };
    for (const auto& [Milliseconds, Fraction] : Cases) {
        char Dest[8] = {};
        // Microseconds beyond the millisecond are dropped, never rounded up.
        TRTCPClient::NtpTimeAt(Noon + milliseconds(Milliseconds) + microseconds(999), Dest);
        const std::string Ntp(Dest, 8);
        EXPECT_EQ(Big32(Ntp, 0), Seconds) << Milliseconds << " ms";
        EXPECT_EQ(Big32(Ntp, 4), Fraction) << Milliseconds << " ms";
    }
}

TEST(RTCPReporter, BuildRtcpHeaderWritesTheCommonHeader)
{
    std::string Header;
    TRTCPClient::BuildRtcpHeader(TRTCPHeader { 2, false, 1, 203, 12, 0x0A0B0C0D }, Header);
    EXPECT_EQ(Hex(Header), Hex(Bytes({ 0x81, 0xCB, 0, 2, 0x0D, 0x0C, 0x0B, 0x0A })));
    TRTCPClient::BuildRtcpHeader(TRTCPHeader { 2, true, 3, 200, 52, 1 }, Header);
    EXPECT_EQ(Hex(Header), Hex(Bytes({ 0xA3, 200, 0, 12, 1, 0, 0, 0 })));
}

#include "media/RTCP.h"

#include "media/Playout.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/socket.h>

namespace {

// Offsets into the compound report.
constexpr size_t NtpOffset = 8;
constexpr size_t RtpTimeOffset = 16;
constexpr size_t PacketCountOffset = 20;
constexpr size_t OctetCountOffset = 24;
constexpr size_t HighestSequenceOffset = 36;
constexpr size_t SenderLsrOffset = 44;
constexpr size_t ReceiverLsrOffset = 76;
constexpr size_t CNameOffset = 94;
constexpr size_t MaxCName = 255; // the SDES item length is one byte

// Seconds from 1900-01-01 (NTP's era) to 1970-01-01 (the system clock's epoch).
constexpr uint64_t NtpEpochOffset = 2208988800u;

void PutBig16(std::string& Bytes, size_t Offset, uint16_t Value)
{
    Bytes[Offset] = static_cast<char>(Value >> 8);
    Bytes[Offset + 1] = static_cast<char>(Value & 0xFF);
}

void PutBig32(char* Dest, uint32_t Value)
{
    for (int i = 0; i < 4; ++i)
        Dest[i] = static_cast<char>((Value >> (24 - 8 * i)) & 0xFF);
}

void PutBig32(std::string& Bytes, size_t Offset, uint32_t Value)
{
    PutBig32(&Bytes[Offset], Value);
}

// The RTP sender's SSRC, least significant byte first as in its RTP packets.
void PutSSRC(std::string& Bytes, size_t Offset, uint32_t SSRC)
{
    for (int i = 0; i < 4; ++i)
        Bytes[Offset + i] = static_cast<char>((SSRC >> (8 * i)) & 0xFF);
}

} // namespace

TCustomRTCPClient::TCustomRTCPClient(TRTPClient& Sender)
    : RTPClient(Sender)
{ }

TCustomRTCPClient::~TCustomRTCPClient()
{
    TCustomRTCPClient::Close();
}

void TCustomRTCPClient::Start(const std::string& UserId, const std::string& Address, uint16_t Port,
                              uint16_t RtcpPort)
{
    ReportTemplate.clear();
    RemoteAddress = TSocketAddress {};
    if (!RTPClient.KeepSocket || Socket == -1) {
        Family = TSocketAddress::FamilyOf(Address);
        Open();
        Bind(RTPClient.LocalPort + 1);
    }
    // The new stream's SSRC goes into the report.
    RTPClient.Connect(Address, Port);

    std::string CName = UserId + "@" + LocalHostName();
    if (CName.size() > MaxCName)
        CName.resize(MaxCName);
    const size_t L = CName.size();
    // The SDES item list ends with at least one zero byte, then pads to 32 bits.
    const size_t S = (95 + L + 3) / 4 * 4;

    ReportTemplate.assign(S, '\0');
    std::string& T = ReportTemplate;
    const uint32_t SSRC = RTPClient.SSRC;

    // Sender report, with one report block.
    T[0] = static_cast<char>(0x81);
    T[1] = static_cast<char>(200);
    PutBig16(T, 2, 12);
    PutSSRC(T, 4, SSRC);
    PutSSRC(T, 28, SSRC); // the block reports on the sender's own stream
    PutBig32(T, 48, 1); // DLSR
    // Receiver report, with one (empty) report block.
    T[52] = static_cast<char>(0x81);
    T[53] = static_cast<char>(201);
    PutBig16(T, 54, 7);
    PutSSRC(T, 56, SSRC);
    PutBig32(T, 80, 1); // DLSR
    // Source description: one chunk with the CNAME.
    T[84] = static_cast<char>(0x81);
    T[85] = static_cast<char>(202);
    PutBig16(T, 86, static_cast<uint16_t>((S - 84) / 4 - 1));
    PutSSRC(T, 88, SSRC);
    T[92] = 1; // CNAME
    T[93] = static_cast<char>(L);
    CName.copy(&T[CNameOffset], L);

    PacketCount = 0;
    OctetCount = 0;
    PacketsSinceReport = 0;
    StartTick = TickCount();

    RemoteAddress = RTPClient.RemoteAddress;
    RemoteAddress.SetPort(RtcpPort != 0 ? RtcpPort : static_cast<uint16_t>(Port + 1));
    if (Evidence)
        Evidence->SetStream(RTPClient.WireSSRC(), RTPClient.RemoteAddress);
}

void TCustomRTCPClient::BindPair()
{
    RTPClient.KeepSocket = false;
    const bool Any = RTPClient.LocalPort == 0;
    if (RTPClient.LocalPort == 65535) {
        RTPClient.Close();
        Close();
        RaiseError(SocketErrorBase + EINVAL); // no port after it for RTCP
    }
    for (int Attempt = 0;; ++Attempt) {
        RTPClient.ErrorCode = 0;
        ErrorCode = 0;
        try {
            RTPClient.Open();
            RTPClient.Bind(RTPClient.LocalPort);
            const uint16_t Port = BoundPort(RTPClient.Socket);
            // An odd port from the kernel: ask again, a few times at most.
            if (Any && (Port % 2 != 0 || Port == 65534) && Attempt < 256) {
                RTPClient.Close();
                continue;
            }
            Open();
            Bind(Port + 1);
            RTPClient.LocalPort = Port;
            RTPClient.KeepSocket = true;
            return;
        } catch (const EAbort&) {
            const int32_t Code = RTPClient.ErrorCode ? RTPClient.ErrorCode : ErrorCode;
            RTPClient.Close();
            Close();
            if (Any && Attempt < 256)
                continue;
            ErrorCode = Code;
            throw;
        }
    }
}

int TCustomRTCPClient::SendMedia(uint8_t PayloadType, std::string_view Payload)
{
    if (PacketsSinceReport == 0)
        SendReport(false);
    if (++PacketsSinceReport == 150)
        PacketsSinceReport = 0;
    PacketCount = static_cast<int32_t>(static_cast<uint32_t>(PacketCount) + 1u);
    OctetCount = static_cast<int32_t>(static_cast<uint32_t>(OctetCount) + Payload.size());
    if (!ReportTemplate.empty()) {
        // The number of the packet about to be sent, in both halves, so that the
        // next report carries the number of the last packet sent.
        const auto Number = static_cast<uint16_t>(RTPClient.Sequence & 0xFFFF);
        PutBig16(ReportTemplate, HighestSequenceOffset, Number);
        PutBig16(ReportTemplate, HighestSequenceOffset + 2, Number);
    }
    return RTPClient.SendPacket(PayloadType, Payload);
}

int TCustomRTCPClient::SendEmptyPacket(uint8_t PayloadType)
{
    return SendMedia(PayloadType, {});
}

void TCustomRTCPClient::SendBye()
{
    SendReport(true);
}

void TCustomRTCPClient::SendReport(bool WithBye)
{
    if (ReportTemplate.empty())
        return;
    std::string& T = ReportTemplate;
    NtpTime(&T[NtpOffset]);
    // On the media clock: the timestamp of the RTP packet about to be sent (during a
    // silence, one sent now).
    PutBig32(T, RtpTimeOffset, RTPClient.NextTimestamp());
    PutBig32(T, PacketCountOffset, static_cast<uint32_t>(PacketCount));
    PutBig32(T, OctetCountOffset, static_cast<uint32_t>(OctetCount));
    // LSR: the middle 32 bits of the NTP timestamp.
    std::memcpy(&T[SenderLsrOffset], &T[NtpOffset + 2], 4);
    std::memcpy(&T[ReceiverLsrOffset], &T[NtpOffset + 2], 4);
    if (Evidence) {
        uint32_t Middle = 0;
        for (size_t i = 0; i < 4; ++i)
            Middle = Middle << 8 | static_cast<unsigned char>(T[NtpOffset + 2 + i]);
        Evidence->ReportSent(Middle, MonotonicNanoseconds());
    }

    std::string Datagram = T;
    if (WithBye) {
        std::string Header;
        BuildRtcpHeader(TRTCPHeader { 2, false, 1, 203, 12, RTPClient.SSRC }, Header);
        Datagram += Header;
        Datagram += std::string_view("\x03"
                                     "BYE",
                                     4);
    }
    // A lost report is not noticed; one that cannot be protected is not sent.
    if (RTPClient.Protection && !RTPClient.Protection->ProtectRtcp(Datagram))
        return;
    (void)::sendto(Socket, Datagram.data(), Datagram.size(), 0, RemoteAddress.Data(),
                   RemoteAddress.Length());
}

void TCustomRTCPClient::NtpTime(char* Dest)
{
    NtpTimeAt(std::chrono::system_clock::now(), Dest);
}

void TCustomRTCPClient::NtpTimeAt(std::chrono::system_clock::time_point Time, char* Dest)
{
    using namespace std::chrono;
    // Whole seconds: the milliseconds never raise them.
    const auto Whole = floor<seconds>(Time);
    const int64_t Seconds = Whole.time_since_epoch().count();
    const int64_t Part = duration_cast<milliseconds>(floor<milliseconds>(Time) - Whole).count();
    const auto NtpSeconds = static_cast<uint32_t>(static_cast<uint64_t>(Seconds) + NtpEpochOffset);
    // The fraction scales by 2^32 - 1, rounded to the nearest integer.
    const auto Fraction
        = static_cast<uint32_t>((static_cast<uint64_t>(Part) * 4294967295u + 500) / 1000);
    PutBig32(Dest, NtpSeconds);
    PutBig32(Dest + 4, Fraction);
}

void TCustomRTCPClient::BuildRtcpHeader(const TRTCPHeader& Header, std::string& Bytes)
{
    Bytes.assign(8, '\0');
    Bytes[0] = static_cast<char>(Header.Version * 64 + Header.Count + (Header.Padding ? 0x20 : 0));
    Bytes[1] = static_cast<char>(Header.PacketType);
    PutBig16(Bytes, 2, static_cast<uint16_t>(Header.Length / 4 - 1));
    PutSSRC(Bytes, 4, Header.SSRC);
}

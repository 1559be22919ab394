#include "media/RTP.h"

#include "media/Playout.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

uint32_t RandomValue32()
{
    const std::string Bytes = NewGuidBytes();
    uint32_t Value = 0;
    std::memcpy(&Value, Bytes.data(), sizeof Value);
    return Value;
}

} // namespace

TCustomRTPClient::TCustomRTPClient(uint16_t Port)
    : LocalPort(Port)
{
    SSRC = RandomValue32();
    // A host with IPv6 alone offers its IPv6 address.
    const uint32_t Own = LocalHostAddress();
    LocalAddress = Own != NoAddress ? AddressText(Own) : LocalIPv6Address();
    if (LocalAddress.empty())
        RaiseError(ecNoAddress);
}

TCustomRTPClient::~TCustomRTPClient()
{
    TCustomRTPClient::Close();
}

void TCustomRTPClient::Connect(const std::string& Address, uint16_t Port)
{
    // Until the new stream is set up, nothing goes to the previous call's party.
    RemoteAddress = TSocketAddress {};
    // A numeric address of either IP version, else a name's IPv4 address. An
    // unresolvable name leaves 255.255.255.255 here; the sends then simply fail.
    TSocketAddress Remote;
    if (!TSocketAddress::FromLiteral(Address, Port, Remote))
        Remote = TSocketAddress::V4(ResolveHost(Address), Port);
    if (!KeepSocket || Socket == -1) {
        Family = Remote.Family();
        Open();
        Bind(LocalPort);
    }
    RemoteAddress = Remote;
    // Unpredictable starts, as RFC 3550 asks, so that a stranger cannot inject packets
    // that the receiver takes for ours.
    SSRC = RandomValue32();
    Sequence = static_cast<int32_t>(RandomValue32() & 0xFFFF);
    Timestamp = RandomValue32();
    SilenceSince = -1;
}

int TCustomRTPClient::SendPacket(uint8_t PayloadType, std::string_view Payload)
{
    // 8000 samples per second: one per 125,000 ns.
    const int64_t Now = MonotonicNanoseconds();
    int64_t Remainder = 0;
    bool Marker = false;
    if (SilenceSince != -1) {
        const int64_t Elapsed = Now - SilenceSince;
        Timestamp += static_cast<uint32_t>(Elapsed / 125000);
        Remainder = Elapsed % 125000;
        Marker = !Payload.empty();
    }
    SilenceSince = Payload.empty() ? Now - Remainder : -1;
    std::string Packet(12, '\0');
    Packet[0] = static_cast<char>(0x80); // version 2, no padding, extension or CSRC
    Packet[1] = static_cast<char>((PayloadType & 0x7F) | (Marker ? 0x80 : 0));
    Packet[2] = static_cast<char>((Sequence >> 8) & 0xFF);
    Packet[3] = static_cast<char>(Sequence & 0xFF);
    const uint32_t Time = htonl(Timestamp);
    std::memcpy(&Packet[4], &Time, 4);
    // The SSRC goes out least significant byte first; the RTCP reports write the
    // same four bytes, so both name the same source.
    for (int i = 0; i < 4; ++i)
        Packet[8 + i] = static_cast<char>((SSRC >> (8 * i)) & 0xFF);
    Packet.append(Payload);

    ssize_t Result = -1;
    if (Protection && !Protection->ProtectRtp(Packet))
        errno = EPROTO;
    else
        Result = ::sendto(Socket, Packet.data(), Packet.size(), 0, RemoteAddress.Data(),
                          RemoteAddress.Length());
    Sequence = static_cast<int32_t>(static_cast<uint32_t>(Sequence) + 1u);
    // G.711 carries one sample per payload byte: the next packet starts that many
    // samples later on the media clock.
    Timestamp += static_cast<uint32_t>(Payload.size());
    return static_cast<int>(Result);
}

uint32_t TCustomRTPClient::NextTimestamp() const
{
    if (SilenceSince == -1)
        return Timestamp;
    return Timestamp + static_cast<uint32_t>((MonotonicNanoseconds() - SilenceSince) / 125000);
}

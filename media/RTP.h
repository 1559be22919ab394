// The RTP sender: audio payloads leave as RTP packets (RFC 3550) over UDP.
#pragma once

#include "media/Srtp.h"
#include "net/UDP.h"

#include <cstdint>
#include <string>
#include <string_view>

// Sends one RTP stream from a fixed local port to the address set by Connect. It only
// sends; what the called party sends to its socket is read by the call's receive path
// (Engine.h).
class TCustomRTPClient : public TCustomUDPClient
{
public:
    // Finds the machine's own address; fails with ErrorCode 1 (EAbort) when there is none.
    explicit TCustomRTPClient(uint16_t Port = 5004);
    ~TCustomRTPClient() override;

    std::string LocalAddress; // the machine's own IPv4 address (its IPv6 one when it has none)
    uint16_t LocalPort;
    TSocketAddress RemoteAddress {};
    uint32_t SSRC = 0; // random, chosen again by each Connect
    int32_t Sequence = 0; // number of the next packet; its low 16 bits are sent
    // RTP timestamp of the next packet on the 8000 Hz media clock. Connect starts it
    // from a random value; each packet advances it by the samples it carries.
    uint32_t Timestamp = 0;

    // Opens a new socket bound to LocalPort (or keeps the one that BindPair bound) and
    // aims the stream at Address:Port. The stream starts afresh from the kernel's random
    // source: SSRC, first sequence number and media clock (RFC 3550 §5.1, §8).
    void Connect(const std::string& Address, uint16_t Port);
    // Sends one packet; returns the send's result (bytes sent, or -1). Never raises.
    // A packet without payload starts a silence: the next packet with audio carries the
    // marker bit, and its timestamp is advanced by the samples of the time between the
    // two (RFC 3551 §4.1), so a long ring before the answer reads as silence, not jitter.
    int SendPacket(uint8_t PayloadType, std::string_view Payload);
    // The timestamp that a packet with audio sent now would carry.
    uint32_t NextTimestamp() const;
    // The SSRC as a receiver reads it from our packets, where it is written least
    // significant byte first: the value that its report blocks about us carry.
    uint32_t WireSSRC() const { return SwapBytes32(SSRC); }

    // Set by BindPair: the socket is kept for the call rather than opened by Connect.
    bool KeepSocket = false;
    // SRTP (RFC 3711) for every packet sent while set: a packet it cannot protect is not
    // sent (the send fails with EPROTO). Not owned.
    TSrtpSession* Protection = nullptr;

private:
    int64_t SilenceSince = -1; // monotonic ns of the last empty packet, -1 when none
};

// The RTP sender that the application creates.
class TRTPClient : public TCustomRTPClient
{
public:
    using TCustomRTPClient::TCustomRTPClient;
};

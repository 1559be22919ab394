// What comes back from the called party during a call: its RTCP reports about our stream
// (RFC 3550 §6.4) and its own RTP, read on the call's sockets, never on the pacing thread.
#pragma once

#include "net/UDP.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

// One reception report block of an SR or RR (RFC 3550 §6.4.1).
struct TReportBlock
{
    uint32_t SSRC = 0; // the source reported on, its field read big-endian
    uint8_t FractionLost = 0; // in 1/256
    int32_t CumulativeLost = 0; // 24-bit signed: duplicates can make it negative
    uint32_t HighestSequence = 0;
    uint32_t Jitter = 0; // in media clock units
    uint32_t LSR = 0; // middle 32 bits of the NTP time of the last SR received, 0 for none
    uint32_t DLSR = 0; // in 1/65536 s
};

// The report blocks of the SRs and RRs of one RTCP datagram, a compound packet or a lone
// one (RFC 3550 §6.1, RFC 5506). The other packets are stepped over. False, with no
// blocks, when the datagram is not RTCP laid out as the RFC asks: every packet version 2,
// lengths that tile the datagram exactly, padding only in the last packet, an SR or RR
// long enough for the blocks it counts.
bool ReadRtcpReportBlocks(std::string_view Datagram, std::vector<TReportBlock>& Blocks);

// The fields of an RTP header (RFC 3550 §5.1) that the receive path needs.
struct TRtpHeader
{
    bool Marker = false;
    uint8_t PayloadType = 0;
    uint16_t Sequence = 0;
    uint32_t Timestamp = 0;
    uint32_t SSRC = 0; // read big-endian
    std::string_view Payload; // a slice of the datagram, without padding
};

// False for a datagram that is not a version 2 RTP packet whose CSRC list, extension
// and padding fit it, or that is RTCP (packet types 200 to 204 multiplexed, RFC 5761 §4).
bool ReadRtpHeader(std::string_view Datagram, TRtpHeader& Header);

// The far end's view of our stream, from its last report block about it.
struct TReceiverReport
{
    int32_t CumulativeLost = 0;
    double FractionLost = 0; // 0 to 1
    double JitterMs = 0; // on the 8 kHz clock
    std::optional<double> RoundTripMs; // none when the block has no LSR, or names no SR of ours
};

// What one call has heard back. Every method may be called from any thread.
class TCallEvidence
{
public:
    // The stream this call sends: its SSRC as a receiver reads it from our packets (the
    // field read big-endian) and the address the answer gave for the called party's audio
    // (its port is not compared). Forgets what an earlier stream heard.
    void SetStream(uint32_t WireSSRC, const TSocketAddress& CalleeAddress);
    // An SR of ours has left at Monotonic (ns): the middle 32 bits of its NTP timestamp,
    // which the far end returns as LSR. The last few are kept.
    void ReportSent(uint32_t NtpMiddle, int64_t Monotonic);
    // A datagram arrived on the call's RTCP socket at Monotonic (ns). True when it held a
    // block about our stream.
    bool RtcpReceived(std::string_view Datagram, int64_t Monotonic);
    // A datagram arrived on the call's RTP socket from From. True when it is RTP from the
    // called party: from the answer's address (any port: symmetric RTP is not asked for)
    // and not our own stream coming back.
    bool RtpReceived(std::string_view Datagram, const TSocketAddress& From,
                     TRtpHeader* Header = nullptr);

    struct TSnapshot
    {
        std::optional<TReceiverReport> Report; // the last block about our stream
        size_t Reports = 0; // blocks about our stream
        bool CalleeMedia = false;
        size_t CalleePackets = 0;
        size_t StrangePackets = 0; // RTP from another address, or our own coming back

        // "receiver-report", "callee-media" or "none": the strongest evidence heard.
        std::string_view Kind() const;
    };
    TSnapshot Snapshot() const;

private:
    struct TSentReport
    {
        uint32_t NtpMiddle = 0;
        int64_t Monotonic = 0;
    };

    mutable std::mutex Lock;
    uint32_t OurSSRC = 0;
    TSocketAddress Callee;
    std::array<TSentReport, 16> Sent {};
    size_t SentCount = 0;
    TSnapshot Heard;
    std::vector<TReportBlock> Blocks; // reused between datagrams
};

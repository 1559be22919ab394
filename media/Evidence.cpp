/*
 * Turns datagrams received during a call into a running record of what the far end has heard and
 * sent. Two stateless parsers check the layout of RTCP and RTP before any field is used, and
 * TCallEvidence keeps the results under one mutex. SetStream has to come first, because it sets
 * the SSRC and address that later datagrams are matched against. ReportSent stores send times,
 * which RtcpReceived pairs with the LSR echoed in a report block to work out the round trip.
 * Snapshot hands out a copy of the record.
 */
#include "media/Evidence.h"

#include <algorithm>

namespace {

constexpr size_t RtcpHeaderSize = 4;
constexpr size_t ReportBlockSize = 24;
constexpr size_t SenderInfoEnd = 28; // header, SSRC and the 20 bytes of sender information
constexpr size_t ReceiverHeadEnd = 8; // header and SSRC
constexpr uint8_t SenderReport = 200;
constexpr uint8_t ReceiverReport = 201;

// Does no bounds check: callers must have made sure that four bytes exist at Offset.
uint32_t Big32(std::string_view Bytes, size_t Offset)
{
    uint32_t Value = 0;
    for (size_t i = 0; i < 4; ++i)
        Value = Value << 8 | static_cast<unsigned char>(Bytes[Offset + i]);
    return Value;
}

uint16_t Big16(std::string_view Bytes, size_t Offset)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(Bytes[Offset]) << 8
                                 | static_cast<unsigned char>(Bytes[Offset + 1]));
}

uint8_t Byte(std::string_view Bytes, size_t Offset)
{
    return static_cast<unsigned char>(Bytes[Offset]);
}

TReportBlock ReadBlock(std::string_view Bytes)
{
    TReportBlock Block;
    Block.SSRC = Big32(Bytes, 0);
    Block.FractionLost = Byte(Bytes, 4);
    // 24 bits, two's complement.
    const uint32_t Lost = Big32(Bytes, 4) & 0xFFFFFF;
    // Flipping the sign bit and subtracting its weight extends 24 bits to 32: 0xFFFFFF becomes
    // 0x7FFFFF, then -1, while 5 stays 5.
    Block.CumulativeLost = static_cast<int32_t>(Lost ^ 0x800000) - 0x800000;
    Block.HighestSequence = Big32(Bytes, 8);
    Block.Jitter = Big32(Bytes, 12);
    Block.LSR = Big32(Bytes, 16);
    Block.DLSR = Big32(Bytes, 20);
    return Block;
}

} // namespace

bool ReadRtcpReportBlocks(std::string_view Datagram, std::vector<TReportBlock>& Blocks)
{
    Blocks.clear();
    // Blocks from earlier packets may already be stored when a later one proves malformed, so a
    // refusal drops them too.
    const auto Refuse = [&] {
        Blocks.clear();
        return false;
    };
    if (Datagram.empty())
        return false;
    size_t Offset = 0;
    while (Offset < Datagram.size()) {
        if (Datagram.size() - Offset < RtcpHeaderSize)
            return Refuse();
        const uint8_t First = Byte(Datagram, Offset);
        const uint8_t Type = Byte(Datagram, Offset + 1);
        // The length field counts 32-bit words less one: 12 means 52 bytes, an SR with one block.
        // Even a field of 0 gives 4, so the loop always moves forward.
        const size_t Size = (static_cast<size_t>(Big16(Datagram, Offset + 2)) + 1) * 4;
        // The RTCP packet types, 192 to 223 (RFC 5761 §4).
        if (First >> 6 != 2 || Type < 192 || Type > 223 || Size > Datagram.size() - Offset)
            return Refuse();
        std::string_view Packet = Datagram.substr(Offset, Size);
        Offset += Size;
        if (First & 0x20) {
            // Padding, its count in the last byte, only in the last packet (RFC 3550 §6.4.1).
            const size_t Padding = Byte(Packet, Size - 1);
            // Offset already points past this packet, so it equals the datagram's size only for
            // the last one.
            if (Offset != Datagram.size() || Padding == 0 || Padding > Size - RtcpHeaderSize)
                return Refuse();
            Packet.remove_suffix(Padding);
        }
        const size_t Count = First & 0x1F;
        size_t BlocksAt = 0;
        if (Type == SenderReport)
            BlocksAt = SenderInfoEnd;
        else if (Type == ReceiverReport)
            BlocksAt = ReceiverHeadEnd;
        else
            continue;
        // Profile-specific extensions may follow the blocks.
        if (Packet.size() < BlocksAt + Count * ReportBlockSize)
            return Refuse();
        for (size_t i = 0; i < Count; ++i)
            Blocks.push_back(ReadBlock(Packet.substr(BlocksAt + i * ReportBlockSize)));
    }
    return true;
}

bool ReadRtpHeader(std::string_view Datagram, TRtpHeader& Header)
{
    constexpr size_t FixedSize = 12;
    if (Datagram.size() < FixedSize)
        return false;
    const uint8_t First = Byte(Datagram, 0);
    const uint8_t Second = Byte(Datagram, 1);
    // RTCP's packet types 200 to 204 read as RTP payload types 72 to 76 with the marker.
    if (First >> 6 != 2 || ((Second & 0x7F) >= 72 && (Second & 0x7F) <= 76))
        return false;
    // Each CSRC entry takes 4 bytes: with two of them the header ends at 12 + 8 = 20.
    size_t Start = FixedSize + 4 * static_cast<size_t>(First & 0x0F);
    if (Datagram.size() < Start)
        return false;
    if (First & 0x10) {
        // Header extension: 16-bit profile field, 16-bit length in words (RFC 3550 §5.3.1).
        if (Datagram.size() < Start + 4)
            return false;
        // The extension's length leaves out its own 4-byte head, so 0 is valid and still moves
        // Start by 4.
        Start += 4 + 4 * static_cast<size_t>(Big16(Datagram, Start + 2));
        if (Datagram.size() < Start)
            return false;
    }
    size_t End = Datagram.size();
    if (First & 0x20) {
        const size_t Padding = Byte(Datagram, End - 1);
        if (Padding == 0 || Padding > End - Start)
            return false;
        End -= Padding;
    }
    // Header is written only once every check has passed; a refused datagram leaves it as it was.
    Header.Marker = (Second & 0x80) != 0;
    Header.PayloadType = Second & 0x7F;
    Header.Sequence = Big16(Datagram, 2);
    Header.Timestamp = Big32(Datagram, 4);
    Header.SSRC = Big32(Datagram, 8);
    Header.Payload = Datagram.substr(Start, End - Start);
    return true;
}

std::string_view TCallEvidence::TSnapshot::Kind() const
{
    if (Report)
        return "receiver-report";
    if (CalleeMedia)
        return "callee-media";
    return "none";
}

void TCallEvidence::SetStream(uint32_t WireSSRC, const TSocketAddress& CalleeAddress)
{
    std::lock_guard Guard(Lock);
    OurSSRC = WireSSRC;
    Callee = CalleeAddress;
    // Enough to forget the old reports: the search in RtcpReceived looks at no more than SentCount
    // entries of Sent.
    SentCount = 0;
    Heard = TSnapshot {};
}

void TCallEvidence::ReportSent(uint32_t NtpMiddle, int64_t Monotonic)
{
    std::lock_guard Guard(Lock);
    // SentCount keeps growing and its remainder picks the slot, so the 17th report overwrites the
    // first.
    Sent[SentCount++ % Sent.size()] = TSentReport { NtpMiddle, Monotonic };
}

bool TCallEvidence::RtcpReceived(std::string_view Datagram, int64_t Monotonic)
{
    // Taken before parsing, because Blocks is a shared buffer.
    std::lock_guard Guard(Lock);
    if (!ReadRtcpReportBlocks(Datagram, Blocks))
        return false;
    // In a datagram with several blocks about us (one per packet of a compound), the
    // last one is the latest.
    const auto About = std::find_if(Blocks.rbegin(), Blocks.rend(), [&](const TReportBlock& Block) {
        return Block.SSRC == OurSSRC;
    });
    if (About == Blocks.rend())
        return false;
    TReceiverReport Report;
    Report.CumulativeLost = About->CumulativeLost;
    Report.FractionLost = About->FractionLost / 256.0;
    Report.JitterMs = About->Jitter / 8.0;
    // RFC 3550 §6.4.1: the round trip is the time since the SR named by LSR left, less
    // the far end's delay DLSR; both ends on our monotonic clock.
    if (About->LSR != 0) {
        const size_t Kept = std::min(SentCount, Sent.size());
        for (size_t i = 0; i < Kept; ++i) {
            if (Sent[i].NtpMiddle != About->LSR)
                continue;
            // Nanoseconds to ms, less DLSR in ms: 540 ms since sending and a DLSR of 32768 (500
            // ms) give 40 ms.
            const double Ms = static_cast<double>(Monotonic - Sent[i].Monotonic) / 1e6
                - About->DLSR * 1000.0 / 65536.0;
            // DLSR is rounded to 1/65536 s: a loopback round trip may read a little below 0.
            if (Ms > -1)
                Report.RoundTripMs = std::max(Ms, 0.0);
            break;
        }
    }
    // Replaces the previous report whole, so a block without a usable LSR also clears the earlier
    // round trip.
    Heard.Report = Report;
    ++Heard.Reports;
    return true;
}

bool TCallEvidence::RtpReceived(std::string_view Datagram, const TSocketAddress& From,
                                TRtpHeader* Header)
{
    TRtpHeader Read;
    if (!ReadRtpHeader(Datagram, Read))
        return false;
    // Filled before the source is checked, so a caller gets the header even of a packet counted as
    // strange. Its Payload still points into Datagram.
    if (Header)
        *Header = Read;
    std::lock_guard Guard(Lock);
    if (!From.SameHost(Callee) || Read.SSRC == OurSSRC) {
        ++Heard.StrangePackets;
        return false;
    }
    Heard.CalleeMedia = true;
    ++Heard.CalleePackets;
    return true;
}

TCallEvidence::TSnapshot TCallEvidence::Snapshot() const
{
    std::lock_guard Guard(Lock);
    return Heard;
}

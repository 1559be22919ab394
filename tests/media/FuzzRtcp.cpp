// Fuzz target: the receive path of a call over any datagram, as RTCP on its RTCP socket
// and as RTP (with telephone events) on its RTP socket. Nothing read may lie outside the
// datagram, a datagram read as RTCP holds no more blocks than its bytes can carry, and
// one packet read twice is one key at most.
#include "media/Dtmf.h"
#include "media/Evidence.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string_view Datagram(reinterpret_cast<const char*>(Data), Size);
    std::vector<TReportBlock> Blocks;
    if (ReadRtcpReportBlocks(Datagram, Blocks) && Blocks.size() * 24 > Size)
        std::abort();
    if (!ReadRtcpReportBlocks(Datagram, Blocks) && !Blocks.empty())
        std::abort();

    TRtpHeader Header;
    if (ReadRtpHeader(Datagram, Header)
        && (Header.Payload.data() < Datagram.data()
            || Header.Payload.data() + Header.Payload.size() > Datagram.data() + Size))
        std::abort();
    // Telephone events of whatever type the packet has.
    TTelephoneEventReader Events;
    Events.PayloadType = Header.PayloadType;
    for (int Twice = 0; Twice < 2; ++Twice)
        if (Events.Read(Header, {}) > 1)
            std::abort();

    // Our stream's SSRC taken from the input, so that blocks about it are reached.
    TCallEvidence Evidence;
    uint32_t Ours = 0;
    for (size_t i = 0; i < 4 && i + 8 < Size; ++i)
        Ours = Ours << 8 | Data[i + 8];
    const TSocketAddress From = TSocketAddress::V4(htonl(INADDR_LOOPBACK), 0);
    Evidence.SetStream(Ours, From);
    Evidence.ReportSent(Ours, 1);
    Evidence.RtcpReceived(Datagram, 1'000'000'000);
    Evidence.RtpReceived(Datagram, From);
    const TCallEvidence::TSnapshot Heard = Evidence.Snapshot();
    if (Heard.Report
        && (Heard.Report->FractionLost < 0 || Heard.Report->FractionLost >= 1
            || (Heard.Report->RoundTripMs && *Heard.Report->RoundTripMs < 0)))
        std::abort();
    return 0;
}

// The RTCP reporter: sets up a call's media stream and accompanies it with RTCP
// (RFC 3550) sender reports, source descriptions and the final goodbye.
#pragma once

#include "media/Evidence.h"
#include "media/RTP.h"
#include "net/UDP.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The fields of an RTCP common header, as BuildRtcpHeader writes them.
struct TRTCPHeader
{
    uint8_t Version = 2;
    bool Padding = false;
    uint8_t Count = 0;
    uint8_t PacketType = 0;
    uint16_t Length = 0; // the whole RTCP packet's length in bytes
    uint32_t SSRC = 0;
};

// Sends every RTP packet of a call through its RTP sender and puts a compound report
// (SR + RR + SDES) in front of the first packet and of every 150th after it, as SRTCP
// under the RTP sender's Protection when it has one. It only sends; what comes back on
// its socket is read by the call's receive path (Evidence.h).
class TCustomRTCPClient : public TCustomUDPClient
{
public:
    explicit TCustomRTCPClient(TRTPClient& Sender);
    ~TCustomRTCPClient() override;

    TRTPClient& RTPClient; // bound at creation, not owned
    TSocketAddress RemoteAddress {};
    std::string ReportTemplate; // the current call's compound report; empty before Start
    int32_t PacketCount = 0;
    int32_t OctetCount = 0;
    int32_t PacketsSinceReport = 0;
    uint32_t StartTick = 0;
    // Where the call's evidence is kept, when it is: Start gives it the new stream, and
    // every report sent tells it its NTP time for the round trip. Not owned.
    TCallEvidence* Evidence = nullptr;

    // Prepares a call: binds the RTCP socket to the RTP sender's LocalPort + 1, connects
    // the RTP sender to Address:Port (a new stream), builds the report and aims the
    // reports at RtcpPort, the answer's a=rtcp: port (RFC 3605), or Port + 1 when 0.
    // Until it has succeeded no report is sent, so a failed Start sends nothing to the
    // previous call's party. Sockets already bound (BindPair) are kept.
    void Start(const std::string& UserId, const std::string& Address, uint16_t Port,
               uint16_t RtcpPort = 0);
    // Binds the RTP sender's socket to its LocalPort and this one to the next port now, and
    // keeps both until they are closed: Start then uses them as they are, so no other
    // socket can take the pair between the offer and the answer. With LocalPort 0 a free
    // even port and the odd one after it are chosen (RFC 3550 §11), and LocalPort names
    // it. Fails with the socket's error, both sockets closed.
    void BindPair();
    // Sends one RTP packet, preceded by a report at the start of each 150-packet cycle.
    int SendMedia(uint8_t PayloadType, std::string_view Payload);
    // The first packet of a call, without payload: of the payload type the call will
    // send (8 unless the answer chose PCMU).
    int SendEmptyPacket(uint8_t PayloadType = 8);
    void SendBye();
    void SendReport(bool WithBye);

    // The current time as a 64-bit NTP timestamp: seconds, then fraction, big-endian.
    static void NtpTime(char* Dest);
    // The same for a given time, read with millisecond resolution.
    static void NtpTimeAt(std::chrono::system_clock::time_point Time, char* Dest);
    static void BuildRtcpHeader(const TRTCPHeader& Header, std::string& Bytes);
};

// The RTCP reporter that the application creates.
class TRTCPClient : public TCustomRTCPClient
{
public:
    using TCustomRTCPClient::TCustomRTCPClient;
};

// The called party's SDP answer (RFC 4566): where our audio goes and in which payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The audio stream of an answer.
struct TSdpAnswer
{
    std::string Address; // IPv4 dotted quad of the audio stream's connection line
    uint32_t AddressValue = 0xFFFFFFFF; // the same, in network byte order
    uint16_t AudioPort = 0;
    uint16_t RtcpPort = 0; // from a=rtcp: (RFC 3605), otherwise AudioPort + 1 (0 without)
    std::vector<int> PayloadTypes; // of the m=audio line, in its order
};

// Reads the first m=audio section of Sdp. Lines end in CR LF or LF; a connection line
// inside the media section wins over the session's. True only for a usable stream: a
// non-zero port, an RTP/AVP profile and an IPv4 unicast address written as a dotted quad
// (never looked up by name). Answer is filled as far as it was read.
bool ReadSdpAnswer(std::string_view Sdp, TSdpAnswer& Answer);

// The payload type to send: 8 (PCMA) when the answer has it, else 0 (PCMU), else -1.
int ChooseAudioPayload(const TSdpAnswer& Answer);

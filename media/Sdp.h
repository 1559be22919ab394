// The called party's SDP answer (RFC 4566): where our audio goes and in which payload.
#pragma once

#include "media/Srtp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The audio stream of an answer.
struct TSdpAnswer
{
    // The audio stream's connection address: an IPv4 dotted quad or an IPv6 address
    std::string Address;
    uint32_t AddressValue = 0xFFFFFFFF; // an IPv4 one in network byte order, else all ones
    uint16_t AudioPort = 0;
    uint16_t RtcpPort = 0; // from a=rtcp: (RFC 3605), otherwise AudioPort + 1 (0 without)
    std::vector<int> PayloadTypes; // of the m=audio line, in its order
    // The payload type that a=rtpmap names telephone-event/8000 (RFC 4733 §7.1.1) among
    // the m=audio line's, -1 when none does.
    int TelephoneEventType = -1;
    // The profile is RTP/SAVP or RTP/SAVPF (RFC 3711): the callee takes SRTP only.
    bool SecureProfile = false;
    // The values of the audio section's a=crypto lines (RFC 4568), as they came.
    std::vector<std::string> Crypto;
};

// Our offer (RFC 3264 §5): A-law and µ-law in 30 ms frames, and key presses as telephone
// events when TelephoneEventType is a dynamic payload type (96 to 127).
struct TSdpOffer
{
    std::string Address; // our address, for o= and c= ("IN IP6" when it is an IPv6 one)
    uint16_t Port = 0; // our RTP port
    uint64_t SessionId = 0; // o=: the session's number and its version
    uint64_t Version = 0;
    int TelephoneEventType = -1; // e.g. 101; -1 offers no telephone events
    // SRTP keys to offer (RFC 4568), in order; none offers RTP in clear (RTP/AVP).
    std::vector<TSdpCrypto> Crypto;
};

// The offer's text, lines ending in CR LF: payload types 8 and 0, then the telephone
// event type with its rtpmap and "a=fmtp:TYPE 0-15" (the sixteen DTMF events). With keys
// the profile is RTP/SAVP and an a=crypto line for each key follows the others.
std::string BuildSdpOffer(const TSdpOffer& Offer);

// Reads the first m=audio section of Sdp. Lines end in CR LF or LF; a connection line
// inside the media section wins over the session's. True only for a usable stream: a
// non-zero port, an RTP/AVP profile (or its SRTP and feedback forms) and a numeric address
// ("IN IP4" dotted quad or "IN IP6" address; never a name to look up) that can be a called
// party's. Answer is
// filled as far as it was read.
bool ReadSdpAnswer(std::string_view Sdp, TSdpAnswer& Answer);

// How the answer's media goes: in clear, or under SRTP with the keys it chose.
struct TMediaKeying
{
    bool Usable = false;
    std::optional<TSrtpKeys> Keys; // none: RTP in clear
    std::string Why; // when unusable: why, for a detail ("the answer ...")
};

// The keying of an answer to an offer with the keys Offered (none: RTP in clear offered).
// An answer that keys one of ours is SRTP. Without usable keys: unusable when SRTP was
// Required, or when the answer's profile is RTP/SAVP (the callee takes nothing else);
// otherwise, and whenever no keys were offered, RTP in clear.
TMediaKeying ChooseMediaKeying(const TSdpAnswer& Answer, const std::vector<TSdpCrypto>& Offered,
                               bool Required);

// The payload type to send: 8 (PCMA) when the answer has it, else 0 (PCMU), else -1.
int ChooseAudioPayload(const TSdpAnswer& Answer);

// Why Address (network byte order) can never be where a called party receives its audio,
// or an empty text when it can be: "this network" 0.0.0.0/8 (RFC 1122 §3.2.1.3; 0.0.0.0
// is also the old way of putting a stream on hold, RFC 3264 §8.4), a multicast group
// 224.0.0.0/4, the reserved block 240.0.0.0/4 and, inside it, the limited broadcast
// 255.255.255.255. A directed broadcast cannot be told from a host by its address alone
// (x.y.z.255 is a host in a /23): its sends fail, and the playout counts them.
std::string_view NonCalleeReason(uint32_t Address);
inline bool CanBeCallee(uint32_t Address)
{
    return NonCalleeReason(Address).empty();
}
// The same for an address's text of either IP version: for IPv6 the unspecified address
// :: and the multicast groups ff00::/8 (RFC 4291 §2.5.2, §2.7).
std::string_view NonCalleeReason(std::string_view Address);

// SRTP (RFC 3711) for a call's media, keyed in the SDP with security descriptions
// (RFC 4568): the crypto attributes we offer and read back, and the protection of each
// direction through libsrtp2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct srtp_ctx_t_;

// How a call asks for SRTP.
enum class TSrtpMode : uint8_t {
    Off, // RTP in clear
    Optional, // SRTP offered; a callee that refuses the offer is called again in clear
    Required, // SRTP or nothing: an answer without a usable key ends as no-media
};

// "off", "optional" or "required", as --srtp takes them; none for any other text.
std::optional<TSrtpMode> ReadSrtpMode(std::string_view Text);
std::string_view SrtpModeName(TSrtpMode Mode);

// The crypto suites we offer (RFC 4568 §6.2), in our order of preference.
enum class TSrtpSuite : uint8_t { AesCm128HmacSha1_80, AesCm128HmacSha1_32 };

// "AES_CM_128_HMAC_SHA1_80" or "AES_CM_128_HMAC_SHA1_32".
std::string_view SrtpSuiteName(TSrtpSuite Suite);

// Both suites use a 128-bit master key followed by a 112-bit master salt.
inline constexpr size_t SrtpMasterLength = 30;

// One crypto attribute as far as we use it: its tag, its suite and its one inline key.
struct TSdpCrypto
{
    unsigned long Tag = 0;
    TSrtpSuite Suite = TSrtpSuite::AesCm128HmacSha1_80;
    std::string MasterKey; // SrtpMasterLength raw bytes: the key, then the salt
};

// Our offer's crypto attributes: AES_CM_128_HMAC_SHA1_80 as tag 1, then
// AES_CM_128_HMAC_SHA1_32 as tag 2, each with its own master key and salt from the
// kernel's random source. Throws std::system_error when the kernel gives none.
std::vector<TSdpCrypto> NewSdpCryptoOffer();

// The value of an a=crypto line: "1 AES_CM_128_HMAC_SHA1_80 inline:KEY".
std::string SdpCryptoValue(const TSdpCrypto& Crypto);

// Reads the value of an a=crypto attribute (RFC 4568 §9.1): "TAG SUITE inline:KEY
// [|LIFETIME] [|MKI:LENGTH] [SESSION-PARAMS]". False, with Why, for one that cannot key
// a call here: a tag that is no number of 1 to 9 digits, a suite we do not offer, other
// than exactly one inline key, a key that is not base64 of 30 bytes, a lifetime that is
// malformed, 0 or above 2^48 (the most RFC 3711 allows one key), an MKI (we never use one), or a
// session parameter other than the window-size hint WSH, which would change the transform.
bool ReadSdpCrypto(std::string_view Value, TSdpCrypto& Crypto, std::string& Why);

// The keys of an encrypted call: ours protects what we send, the answer's what we
// receive (RFC 4568: each side's attribute carries the key it sends with); both in the
// answer's suite.
struct TSrtpKeys
{
    TSrtpSuite Suite = TSrtpSuite::AesCm128HmacSha1_80;
    std::string Send;
    std::string Receive;
};

// The keys that the answer's crypto attributes (the values of its audio section's
// a=crypto lines) choose among those we offered (RFC 4568 §7.1.3): the first
// attribute that reads well and whose tag names one of ours with the same suite. None,
// with Why, when no attribute does.
std::optional<TSrtpKeys> AnsweredSrtpKeys(const std::vector<TSdpCrypto>& Offered,
                                          const std::vector<std::string>& Answered,
                                          std::string& Why);

// Base64 (RFC 4648 §4), with padding.
std::string Base64Encode(std::string_view Bytes);
// Strict: only the alphabet, padding only at the end, no stray bits. False otherwise.
bool Base64Decode(std::string_view Text, std::string& Bytes);

// Text (a SIP message, an SDP) for a log or a trace: the key and salt after every
// "inline:" replaced by asterisks, the lifetime and MKI that follow kept.
std::string MaskSdpKeys(std::string_view Text);

// One direction of a call's SRTP and SRTCP: a libsrtp2 session for any SSRC, sending or
// receiving. Not for use from two threads at once.
class TSrtpSession
{
public:
    enum class TDirection : uint8_t { Send, Receive };

    // Throws std::runtime_error when libsrtp2 refuses the key (MasterKey must hold
    // SrtpMasterLength bytes).
    TSrtpSession(TSrtpSuite Suite, std::string_view MasterKey, TDirection Direction);
    ~TSrtpSession();
    TSrtpSession(const TSrtpSession&) = delete;
    TSrtpSession& operator=(const TSrtpSession&) = delete;

    // Encrypts and authenticates Packet in place (the tag, and for RTCP the index, are
    // appended). False when libsrtp2 refuses, Packet then unusable.
    bool ProtectRtp(std::string& Packet);
    bool ProtectRtcp(std::string& Packet);
    // Checks and decrypts Packet in place. False for a packet that fails authentication,
    // is replayed or is no SRTP; Packet then unusable.
    bool UnprotectRtp(std::string& Packet);
    bool UnprotectRtcp(std::string& Packet);

private:
    srtp_ctx_t_* Session = nullptr;
};

// STUN Binding (RFC 5389): the request that asks a server which address and port our
// datagrams come from (behind a NAT, the public ones), and the reading of its answer.
// Pure code: the caller sends and receives on its own socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t StunMagicCookie = 0x2112A442;
inline constexpr size_t StunHeaderSize = 20;

using TStunTransactionId = std::array<uint8_t, 12>;

// When to send a Binding request over UDP, in milliseconds from the first sending (RFC 5389
// §7.2.1: RTO 500 ms doubling, Rc 7), and when to give up without an answer (Rm 16).
inline constexpr std::array<int, 7> StunSendTimesMs = { 0, 500, 1500, 3500, 7500, 15500, 31500 };
inline constexpr int StunGiveUpMs = 39500;

// 96 bits from the kernel's random source (RFC 5389 §6: uniformly random).
TStunTransactionId NewStunTransactionId();

// A Binding request: the header, SOFTWARE when Software is not empty, then FINGERPRINT
// when asked (RFC 5389 §15.5).
std::string ComposeStunBindingRequest(const TStunTransactionId& Id, std::string_view Software = {},
                                      bool Fingerprint = true);

// Whether a datagram looks like a STUN message at all: the two top bits zero, the magic
// cookie, a length that fits (RFC 5389 §6). RTP on the same socket starts with version 2.
bool IsStunMessage(std::string_view Datagram);

// CRC-32 of Bytes XOR 0x5354554e: the FINGERPRINT value (RFC 5389 §15.5).
uint32_t StunFingerprint(std::string_view Bytes);

enum class TStunStatus {
    Mapped, // a success answer with our mapped address
    ErrorAnswer, // an error answer: ErrorCode and Reason
    NotOurs, // not a STUN answer to this transaction (or a wrong fingerprint): ignore it
    Malformed, // our transaction's answer, but unusable: Reason says why
};

struct TStunAnswer
{
    TStunStatus Status = TStunStatus::NotOurs;
    sockaddr_storage Address {}; // with Port set
    std::string AddressText; // without brackets
    uint16_t Port = 0;
    int Family = 0;
    int ErrorCode = 0; // 300 to 699
    std::string Reason;
};

// Reads an answer to the Binding request Id. XOR-MAPPED-ADDRESS is preferred; a server of
// the older RFC 3489 sends MAPPED-ADDRESS only. MESSAGE-INTEGRITY is not checked (a plain
// Binding carries no credentials), FINGERPRINT is when present.
TStunAnswer ReadStunBindingAnswer(std::string_view Datagram, const TStunTransactionId& Id);

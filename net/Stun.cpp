/*
 * Builds STUN Binding requests and reads the answers to them, working on byte strings alone;
 * sending and receiving are left to the caller. The caller draws a transaction id, composes a
 * request with it and hands the same id to the reader, which is how an answer is matched to its
 * request. The reader goes from the header to the id, the message type, the attribute list and the
 * fingerprint, and only then to the address or error code. What is not an answer to this request
 * gives a default-constructed result, while a matching answer with broken contents gives a
 * Malformed one with a reason.
 */
#include "net/Stun.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The method (Binding, 1) is the same in all three; the class bits 0x0100 and 0x0010 tell them
// apart: neither in a request, the first in a success, both in an error.
constexpr uint16_t BindingRequest = 0x0001;
constexpr uint16_t BindingSuccess = 0x0101;
constexpr uint16_t BindingError = 0x0111;

constexpr uint16_t AttributeMappedAddress = 0x0001;
constexpr uint16_t AttributeErrorCode = 0x0009;
constexpr uint16_t AttributeXorMappedAddress = 0x0020;
constexpr uint16_t AttributeSoftware = 0x8022;
constexpr uint16_t AttributeFingerprint = 0x8028;

constexpr uint32_t FingerprintXor = 0x5354554e;

// Big-endian: 0x21 0x12 gives 0x2112. The caller makes sure that At + 1 is inside Bytes. The casts
// matter where char is signed, as a byte of 0x80 or more would otherwise spread its sign over the
// upper half.
uint16_t Read16(std::string_view Bytes, size_t At)
{
    return static_cast<uint16_t>((static_cast<uint8_t>(Bytes[At]) << 8)
                                 | static_cast<uint8_t>(Bytes[At + 1]));
}

uint32_t Read32(std::string_view Bytes, size_t At)
{
    return (uint32_t(Read16(Bytes, At)) << 16) | Read16(Bytes, At + 2);
}

void Append16(std::string& Out, uint16_t Value)
{
    Out += static_cast<char>(Value >> 8);
    Out += static_cast<char>(Value & 0xFF);
}

void Append32(std::string& Out, uint32_t Value)
{
    Append16(Out, static_cast<uint16_t>(Value >> 16));
    Append16(Out, static_cast<uint16_t>(Value & 0xFFFF));
}

// Overwrites two bytes that must already be there; it serves the length field, whose value is
// known only once the attributes are appended.
void Write16(std::string& Out, size_t At, uint16_t Value)
{
    Out[At] = static_cast<char>(Value >> 8);
    Out[At + 1] = static_cast<char>(Value & 0xFF);
}

// Reads a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value into Answer; false when its family
// or length is wrong.
bool ReadAddress(std::string_view Value, bool Xor, std::string_view Header, TStunAnswer& Answer)
{
    if (Value.size() < 4)
        return false;
    const uint8_t Family = static_cast<uint8_t>(Value[1]);
    // With the cookie 0x2112A442, port 5060 (0x13C4) travels as 0x32D6 and the XOR with 0x2112
    // brings it back.
    uint16_t Port = Read16(Value, 2);
    // XOR-MAPPED-ADDRESS: the port with the cookie's top half, the address with the
    // cookie and then the transaction id (RFC 5389 §15.2).
    if (Xor)
        Port ^= static_cast<uint16_t>(StunMagicCookie >> 16);
    sockaddr_storage Address {};
    // The length must fit the family exactly: 4 bytes before the address, plus 4 for IPv4 or 16
    // for IPv6.
    if (Family == 0x01 && Value.size() == 8) {
        auto& V4 = reinterpret_cast<sockaddr_in&>(Address);
        V4.sin_family = AF_INET;
        V4.sin_port = htons(Port);
        uint8_t Bytes[4];
        // Header[4] starts the cookie and Header[8] the transaction id, so IPv4 needs the cookie
        // only and IPv6 runs through to Header[19]. A first byte of 192 (0xC0) arrives as 0xE1,
        // XORed with 0x21.
        for (size_t Index = 0; Index < 4; ++Index)
            Bytes[Index] = static_cast<uint8_t>(Value[4 + Index] ^ (Xor ? Header[4 + Index] : 0));
        std::memcpy(&V4.sin_addr, Bytes, 4);
    } else if (Family == 0x02 && Value.size() == 20) {
        auto& V6 = reinterpret_cast<sockaddr_in6&>(Address);
        V6.sin6_family = AF_INET6;
        V6.sin6_port = htons(Port);
        uint8_t Bytes[16];
        for (size_t Index = 0; Index < 16; ++Index)
            Bytes[Index] = static_cast<uint8_t>(Value[4 + Index] ^ (Xor ? Header[4 + Index] : 0));
        std::memcpy(&V6.sin6_addr, Bytes, 16);
    } else {
        return false;
    }
    char Text[INET6_ADDRSTRLEN] = {};
    if (Address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(Address).sin_addr, Text, sizeof Text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(Address).sin6_addr, Text,
                    sizeof Text);
    // Answer is written only from here on, so a false return leaves it as it was.
    Answer.Address = Address;
    Answer.AddressText = Text;
    Answer.Port = Port;
    Answer.Family = Address.ss_family;
    return true;
}

TStunAnswer Malformed(std::string Reason)
{
    TStunAnswer Answer;
    Answer.Status = TStunStatus::Malformed;
    Answer.Reason = std::move(Reason);
    return Answer;
}

} // namespace

TStunTransactionId NewStunTransactionId()
{
    TStunTransactionId Id {};
    size_t Filled = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped.
    // An error leaves the id incomplete, and the fallback below then redraws all of it.
    while (Filled < Id.size()) {
        const ssize_t Count = ::getrandom(Id.data() + Filled, Id.size() - Filled, 0);
        if (Count <= 0)
            break;
        Filled += static_cast<size_t>(Count);
    }
    if (Filled < Id.size()) {
        // No kernel source (a very old kernel): the library's, still unpredictable enough
        // to match answers to requests.
        std::random_device Source;
        for (uint8_t& Byte : Id)
            Byte = static_cast<uint8_t>(Source());
    }
    return Id;
}

uint32_t StunFingerprint(std::string_view Bytes)
{
    // CRC-32 of ISO/IEC 3309 (as in Ethernet and zlib), reflected, polynomial 0x04C11DB7.
    static const auto Table = [] {
        std::array<uint32_t, 256> Values {};
        // Each entry is what eight single-bit steps make of one byte value, so the main loop can
        // take a whole byte per step. 0xEDB88320 is the polynomial with its bits in reverse order.
        for (uint32_t Index = 0; Index < 256; ++Index) {
            uint32_t Value = Index;
            for (int Bit = 0; Bit < 8; ++Bit)
                Value = (Value & 1) ? 0xEDB88320u ^ (Value >> 1) : Value >> 1;
            Values[Index] = Value;
        }
        return Values;
    }();
    uint32_t Crc = 0xFFFFFFFFu;
    for (char Byte : Bytes)
        Crc = Table[(Crc ^ static_cast<uint8_t>(Byte)) & 0xFF] ^ (Crc >> 8);
    // The last XOR sets the result apart from a plain CRC-32 of the same bytes; for empty input it
    // is FingerprintXor itself.
    return (Crc ^ 0xFFFFFFFFu) ^ FingerprintXor;
}

// An empty Software leaves that attribute out. FINGERPRINT has to be appended last, since it
// covers everything before it and the reader refuses it anywhere else.
std::string ComposeStunBindingRequest(const TStunTransactionId& Id, std::string_view Software,
                                      bool Fingerprint)
{
    std::string Message;
    Append16(Message, BindingRequest);
    Append16(Message, 0); // the length, written at the end
    Append32(Message, StunMagicCookie);
    Message.append(reinterpret_cast<const char*>(Id.data()), Id.size());
    if (!Software.empty()) {
        // Fewer than 128 characters (RFC 5389 §15.10); padded to 4 bytes.
        Software = Software.substr(0, 127);
        Append16(Message, AttributeSoftware);
        // The attribute's length leaves the padding out: a name of 5 characters is stored with
        // length 5 and 3 zero bytes after it. The outer % 4 keeps a multiple of 4 from getting 4
        // more.
        Append16(Message, static_cast<uint16_t>(Software.size()));
        Message += Software;
        Message.append((4 - Software.size() % 4) % 4, '\0');
    }
    if (Fingerprint) {
        // The length already counts the FINGERPRINT attribute when the CRC is taken.
        Write16(Message, 2, static_cast<uint16_t>(Message.size() + 8 - StunHeaderSize));
        const uint32_t Value = StunFingerprint(Message);
        Append16(Message, AttributeFingerprint);
        Append16(Message, 4);
        Append32(Message, Value);
    }
    // After a fingerprint this writes the same number again (8 if there is no SOFTWARE), so the
    // CRC still holds; without one, it is the first real length.
    Write16(Message, 2, static_cast<uint16_t>(Message.size() - StunHeaderSize));
    return Message;
}

// The size test comes first because the reads after it need a full header. The length field must
// match the datagram exactly, so trailing bytes are refused too. The type and the attributes are
// not looked at here.
bool IsStunMessage(std::string_view Datagram)
{
    return Datagram.size() >= StunHeaderSize && (static_cast<uint8_t>(Datagram[0]) & 0xC0) == 0
        && Read32(Datagram, 4) == StunMagicCookie
        && Read16(Datagram, 2) == Datagram.size() - StunHeaderSize && Read16(Datagram, 2) % 4 == 0;
}

TStunAnswer ReadStunBindingAnswer(std::string_view Datagram, const TStunTransactionId& Id)
{
    TStunAnswer Ignored;
    if (!IsStunMessage(Datagram) || std::memcmp(Datagram.data() + 8, Id.data(), Id.size()) != 0)
        return Ignored;
    const uint16_t Type = Read16(Datagram, 0);
    if (Type != BindingSuccess && Type != BindingError)
        return Ignored;
    const std::string_view Header = Datagram.substr(0, StunHeaderSize);

    // The attributes, each within the message and padded to 4 bytes.
    struct TAttribute
    {
        uint16_t Kind;
        std::string_view Value;
        size_t At;
    };
    // The values are views into Datagram, not copies. At keeps the offset of the attribute's
    // header, where the bytes covered by a fingerprint end.
    std::vector<TAttribute> Attributes;
    for (size_t At = StunHeaderSize; At < Datagram.size();) {
        if (Datagram.size() - At < 4)
            return Malformed("attribute header cut short");
        const size_t Length = Read16(Datagram, At + 2);
        // A length of 5 takes up 8 bytes, so At moves on by 12; even an empty attribute moves it
        // by 4, which keeps the loop going forward.
        const size_t Padded = (Length + 3) / 4 * 4;
        if (Datagram.size() - At - 4 < Padded)
            return Malformed("attribute longer than the message");
        Attributes.push_back({ Read16(Datagram, At), Datagram.substr(At + 4, Length), At });
        At += 4 + Padded;
    }
    // FINGERPRINT comes last, over everything before it (RFC 5389 §15.5). A wrong one
    // means the datagram is not STUN after all.
    for (const TAttribute& Attribute : Attributes)
        if (Attribute.Kind == AttributeFingerprint
            && (&Attribute != &Attributes.back() || Attribute.Value.size() != 4
                || Read32(Attribute.Value, 0) != StunFingerprint(Datagram.substr(0, Attribute.At))))
            return Ignored;

    // The two kinds of address are gathered apart, since they may come in either order, and the
    // choice is made after the loop. The first attribute of a kind counts and repeats are skipped.
    TStunAnswer Mapped, Plain, Error;
    bool HaveXor = false, HavePlain = false, HaveError = false;
    // MESSAGE-INTEGRITY, SOFTWARE and the rest are skipped; an RFC 3489 server also sends
    // SOURCE-ADDRESS and CHANGED-ADDRESS, which are of no use here.
    for (const TAttribute& Attribute : Attributes) {
        const std::string_view Value = Attribute.Value;
        if (Attribute.Kind == AttributeXorMappedAddress && !HaveXor) {
            if (!ReadAddress(Value, true, Header, Mapped))
                return Malformed("XOR-MAPPED-ADDRESS of an unknown family or length");
            HaveXor = true;
        } else if (Attribute.Kind == AttributeMappedAddress && !HavePlain) {
            if (!ReadAddress(Value, false, Header, Plain))
                return Malformed("MAPPED-ADDRESS of an unknown family or length");
            HavePlain = true;
        } else if (Attribute.Kind == AttributeErrorCode && !HaveError) {
            if (Value.size() < 4)
                return Malformed("ERROR-CODE cut short");
            // The hundreds are in the low three bits of the third byte and the rest in the fourth:
            // 4 and 1 make 401.
            const int Class = static_cast<uint8_t>(Value[2]) & 0x07;
            const int Number = static_cast<uint8_t>(Value[3]);
            Error.ErrorCode = Class * 100 + Number;
            Error.Reason = std::string(Value.substr(4));
            HaveError = true;
        }
    }
    // The message type decides which findings count: an address in an error answer is not
    // returned, nor is an ERROR-CODE in a success.
    if (Type == BindingError) {
        if (!HaveError)
            return Malformed("error answer without ERROR-CODE");
        if (Error.ErrorCode < 300 || Error.ErrorCode > 699)
            return Malformed("error answer with code " + std::to_string(Error.ErrorCode));
        Error.Status = TStunStatus::ErrorAnswer;
        return Error;
    }
    if (!HaveXor && !HavePlain)
        return Malformed("answer without a mapped address");
    // The XORed address is preferred because some NATs rewrite addresses they recognise in a
    // payload, which can spoil the plain one.
    TStunAnswer& Chosen = HaveXor ? Mapped : Plain;
    Chosen.Status = TStunStatus::Mapped;
    return Chosen;
}

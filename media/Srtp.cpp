/*
 * Negotiates SRTP keys through SDP crypto attributes and runs packets through libsrtp2 with the
 * keys that result. An offer gets fresh random keys and is written out as attribute values; the
 * same offer is needed again later, because the answer's attributes are parsed and then matched
 * against it by tag and suite. A match yields two master keys, and each goes into a session of its
 * own, as a session works in one direction. Parsers report failure by their return value, mostly
 * with a reason text, while failures of the random source or of libsrtp2's setup throw.
 */
#include "media/Srtp.h"

#include <srtp2/srtp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

namespace {

constexpr std::string_view Alphabet
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The largest key lifetime: 2^48 SRTP packets.
constexpr uint64_t MaxLifetime = uint64_t(1) << 48;

// The next blank-separated field of Text, which moves past it.
std::string_view NextField(std::string_view& Text)
{
    // Leading blanks are dropped first, so a run of blanks counts as one separator and an empty
    // result means that no field is left.
    const size_t Begin = Text.find_first_not_of(" \t");
    if (Begin == std::string_view::npos) {
        Text = {};
        return {};
    }
    Text.remove_prefix(Begin);
    // The last field has no blank after it; the minimum turns npos into the text's length, which
    // keeps remove_prefix in range.
    const size_t End = std::min(Text.find_first_of(" \t"), Text.size());
    const std::string_view Field = Text.substr(0, End);
    Text.remove_prefix(End);
    return Field;
}

// Digits only: from_chars takes no leading blank or plus sign, nor a minus for an unsigned type,
// and the check of End refuses trailing text such as the x in "12x". MaxDigits counts leading
// zeros too.
bool ReadDecimal(std::string_view Text, size_t MaxDigits, uint64_t& Value)
{
    if (Text.empty() || Text.size() > MaxDigits)
        return false;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return Error == std::errc() && End == Text.data() + Text.size();
}

// "2^20" or "1048576": a number of packets from 1 to 2^48.
bool ReadLifetime(std::string_view Text)
{
    uint64_t Value = 0;
    // The exponent is checked instead of the power, so nothing has to be shifted: "2^0" stands for
    // 1 packet and "2^48" for the limit itself.
    if (Text.starts_with("2^")) {
        uint64_t Power = 0;
        return ReadDecimal(Text.substr(2), 2, Power) && Power <= 48;
    }
    // 2^48 is 281474976710656, which has 15 digits, so a longer number is either too large or
    // padded with zeros.
    return ReadDecimal(Text, 15, Value) && Value >= 1 && Value <= MaxLifetime;
}

// Compares with the names that SrtpSuiteName writes, so reading and writing cannot drift apart.
// The match is exact, including case.
std::optional<TSrtpSuite> SuiteNamed(std::string_view Name)
{
    for (const TSrtpSuite Suite :
         { TSrtpSuite::AesCm128HmacSha1_80, TSrtpSuite::AesCm128HmacSha1_32 })
        if (Name == SrtpSuiteName(Suite))
            return Suite;
    return std::nullopt;
}

void RandomBytes(char* Dest, size_t Size)
{
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the whole buffer is filled.
    while (Size > 0) {
        const ssize_t Got = ::getrandom(Dest, Size, 0);
        if (Got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        Dest += Got;
        Size -= static_cast<size_t>(Got);
    }
}

// libsrtp2 is set up once per process, before its first session.
void InitialiseLibrary()
{
    // The static is initialised by the first caller, and concurrent callers wait for it. A failure
    // is remembered: later calls throw again without another srtp_init.
    static const srtp_err_status_t Status = srtp_init();
    if (Status != srtp_err_status_ok)
        throw std::runtime_error("libsrtp2 could not be initialised (error "
                                 + std::to_string(static_cast<int>(Status)) + ")");
}

// The common path of the four packet methods of TSrtpSession. Packet is changed in place, so after
// a failure it may be longer than before or partly processed and must be dropped.
bool Transform(srtp_t Session, std::string& Packet, bool Protect, bool Rtcp)
{
    // libsrtp2 takes the length as an int, and the trailer's room must fit in it as well.
    if (Packet.size() > static_cast<size_t>(INT32_MAX) - SRTP_MAX_TRAILER_LEN)
        return false;
    // Length goes in as the packet's size and comes back as the size of the result.
    int Length = static_cast<int>(Packet.size());
    srtp_err_status_t Status = srtp_err_status_fail;
    if (Protect) {
        // libsrtp2 writes its trailer after the packet.
        Packet.resize(Packet.size() + SRTP_MAX_TRAILER_LEN);
        Status = Rtcp ? srtp_protect_rtcp(Session, Packet.data(), &Length)
                      : srtp_protect(Session, Packet.data(), &Length);
    } else {
        Status = Rtcp ? srtp_unprotect_rtcp(Session, Packet.data(), &Length)
                      : srtp_unprotect(Session, Packet.data(), &Length);
    }
    if (Status != srtp_err_status_ok || Length < 0)
        return false;
    // Cuts off the unused part of the trailer's room, or the tag after unprotecting. With the
    // 80-bit tag a 172-byte RTP packet becomes 182 bytes when protected and 172 again when
    // unprotected.
    Packet.resize(static_cast<size_t>(Length));
    return true;
}

} // namespace

std::optional<TSrtpMode> ReadSrtpMode(std::string_view Text)
{
    for (const TSrtpMode Mode : { TSrtpMode::Off, TSrtpMode::Optional, TSrtpMode::Required })
        if (Text == SrtpModeName(Mode))
            return Mode;
    return std::nullopt;
}

std::string_view SrtpModeName(TSrtpMode Mode)
{
    switch (Mode) {
    case TSrtpMode::Optional:
        return "optional";
    case TSrtpMode::Required:
        return "required";
    // Covers Off and also any value outside the enumeration.
    default:
        return "off";
    }
}

std::string_view SrtpSuiteName(TSrtpSuite Suite)
{
    return Suite == TSrtpSuite::AesCm128HmacSha1_32 ? "AES_CM_128_HMAC_SHA1_32"
                                                    : "AES_CM_128_HMAC_SHA1_80";
}

std::vector<TSdpCrypto> NewSdpCryptoOffer()
{
    std::vector<TSdpCrypto> Offer;
    unsigned long Tag = 1;
    for (const TSrtpSuite Suite :
         { TSrtpSuite::AesCm128HmacSha1_80, TSrtpSuite::AesCm128HmacSha1_32 }) {
        // The string is created at full length to give RandomBytes a buffer to overwrite. If that
        // throws, no partly keyed offer reaches the caller.
        TSdpCrypto Crypto { Tag++, Suite, std::string(SrtpMasterLength, '\0') };
        RandomBytes(Crypto.MasterKey.data(), Crypto.MasterKey.size());
        Offer.push_back(std::move(Crypto));
    }
    return Offer;
}

std::string SdpCryptoValue(const TSdpCrypto& Crypto)
{
    // 30 bytes are ten whole groups of three, so the key always becomes 40 characters without
    // padding.
    return std::to_string(Crypto.Tag) + " " + std::string(SrtpSuiteName(Crypto.Suite))
        + " inline:" + Base64Encode(Crypto.MasterKey);
}

// Takes the fields from left to right, each NextField shortening Value. Once the key has been
// decoded, every refusal clears MasterKey again, so a failed read leaves no key behind, though tag
// and suite may already be set.
bool ReadSdpCrypto(std::string_view Value, TSdpCrypto& Crypto, std::string& Why)
{
    Crypto = TSdpCrypto {};
    uint64_t Tag = 0;
    // An empty Value gives an empty field, which ReadDecimal refuses. Nine digits stay below 2^32,
    // so the conversion to unsigned long loses nothing.
    if (!ReadDecimal(NextField(Value), 9, Tag)) {
        Why = "no tag";
        return false;
    }
    Crypto.Tag = static_cast<unsigned long>(Tag);
    const std::string_view Name = NextField(Value);
    const std::optional<TSrtpSuite> Suite = SuiteNamed(Name);
    if (!Suite) {
        Why = "the suite " + std::string(Name) + " is not one we offer";
        return false;
    }
    Crypto.Suite = *Suite;

    // "inline:KEY|LIFETIME|MKI:LENGTH": several keys would be separated by ";".
    std::string_view Key = NextField(Value);
    if (!Key.starts_with("inline:")) {
        Why = "no inline key";
        return false;
    }
    Key.remove_prefix(7);
    if (Key.find(';') != std::string_view::npos) {
        Why = "more than one key";
        return false;
    }
    // Without a bar, Bar is npos and the substr below keeps the whole key.
    const size_t Bar = Key.find('|');
    std::string_view Rest
        = Bar == std::string_view::npos ? std::string_view() : Key.substr(Bar + 1);
    Key = Key.substr(0, Bar);
    // Base64Decode can stop at a bad character with earlier bytes already stored, hence the clear.
    // The size check is separate because well-formed base64 may have any length.
    if (!Base64Decode(Key, Crypto.MasterKey) || Crypto.MasterKey.size() != SrtpMasterLength) {
        Crypto.MasterKey.clear();
        Why = "the key is not base64 of 30 bytes";
        return false;
    }
    if (Bar != std::string_view::npos) {
        // The lifetime comes first when there is one; an MKI has a colon.
        const size_t Next = Rest.find('|');
        // "2^20" is read as a lifetime; "1:4" has a colon and "2^20|1:4" a second bar, so both
        // count as carrying an MKI. A bar with nothing after it leaves First empty, which
        // ReadLifetime refuses.
        const std::string_view First = Rest.substr(0, Next);
        if (First.find(':') != std::string_view::npos || Next != std::string_view::npos) {
            Crypto.MasterKey.clear();
            Why = "it carries an MKI";
            return false;
        }
        if (!ReadLifetime(First)) {
            Crypto.MasterKey.clear();
            Why = "its key lifetime " + std::string(First) + " is not one of 1 to 2^48 packets";
            return false;
        }
    }
    for (std::string_view Parameter = NextField(Value); !Parameter.empty();
         Parameter = NextField(Value)) {
        uint64_t Window = 0;
        // The number only has to be well formed; the window that TSrtpSession sets does not depend
        // on it.
        if (Parameter.starts_with("WSH=") && ReadDecimal(Parameter.substr(4), 9, Window))
            continue; // a hint for the replay window: ours is larger than its minimum of 64
        Crypto.MasterKey.clear();
        Why = "the session parameter " + std::string(Parameter) + " is not supported";
        return false;
    }
    return true;
}

std::optional<TSrtpKeys> AnsweredSrtpKeys(const std::vector<TSdpCrypto>& Offered,
                                          const std::vector<std::string>& Answered,
                                          std::string& Why)
{
    // Why keeps the first fault found, and later ones do not replace it. It may still hold the
    // fault of a skipped attribute when a later one succeeds, so it has a meaning only when no
    // keys are returned.
    Why.clear();
    for (const std::string& Value : Answered) {
        TSdpCrypto Crypto;
        std::string Fault;
        if (!ReadSdpCrypto(Value, Crypto, Fault)) {
            if (Why.empty())
                Why = "its crypto attribute is unusable: " + Fault;
            continue;
        }
        // Tag and suite must both agree: with tag 1 offered for the _80 suite, an answer of tag 1
        // with _32 is passed over. Our own key becomes Send and the answer's key Receive; swapping
        // them would break both directions.
        for (const TSdpCrypto& Ours : Offered)
            if (Ours.Tag == Crypto.Tag && Ours.Suite == Crypto.Suite)
                return TSrtpKeys { Crypto.Suite, Ours.MasterKey, std::move(Crypto.MasterKey) };
        if (Why.empty())
            Why = "its crypto attribute " + std::to_string(Crypto.Tag) + " "
                + std::string(SrtpSuiteName(Crypto.Suite)) + " answers none of ours";
    }
    // Every skipped attribute has left a reason, so Why is empty here only when Answered was
    // empty.
    if (Why.empty())
        Why = "it has no crypto attribute";
    return std::nullopt;
}

std::string Base64Encode(std::string_view Bytes)
{
    std::string Text;
    Text.reserve((Bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < Bytes.size(); i += 3) {
        // Bytes beyond the end enter the group as zeros, and Left bytes give Left + 1 digits
        // before the padding. The single byte 0x4D makes the group 0x4D0000, whose first two
        // digits are 19 and 16: "TQ==".
        const size_t Left = std::min<size_t>(3, Bytes.size() - i);
        uint32_t Group = 0;
        for (size_t j = 0; j < 3; ++j)
            Group = Group << 8 | (j < Left ? static_cast<unsigned char>(Bytes[i + j]) : 0u);
        for (size_t j = 0; j < 4; ++j)
            Text += j <= Left ? Alphabet[(Group >> (18 - 6 * j)) & 0x3F] : '=';
    }
    return Text;
}

bool Base64Decode(std::string_view Text, std::string& Bytes)
{
    Bytes.clear();
    size_t Padding = 0;
    // At most two signs are taken as padding; a third stays in Text and fails below, as it is not
    // in the alphabet.
    while (Padding < 2 && Text.size() > Padding && Text[Text.size() - 1 - Padding] == '=')
        ++Padding;
    // Padding may be left out altogether, but where present it must fill the last group: "TQ=="
    // and "TQ" decode alike, "TQ=" is refused.
    if (Padding > 0 && Text.size() % 4 != 0)
        return false;
    Text.remove_suffix(Padding);
    // A single digit left over carries 6 bits, too few for a byte.
    if (Text.size() % 4 == 1)
        return false;
    uint32_t Group = 0;
    int Bits = 0;
    for (const char Character : Text) {
        const size_t Digit = Alphabet.find(Character);
        if (Digit == std::string_view::npos)
            return false;
        // Bits counts the low bits of Group not yet written out, at most 6 between digits. The
        // mask discards older bits. For "TQ" the group becomes 0x4D0 with 12 bits: 0x4D is written
        // and four zero bits remain.
        Group = (Group << 6 | static_cast<uint32_t>(Digit)) & 0xFFFFFF;
        Bits += 6;
        if (Bits >= 8) {
            Bits -= 8;
            Bytes += static_cast<char>((Group >> Bits) & 0xFF);
        }
    }
    // The bits left over must be zero: "AB==" and "AC==" must not both decode.
    if ((Group & ((1u << Bits) - 1)) != 0) {
        Bytes.clear();
        return false;
    }
    return true;
}

std::string MaskSdpKeys(std::string_view Text)
{
    std::string Masked(Text);
    for (size_t At = Masked.find("inline:"); At != std::string::npos;
         At = Masked.find("inline:", At)) {
        // Moving past the prefix also makes sure that the next search cannot find the same one
        // again.
        At += 7;
        // The bar before a lifetime is not in the alphabet and ends the masking:
        // "inline:QUJD|2^20" becomes "inline:****|2^20". The text keeps its length.
        while (At < Masked.size() && Alphabet.find(Masked[At]) != std::string_view::npos)
            Masked[At++] = '*';
        while (At < Masked.size() && Masked[At] == '=')
            Masked[At++] = '*';
    }
    return Masked;
}

TSrtpSession::TSrtpSession(TSrtpSuite Suite, std::string_view MasterKey, TDirection Direction)
{
    // Must come before the copy, since Key has room for exactly this many bytes.
    if (MasterKey.size() != SrtpMasterLength)
        throw std::runtime_error("an SRTP master key and salt must be 30 bytes");
    InitialiseLibrary();
    std::array<unsigned char, SrtpMasterLength> Key {};
    std::copy(MasterKey.begin(), MasterKey.end(), Key.begin());
    srtp_policy_t Policy {};
    if (Suite == TSrtpSuite::AesCm128HmacSha1_32)
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&Policy.rtp);
    else
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&Policy.rtp);
    // RFC 4568 §6.2.2: SRTCP keeps the 80-bit tag under the _32 suite.
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&Policy.rtcp);
    // The wildcard lets one policy serve any SSRC, but libsrtp2 still has to know the direction,
    // which differs for sender and receiver.
    Policy.ssrc.type = Direction == TDirection::Send ? ssrc_any_outbound : ssrc_any_inbound;
    // Policy only points at Key, so the array must stay intact until srtp_create has returned.
    Policy.key = Key.data();
    // An RTP packet 128 or more behind the newest one received is refused as too old to check for
    // replay.
    Policy.window_size = 128;
    // Protecting the same RTP sequence number twice fails, as it would reuse the keystream.
    Policy.allow_repeat_tx = 0;
    Policy.next = nullptr;
    srtp_t Created = nullptr;
    const srtp_err_status_t Status = srtp_create(&Created, &Policy);
    std::fill(Key.begin(), Key.end(), 0);
    if (Status != srtp_err_status_ok)
        throw std::runtime_error("libsrtp2 refused the key (error "
                                 + std::to_string(static_cast<int>(Status)) + ")");
    // Stored only after success: the destructor does not run for a constructor that throws.
    Session = Created;
}

TSrtpSession::~TSrtpSession()
{
    if (Session)
        srtp_dealloc(Session);
}

bool TSrtpSession::ProtectRtp(std::string& Packet)
{
    // The two flags are Protect and then Rtcp; the four packet methods differ in nothing else.
    return Transform(Session, Packet, true, false);
}

bool TSrtpSession::ProtectRtcp(std::string& Packet)
{
    return Transform(Session, Packet, true, true);
}

bool TSrtpSession::UnprotectRtp(std::string& Packet)
{
    return Transform(Session, Packet, false, false);
}

bool TSrtpSession::UnprotectRtcp(std::string& Packet)
{
    return Transform(Session, Packet, false, true);
}

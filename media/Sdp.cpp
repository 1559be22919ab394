/*
 * Writes the SDP offer of a call and turns the answer's text into decisions about its media.
 * ReadSdpAnswer walks the answer line by line, splits values with NextField and ReadNumber, and
 * fills a TSdpAnswer; its result also depends on NonCalleeReason accepting the address.
 * ChooseMediaKeying and ChooseAudioPayload then work on that filled answer, the former together
 * with the keys that were offered. Nothing is remembered between calls.
 */
#include "media/Sdp.h"

#include "net/Address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// The next blank-separated field of Text, which moves past it.
std::string_view NextField(std::string_view& Text)
{
    // Runs of blanks count as one separator, and an exhausted Text yields an empty field, which
    // callers take as the end. From " 8 0" the first call returns "8" and leaves " 0".
    const size_t Begin = Text.find_first_not_of(' ');
    if (Begin == std::string_view::npos) {
        Text = {};
        return {};
    }
    Text.remove_prefix(Begin);
    // Without a further blank, find returns npos and the minimum makes the field reach to the end.
    const size_t End = std::min(Text.find(' '), Text.size());
    const std::string_view Field = Text.substr(0, End);
    Text.remove_prefix(End);
    return Field;
}

// True only when the whole of Text is a decimal number up to Max: "8x" and "-1" fail. A number
// above Max is still stored in Value, so callers must go by the result.
bool ReadNumber(std::string_view Text, unsigned long Max, unsigned long& Value)
{
    if (Text.empty())
        return false;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    return Error == std::errc() && End == Text.data() + Text.size() && Value <= Max;
}

// "IN IP4 192.0.2.7" or "IN IP6 2001:db8::7" (a multicast address may carry "/ttl"):
// the address, or an empty text for anything else (a name, an address of the other
// version than its type says, a zone).
std::string ConnectionAddress(std::string_view Value)
{
    if (NextField(Value) != "IN")
        return {};
    const std::string_view Type = NextField(Value);
    const std::string Address(NextField(Value));
    TSocketAddress Parsed;
    // The stated type must match the address itself: "IN IP4 2001:db8::7" is refused.
    if ((Type != "IP4" && Type != "IP6") || Address.starts_with('[')
        || !TSocketAddress::FromLiteral(Address, 0, Parsed) || Parsed.IsV6() != (Type == "IP6"))
        return {};
    return Address;
}

bool EqualsNoCase(std::string_view A, std::string_view B)
{
    // The size check comes first because std::equal reads as many characters of B as A has. The
    // casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::tolower(static_cast<unsigned char>(X))
                   == std::tolower(static_cast<unsigned char>(Y));
           });
}

} // namespace

std::string BuildSdpOffer(const TSdpOffer& Offer)
{
    // One flag governs the m= line, the rtpmap and the fmtp, so a type outside the range leaves no
    // trace of events in the offer.
    const bool Events = Offer.TelephoneEventType >= 96 && Offer.TelephoneEventType <= 127;
    const std::string Event = std::to_string(Offer.TelephoneEventType);
    std::string Sdp = "v=0\r\n";
    // RFC 4566 §5.7: the network and address types of an IPv6 address are "IN IP6".
    const std::string Network
        = (Offer.Address.find(':') != std::string::npos ? "IN IP6 " : "IN IP4 ") + Offer.Address;
    Sdp += "o=Talvexine " + std::to_string(Offer.SessionId) + " " + std::to_string(Offer.Version)
        + " " + Network + "\r\n";
    Sdp += "s=SIP Call\r\n";
    Sdp += "c=" + Network + "\r\n";
    Sdp += "t=0 0\r\n";
    // With port 5004, no keys and event type 101 this gives "m=audio 5004 RTP/AVP 8 0 101". PCMA
    // stands first as the preferred format.
    Sdp += "m=audio " + std::to_string(Offer.Port)
        + (Offer.Crypto.empty() ? " RTP/AVP" : " RTP/SAVP") + " 8 0" + (Events ? " " + Event : "")
        + "\r\n";
    // SDP fixes the order of lines: b= has to stand between m= and the section's a= lines.
    Sdp += "b=AS:64\r\n";
    Sdp += "a=rtpmap:8 PCMA/8000\r\n";
    Sdp += "a=rtpmap:0 PCMU/8000\r\n";
    if (Events) {
        Sdp += "a=rtpmap:" + Event + " telephone-event/8000\r\n";
        Sdp += "a=fmtp:" + Event + " 0-15\r\n";
    }
    Sdp += "a=ptime:30\r\n";
    for (const TSdpCrypto& Crypto : Offer.Crypto)
        Sdp += "a=crypto:" + SdpCryptoValue(Crypto) + "\r\n";
    return Sdp;
}

bool ReadSdpAnswer(std::string_view Sdp, TSdpAnswer& Answer)
{
    // A reused Answer keeps nothing from an earlier reading.
    Answer = TSdpAnswer {};
    std::string SessionAddress, MediaAddress;
    // InSession holds until the first m= line of any kind; InAudio holds only within the first
    // audio section. A c= line in a video section therefore changes neither address.
    bool InSession = true, InAudio = false, AudioSeen = false, Profile = false, RtcpGiven = false;
    unsigned long RtcpPort = 0;
    std::vector<int> EventTypes; // named telephone-event/8000 by an rtpmap

    while (!Sdp.empty()) {
        const size_t End = std::min(Sdp.find('\n'), Sdp.size());
        std::string_view Line = Sdp.substr(0, End);
        // The last line may lack its line feed; End + 1 would then pass the end of Sdp, so it is
        // limited to the size.
        Sdp.remove_prefix(std::min(End + 1, Sdp.size()));
        if (!Line.empty() && Line.back() == '\r')
            Line.remove_suffix(1);
        if (Line.size() < 2 || Line[1] != '=')
            continue;
        const char Type = Line[0];
        std::string_view Value = Line.substr(2);

        if (Type == 'm') {
            InSession = false;
            if (AudioSeen) {
                InAudio = false; // only the first audio stream is ours
                continue;
            }
            std::string_view Fields = Value;
            if (NextField(Fields) != "audio")
                continue;
            InAudio = AudioSeen = true;
            // "PORT" or "PORT/COUNT"
            std::string_view Port = NextField(Fields);
            // "49170/2" becomes "49170"; without a slash the text stays whole. An unreadable port
            // leaves AudioPort 0, which makes the result false.
            Port = Port.substr(0, Port.find('/'));
            unsigned long Number = 0;
            if (ReadNumber(Port, 65535, Number))
                Answer.AudioPort = static_cast<uint16_t>(Number);
            const std::string_view Proto = NextField(Fields);
            Answer.SecureProfile = Proto == "RTP/SAVP" || Proto == "RTP/SAVPF";
            Profile = Proto == "RTP/AVP" || Proto == "RTP/AVPF" || Answer.SecureProfile;
            for (std::string_view Format = NextField(Fields); !Format.empty();
                 Format = NextField(Fields))
                if (ReadNumber(Format, 127, Number))
                    Answer.PayloadTypes.push_back(static_cast<int>(Number));
        } else if (Type == 'c') {
            if (InAudio)
                MediaAddress = ConnectionAddress(Value);
            else if (InSession)
                SessionAddress = ConnectionAddress(Value);
        } else if (Type == 'a' && InAudio && Value.starts_with("rtcp:")) {
            std::string_view Fields = Value.substr(5);
            // Only the port is read; an address after it is ignored. A zero or unreadable port
            // counts as not given, so the default below applies.
            RtcpGiven = ReadNumber(NextField(Fields), 65535, RtcpPort) && RtcpPort != 0;
        } else if (Type == 'a' && InAudio && Value.starts_with("crypto:")) {
            Answer.Crypto.emplace_back(Value.substr(7));
        } else if (Type == 'a' && InAudio && Value.starts_with("rtpmap:")) {
            // "rtpmap:TYPE NAME/RATE[/CHANNELS]"; names are case-insensitive (RFC 4855 §3).
            std::string_view Fields = Value.substr(7);
            unsigned long Number = 0;
            const bool Typed = ReadNumber(NextField(Fields), 127, Number);
            std::string_view Encoding = NextField(Fields);
            // Cuts at the second slash: "telephone-event/8000/1" becomes "telephone-event/8000".
            // With no slash at all, npos + 1 wraps to 0, the second search fails too and the name
            // stays whole.
            Encoding = Encoding.substr(0, Encoding.find('/', Encoding.find('/') + 1));
            if (Typed && EqualsNoCase(Encoding, "telephone-event/8000"))
                EventTypes.push_back(static_cast<int>(Number));
        }
    }

    Answer.Address = MediaAddress.empty() ? SessionAddress : MediaAddress;
    TSocketAddress Parsed;
    if (TSocketAddress::FromLiteral(Answer.Address, 0, Parsed))
        Answer.AddressValue = Parsed.V4Address();
    // An rtpmap alone is not enough. If rtpmap lines name 101 and then 96 but the m= line lists
    // only 96, the result is 96.
    for (const int Event : EventTypes)
        if (std::find(Answer.PayloadTypes.begin(), Answer.PayloadTypes.end(), Event)
            != Answer.PayloadTypes.end()) {
            Answer.TelephoneEventType = Event;
            break;
        }
    if (RtcpGiven)
        Answer.RtcpPort = static_cast<uint16_t>(RtcpPort);
    else if (Answer.AudioPort != 0)
        Answer.RtcpPort = static_cast<uint16_t>(Answer.AudioPort + 1);
    const bool Callee = !Answer.Address.empty() && NonCalleeReason(Answer.Address).empty();
    // The payload types do not count here: an answer with neither PCMA nor PCMU can still be true,
    // and ChooseAudioPayload then returns -1.
    return AudioSeen && Profile && Answer.AudioPort != 0 && Callee;
}

std::string_view NonCalleeReason(uint32_t Address)
{
    const uint32_t Host = ntohl(Address);
    if ((Host >> 24) == 0)
        return "a \"this network\" address (0.0.0.0/8)";
    if ((Host >> 28) == 0xE)
        return "a multicast group (224.0.0.0/4)";
    if (Host == 0xFFFFFFFF)
        return "the broadcast address";
    if ((Host >> 28) == 0xF)
        return "a reserved address (240.0.0.0/4)";
    return {};
}

std::string_view NonCalleeReason(std::string_view Address)
{
    TSocketAddress Parsed;
    if (!TSocketAddress::FromLiteral(Address, 0, Parsed))
        return "not a numeric address";
    // The IPv4 rules live in the numeric overload alone; the tests below are for IPv6.
    if (!Parsed.IsV6())
        return NonCalleeReason(Parsed.V4Address());
    if (Parsed.Unspecified())
        return "the unspecified address (::)";
    if (Parsed.Multicast())
        return "a multicast group (ff00::/8)";
    return {};
}

TMediaKeying ChooseMediaKeying(const TSdpAnswer& Answer, const std::vector<TSdpCrypto>& Offered,
                               bool Required)
{
    TMediaKeying Keying;
    if (Offered.empty()) {
        Keying.Usable = !Answer.SecureProfile;
        if (!Keying.Usable)
            Keying.Why = "the answer asks for SRTP (RTP/SAVP), which was not offered";
        return Keying;
    }
    std::string Why;
    Keying.Keys = AnsweredSrtpKeys(Offered, Answer.Crypto, Why);
    // Keys decide first, whatever the profile says. Without them, clear RTP remains only if SRTP
    // was optional and the answer's profile is not a secure one.
    Keying.Usable = Keying.Keys || (!Required && !Answer.SecureProfile);
    if (!Keying.Usable)
        Keying.Why = "the answer has no usable SRTP key: " + Why;
    return Keying;
}

int ChooseAudioPayload(const TSdpAnswer& Answer)
{
    const auto Has = [&](int Type) {
        return std::find(Answer.PayloadTypes.begin(), Answer.PayloadTypes.end(), Type)
            != Answer.PayloadTypes.end();
    };
    // The answer's own order has no influence: "0 8" still gives 8. Since 0 is a real payload
    // type, -1 stands for none.
    return Has(8) ? 8 : Has(0) ? 0 : -1;
}

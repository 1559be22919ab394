/*
 * Turns the account, domain and destination as typed into the forms the delivery uses, or into
 * messages that say what is wrong. CheckSettings runs CheckAccountSettings and then reads the
 * destination; both rewrite the settings in place and gather the faults instead of stopping at the
 * first. ReadDomain and ReadDestination do the parsing, returning nothing and setting Why on a
 * refusal. Text quoted in their messages goes through PrintableText first.
 */
#include "delivery/Settings.h"

#include "net/Address.h"

#include <cctype>
#include <cstdio>

namespace {

bool IsHex(char C)
{
    return std::isxdigit(static_cast<unsigned char>(C)) != 0;
}

// RFC 3261 §25.1: alphanum, mark and the user-unreserved characters that start nothing
// inside a URI.
bool IsUserChar(char C)
{
    if (std::isalnum(static_cast<unsigned char>(C)) != 0)
        return true;
    return std::string_view("-_.!~*'()&=+$,/").find(C) != std::string_view::npos;
}

// A host name or IPv4 address: letters, digits, dots, hyphens (and the underscore of
// some internal names).
bool IsHostName(std::string_view Host)
{
    // 253 characters is the longest a DNS name can be in text form. An empty host is refused here,
    // which ReadDestination relies on for "user@".
    if (Host.empty() || Host.size() > 253)
        return false;
    for (char C : Host)
        if (std::isalnum(static_cast<unsigned char>(C)) == 0 && C != '.' && C != '-' && C != '_')
            return false;
    return true;
}

bool StartsWithSip(std::string_view Text)
{
    // The length is tested first, so the four index reads stay within the text.
    return Text.size() >= 4 && std::tolower(static_cast<unsigned char>(Text[0])) == 's'
        && std::tolower(static_cast<unsigned char>(Text[1])) == 'i'
        && std::tolower(static_cast<unsigned char>(Text[2])) == 'p' && Text[3] == ':';
}

} // namespace

// Makes typed text fit for a one-line message: control characters become escapes, so a line feed
// shows as \x0a. Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters readable.
std::string PrintableText(std::string_view Text)
{
    std::string Out;
    for (unsigned char C : Text) {
        if (C < 0x20 || C == 0x7f) {
            char Escape[8];
            std::snprintf(Escape, sizeof Escape, "\\x%02x", C);
            Out += Escape;
        } else {
            Out += static_cast<char>(C);
        }
    }
    return Out;
}

// Percent-encodes each byte that may not stand as it is in the user part of a SIP URI: "a b"
// becomes "a%20b", and a semicolon becomes "%3B", since it would otherwise start a parameter.
std::string EscapeUserPart(std::string_view User)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string Out;
    for (size_t At = 0; At < User.size(); ++At) {
        const char C = User[At];
        // A percent sign followed by two hex digits is taken as an escape already made and kept,
        // so escaping twice changes nothing. A stray one is encoded: "100%" gives "100%25".
        if (IsUserChar(C)
            || (C == '%' && At + 2 < User.size() && IsHex(User[At + 1]) && IsHex(User[At + 2]))) {
            Out += C;
            continue;
        }
        const auto Byte = static_cast<unsigned char>(C);
        Out += '%';
        Out += Digits[Byte >> 4];
        Out += Digits[Byte & 15];
    }
    return Out;
}

bool IsSingleLine(std::string_view Text)
{
    // The length 3 is needed: without it the view would end before the NUL and the search would
    // miss that character.
    return Text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string TransportOptionName(TTransport Transport)
{
    switch (Transport) {
    case TTransport::Tcp:
        return "tcp";
    case TTransport::Tls:
        return "tls";
    default:
        return "udp";
    }
}

std::optional<TTransport> ReadTransportOption(std::string_view Text)
{
    // Compares with the names TransportOptionName writes, so reading and writing share one list.
    for (TTransport Each : { TTransport::Udp, TTransport::Tcp, TTransport::Tls })
        if (SameText(Text, TransportOptionName(Each)))
            return Each;
    return std::nullopt;
}

// Takes the text apart from the outside in: the scheme, then the parameter, then the port, and
// what remains must be a host. "sip:example.org:5070;transport=tcp" gives host example.org, port
// 5070 and TCP. Port and Transport stay unset when the text names none, so the caller can tell a
// choice from a default.
std::optional<TDomain> ReadDomain(std::string_view Text, std::string& Why)
{
    TDomain Domain;
    if (Text.size() >= 5 && SameText(Text.substr(0, 5), "sips:")) {
        Domain.Secure = true;
        Text.remove_prefix(5);
    } else if (StartsWithSip(Text)) {
        Text.remove_prefix(4);
    }
    // RFC 3263 §4.1: a transport parameter names the transport to the server.
    if (const size_t Semicolon = Text.find(';'); Semicolon != std::string_view::npos) {
        // Everything after the first semicolon is read as one parameter. Anything that yields no
        // transport is refused, not ignored.
        const std::string_view Parameter = Text.substr(Semicolon + 1);
        const size_t Equals = Parameter.find('=');
        if (Equals != std::string_view::npos && SameText(Parameter.substr(0, Equals), "transport"))
            Domain.Transport = ReadTransportOption(Parameter.substr(Equals + 1));
        if (!Domain.Transport) {
            Why = "--domain: \"" + PrintableText(Parameter)
                + "\" is not transport=udp, transport=tcp or transport=tls";
            return std::nullopt;
        }
        Text = Text.substr(0, Semicolon);
    }
    if (Domain.Secure && Domain.Transport && *Domain.Transport != TTransport::Tls) {
        Why = "--domain: a sips: domain is reached over TLS only";
        return std::nullopt;
    }
    // An IPv6 address goes into the URIs in brackets (RFC 3261 §25.1), with its port
    // after them; one typed alone without brackets gets them.
    TSocketAddress Literal;
    // Two different colon positions mean at least two colons, so "example.org:5060" is not tried
    // as an address. "2001:db8::1" becomes "[2001:db8::1]" and returns at once, because without
    // brackets its last group cannot be told from a port.
    if (!Text.starts_with('[') && Text.find(':') != Text.rfind(':')
        && TSocketAddress::FromLiteral(Text, 0, Literal)) {
        Domain.Host = "[" + std::string(Text) + "]";
        return Domain;
    }
    const size_t Close = Text.starts_with('[') ? Text.find(']') : std::string_view::npos;
    // With brackets, the port's colon is looked for only after the closing one, as the address has
    // colons of its own. When there is no colon, Host is the whole text.
    const size_t Colon = Close != std::string_view::npos ? Text.find(':', Close) : Text.rfind(':');
    std::string_view Host = Text.substr(0, Colon);
    if (Colon != std::string_view::npos) {
        const std::string_view Digits = Text.substr(Colon + 1);
        unsigned Port = 0;
        // Five digits at most keep an accepted number well inside unsigned before the range check.
        // Valid never turns true again, so the value computed from a bad character is not used.
        bool Valid = !Digits.empty() && Digits.size() <= 5;
        for (char C : Digits) {
            Valid = Valid && std::isdigit(static_cast<unsigned char>(C)) != 0;
            Port = Port * 10 + static_cast<unsigned>(C - '0');
        }
        if (!Valid || Port == 0 || Port > 65535) {
            Why = "--domain: invalid port in \"" + PrintableText(Text) + "\"";
            return std::nullopt;
        }
        Domain.Port = static_cast<uint16_t>(Port);
    }
    // The closing bracket must be the last character of Host, so "[::1]x:5060" is refused.
    const bool Address6 = Close != std::string_view::npos && Host.size() == Close + 1
        && TSocketAddress::FromLiteral(Host, 0, Literal);
    if (!Address6 && !IsHostName(Host)) {
        Why = Host.empty() ? std::string("--domain is empty")
                           : "--domain: \"" + PrintableText(Host) + "\" is not a host name";
        return std::nullopt;
    }
    Domain.Host = Host;
    return Domain;
}

std::optional<std::string> ReadDestination(std::string_view Text, std::string& Why)
{
    // One trailing CR, as a line with a CRLF ending leaves, is dropped before the line break check
    // that would refuse it.
    if (!Text.empty() && Text.back() == '\r')
        Text.remove_suffix(1);
    if (Text.empty()) {
        Why = "--to: empty destination";
        return std::nullopt;
    }
    if (!IsSingleLine(Text)) {
        Why = "--to \"" + PrintableText(Text) + "\": a destination holds no line break or NUL";
        return std::nullopt;
    }
    const bool Uri = StartsWithSip(Text);
    if (Uri)
        Text.remove_prefix(4);
    const size_t At = Text.rfind('@');
    if (At == std::string_view::npos) {
        if (Text.empty()) {
            Why = "--to: empty destination";
            return std::nullopt;
        }
        return EscapeUserPart(Text);
    }
    // user@host, possibly with URI parameters after the host.
    const std::string_view User = Text.substr(0, At);
    const std::string_view Rest = Text.substr(At + 1);
    // The host ends at the first colon or semicolon. The port and parameters behind it are checked
    // only for their characters and are passed on as typed.
    const std::string_view Host = Rest.substr(0, Rest.find_first_of(":;"));
    std::string_view Tail = Rest.substr(Host.size());
    bool TailValid = true;
    for (char C : Tail)
        TailValid = TailValid
            && (std::isalnum(static_cast<unsigned char>(C)) != 0
                || std::string_view(":;=.-_").find(C) != std::string_view::npos);
    if (User.empty() || !IsHostName(Host) || !TailValid) {
        Why = "--to \"" + PrintableText(Text) + "\": not a user@host destination";
        return std::nullopt;
    }
    return std::string(Uri ? "sip:" : "") + EscapeUserPart(User) + "@" + std::string(Rest);
}

// ServerPortGiven tells a port the user chose from a default in Settings.ServerPort: only a chosen
// one can conflict with the domain's. Once the domain is read, Settings.Domain holds the bare
// host, while its scheme, transport and port move to their own fields.
std::vector<TSettingsFault> CheckAccountSettings(TDeliverySettings& Settings, bool ServerPortGiven)
{
    std::vector<TSettingsFault> Faults;
    std::string Why;
    if (!IsSingleLine(Settings.DisplayName))
        Faults.push_back({ TSettingsField::DisplayName, "--name holds a line break or NUL" });
    if (Settings.AccountId.empty())
        Faults.push_back({ TSettingsField::Account, "--account is empty" });
    else if (EscapeUserPart(Settings.AccountId) != Settings.AccountId)
        // Also the digest user name: refused rather than escaped, so that both agree.
        Faults.push_back({ TSettingsField::Account,
                           "--account \"" + PrintableText(Settings.AccountId)
                               + "\": only letters, digits and -_.!~*'()&=+$,/ are allowed" });
    if (Settings.Password.empty())
        Faults.push_back({ TSettingsField::Password,
                           "no password: set TONECAST_PASSWORD or use --password-file FILE" });
    else if (!IsSingleLine(Settings.Password))
        Faults.push_back({ TSettingsField::Password, "the password holds a line break or NUL" });
    if (auto Domain = ReadDomain(Settings.Domain, Why)) {
        Settings.Domain = Domain->Host;
        Settings.Secure = Settings.Secure || Domain->Secure;
        // A transport already set in the settings wins over the one the domain names.
        if (Domain->Transport && !Settings.Transport)
            Settings.Transport = Domain->Transport;
        // ReadDomain compares only what the domain text says; this also catches a TCP or UDP
        // choice, or a Secure flag, that came from the settings.
        if (Settings.Secure && Settings.Transport && *Settings.Transport != TTransport::Tls)
            Faults.push_back({ TSettingsField::Domain,
                               "a sips: domain is reached over TLS only, not --transport "
                                   + TransportOptionName(*Settings.Transport) });
        // Equal ports are no conflict. Without a chosen port, the domain's replaces the default:
        // "example.org:5070" sets ServerPort to 5070.
        if (Domain->Port && ServerPortGiven && *Domain->Port != Settings.ServerPort)
            Faults.push_back({ TSettingsField::Domain,
                               "--domain names port " + std::to_string(*Domain->Port)
                                   + ", --server-port " + std::to_string(Settings.ServerPort) });
        else if (Domain->Port)
            Settings.ServerPort = *Domain->Port;
    } else {
        Faults.push_back({ TSettingsField::Domain, Why });
    }
    return Faults;
}

// The destination is checked even when the account has faults, so one run reports both. A refused
// destination stays in Settings as typed; an accepted one is replaced by its escaped form.
std::vector<TSettingsFault> CheckSettings(TDeliverySettings& Settings, bool ServerPortGiven)
{
    std::vector<TSettingsFault> Faults = CheckAccountSettings(Settings, ServerPortGiven);
    std::string Why;
    if (auto Destination = ReadDestination(Settings.Destination, Why))
        Settings.Destination = *Destination;
    else
        Faults.push_back({ TSettingsField::Destination, Why });
    return Faults;
}

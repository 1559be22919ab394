/*
 * Holds an IPv4 or IPv6 socket address and converts it to and from the system's sockaddr and text.
 * The family decides which half of Storage is read, so most methods branch on it and have a fixed
 * result for an address of neither family. FromText separates the port and passes the host to
 * FromLiteral, which takes numeric addresses only: no name is ever looked up. Inside, ports and
 * IPv4 addresses stay in network byte order; ports are converted on the way in and out.
 */
#include "net/Address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

// Address is stored as it comes and must already be in network byte order, whereas Port is in host
// order.
TSocketAddress TSocketAddress::V4(uint32_t Address, uint16_t Port)
{
    TSocketAddress Result;
    Result.Storage.In4.sin_family = AF_INET;
    Result.Storage.In4.sin_port = htons(Port);
    Result.Storage.In4.sin_addr.s_addr = Address;
    return Result;
}

TSocketAddress TSocketAddress::Any(int Family, uint16_t Port)
{
    // Any family other than AF_INET6 gets the IPv4 wildcard.
    if (Family != AF_INET6)
        return V4(htonl(INADDR_ANY), Port);
    TSocketAddress Result;
    Result.Storage.In6.sin6_family = AF_INET6;
    Result.Storage.In6.sin6_port = htons(Port);
    Result.Storage.In6.sin6_addr = in6addr_any;
    return Result;
}

TSocketAddress TSocketAddress::FromSockaddr(const sockaddr* Address, socklen_t Length)
{
    TSocketAddress Result;
    if (!Address)
        return Result;
    // The length is checked before each copy, so a truncated address is not read past its end. A
    // null pointer, a short length or another family gives a default address.
    if (Address->sa_family == AF_INET && Length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        std::memcpy(&Result.Storage.In4, Address, sizeof(sockaddr_in));
    else if (Address->sa_family == AF_INET6
             && Length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
        std::memcpy(&Result.Storage.In6, Address, sizeof(sockaddr_in6));
    return Result;
}

int TSocketAddress::FamilyOf(std::string_view Host)
{
    TSocketAddress Literal;
    // A host name or a malformed literal counts as IPv4 here.
    return FromLiteral(Host, 0, Literal) ? Literal.Family() : AF_INET;
}

bool TSocketAddress::FromLiteral(std::string_view Host, uint16_t Port, TSocketAddress& Result)
{
    // Cleared first and assigned again only at the end, so a failure leaves a default address, not
    // a half-parsed one.
    Result = TSocketAddress {};
    const bool Bracketed = Host.size() >= 2 && Host.front() == '[' && Host.back() == ']';
    if (Bracketed)
        Host = Host.substr(1, Host.size() - 2);
    // INET6_ADDRSTRLEN includes the final zero byte, so no valid literal is this long.
    if (Host.empty() || Host.size() >= INET6_ADDRSTRLEN)
        return false;
    // inet_pton needs a zero-terminated string, which a view does not promise.
    const std::string Text(Host);
    TSocketAddress Parsed;
    // Brackets belong to IPv6 alone, so an IPv4 address inside them is refused.
    if (!Bracketed && ::inet_pton(AF_INET, Text.c_str(), &Parsed.Storage.In4.sin_addr) == 1) {
        Parsed.Storage.In4.sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, Text.c_str(), &Parsed.Storage.In6.sin6_addr) == 1) {
        Parsed.Storage.In6.sin6_family = AF_INET6;
    } else {
        return false;
    }
    // Has to follow the assignment of the family, by which SetPort chooses the field to write.
    Parsed.SetPort(Port);
    Result = Parsed;
    return true;
}

bool TSocketAddress::FromText(std::string_view Text, uint16_t DefaultPort, TSocketAddress& Result)
{
    Result = TSocketAddress {};
    std::string_view Host = Text;
    std::string_view Digits;
    // Only a colon and a port may follow the closing bracket. Host keeps its brackets, so that
    // FromLiteral insists on IPv6.
    if (!Text.empty() && Text.front() == '[') {
        const size_t Close = Text.find(']');
        if (Close == std::string_view::npos)
            return false;
        Host = Text.substr(0, Close + 1);
        const std::string_view Rest = Text.substr(Close + 1);
        if (!Rest.empty()) {
            if (Rest.front() != ':')
                return false;
            Digits = Rest.substr(1);
            if (Digits.empty())
                return false;
        }
    } else if (const size_t Colon = Text.find(':'); Colon != std::string_view::npos
               && Text.find(':', Colon + 1) == std::string_view::npos) {
        // One colon: an IPv4 address and its port. More: an IPv6 address alone.
        Host = Text.substr(0, Colon);
        Digits = Text.substr(Colon + 1);
        // A colon promises a port, so "HOST:" is refused and does not fall back to DefaultPort.
        if (Digits.empty())
            return false;
    }
    uint16_t Port = DefaultPort;
    if (!Digits.empty()) {
        // Five digits cannot overflow Value. Leading zeros count: "05060" is accepted and "005060"
        // is not.
        if (Digits.size() > 5 || !std::all_of(Digits.begin(), Digits.end(), [](char C) {
                return C >= '0' && C <= '9';
            }))
            return false;
        unsigned long Value = 0;
        for (char Digit : Digits)
            Value = Value * 10 + static_cast<unsigned long>(Digit - '0');
        // A written port of 0 is refused, but DefaultPort is used unchecked and may be 0.
        if (Value == 0 || Value > 65535)
            return false;
        Port = static_cast<uint16_t>(Value);
    }
    return FromLiteral(Host, Port, Result);
}

uint16_t TSocketAddress::Port() const
{
    if (Family() == AF_INET)
        return ntohs(Storage.In4.sin_port);
    if (Family() == AF_INET6)
        return ntohs(Storage.In6.sin6_port);
    return 0;
}

void TSocketAddress::SetPort(uint16_t Port)
{
    // An address of neither family has no port field, and the call then changes nothing.
    if (Family() == AF_INET)
        Storage.In4.sin_port = htons(Port);
    else if (Family() == AF_INET6)
        Storage.In6.sin6_port = htons(Port);
}

bool TSocketAddress::Unspecified() const
{
    if (Family() == AF_INET)
        return Storage.In4.sin_addr.s_addr == 0;
    if (Family() == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&Storage.In6.sin6_addr);
    // An address without a family names no host either, so it counts as unspecified.
    return true;
}

bool TSocketAddress::Multicast() const
{
    // IPv4 multicast has the top four bits 1110, a first octet of 224 to 239; ntohl brings that
    // octet to the top on any host.
    if (Family() == AF_INET)
        return (ntohl(Storage.In4.sin_addr.s_addr) >> 28) == 0xE;
    return Family() == AF_INET6 && IN6_IS_ADDR_MULTICAST(&Storage.In6.sin6_addr);
}

uint32_t TSocketAddress::V4Address() const
{
    // The fallback has the same bits as the IPv4 broadcast address, so the result alone does not
    // tell the two apart.
    return Family() == AF_INET ? Storage.In4.sin_addr.s_addr : 0xFFFFFFFFu;
}

// Ports are ignored. An IPv4 address and its IPv6-mapped form are different hosts here, because
// the families differ.
bool TSocketAddress::SameHost(const TSocketAddress& Other) const
{
    if (Family() != Other.Family())
        return false;
    if (Family() == AF_INET)
        return Storage.In4.sin_addr.s_addr == Other.Storage.In4.sin_addr.s_addr;
    // The scope is compared too, as the same link-local address on two interfaces can mean two
    // machines.
    if (Family() == AF_INET6)
        return std::memcmp(&Storage.In6.sin6_addr, &Other.Storage.In6.sin6_addr, sizeof(in6_addr))
            == 0
            && Storage.In6.sin6_scope_id == Other.Storage.In6.sin6_scope_id;
    return true;
}

std::string TSocketAddress::HostText() const
{
    // Zeroed so that an address of neither family gives an empty text.
    char Text[INET6_ADDRSTRLEN] = {};
    if (Family() == AF_INET)
        ::inet_ntop(AF_INET, &Storage.In4.sin_addr, Text, sizeof Text);
    else if (Family() == AF_INET6)
        ::inet_ntop(AF_INET6, &Storage.In6.sin6_addr, Text, sizeof Text);
    return Text;
}

std::string TSocketAddress::UriHost() const
{
    return IsV6() ? "[" + HostText() + "]" : HostText();
}

std::string TSocketAddress::Text() const
{
    // The brackets from UriHost keep the port's colon apart from those of an IPv6 address, and
    // FromText can read the result back unless the port is 0.
    return UriHost() + ":" + std::to_string(Port());
}

socklen_t TSocketAddress::Length() const
{
    // Everything that is not IPv6 gets the IPv4 size, an address without a family included.
    return IsV6() ? static_cast<socklen_t>(sizeof(sockaddr_in6))
                  : static_cast<socklen_t>(sizeof(sockaddr_in));
}

bool operator==(const TSocketAddress& A, const TSocketAddress& B)
{
    return A.SameHost(B) && A.Port() == B.Port();
}

std::string HostPortText(std::string_view Host, uint16_t Port)
{
    // A colon in the host marks an IPv6 literal, since names and IPv4 addresses have none. A host
    // already in brackets is left alone, so they are not doubled.
    const bool Bare6 = Host.find(':') != std::string_view::npos && !Host.starts_with('[');
    return (Bare6 ? "[" + std::string(Host) + "]" : std::string(Host)) + ":" + std::to_string(Port);
}

// A socket address of either IP family, and its text as SIP and the logs write it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// An IPv4 or IPv6 address with its port, held in the socket library's own form so that it
// goes to bind, sendto and recvfrom as it is. A default one is no address at all.
class TSocketAddress
{
public:
    TSocketAddress() = default;

    // An IPv4 address in network byte order.
    static TSocketAddress V4(uint32_t Address, uint16_t Port);
    // The unspecified address of Family (0.0.0.0 or ::), for binding.
    static TSocketAddress Any(int Family, uint16_t Port);
    // What the socket library wrote into a sockaddr of Length bytes; no address for a
    // family other than IPv4 and IPv6.
    static TSocketAddress FromSockaddr(const sockaddr* Address, socklen_t Length);
    // A numeric host: "192.0.2.1", "2001:db8::1" or "[2001:db8::1]". A name, an IPv4
    // address in brackets or an IPv6 address with a zone ("fe80::1%eth0") is refused: a
    // zone means nothing to the far end of a SIP or SDP text.
    static bool FromLiteral(std::string_view Host, uint16_t Port, TSocketAddress& Result);
    // The family of the sockets that reach Host: AF_INET6 for an IPv6 literal, AF_INET for
    // anything else.
    static int FamilyOf(std::string_view Host);
    // "192.0.2.1:5060", "[2001:db8::1]:5060", or the host alone with DefaultPort.
    static bool FromText(std::string_view Text, uint16_t DefaultPort, TSocketAddress& Result);

    int Family() const { return Storage.Any.sa_family; }
    bool Valid() const { return Family() == AF_INET || Family() == AF_INET6; }
    bool IsV6() const { return Family() == AF_INET6; }
    uint16_t Port() const;
    void SetPort(uint16_t Port);
    // 0.0.0.0 or ::, or no address.
    bool Unspecified() const;
    // A multicast group: 224.0.0.0/4 or ff00::/8.
    bool Multicast() const;
    // The IPv4 address in network byte order; 0xFFFFFFFF for anything else.
    uint32_t V4Address() const;
    // Same family and address, whatever the ports.
    bool SameHost(const TSocketAddress& Other) const;

    // "192.0.2.1" or "2001:db8::1"; empty for no address.
    std::string HostText() const;
    // The host as a SIP URI or Via writes it (RFC 3261 §25.1): "2001:db8::1" in brackets.
    std::string UriHost() const;
    // "192.0.2.1:5060" or "[2001:db8::1]:5060".
    std::string Text() const;

    const sockaddr* Data() const { return &Storage.Any; }
    sockaddr* Data() { return &Storage.Any; }
    // The size of this family's form (16 bytes for IPv4), as the system calls take it.
    socklen_t Length() const;
    // Room for either family, for calls that fill the address in.
    static constexpr socklen_t Capacity = sizeof(sockaddr_in6);

    friend bool operator==(const TSocketAddress& A, const TSocketAddress& B);

private:
    // The largest form comes first: {} zeroes a union through its first member only, and
    // the IPv6 form's scope must never be left undefined.
    union {
        sockaddr_in6 In6;
        sockaddr_in In4;
        sockaddr Any;
    } Storage {};
};

// "host:port" as a SIP URI or Via writes it: an IPv6 host in brackets.
std::string HostPortText(std::string_view Host, uint16_t Port);

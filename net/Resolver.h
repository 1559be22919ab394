// Locating a SIP server (RFC 3263) and resolving host names without blocking anybody's
// loop: the look-ups run on one resolver thread with c-ares, and each result comes back
// through a callback on that thread.
#pragma once

#include "net/Address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

enum class TTransport : uint8_t { Udp, Tcp, Tls };

// The transports a look-up may choose from.
class TTransportSet
{
public:
    constexpr TTransportSet() = default;
    constexpr TTransportSet(TTransport Only)
        : Bits(Bit(Only))
    { }
    static constexpr TTransportSet All()
    {
        return TTransportSet(TTransport::Udp) | TTransport::Tcp | TTransport::Tls;
    }
    constexpr bool Has(TTransport Transport) const { return Bits & Bit(Transport); }
    constexpr bool Empty() const { return Bits == 0; }
    constexpr TTransportSet operator|(TTransportSet Other) const
    {
        TTransportSet Result;
        Result.Bits = Bits | Other.Bits;
        return Result;
    }

private:
    static constexpr uint8_t Bit(TTransport Transport)
    {
        return static_cast<uint8_t>(1u << static_cast<unsigned>(Transport));
    }
    uint8_t Bits = 0;
};

// "UDP", "TCP" or "TLS", as in a Via header.
std::string_view TransportName(TTransport Transport);
// 5060, or 5061 for TLS (RFC 3261 §19.1.2).
uint16_t DefaultPort(TTransport Transport);

// One place to send requests to: an address, its port and the transport to use there.
struct TServerTarget
{
    std::string Host; // the name it came from (the SRV target, or the host itself)
    std::string AddressText; // "192.0.2.1" or "2001:db8::1", without brackets
    sockaddr_storage Address {}; // with Port set
    uint16_t Port = 0;
    TTransport Transport = TTransport::Udp;
    int Family = AF_INET;

    TSocketAddress Endpoint() const
    {
        return TSocketAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&Address),
                                            sizeof Address);
    }
};

// The targets in the order to try them (failover goes down the list), or an error.
struct TLocateResult
{
    std::vector<TServerTarget> Targets;
    // Empty on success, else one line: "domain not found: X", "DNS server did not
    // answer for X", "no address for X"...
    std::string Error;
    // What was queried and what came back, one line each, for an outcome's detail.
    std::vector<std::string> Steps;

    bool Ok() const { return Error.empty(); }
};

using TLocateDone = std::function<void(TLocateResult)>;

// One look-up.
struct TLocateRequest
{
    std::string Host; // a name, an IPv4 address, or an IPv6 address with or without brackets
    uint16_t Port = 0; // 0: none given, so NAPTR and SRV decide (RFC 3263 §4.2)
    TTransportSet Allowed = TTransportSet::All();
    int Family = AF_UNSPEC; // AF_INET or AF_INET6 keeps only that family
    // Only A/AAAA of Host (a Contact or Record-Route host), even without a port; the
    // first allowed transport is reported.
    bool AddressOnly = false;
    // DNS servers for this look-up alone ("127.0.0.1:5353,[::1]:53"); empty: the
    // resolver's own. With a list (here or by SetServers), names are queried as given,
    // without the system's search domains.
    std::string Servers;
    // Overall time limit in milliseconds; 0: the resolver's default.
    int DeadlineMs = 0;
};

// A DNS SRV record (RFC 2782), and the order in which to use a set of them: by priority,
// and by weighted random choice among equal priorities.
struct TServiceRecord
{
    std::string Target;
    uint16_t Port = 0;
    uint16_t Priority = 0;
    uint16_t Weight = 0;
};
std::vector<TServiceRecord> OrderServiceRecords(std::vector<TServiceRecord> Records,
                                                std::mt19937& Random);

// A DNS NAPTR record, and the SRV names to query from a set of them (RFC 3263 §4.1): the
// SIP services of the allowed transports with the "s" flag, by order then preference.
struct TNamingRecord
{
    uint16_t Order = 0;
    uint16_t Preference = 0;
    std::string Flags;
    std::string Service;
    std::string Replacement;
};
struct TServiceName
{
    std::string Name; // "_sip._udp.example.net"
    TTransport Transport = TTransport::Udp;
};
std::vector<TServiceName> SelectNamingRecords(std::vector<TNamingRecord> Records,
                                              TTransportSet Allowed);

// What a DNS answer holds for the look-up, read from its bytes: the parsers of answers
// from the network (c-ares's, and ours for the additional section).
struct TServiceAnswer
{
    int Status = 0; // c-ares's status of the parse (ARES_SUCCESS is 0)
    std::vector<TServiceRecord> Records; // as they came, targets of "." left out
    bool NotOffered = false; // a target of "." was there
    // The A and AAAA records of the additional section, by lower-case name.
    std::vector<std::pair<std::string, sockaddr_storage>> Additional;
};
TServiceAnswer ReadServiceAnswer(const unsigned char* Answer, int Length);
std::vector<TNamingRecord> ReadNamingAnswer(const unsigned char* Answer, int Length);

class TResolverCore;

// The asynchronous resolver. Its thread starts with the first look-up and ends when the
// object goes. Callbacks run on that thread: they should only hand the result over to
// their owner's loop, and must not wait for a thread that may be calling Cancel.
class TResolver
{
public:
    TResolver();
    ~TResolver();
    TResolver(const TResolver&) = delete;
    TResolver& operator=(const TResolver&) = delete;

    // The process's resolver.
    static TResolver& Shared();

    // Starts a look-up and returns its id (never 0). Done is called exactly once, on the
    // resolver thread and never within this call, unless the look-up is cancelled.
    uint64_t Locate(TLocateRequest Request, TLocateDone Done);
    // RFC 3263 server location for a request URI's host and port.
    uint64_t LocateServer(std::string Host, uint16_t Port, TTransportSet Allowed,
                          int FamilyPreference, TLocateDone Done);
    // The addresses of one host (A/AAAA only), for a Contact or Record-Route host.
    uint64_t ResolveHost(std::string Host, uint16_t Port, int Family, TLocateDone Done);

    // Once this returns, Done of that look-up is not running and will never be called
    // (unless this is called from that very callback). An unknown or finished id is
    // ignored.
    void Cancel(uint64_t Id);

    // The DNS servers for look-ups that name none, in c-ares's form
    // ("127.0.0.1:5353,[::1]:53"); empty: the system's configuration. False when the
    // text is not a server list (nothing changes then).
    bool SetServers(std::string_view Csv);
    // The time limit of look-ups that set none (8 s unless changed).
    void SetDefaultDeadline(int Milliseconds);

private:
    void Start();
    void Run();

    std::mutex Lock;
    std::condition_variable CallbackEnded;
    std::unique_ptr<TResolverCore> Core;
    std::thread Thread;
    std::thread::id ThreadId;
    int WakeFd = -1;
    bool Stopping = false;
    uint64_t NextId = 1;
    uint64_t RunningId = 0; // the look-up whose callback runs now
    int DefaultDeadlineMs = 8000;

    // Handed from the callers to the thread under Lock.
    struct TCommand
    {
        uint64_t Id = 0;
        TLocateRequest Request;
        TLocateDone Done;
    };
    std::deque<TCommand> Incoming;
    std::vector<uint64_t> Cancelled;
    std::unordered_set<uint64_t> Live; // started, neither called back nor cancelled
    std::string DefaultServers;
};

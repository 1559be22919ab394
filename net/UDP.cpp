/*
 * Opens, binds and reads one UDP socket for the classes derived from TCustomUDPClient, and
 * supplies the helpers around it: name look-up, choice of a local address, random identifiers, a
 * millisecond clock and the bounded wait for a thread. Failures in the socket class go through
 * RaiseError, which records a code in ErrorCode and throws EAbort, while the look-up functions
 * return an empty address or NoAddress. Addresses held as uint32_t are in network byte order. A
 * TThreadExit is signalled by the ending thread and waited on by WaitOrKillThread, which then
 * joins or detaches.
 */
#include "net/UDP.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

TCustomUDPClient::TCustomUDPClient() = default;

TCustomUDPClient::~TCustomUDPClient()
{
    // A derived class closes its own resources in its own destructor; here only the
    // socket is left.
    TCustomUDPClient::Close();
}

void TCustomUDPClient::Open()
{
    // Close is virtual, so a derived class's own Close runs here too. Without this step a second
    // Open would overwrite Socket and leak the earlier descriptor.
    Close();
    Socket = ::socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // The cause in errno is not kept here, whereas a failure in Bind is recorded as
    // SocketErrorBase plus errno.
    if (Socket == -1)
        RaiseError(ecNoAddress);
    if (Family == AF_INET6) {
        // IPv6 alone: IPv4 goes through sockets of its own.
        int On = 1;
        ::setsockopt(Socket, IPPROTO_IPV6, IPV6_V6ONLY, &On, sizeof On);
    }
}

void TCustomUDPClient::Close()
{
    if (Socket != -1) {
        ::close(Socket);
        // The reset lets Close be called again, as the destructor does after an earlier Close,
        // without closing a descriptor number that has since been given out anew.
        Socket = -1;
    }
}

// Needs a socket from Open with the same Family. Port 0 lets the kernel pick a free port, which
// BoundPort can then read back.
void TCustomUDPClient::Bind(int Port)
{
    const TSocketAddress Address = TSocketAddress::Any(Family, static_cast<uint16_t>(Port));
    CheckResult(::bind(Socket, Address.Data(), Address.Length()));
}

void TCustomUDPClient::ReceiveDatagram(std::string& Data)
{
    ReceiveDatagramFrom(Socket, Data, PeerAddress);
}

void TCustomUDPClient::CheckResult(int Result)
{
    if (Result == -1)
        RaiseError(LastSocketError());
}

void TCustomUDPClient::RaiseError(int Code)
{
    // Recorded before the throw, because EAbort carries no code of its own.
    ErrorCode = Code;
    throw EAbort();
}

void ReceiveDatagramFrom(int Socket, std::string& Data, TSocketAddress& Peer, int Flags)
{
    Peer = TSocketAddress {};
    socklen_t Length = TSocketAddress::Capacity;
    Data.resize(MaxDatagram);
    // MSG_TRUNC makes the call report the datagram's real length, so that one longer
    // than the buffer is recognised and dropped whole rather than cut.
    ssize_t Count
        = ::recvfrom(Socket, Data.data(), Data.size(), Flags | MSG_TRUNC, Peer.Data(), &Length);
    // Three cases end in empty Data: -1 for a failure, 0 for an empty datagram, and a real length
    // above MaxDatagram, of which the buffer holds only the beginning.
    if (Count > 0 && Count <= MaxDatagram)
        Data.resize(static_cast<size_t>(Count));
    else
        Data.clear();
}

TSocketAddress SourceAddressTowards(const TSocketAddress& To)
{
    if (!To.Valid())
        return {};
    int Probe = ::socket(To.Family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Probe == -1)
        return {};
    // Connecting a datagram socket sends nothing; it only picks the route.
    TSocketAddress Result;
    // getsockname gives the local address that the kernel chose on connecting. Result stays empty
    // unless both calls succeed.
    TSocketAddress Local;
    socklen_t Length = TSocketAddress::Capacity;
    if (::connect(Probe, To.Data(), To.Length()) == 0
        && ::getsockname(Probe, Local.Data(), &Length) == 0)
        Result = Local;
    ::close(Probe);
    return Result;
}

uint16_t BoundPort(int Socket)
{
    TSocketAddress Local;
    socklen_t Length = TSocketAddress::Capacity;
    if (Socket == -1 || ::getsockname(Socket, Local.Data(), &Length) != 0)
        return 0;
    return Local.Port();
}

int LastSocketError()
{
    // errno must still be that of the failed call, so no other call may come in between.
    // ECONNREFUSED, 111 on Linux, becomes 10111.
    return SocketErrorBase + errno;
}

uint32_t ResolveHost(std::string_view Name)
{
    // A NUL inside the name would end it early in c_str(), and a shorter name would be looked up
    // instead.
    if (Name.empty() || Name.find('\0') != std::string_view::npos)
        return NoAddress;
    const std::string Text(Name);
    in_addr Address {};
    if (::inet_pton(AF_INET, Text.c_str(), &Address) == 1 && Address.s_addr != NoAddress)
        return Address.s_addr;

    addrinfo Hints {};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_DGRAM;
    addrinfo* Answer = nullptr;
    if (::getaddrinfo(Text.c_str(), nullptr, &Hints, &Answer) != 0 || Answer == nullptr)
        return NoAddress;
    uint32_t Result = reinterpret_cast<const sockaddr_in*>(Answer->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(Answer);
    return Result;
}

TSocketAddress ResolveAddress(std::string_view Name, uint16_t Port, int Family)
{
    TSocketAddress Result;
    if (Name.empty() || Name.find('\0') != std::string_view::npos)
        return Result;
    // 255.255.255.255 is the old "no address" and never a host's.
    if (TSocketAddress::FromLiteral(Name, Port, Result))
        return (Family == AF_UNSPEC || Result.Family() == Family)
                && (Result.IsV6() || Result.V4Address() != NoAddress)
            ? Result
            : TSocketAddress {};
    addrinfo Hints {};
    Hints.ai_family = Family;
    Hints.ai_socktype = SOCK_DGRAM;
    addrinfo* Answer = nullptr;
    if (::getaddrinfo(std::string(Name).c_str(), nullptr, &Hints, &Answer) != 0)
        return Result;
    // With AF_UNSPEC the list may mix both versions in the resolver's order. It is walked once for
    // IPv4 and then for IPv6, and the first valid address is kept.
    for (int Wanted : { AF_INET, AF_INET6 })
        for (const addrinfo* Each = Answer; Each && !Result.Valid(); Each = Each->ai_next)
            if (Each->ai_family == Wanted)
                Result = TSocketAddress::FromSockaddr(Each->ai_addr, Each->ai_addrlen);
    ::freeaddrinfo(Answer);
    // getaddrinfo was asked without a service, so the port has to be set here.
    Result.SetPort(Port);
    return Result;
}

std::string AddressText(uint32_t Address)
{
    in_addr Value {};
    Value.s_addr = Address;
    char Text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &Value, Text, sizeof Text);
    return Text;
}

namespace {

bool HostName(std::string& Name)
{
    char Buffer[81] = {};
    if (::gethostname(Buffer, sizeof Buffer) != 0)
        return false;
    Name.assign(Buffer, ::strnlen(Buffer, sizeof Buffer));
    return true;
}

bool IsLoopback(uint32_t Address)
{
    return (ntohl(Address) >> 24) == 127;
}

// The name of the interface that holds the default route, from the kernel's table.
std::string DefaultRouteInterface()
{
    std::ifstream Routes("/proc/net/route");
    std::string Line;
    std::getline(Routes, Line); // column titles
    while (std::getline(Routes, Line)) {
        char Interface[IF_NAMESIZE + 1] = {};
        unsigned long Destination = 1, Gateway = 0, Flags = 0;
        // The number columns are hexadecimal, and a default route has destination 0. The width of
        // 16 leaves room for the closing NUL in Interface.
        if (std::sscanf(Line.c_str(), "%16s %lx %lx %lx", Interface, &Destination, &Gateway, &Flags)
                == 4
            && Destination == 0 && (Flags & 0x1 /* RTF_UP */))
            return Interface;
    }
    return {};
}

// The first IPv4 address of an interface that is up and not a loopback, preferring
// the interface named Preferred.
uint32_t InterfaceAddress(const std::string& Preferred)
{
    ifaddrs* List = nullptr;
    if (::getifaddrs(&List) != 0)
        return NoAddress;
    // First is the fallback and Chosen the match on Preferred, so the walk goes on after First is
    // set.
    uint32_t First = NoAddress, Chosen = NoAddress;
    for (ifaddrs* Entry = List; Entry; Entry = Entry->ifa_next) {
        if (!Entry->ifa_addr || Entry->ifa_addr->sa_family != AF_INET
            || !(Entry->ifa_flags & IFF_UP))
            continue;
        uint32_t Address = reinterpret_cast<const sockaddr_in*>(Entry->ifa_addr)->sin_addr.s_addr;
        if (IsLoopback(Address))
            continue;
        if (First == NoAddress)
            First = Address;
        if (Chosen == NoAddress && !Preferred.empty() && Preferred == Entry->ifa_name)
            Chosen = Address;
    }
    ::freeifaddrs(List);
    return Chosen != NoAddress ? Chosen : First;
}

} // namespace

std::string LocalHostName()
{
    std::string Name;
    return HostName(Name) ? Name : "localhost";
}

uint32_t LocalHostAddress()
{
    // Debian maps the host name to 127.0.1.1, which is no use in an SDP offer: a
    // loopback answer gives way to the address of a real interface.
    std::string Name;
    uint32_t ByName = HostName(Name) ? ResolveHost(Name) : NoAddress;
    if (ByName != NoAddress && !IsLoopback(ByName))
        return ByName;
    uint32_t ByInterface = InterfaceAddress(DefaultRouteInterface());
    // Without a usable interface the loopback address found by name is still returned, or
    // NoAddress when the name gave nothing.
    return ByInterface != NoAddress ? ByInterface : ByName;
}

std::string LocalIPv6Address()
{
    ifaddrs* List = nullptr;
    if (::getifaddrs(&List) != 0)
        return {};
    const std::string Preferred = DefaultRouteInterface();
    std::string First, Chosen;
    for (ifaddrs* Entry = List; Entry; Entry = Entry->ifa_next) {
        if (!Entry->ifa_addr || Entry->ifa_addr->sa_family != AF_INET6
            || !(Entry->ifa_flags & IFF_UP) || (Entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const TSocketAddress Address
            = TSocketAddress::FromSockaddr(Entry->ifa_addr, sizeof(sockaddr_in6));
        // One interface can carry link-local and global addresses side by side, so each address is
        // judged as well as the interface flags.
        const auto& Raw = reinterpret_cast<const sockaddr_in6*>(Entry->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&Raw) || IN6_IS_ADDR_LOOPBACK(&Raw)
            || IN6_IS_ADDR_MULTICAST(&Raw))
            continue;
        if (First.empty())
            First = Address.HostText();
        if (Chosen.empty() && !Preferred.empty() && Preferred == Entry->ifa_name)
            Chosen = Address.HostText();
    }
    ::freeifaddrs(List);
    return Chosen.empty() ? First : Chosen;
}

std::string HexText(std::string_view Bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string Result;
    Result.reserve(Bytes.size() * 2);
    for (unsigned char Byte : Bytes) {
        Result += Digits[Byte >> 4];
        Result += Digits[Byte & 15];
    }
    return Result;
}

std::string NewGuidBytes()
{
    // The Call-ID and branches keep strangers out of a dialog: they come from the
    // kernel's random source.
    std::string Bytes(16, '\0');
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from Filled until all 16 are there.
    size_t Filled = 0;
    while (Filled < Bytes.size()) {
        ssize_t Count = ::getrandom(Bytes.data() + Filled, Bytes.size() - Filled, 0);
        if (Count > 0)
            Filled += static_cast<size_t>(Count);
        else if (errno != EINTR)
            std::terminate(); // no randomness at all: nothing safe can be made
    }
    return Bytes;
}

std::string RandomHexTag()
{
    return HexText(NewGuidBytes());
}

uint32_t SwapBytes32(uint32_t Value)
{
    return __builtin_bswap32(Value);
}

uint32_t TickCount()
{
    timespec Now {};
    ::clock_gettime(CLOCK_MONOTONIC, &Now);
    // The cut to 32 bits wraps after about 49.7 days. An unsigned difference of two ticks stays
    // right across one wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(Now.tv_sec) * 1000u
                                 + static_cast<uint64_t>(Now.tv_nsec) / 1000000u);
}

void TThreadExit::Signal()
{
    // Done changes under the lock, so a thread in WaitFor cannot test it and then miss the
    // notification.
    std::lock_guard Guard(Lock);
    Done = true;
    Ended.notify_all();
}

bool TThreadExit::WaitFor(int Milliseconds)
{
    // One deadline serves the whole chain: of 1000 ms, a first thread that ends after 300 leaves
    // about 700 for Next.
    const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    std::shared_ptr<TThreadExit> Then;
    {
        std::unique_lock Guard(Lock);
        if (!Ended.wait_until(Guard, Until, [this] { return Done; }))
            return false;
        // Next is copied under the lock and waited on after its release, so Also on this object is
        // not held up meanwhile.
        Then = Next;
    }
    if (!Then)
        return true;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Until - std::chrono::steady_clock::now());
    // A remainder of 0 still tests Done once, so a thread that has already ended counts even when
    // the time is used up.
    return Then->WaitFor(static_cast<int>(std::max<long long>(Left.count(), 0)));
}

void TThreadExit::Also(std::shared_ptr<TThreadExit> Other)
{
    // The new end goes to the tail of the chain, each link being locked on the way. An end linked
    // to itself would send WaitFor round without end, hence the test.
    std::lock_guard Guard(Lock);
    if (Next)
        Next->Also(std::move(Other));
    else if (Other.get() != this)
        Next = std::move(Other);
}

void WaitOrKillThread(std::thread& Handle, const std::shared_ptr<TThreadExit>& Exit,
                      int Milliseconds)
{
    if (!Handle.joinable())
        return;
    // A thread cannot join itself, so a call from the thread in question detaches it. After a
    // successful wait the join is short, since the signal is the thread's last act.
    if (Handle.get_id() != std::this_thread::get_id() && Exit && Exit->WaitFor(Milliseconds))
        Handle.join();
    else
        Handle.detach();
}

void NetworkStartup()
{
    // A send on a closed connection must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
}

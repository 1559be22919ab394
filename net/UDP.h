// The UDP endpoint from which every protocol object derives, its silent way of
// failing, and the small network helpers that the protocol units share.
#pragma once

#include "net/Address.h"

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The silent abort: ends the current operation and unwinds to the outermost
// handler (the event loop, or a worker thread's entry), which discards it.
class EAbort : public std::exception
{
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

// "No address": every bit set, as the socket library reports a failed conversion.
inline constexpr uint32_t NoAddress = 0xFFFFFFFFu;

// The codes that protocol objects record in ErrorCode. Socket errors are recorded as
// SocketErrorBase plus errno, so that they never meet these. 2 and 4 are never recorded.
enum TErrorCode : int32_t {
    ecNone = 0,
    // No socket could be created, or no address found: the SIP domain, our own address.
    ecNoAddress = 1,
    // A send transmitted nothing.
    ecNothingSent = 3,
    // A received SIP response is not valid.
    ecBadResponse = 5,
    // A digest challenge cannot be answered, or our credentials were refused.
    ecAuthentication = 6,
    // Asked to send while no socket is open.
    ecNotOpen = 7,
    // A display name, account, domain or destination holds CR, LF or NUL: it would end or
    // split a header line, so nothing is sent.
    ecBadText = 8,
};
inline constexpr int SocketErrorBase = 10000;

// Largest datagram that a receive delivers whole (RFC 3261 §18.1.1: a SIP message over
// UDP may take up to 65,535 bytes); a longer one counts as a failed receive.
inline constexpr int MaxDatagram = 65535;

// One UDP socket, the sender of the last datagram received, and the error convention.
class TCustomUDPClient
{
public:
    TCustomUDPClient();
    virtual ~TCustomUDPClient();
    TCustomUDPClient(const TCustomUDPClient&) = delete;
    TCustomUDPClient& operator=(const TCustomUDPClient&) = delete;

    int32_t ErrorCode = 0;
    int Socket = -1;
    TSocketAddress PeerAddress {};
    // The IP version of the sockets that Open creates and Bind binds: AF_INET or AF_INET6.
    int Family = AF_INET;

    virtual void Open();
    virtual void Close();

    void Bind(int Port);
    void ReceiveDatagram(std::string& Data);
    void CheckResult(int Result);
    [[noreturn]] void RaiseError(int Code);
};

// Receives one datagram on Socket into Data and its sender into Peer. Data is empty
// after a failed receive, an empty datagram or one longer than MaxDatagram.
// Flags are passed on to the receive call (MSG_DONTWAIT for a non-blocking one).
void ReceiveDatagramFrom(int Socket, std::string& Data, TSocketAddress& Peer, int Flags = 0);

// The number of the last socket error, mapped above the protocol's own codes.
int LastSocketError();

// Name as a dotted quad, else its first IPv4 address from a look-up; NoAddress when
// it is empty or cannot be resolved. The result is in network byte order.
uint32_t ResolveHost(std::string_view Name);
// The dotted-quad text of an address in network byte order.
std::string AddressText(uint32_t Address);
// Name as a numeric address (an IPv6 one with or without brackets), else its first
// address from a look-up: of Family, or with AF_UNSPEC an IPv4 address before an IPv6
// one. No address when it is empty or cannot be resolved.
TSocketAddress ResolveAddress(std::string_view Name, uint16_t Port, int Family = AF_UNSPEC);

// The local address that the kernel would send from towards To (its port is of no
// meaning); no address when there is no route.
TSocketAddress SourceAddressTowards(const TSocketAddress& To);
// The local port a socket is bound to, 0 when it has none.
uint16_t BoundPort(int Socket);

std::string LocalHostName();
uint32_t LocalHostAddress();
// The first IPv6 address of an interface that is up, neither loopback nor link-local nor
// multicast, preferring the interface of the default route; empty when there is none.
std::string LocalIPv6Address();

std::string HexText(std::string_view Bytes);
std::string NewGuidBytes();
std::string RandomHexTag();
uint32_t SwapBytes32(uint32_t Value);

// The system's millisecond tick count: monotonic, 32 bits, wrapping.
uint32_t TickCount();

// The end of a thread that may be abandoned: the thread signals it as its last act,
// and both the thread and its owner hold it, so it outlives whichever ends last.
class TThreadExit
{
public:
    void Signal();
    // True once this thread (and those added with Also) ended, waiting at most
    // Milliseconds in all.
    bool WaitFor(int Milliseconds);
    // Makes this end include Other's: for an owner of two threads that waits on one end.
    void Also(std::shared_ptr<TThreadExit> Other);

private:
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;
    std::shared_ptr<TThreadExit> Next;
};

// Waits at most Milliseconds for the thread to end. A thread that ended is joined;
// one that did not is left to finish alone (nothing can be killed safely here).
// Either way Handle holds no thread afterwards. An empty Handle does nothing.
void WaitOrKillThread(std::thread& Handle, const std::shared_ptr<TThreadExit>& Exit,
                      int Milliseconds);

void NetworkStartup();

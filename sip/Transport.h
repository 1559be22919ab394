// How SIP messages leave and arrive (RFC 3261 §18). The client speaks to a transport
// through this seam; UDP is built here, TCP and TLS in sip/StreamTransport.h. Received
// messages and transport errors reach the client on its owner's thread through the
// owner's window.
#pragma once

#include "net/Resolver.h"
#include "net/UDP.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class TOwnerWindow;

// One message framed from what arrived, and its sender.
struct TReceivedMessage
{
    std::string Head;
    std::string Body;
    TSocketAddress Peer {};
    // The transport it came over: answers to a request go back the same way.
    TTransport Transport = TTransport::Udp;
};

// A transport error for something we sent (RFC 3261 §18.4): over UDP an ICMP or ICMPv6
// error such as port unreachable, which the kernel reports on the socket (IP_RECVERR,
// IPV6_RECVERR); over TCP and TLS a connection that could not be made or was lost.
struct TTransportError
{
    int Error = 0; // errno value, ECONNREFUSED for a closed port
    TSocketAddress To {};
    TTransport Transport = TTransport::Udp; // the transport that failed
    // Why, when errno alone does not say it: the TLS handshake's failure ("certificate
    // verify failed: hostname mismatch"). Empty otherwise.
    std::string Reason;
};

// What a transport hands over on the owner's thread. Neither is called once Stop has
// returned.
struct TTransportHandlers
{
    std::function<void(TReceivedMessage&)> Received;
    std::function<void(const TTransportError&)> Failed;
};

class TSIPTransport
{
public:
    virtual ~TSIPTransport() = default;
    // Sends Text to To whole. 0 when sent (or when the kernel's buffer is full, which
    // UDP treats as a loss that retransmission repairs), otherwise an error code:
    // SocketErrorBase + errno, or 3 when nothing was sent.
    virtual int Send(std::string_view Text, const TSocketAddress& To) = 0;
    // Stops receiving. Returns within about 10 ms, also inside a hand-over of the
    // transport's own thread; nothing is handed over after it returned.
    virtual void Stop() = 0;
    // Whether the transport can send.
    virtual bool Running() const = 0;
    // The end of the receiving thread stopped last, for an owner that must wait for it.
    virtual std::shared_ptr<TThreadExit> ReceiverExit() const = 0;
};

// What a transport's receiving thread and the transport share. The thread co-owns it, so
// it outlives a transport that has abandoned the thread. Stopped is guarded by Lock, with
// whatever sockets the transport adds: the thread touches a socket only while holding Lock
// and after finding Stopped clear, so a closed (and perhaps reused) descriptor is never read.
struct TReceiverBlock
{
    std::mutex Lock;
    bool Stopped = false;
    int WakeFd = -1; // an eventfd that wakes the thread from its poll
    TOwnerWindow* Window = nullptr;
    TTransportHandlers Handlers;
    // Set on the owner's thread while a message of this thread is being dispatched.
    bool InHandOver = false;
    std::shared_ptr<TThreadExit> Exit = std::make_shared<TThreadExit>();

    TReceiverBlock() = default;
    TReceiverBlock(const TReceiverBlock&) = delete;
    TReceiverBlock& operator=(const TReceiverBlock&) = delete;
    ~TReceiverBlock();

    bool IsStopped();
    void Wake() const;

    // Hand Message, or Failure, to the handlers on the owner's thread unless the transport
    // has been stopped by then: the client may be gone. A failure without a handler for it
    // is dropped.
    static void HandOver(const std::shared_ptr<TReceiverBlock>& Self, TReceivedMessage Message);
    static void HandOver(const std::shared_ptr<TReceiverBlock>& Self,
                         const TTransportError& Failure);

    // Makes WakeFd and starts Thread running Entry. 0, or the error code (SocketErrorBase
    // + errno) that kept the thread from starting.
    int StartThread(std::thread& Thread, std::function<void()> Entry);
    // Stops the thread: sets Stopped and runs Release under Lock (it lets go of the
    // sockets), wakes the thread and waits for it to end, for about 10 ms at most, and
    // not at all inside a hand-over of this very thread, which cannot end before the
    // dispatch that stops it has returned. Returns the thread's end, for ReceiverExit.
    std::shared_ptr<TThreadExit> StopThread(std::thread& Thread,
                                            const std::function<void()>& Release);
};

struct TReceiveControl;

// SIP over UDP on a bound socket: a receive thread that frames each datagram and hands
// it over synchronously to the owner's thread, and ICMP errors read from the socket's
// error queue.
class TUdpTransport : public TSIPTransport
{
public:
    // Takes Socket (bound already; closed by Stop). Starting the thread may fail: the
    // error code is then returned by Start and nothing runs.
    TUdpTransport(int& Socket, TOwnerWindow* Window, TTransportHandlers Handlers);
    ~TUdpTransport() override;
    TUdpTransport(const TUdpTransport&) = delete;
    TUdpTransport& operator=(const TUdpTransport&) = delete;

    // 0, or the error code (SocketErrorBase + errno) that kept the thread from starting.
    int Start();
    int Send(std::string_view Text, const TSocketAddress& To) override;
    void Stop() override;
    bool Running() const override;
    std::shared_ptr<TThreadExit> ReceiverExit() const override { return LastExit; }

private:
    int& Socket;
    TOwnerWindow* Window;
    std::shared_ptr<TReceiveControl> Control;
    std::thread Thread;
    std::shared_ptr<TThreadExit> LastExit;

    static void ThreadEntry(std::shared_ptr<TReceiveControl> Control);
    static void ReceiveLoop(const std::shared_ptr<TReceiveControl>& Control);
};

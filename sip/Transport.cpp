#include "sip/Transport.h"

#include "sip/Message.h"
#include "sip/SIP.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

TReceiverBlock::~TReceiverBlock()
{
    if (WakeFd != -1)
        ::close(WakeFd);
}

bool TReceiverBlock::IsStopped()
{
    std::lock_guard Guard(Lock);
    return Stopped;
}

void TReceiverBlock::Wake() const
{
    if (WakeFd == -1)
        return;
    uint64_t One = 1;
    [[maybe_unused]] ssize_t Written = ::write(WakeFd, &One, sizeof One);
}

namespace {

// Runs Work on the owner's thread unless the transport has been stopped by then.
template <typename F> void RunOnOwner(const std::shared_ptr<TReceiverBlock>& Self, F Work)
{
    Self->Window->SendMessage([Self, Work = std::move(Work)]() mutable {
        if (Self->IsStopped())
            return;
        struct TInside
        {
            TReceiverBlock& Block;
            ~TInside() { Block.InHandOver = false; }
        } Inside { *Self };
        Self->InHandOver = true;
        try {
            Work(*Self);
        } catch (const EAbort&) {
            // Recorded by the client (and reported once); the thread goes on.
        }
    });
}

} // namespace

void TReceiverBlock::HandOver(const std::shared_ptr<TReceiverBlock>& Self, TReceivedMessage Message)
{
    RunOnOwner(Self, [Received = std::move(Message)](TReceiverBlock& Block) mutable {
        Block.Handlers.Received(Received);
    });
}

void TReceiverBlock::HandOver(const std::shared_ptr<TReceiverBlock>& Self,
                              const TTransportError& Failure)
{
    if (!Self->Handlers.Failed)
        return;
    RunOnOwner(Self, [Failure](TReceiverBlock& Block) { Block.Handlers.Failed(Failure); });
}

int TReceiverBlock::StartThread(std::thread& Thread, std::function<void()> Entry)
{
    WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WakeFd == -1)
        return LastSocketError();
    try {
        Thread = std::thread(std::move(Entry));
    } catch (const std::system_error& Error) {
        return SocketErrorBase + Error.code().value();
    }
    return 0;
}

std::shared_ptr<TThreadExit> TReceiverBlock::StopThread(std::thread& Thread,
                                                        const std::function<void()>& Release)
{
    const bool Inside = InHandOver;
    {
        std::lock_guard Guard(Lock);
        Stopped = true;
        Release();
    }
    Wake();
    WaitOrKillThread(Thread, Exit, Inside ? 0 : 10);
    return Exit;
}

// The UDP thread's share: the socket it receives on.
struct TReceiveControl : TReceiverBlock
{
    int Socket = -1;
};

namespace {

// Reads one ICMP error from the socket's error queue: the errno it means and the
// destination of the datagram that caused it. False when the queue held nothing usable.
bool ReadQueuedError(int Socket, TTransportError& Error)
{
    char Data[512];
    char Ancillary[512];
    TSocketAddress Offender;
    iovec Vector { Data, sizeof Data };
    msghdr Header {};
    Header.msg_name = Offender.Data();
    Header.msg_namelen = TSocketAddress::Capacity;
    Header.msg_iov = &Vector;
    Header.msg_iovlen = 1;
    Header.msg_control = Ancillary;
    Header.msg_controllen = sizeof Ancillary;
    if (::recvmsg(Socket, &Header, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return false;
    for (cmsghdr* Each = CMSG_FIRSTHDR(&Header); Each; Each = CMSG_NXTHDR(&Header, Each)) {
        const bool V4 = Each->cmsg_level == IPPROTO_IP && Each->cmsg_type == IP_RECVERR;
        const bool V6 = Each->cmsg_level == IPPROTO_IPV6 && Each->cmsg_type == IPV6_RECVERR;
        if (!V4 && !V6)
            continue;
        sock_extended_err Extended {};
        std::memcpy(&Extended, CMSG_DATA(Each), sizeof Extended);
        if (Extended.ee_origin != SO_EE_ORIGIN_ICMP && Extended.ee_origin != SO_EE_ORIGIN_ICMP6
            && Extended.ee_origin != SO_EE_ORIGIN_LOCAL)
            continue;
        Error.Error = static_cast<int>(Extended.ee_errno);
        // msg_name holds where the failed datagram was going.
        Error.To = Offender;
        return Error.Error != 0;
    }
    return false;
}

} // namespace

TUdpTransport::TUdpTransport(int& NewSocket, TOwnerWindow* NewWindow, TTransportHandlers Handlers)
    : Socket(NewSocket)
    , Window(NewWindow)
    , Control(std::make_shared<TReceiveControl>())
{
    Control->Socket = Socket;
    Control->Window = Window;
    Control->Handlers = std::move(Handlers);
}

TUdpTransport::~TUdpTransport()
{
    TUdpTransport::Stop();
}

int TUdpTransport::Start()
{
    // RFC 3261 §18.4: ICMP errors for our requests are transport errors. The kernel
    // queues them on the socket for us to read, instead of losing them.
    int On = 1;
    int Family = AF_INET;
    socklen_t Size = sizeof Family;
    ::getsockopt(Socket, SOL_SOCKET, SO_DOMAIN, &Family, &Size);
    if (Family == AF_INET6)
        ::setsockopt(Socket, IPPROTO_IPV6, IPV6_RECVERR, &On, sizeof On);
    else
        ::setsockopt(Socket, IPPROTO_IP, IP_RECVERR, &On, sizeof On);
    return Control->StartThread(Thread, [Block = Control] { ThreadEntry(Block); });
}

bool TUdpTransport::Running() const
{
    return Control && Socket != -1;
}

int TUdpTransport::Send(std::string_view Text, const TSocketAddress& To)
{
    if (Socket == -1)
        return 7;
    auto SendOnce
        = [&] { return ::sendto(Socket, Text.data(), Text.size(), 0, To.Data(), To.Length()); };
    ssize_t Sent = SendOnce();
    // With IP_RECVERR the kernel reports an ICMP error that came for an earlier datagram
    // (to any destination) on the next send, which then sends nothing. That error
    // reaches the client from the error queue; this datagram is sent again.
    if (Sent < 0
        && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH
            || errno == EHOSTDOWN || errno == EPROTO))
        Sent = SendOnce();
    if (Sent == 0 && !Text.empty())
        return 3;
    if (Sent < 0) {
        int Error = errno;
        if (Error == EAGAIN || Error == EWOULDBLOCK)
            return 0;
        return SocketErrorBase + Error;
    }
    return 0;
}

void TUdpTransport::ThreadEntry(std::shared_ptr<TReceiveControl> Control)
{
    try {
        ReceiveLoop(Control);
    } catch (...) {
        // The thread ends; nothing is left locked and the client is not touched.
    }
    Control->Exit->Signal();
}

void TUdpTransport::ReceiveLoop(const std::shared_ptr<TReceiveControl>& Control)
{
    std::string Datagram;
    TReceivedMessage Message;
    for (;;) {
        pollfd Waits[2] = { { Control->Socket, POLLIN, 0 }, { Control->WakeFd, POLLIN, 0 } };
        int Ready = ::poll(Waits, 2, -1);
        int PollError = Ready < 0 ? errno : 0;
        TTransportError Failure;
        bool Failed = false;
        {
            std::lock_guard Guard(Control->Lock);
            if (Control->Stopped)
                return;
            if (Ready < 0 && PollError != EINTR)
                return;
            if (Ready <= 0 || !(Waits[0].revents & (POLLIN | POLLERR)))
                continue;
            if (Waits[0].revents & POLLERR)
                Failed = ReadQueuedError(Control->Socket, Failure);
            Datagram.clear();
            if (Waits[0].revents & POLLIN)
                ReceiveDatagramFrom(Control->Socket, Datagram, Message.Peer, MSG_DONTWAIT);
        }
        if (!Control->Window)
            continue;
        if (Failed)
            TReceiverBlock::HandOver(Control, Failure);
        if (Datagram.empty() || !FrameMessage(Datagram, Message.Head, Message.Body))
            continue;
        // The owner's thread dispatches the message, unless the transport has been
        // stopped since: the client may be gone by then.
        TReceiverBlock::HandOver(Control, std::move(Message));
        Message = TReceivedMessage {};
    }
}

void TUdpTransport::Stop()
{
    if (!Control)
        return;
    LastExit = Control->StopThread(Thread, [this] {
        if (Socket != -1) {
            ::close(Socket);
            Socket = -1;
        }
    });
    Control.reset();
}

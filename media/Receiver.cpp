/*
 * Waits on many sockets with one epoll thread and passes each non-empty datagram that fits the
 * buffer to the handler registered for its socket. Add and Remove run on callers' threads and
 * share the entry table with Run under one lock, which Run takes after each wait and keeps while
 * handlers run. An epoll event carries only the entry's number, so Run looks the handler up in the
 * table. The destructor ends the wait through an eventfd.
 */
#include "media/Receiver.h"

#include "media/Playout.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <array>
#include <cerrno>
#include <system_error>

namespace {

// RTP and RTCP of G.711 fit well below this; a longer datagram is cut and dropped.
constexpr size_t MaxMediaDatagram = 4096;
// Datagrams read from one socket per wake-up, so that a flood on one call does not hold
// up the others.
constexpr int BurstLimit = 32;

} // namespace

TMediaReceiver::TMediaReceiver()
{
    Poll = ::epoll_create1(EPOLL_CLOEXEC);
    Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event Event {};
    Event.events = EPOLLIN;
    // Number 0 marks the wake-up: entries count from 1, so looking it up finds nothing.
    Event.data.u64 = 0;
    if (Poll == -1 || Wake == -1 || ::epoll_ctl(Poll, EPOLL_CTL_ADD, Wake, &Event) != 0) {
        // Kept before the closes below, which may overwrite errno.
        const int Error = errno;
        if (Poll != -1)
            ::close(Poll);
        if (Wake != -1)
            ::close(Wake);
        throw std::system_error(Error, std::system_category(), "media receive loop");
    }
    Thread = std::thread([this] { Run(); });
}

TMediaReceiver::~TMediaReceiver()
{
    // Set before the write, so that the loop sees it once the eventfd ends its unlimited wait.
    Ending = true;
    const uint64_t One = 1;
    (void)!::write(Wake, &One, sizeof One);
    Thread.join();
    ::close(Poll);
    ::close(Wake);
}

uint64_t TMediaReceiver::Add(int Socket, THandler Handler)
{
    std::lock_guard Guard(Lock);
    const uint64_t Id = NextId++;
    epoll_event Event {};
    Event.events = EPOLLIN;
    Event.data.u64 = Id;
    if (::epoll_ctl(Poll, EPOLL_CTL_ADD, Socket, &Event) != 0)
        return 0;
    // A datagram may wake the loop before this entry exists, but Run then waits for the lock and
    // finds it.
    Entries.emplace(Id, TEntry { Socket, std::move(Handler) });
    return Id;
}

void TMediaReceiver::Remove(uint64_t Id)
{
    std::lock_guard Guard(Lock);
    const auto Found = Entries.find(Id);
    if (Found == Entries.end())
        return;
    ::epoll_ctl(Poll, EPOLL_CTL_DEL, Found->second.Socket, nullptr);
    Entries.erase(Found);
}

double ThreadCpuSeconds(std::thread& Thread)
{
    clockid_t Clock {};
    timespec Used {};
    if (::pthread_getcpuclockid(Thread.native_handle(), &Clock) != 0
        || ::clock_gettime(Clock, &Used) != 0)
        return 0;
    return static_cast<double>(Used.tv_sec) + static_cast<double>(Used.tv_nsec) / 1e9;
}

double TMediaReceiver::CpuSeconds()
{
    return ThreadCpuSeconds(Thread);
}

void TMediaReceiver::Run()
{
    std::array<epoll_event, 64> Events {};
    std::array<char, MaxMediaDatagram> Buffer {};
    while (!Ending) {
        const int Count = ::epoll_wait(Poll, Events.data(), static_cast<int>(Events.size()), -1);
        if (Count < 0)
            continue; // EINTR
        std::lock_guard Guard(Lock);
        for (int i = 0; i < Count; ++i) {
            const uint64_t Id = Events[static_cast<size_t>(i)].data.u64;
            const auto Found = Entries.find(Id);
            if (Found == Entries.end())
                continue; // the wake-up, or an entry removed since the wait
            // The watch is level-triggered: what is left after 32 reads is reported again by the
            // next wait.
            for (int Read = 0; Read < BurstLimit; ++Read) {
                TSocketAddress From;
                socklen_t Size = TSocketAddress::Capacity;
                // MSG_TRUNC makes the result the datagram's full size even when it was cut: 5000
                // bytes give 5000, which exceeds the buffer's 4096 and is dropped below.
                const ssize_t Length
                    = ::recvfrom(Found->second.Socket, Buffer.data(), Buffer.size(),
                                 MSG_DONTWAIT | MSG_TRUNC, From.Data(), &Size);
                if (Length < 0) {
                    if (errno == EINTR)
                        continue;
                    break; // EAGAIN, or an ICMP error reported on the socket
                }
                ++Datagrams;
                if (static_cast<size_t>(Length) > Buffer.size() || Length == 0)
                    continue;
                // The view points into the one Buffer, which the next read overwrites: a handler
                // must copy what it wants to keep.
                Found->second.Handler(std::string_view(Buffer.data(), static_cast<size_t>(Length)),
                                      From, MonotonicNanoseconds());
            }
        }
    }
}

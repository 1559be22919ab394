// Pieces shared by the media benchmarks: loopback receivers that read the kernel's
// arrival time of each packet, and the thread's CPU clock.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace MediaBench {

using Clock = std::chrono::steady_clock;

inline int BindLoopback(uint16_t Port)
{
    const int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address {};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0) {
        ::close(Socket);
        return -1;
    }
    return Socket;
}

inline uint16_t BoundPort(int Socket)
{
    sockaddr_in Address {};
    socklen_t Length = sizeof Address;
    ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
    return ntohs(Address.sin_port);
}

// Two consecutive ports (P, P + 1) bound on loopback.
inline uint16_t BindPair(int& First, int& Second)
{
    for (;;) {
        First = BindLoopback(0);
        const uint16_t Port = BoundPort(First);
        if (Port < 65535 && (Second = BindLoopback(static_cast<uint16_t>(Port + 1))) != -1)
            return Port;
        ::close(First);
    }
}

// Receives the audio frames of one playout with their kernel arrival times (ns). The
// receiver collects in batches rather than waking for each packet: over loopback the
// sender's own send call would otherwise pay for waking it, a cost that a remote peer
// never puts on the sender. The kernel stamps each datagram on arrival either way.
inline std::vector<int64_t> ReceiveFrames(int Socket, size_t Frames)
{
    std::vector<int64_t> Arrivals;
    Arrivals.reserve(Frames);
    auto LastArrival = Clock::now();
    while (Arrivals.size() < Frames && Clock::now() - LastArrival < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (;;) {
            char Buffer[2048];
            char Control[256];
            iovec Vector { Buffer, sizeof Buffer };
            msghdr Message {};
            Message.msg_iov = &Vector;
            Message.msg_iovlen = 1;
            Message.msg_control = Control;
            Message.msg_controllen = sizeof Control;
            const ssize_t Count = ::recvmsg(Socket, &Message, MSG_DONTWAIT);
            if (Count < 0)
                break;
            LastArrival = Clock::now();
            if (Count <= 12)
                continue; // the empty first packet carries no frame
            for (cmsghdr* Item = CMSG_FIRSTHDR(&Message); Item;
                 Item = CMSG_NXTHDR(&Message, Item)) {
                if (Item->cmsg_level == SOL_SOCKET && Item->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec Stamp {};
                    std::memcpy(&Stamp, CMSG_DATA(Item), sizeof Stamp);
                    Arrivals.push_back(static_cast<int64_t>(Stamp.tv_sec) * 1000000000
                                       + Stamp.tv_nsec);
                }
            }
        }
    }
    return Arrivals;
}

inline double ThreadCpuSeconds()
{
    timespec Now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
    return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) * 1e-9;
}

// A receiver for one stream on a fresh pair of loopback ports, stamping each packet.
struct TStreamReceiver
{
    int Rtp = -1, Rtcp = -1;
    uint16_t Port = 0;
    TStreamReceiver()
    {
        Port = BindPair(Rtp, Rtcp);
        const int On = 1;
        ::setsockopt(Rtp, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof On);
        const int Buffer = 4 << 20; // room for the packets of one batch, and then some
        if (::setsockopt(Rtp, SOL_SOCKET, SO_RCVBUFFORCE, &Buffer, sizeof Buffer) != 0)
            ::setsockopt(Rtp, SOL_SOCKET, SO_RCVBUF, &Buffer, sizeof Buffer);
    }
    ~TStreamReceiver()
    {
        ::close(Rtp);
        ::close(Rtcp);
    }
    TStreamReceiver(const TStreamReceiver&) = delete;
    TStreamReceiver& operator=(const TStreamReceiver&) = delete;
};

// A free pair of local ports for a sender to bind.
inline uint16_t FreeLocalPair()
{
    int First = -1, Second = -1;
    const uint16_t Port = BindPair(First, Second);
    ::close(First);
    ::close(Second);
    return Port;
}

inline int64_t ClockNanoseconds(clockid_t Id)
{
    timespec Now {};
    ::clock_gettime(Id, &Now);
    return static_cast<int64_t>(Now.tv_sec) * 1000000000 + Now.tv_nsec;
}

// The kernel stamps packets on the real-time clock, the sender paces on the monotonic
// one. Their offset is read before and after a run and interpolated, so that a clock
// being slewed by time synchronisation does not show as pacing.
struct TClockMap
{
    int64_t Monotonic[2] {}, Offset[2] {};
    void Read(int Which)
    {
        Monotonic[Which] = ClockNanoseconds(CLOCK_MONOTONIC);
        Offset[Which] = ClockNanoseconds(CLOCK_REALTIME) - Monotonic[Which];
    }
    int64_t ToMonotonic(int64_t RealTime) const
    {
        const int64_t Guess = RealTime - Offset[0];
        const double Span = static_cast<double>(Monotonic[1] - Monotonic[0]);
        const double Part = Span > 0 ? static_cast<double>(Guess - Monotonic[0]) / Span : 0;
        return RealTime - Offset[0]
            - static_cast<int64_t>(Part * static_cast<double>(Offset[1] - Offset[0]));
    }
};

// Pacing figures of a stream: each frame's arrival against its deadline, Start + 30 ms
// per frame before it, where Start is the monotonic time read just before the playout
// began (the pacer's own start reading comes a little later, so a frame that arrives
// before its deadline here was sent early).
struct TPacingFigures
{
    size_t Frames = 0, Early = 0;
    double P50 = -1, P99 = -1, Max = -1; // lateness, ms
};

inline TPacingFigures PacingOf(const std::vector<int64_t>& Arrivals, int64_t Start,
                               const TClockMap& Clocks)
{
    TPacingFigures Result;
    Result.Frames = Arrivals.size();
    if (Arrivals.empty())
        return Result;
    std::vector<double> Lateness;
    for (size_t k = 0; k < Arrivals.size(); ++k) {
        const double Ms = static_cast<double>(Clocks.ToMonotonic(Arrivals[k]) - Start
                                              - static_cast<int64_t>(k) * 30000000)
            / 1e6;
        Lateness.push_back(Ms);
        Result.Early += Ms < 0;
    }
    std::sort(Lateness.begin(), Lateness.end());
    const auto Percentile = [&](double P) {
        return Lateness[std::min(Lateness.size() - 1,
                                 static_cast<size_t>(P * static_cast<double>(Lateness.size())))];
    };
    Result.P50 = Percentile(0.50);
    Result.P99 = Percentile(0.99);
    Result.Max = Lateness.back();
    return Result;
}

} // namespace MediaBench

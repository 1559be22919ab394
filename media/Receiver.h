// The receive loop of the media: one thread that reads the RTP and RTCP sockets of every
// call of the process as datagrams arrive (epoll), however many calls there are.
#pragma once

#include "net/UDP.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

class TMediaReceiver
{
public:
    // Datagram arrived on a socket from From, read at Monotonic (ns).
    using THandler = std::function<void(std::string_view Datagram, const TSocketAddress& From,
                                        int64_t Monotonic)>;

    // Starts the thread. Throws std::system_error when the kernel refuses the loop.
    TMediaReceiver();
    // Stops and joins the thread; sockets still added are left open (they are not owned).
    ~TMediaReceiver();
    TMediaReceiver(const TMediaReceiver&) = delete;
    TMediaReceiver& operator=(const TMediaReceiver&) = delete;

    // Reads Socket until Remove, handing each datagram to Handler on the loop's thread.
    // Handler must be quick and must not call Add or Remove. Returns the entry's number,
    // or 0 when the socket cannot be watched (with errno set).
    uint64_t Add(int Socket, THandler Handler);
    // Once Remove has returned, the entry's handler is not running and never runs again.
    // Any thread but the loop's may call it; an unknown number does nothing.
    void Remove(uint64_t Id);

    // For benchmarks and tests: datagrams read in all, and the loop thread's CPU time.
    std::atomic<uint64_t> Datagrams { 0 };
    double CpuSeconds();

private:
    struct TEntry
    {
        int Socket = -1;
        THandler Handler;
    };

    void Run();

    int Poll = -1;
    int Wake = -1; // an eventfd that ends the loop
    std::mutex Lock; // held while handlers run, and by Add and Remove
    std::unordered_map<uint64_t, TEntry> Entries;
    uint64_t NextId = 1;
    std::atomic<bool> Ending { false };
    std::thread Thread;
};

// The CPU time that Thread has used, in seconds (0 when it cannot be read).
double ThreadCpuSeconds(std::thread& Thread);

// A plain event loop that plays the owner's window for SIP clients in window-less
// programs and tests: other threads hand work over with SendMessage (and wait for it)
// or Post (and go on); the thread that calls Run... executes the queue, the work it
// was given for later and the timers of the clients attached to it. Between events it
// sleeps: until posted work, a handed-over message, the next timer or its deadline.
#pragma once

#include "sip/ClientTimers.h"
#include "sip/SIP.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

class TOwnerLoop : public TOwnerWindow
{
public:
    // RunUntil with this Recheck wakes only for events: posted or handed-over work, a
    // timer, work given for later.
    static constexpr std::chrono::milliseconds EventsOnly { 0 };

    TOwnerLoop() = default;
    TOwnerLoop(const TOwnerLoop&) = delete;
    TOwnerLoop& operator=(const TOwnerLoop&) = delete;

    // Waits until no sender is inside SendMessage; queued work that never ran is dropped
    // and its senders released.
    ~TOwnerLoop() override;

    // Any thread but the loop's: runs Work on the loop's thread and returns once it ran
    // (or once the loop is gone). Only this sender is woken when it has run.
    void SendMessage(std::function<void()> Work) override;
    // Any thread: queues Work for the loop's thread and returns at once.
    void Post(std::function<void()> Work) override;
    // The loop's thread: runs Work on the loop's thread once Delay has passed.
    void PostAfter(std::chrono::milliseconds Delay, std::function<void()> Work);
    // The loop's thread: a client's timers changed; the next wait is computed again.
    void TimersChanged() override;

    // The loop's thread: the timers of Client run from this loop until it is detached.
    // A client must be detached before it is destroyed.
    void Attach(TCustomSIPClient& Client);
    void Detach(TCustomSIPClient& Client);

    // Runs queued work, work given for later and due timers on this thread until Done()
    // holds or Timeout passes; checks Done before it waits and after each piece of work
    // or timer. For a Done that watches something outside the loop (another process),
    // Done is also checked every Recheck; EventsOnly never wakes for that. Returns
    // whether Done() held.
    bool RunUntil(const std::function<bool()>& Done,
                  std::chrono::milliseconds Timeout = std::chrono::seconds(5),
                  std::chrono::milliseconds Recheck = std::chrono::milliseconds(5));
    // Runs queued work, work given for later and due timers for the whole of Duration.
    void RunFor(std::chrono::milliseconds Duration);

    // How many pieces of work wait to run (work given for later not counted).
    size_t Pending();
    // How many times the loop's thread has woken from a wait, for benchmarks.
    uint64_t Wakes() const { return WakeCount; }

private:
    struct TItem
    {
        std::function<void()> Work;
        bool Done = false;
        // Set for a sender that waits in SendMessage: it alone is woken.
        std::condition_variable* Sender = nullptr;
    };

    // Runs the due timers and work given for later, or else waits until Deadline for
    // an event and runs one piece of queued work. False when nothing ran.
    bool RunOne(std::chrono::steady_clock::time_point Deadline);
    bool RunDue();
    std::chrono::steady_clock::time_point NextWake();
    void Enqueue(const std::shared_ptr<TItem>& Item);

    std::mutex Lock;
    // The loop's thread waits on this one; senders each on their own.
    std::condition_variable LoopWake;
    std::condition_variable SendersGone;
    std::deque<std::shared_ptr<TItem>> Queue;
    bool Closed = false;
    bool Sleeping = false;
    bool TimersMoved = true;
    int Senders = 0;
    uint64_t WakeCount = 0;

    // Owned by the loop's thread.
    TClientTimers Timers;
    std::chrono::steady_clock::time_point TimersWake = std::chrono::steady_clock::time_point::max();
    std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
        Later;
    uint64_t LaterCount = 0;
};

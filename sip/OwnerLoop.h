// A plain event loop that plays the owner's window for SIP clients in window-less
// programs and tests: other threads hand work over with SendMessage (and wait for it)
// or Post (and go on); the thread that calls Run... executes the queue and the timers
// of the clients attached to it.
#pragma once

#include "sip/ClientTimers.h"
#include "sip/SIP.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TOwnerLoop : public TOwnerWindow
{
public:
    TOwnerLoop() = default;
    TOwnerLoop(const TOwnerLoop&) = delete;
    TOwnerLoop& operator=(const TOwnerLoop&) = delete;

    // Waits until no sender is inside SendMessage; queued work that never ran is dropped
    // and its senders released.
    ~TOwnerLoop() override;

    // Any thread but the loop's: runs Work on the loop's thread and returns once it ran
    // (or once the loop is gone).
    void SendMessage(std::function<void()> Work) override;
    // Any thread: queues Work for the loop's thread and returns at once.
    void Post(std::function<void()> Work);
    // The loop's thread: a client's timers changed; the next wait is computed again.
    void TimersChanged() override;

    // The loop's thread: the timers of Client run from this loop until it is detached.
    // A client must be detached before it is destroyed.
    void Attach(TCustomSIPClient& Client);
    void Detach(TCustomSIPClient& Client);

    // Runs queued work and due timers on this thread until Done() holds or Timeout
    // passes; checks Done after each piece of work and at least every 5 ms. Returns
    // whether Done() held.
    bool RunUntil(const std::function<bool()>& Done,
                  std::chrono::milliseconds Timeout = std::chrono::seconds(5));
    // Runs queued work and due timers for the whole of Duration.
    void RunFor(std::chrono::milliseconds Duration);

    // How many pieces of work wait to run.
    size_t Pending();

private:
    struct TItem
    {
        std::function<void()> Work;
        bool Done = false;
    };

    // Fires the due timers of the attached clients, then runs one piece of work,
    // waiting for it until Deadline or the next timer; false when none came.
    bool RunOne(std::chrono::steady_clock::time_point Deadline);
    void RunDueTimers();

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<std::shared_ptr<TItem>> Queue;
    bool Closed = false;
    bool TimersMoved = false;
    int Senders = 0;
    TClientTimers Timers;
};

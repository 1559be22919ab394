// A plain event loop that plays the owner's window for the SIP client in tests and
// window-less runners: other threads queue work with SendMessage and wait for it; the
// thread that calls Run... executes the queue.
#pragma once

#include "sip/SIP.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class TOwnerLoop : public TOwnerWindow
{
public:
    TOwnerLoop() = default;
    TOwnerLoop(const TOwnerLoop&) = delete;
    TOwnerLoop& operator=(const TOwnerLoop&) = delete;

    // Waits until no sender is inside SendMessage; queued work that never ran is dropped
    // and its senders released.
    ~TOwnerLoop() override
    {
        std::unique_lock Guard(Lock);
        Closed = true;
        Queue.clear();
        Changed.notify_all();
        Changed.wait(Guard, [this] { return Senders == 0; });
    }

    void SendMessage(std::function<void()> Work) override
    {
        auto Item = std::make_shared<TItem>();
        Item->Work = std::move(Work);
        std::unique_lock Guard(Lock);
        if (Closed)
            return;
        ++Senders;
        Queue.push_back(Item);
        Changed.notify_all();
        Changed.wait(Guard, [&] { return Item->Done || Closed; });
        --Senders;
        Changed.notify_all();
    }

    // Runs queued work on this thread until Done() holds or Timeout passes; checks Done
    // after each piece of work and at least every 5 ms. Returns whether Done() held.
    bool RunUntil(const std::function<bool()>& Done,
                  std::chrono::milliseconds Timeout = std::chrono::seconds(5))
    {
        auto Deadline = std::chrono::steady_clock::now() + Timeout;
        for (;;) {
            if (Done())
                return true;
            auto Now = std::chrono::steady_clock::now();
            if (Now >= Deadline)
                return false;
            RunOne(std::min(Deadline, Now + std::chrono::milliseconds(5)));
        }
    }

    // Runs queued work for the whole of Duration.
    void RunFor(std::chrono::milliseconds Duration)
    {
        auto Deadline = std::chrono::steady_clock::now() + Duration;
        while (std::chrono::steady_clock::now() < Deadline)
            RunOne(Deadline);
    }

    // How many senders wait for their work to run.
    size_t Pending()
    {
        std::lock_guard Guard(Lock);
        return Queue.size();
    }

private:
    struct TItem
    {
        std::function<void()> Work;
        bool Done = false;
    };

    // Runs one piece of work, waiting for it until Deadline; false when none came.
    bool RunOne(std::chrono::steady_clock::time_point Deadline)
    {
        std::shared_ptr<TItem> Item;
        {
            std::unique_lock Guard(Lock);
            if (!Changed.wait_until(Guard, Deadline, [this] { return !Queue.empty(); }))
                return false;
            Item = Queue.front();
            Queue.pop_front();
        }
        struct TRelease
        {
            TOwnerLoop& Loop;
            TItem& Item;
            ~TRelease()
            {
                std::lock_guard Guard(Loop.Lock);
                Item.Done = true;
                Loop.Changed.notify_all();
            }
        } Release { *this, *Item };
        Item->Work();
        return true;
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<std::shared_ptr<TItem>> Queue;
    bool Closed = false;
    int Senders = 0;
};

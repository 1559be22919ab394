#include "sip/OwnerLoop.h"

#include <algorithm>

TOwnerLoop::~TOwnerLoop()
{
    std::unique_lock Guard(Lock);
    Closed = true;
    Queue.clear();
    Changed.notify_all();
    Changed.wait(Guard, [this] { return Senders == 0; });
}

void TOwnerLoop::SendMessage(std::function<void()> Work)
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

void TOwnerLoop::Post(std::function<void()> Work)
{
    auto Item = std::make_shared<TItem>();
    Item->Work = std::move(Work);
    std::lock_guard Guard(Lock);
    if (Closed)
        return;
    Queue.push_back(std::move(Item));
    Changed.notify_all();
}

void TOwnerLoop::TimersChanged()
{
    std::lock_guard Guard(Lock);
    TimersMoved = true;
    Changed.notify_all();
}

void TOwnerLoop::Attach(TCustomSIPClient& Client)
{
    Timers.Attach(Client);
}

void TOwnerLoop::Detach(TCustomSIPClient& Client)
{
    Timers.Detach(Client);
}

bool TOwnerLoop::RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout)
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

void TOwnerLoop::RunFor(std::chrono::milliseconds Duration)
{
    auto Deadline = std::chrono::steady_clock::now() + Duration;
    while (std::chrono::steady_clock::now() < Deadline)
        RunOne(Deadline);
}

size_t TOwnerLoop::Pending()
{
    std::lock_guard Guard(Lock);
    return Queue.size();
}

void TOwnerLoop::RunDueTimers()
{
    Timers.RunDue();
}

bool TOwnerLoop::RunOne(std::chrono::steady_clock::time_point Deadline)
{
    RunDueTimers();
    // The next timer, measured on the clients' clock, as a wait on the real one.
    auto Wake = std::min(Deadline, Timers.WakeAt());
    std::shared_ptr<TItem> Item;
    {
        std::unique_lock Guard(Lock);
        TimersMoved = false;
        if (!Changed.wait_until(Guard, Wake, [this] { return !Queue.empty() || TimersMoved; })
            || Queue.empty())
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

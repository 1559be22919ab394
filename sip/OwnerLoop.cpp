/*
 * Runs work from other threads, delayed work and client timers on one thread, without a window.
 * Senders and posters append to a queue under Lock, and the loop's thread takes one item per pass
 * and runs it with Lock released. Timers and delayed work belong to that thread and come before
 * the queue. A handed-over item is marked done under Lock, which lets its sender return.
 */
#include "sip/OwnerLoop.h"

#include <algorithm>

TOwnerLoop::~TOwnerLoop()
{
    std::unique_lock Guard(Lock);
    Closed = true;
    for (const std::shared_ptr<TItem>& Item : Queue) {
        Item->Done = true;
        // Notified under Lock: the condition variable is on the sender's stack and could vanish
        // once that sender sees Done.
        if (Item->Sender)
            Item->Sender->notify_one();
    }
    Queue.clear();
    SendersGone.wait(Guard, [this] { return Senders == 0; });
}

void TOwnerLoop::Enqueue(const std::shared_ptr<TItem>& Item)
{
    Queue.push_back(Item);
    // Only a loop that sleeps needs the wake-up; one that runs finds the queue anyway.
    if (Sleeping) {
        // Cleared here so that further items queued before the loop wakes do not notify it again.
        Sleeping = false;
        LoopWake.notify_one();
    }
}

void TOwnerLoop::SendMessage(std::function<void()> Work)
{
    std::condition_variable Released;
    auto Item = std::make_shared<TItem>();
    Item->Work = std::move(Work);
    Item->Sender = &Released;
    std::unique_lock Guard(Lock);
    if (Closed)
        return;
    ++Senders;
    Enqueue(Item);
    Released.wait(Guard, [&] { return Item->Done; });
    --Senders;
    if (Closed && Senders == 0)
        SendersGone.notify_all();
}

void TOwnerLoop::Post(std::function<void()> Work)
{
    auto Item = std::make_shared<TItem>();
    Item->Work = std::move(Work);
    std::lock_guard Guard(Lock);
    if (Closed)
        return;
    Enqueue(Item);
}

void TOwnerLoop::PostAfter(std::chrono::milliseconds Delay, std::function<void()> Work)
{
    // The counter keeps keys distinct: two pieces due at the same instant both stay in the map and
    // run in the order given.
    Later.emplace(std::make_pair(std::chrono::steady_clock::now() + Delay, ++LaterCount),
                  std::move(Work));
}

void TOwnerLoop::TimersChanged()
{
    // Called on the loop's own thread, between its waits: nothing sleeps to be woken.
    std::lock_guard Guard(Lock);
    TimersMoved = true;
}

void TOwnerLoop::Attach(TCustomSIPClient& Client)
{
    Timers.Attach(Client);
    TimersChanged();
}

void TOwnerLoop::Detach(TCustomSIPClient& Client)
{
    Timers.Detach(Client);
    TimersChanged();
}

bool TOwnerLoop::RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout,
                          std::chrono::milliseconds Recheck)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        // Checked before the deadline, so a Timeout of 0 still tests Done once.
        if (Done())
            return true;
        const auto Now = std::chrono::steady_clock::now();
        if (Now >= Deadline)
            return false;
        RunOne(Recheck == EventsOnly ? Deadline : std::min(Deadline, Now + Recheck));
    }
}

void TOwnerLoop::RunFor(std::chrono::milliseconds Duration)
{
    const auto Deadline = std::chrono::steady_clock::now() + Duration;
    while (std::chrono::steady_clock::now() < Deadline)
        RunOne(Deadline);
}

size_t TOwnerLoop::Pending()
{
    std::lock_guard Guard(Lock);
    return Queue.size();
}

bool TOwnerLoop::RunDue()
{
    const auto Now = std::chrono::steady_clock::now();
    bool Ran = false;
    if (TimersWake <= Now) {
        Ran = Timers.RunDue() > 0;
        // Even when no timer ran, TimersWake is stale now and must be read anew.
        TimersChanged();
    }
    // Work given for later runs one piece at a time: it may end the loop's caller.
    if (!Ran && !Later.empty() && Later.begin()->first.first <= Now) {
        // Taken out of the map before it runs, so Work may call PostAfter itself.
        auto Work = std::move(Later.begin()->second);
        Later.erase(Later.begin());
        Work();
        Ran = true;
    }
    return Ran;
}

std::chrono::steady_clock::time_point TOwnerLoop::NextWake()
{
    bool Moved = false;
    {
        std::lock_guard Guard(Lock);
        std::swap(Moved, TimersMoved);
    }
    if (Moved)
        TimersWake = Timers.WakeAt();
    return Later.empty() ? TimersWake : std::min(TimersWake, Later.begin()->first.first);
}

bool TOwnerLoop::RunOne(std::chrono::steady_clock::time_point Deadline)
{
    // Brings TimersWake up to date, since RunDue compares against it.
    NextWake();
    if (RunDue())
        return true;
    const auto Wake = std::min(Deadline, NextWake());
    std::shared_ptr<TItem> Item;
    {
        std::unique_lock Guard(Lock);
        if (Queue.empty() && !TimersMoved) {
            Sleeping = true;
            LoopWake.wait_until(Guard, Wake,
                                [this] { return !Queue.empty() || TimersMoved || Closed; });
            Sleeping = false;
            ++WakeCount;
        }
        // The wait ended without queued work, at a deadline or timer; a due timer runs in the
        // caller's next pass.
        if (Queue.empty())
            return false;
        Item = std::move(Queue.front());
        Queue.pop_front();
    }
    // A destructor does the release, so the sender is let go even when Work throws.
    struct TRelease
    {
        TOwnerLoop& Loop;
        TItem& Item;
        ~TRelease()
        {
            std::lock_guard Guard(Loop.Lock);
            Item.Done = true;
            if (Item.Sender)
                Item.Sender->notify_one();
        }
    } Release { *this, *Item };
    Item->Work();
    return true;
}

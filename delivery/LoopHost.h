// The host of deliveries for a program without a window: the owner loop runs the SIP
// hand-overs and timers, and this adds posted work and timers of the deliveries.
#pragma once

#include "delivery/Delivery.h"
#include "sip/OwnerLoop.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

class TLoopHost : public TDeliveryHost
{
public:
    TOwnerLoop Loop;

    TOwnerWindow& Window() override { return Loop; }
    void Attach(TCustomSIPClient& Client) override { Loop.Attach(Client); }
    void Detach(TCustomSIPClient& Client) override { Loop.Detach(Client); }
    void Post(std::function<void()> Work) override { Loop.Post(std::move(Work)); }
    void PostAfter(std::chrono::milliseconds Delay, std::function<void()> Work) override
    {
        Timers.emplace(std::make_pair(std::chrono::steady_clock::now() + Delay, ++TimerCount),
                       std::move(Work));
    }

    // Runs hand-overs, posted work and due timers until Done() holds or Timeout passes;
    // Done is checked after each piece of work and at least every Slice.
    bool RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout,
                  std::chrono::milliseconds Slice = std::chrono::milliseconds(20))
    {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        for (;;) {
            RunDueTimers();
            if (Done())
                return true;
            auto Now = std::chrono::steady_clock::now();
            if (Now >= Deadline)
                return false;
            auto Until = std::min(Deadline, Now + Slice);
            if (!Timers.empty())
                Until = std::min(Until, Timers.begin()->first.first);
            Loop.RunUntil(Done,
                          std::chrono::ceil<std::chrono::milliseconds>(
                              std::max(Until - Now, std::chrono::steady_clock::duration::zero())));
        }
    }

private:
    void RunDueTimers()
    {
        while (!Timers.empty() && Timers.begin()->first.first <= std::chrono::steady_clock::now()) {
            auto Work = std::move(Timers.begin()->second);
            Timers.erase(Timers.begin());
            Work();
        }
    }

    std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
        Timers;
    uint64_t TimerCount = 0;
};

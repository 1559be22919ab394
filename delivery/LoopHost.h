// The host of deliveries for a program without a window: the owner loop runs the SIP
// hand-overs and timers, the deliveries' posted work and their work for later, and
// sleeps in between.
#pragma once

#include "delivery/Delivery.h"
#include "sip/OwnerLoop.h"

#include <chrono>
#include <functional>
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
        Loop.PostAfter(Delay, std::move(Work));
    }

    // Runs hand-overs, posted work and due timers until Done() holds or Timeout passes.
    // Done is checked after each piece of work; it must watch only what that work
    // changes, or be woken by a Post (see TOwnerLoop::RunUntil's Recheck).
    bool RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout,
                  std::chrono::milliseconds Recheck = TOwnerLoop::EventsOnly)
    {
        return Loop.RunUntil(Done, Timeout, Recheck);
    }
};

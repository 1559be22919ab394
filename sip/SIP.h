// The single-account SIP user agent over UDP.
#pragma once

#include "net/UDP.h"

#include <cstdint>
#include <functional>

// The window message record of the hand-over: number, two parameters, result.
struct TMessage
{
    uint32_t Msg = 0;
    intptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
};

// The owner's window as the SIP client sees it: a synchronous call onto the owner's
// thread. The window program implements it with Qt (a blocking queued call); tests
// and window-less runners with an event loop of their own.
class TOwnerWindow
{
public:
    virtual ~TOwnerWindow() = default;
    // Runs Work on the owner's thread and returns once Work has returned. Called only
    // from other threads. When the owner is gone, returns without running Work.
    virtual void SendMessage(std::function<void()> Work) = 0;
};

// (The client classes follow here.)

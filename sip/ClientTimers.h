// The timer bookkeeping of an owner that serves SIP clients: which clients are attached,
// when the earliest of their timers falls due, and running the due ones. The owner loop
// of window-less programs sleeps until WakeAt(); a Qt host arms one single-shot timer
// for Delay(). Owner's thread only.
#pragma once

#include "sip/SIP.h"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class TClientTimers
{
public:
    // False when Client was attached already.
    bool Attach(TCustomSIPClient& Client);
    void Detach(TCustomSIPClient& Client);
    bool Attached(const TCustomSIPClient& Client) const;
    size_t Count() const { return Clients.size(); }

    // The earliest armed timer of the attached clients, on the clients' clock
    // (TCustomSIPClient::ClockSource); time_point::max() when none is armed.
    TSIPClock::time_point Next() const;
    // The same moment on the real steady clock, for a wait: the clients' clock may be a
    // test's. steady_clock::time_point::max() when none is armed.
    std::chrono::steady_clock::time_point WakeAt() const;
    // How long until the earliest timer, rounded up to whole milliseconds and zero when
    // it is due; nothing when no timer is armed.
    std::optional<std::chrono::milliseconds> Delay() const;

    // Fires the timers of every attached client whose earliest timer is due, through
    // Fire (by default Client.RunTimers(); a host may wrap it to catch what escapes).
    // A client's timers may attach or detach clients, its own included: each client is
    // looked up again before it runs. Returns how many clients ran.
    size_t RunDue(const std::function<void(TCustomSIPClient&)>& Fire = {});

private:
    // Compares addresses only: a client detached meanwhile may be gone.
    bool Holds(const TCustomSIPClient* Client) const;

    std::vector<TCustomSIPClient*> Clients;
};

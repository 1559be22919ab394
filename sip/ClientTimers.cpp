/*
 * Holds non-owning pointers to clients and derives both the sleep time and the due check from
 * their NextTimer(). A client must be detached before it is destroyed, since Next() dereferences
 * each stored pointer.
 */
#include "sip/ClientTimers.h"

#include <algorithm>

bool TClientTimers::Attach(TCustomSIPClient& Client)
{
    if (Attached(Client))
        return false;
    Clients.push_back(&Client);
    return true;
}

void TClientTimers::Detach(TCustomSIPClient& Client)
{
    std::erase(Clients, &Client);
}

bool TClientTimers::Attached(const TCustomSIPClient& Client) const
{
    return Holds(&Client);
}

bool TClientTimers::Holds(const TCustomSIPClient* Client) const
{
    return std::find(Clients.begin(), Clients.end(), Client) != Clients.end();
}

TSIPClock::time_point TClientTimers::Next() const
{
    auto Earliest = TSIPClock::time_point::max();
    for (const TCustomSIPClient* Client : Clients)
        Earliest = std::min(Earliest, Client->NextTimer());
    return Earliest;
}

std::chrono::steady_clock::time_point TClientTimers::WakeAt() const
{
    const auto Earliest = Next();
    // Passed through as is, because adding so large a distance to the real clock could overflow.
    if (Earliest == TSIPClock::time_point::max())
        return std::chrono::steady_clock::time_point::max();
    const auto Now = std::chrono::steady_clock::now();
    const auto ClientNow = TCustomSIPClient::ClockSource();
    // Only the distance carries over: due at 1500 ms with the clients' clock at 1200 gives the
    // real now plus 300 ms.
    return Earliest <= ClientNow ? Now : Now + (Earliest - ClientNow);
}

std::optional<std::chrono::milliseconds> TClientTimers::Delay() const
{
    const auto Earliest = Next();
    if (Earliest == TSIPClock::time_point::max())
        return std::nullopt;
    // Rounding up avoids waking early: 0.2 ms left gives 1 ms, not 0.
    return std::max(
        std::chrono::ceil<std::chrono::milliseconds>(Earliest - TCustomSIPClient::ClockSource()),
        std::chrono::milliseconds::zero());
}

size_t TClientTimers::RunDue(const std::function<void(TCustomSIPClient&)>& Fire)
{
    size_t Ran = 0;
    // A copy, since Fire may change Clients mid-loop; clients attached meanwhile wait for the next
    // call.
    const std::vector<TCustomSIPClient*> Each = Clients;
    for (TCustomSIPClient* Client : Each) {
        // Holds() must come first, so that NextTimer() is not called on a detached client.
        if (!Holds(Client) || Client->NextTimer() > TCustomSIPClient::ClockSource())
            continue;
        ++Ran;
        if (Fire)
            Fire(*Client);
        else
            Client->RunTimers();
    }
    return Ran;
}

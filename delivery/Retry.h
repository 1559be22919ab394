// Calls again where a call may yet succeed: the deliveries of one destination (retries on
// busy, no answer, an unreachable server or a 503, after a wait or the 503's Retry-After).
// It runs on the host's thread, one delivery at a time, like TDelivery.
#pragma once

#include "delivery/Delivery.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TRetrySettings
{
    int Retries = 0; // further calls after the first, at most
    std::chrono::milliseconds Delay { 60000 }; // the wait before each
};

// Whether a destination that ended so is worth another call: busy (486, 600), no answer
// (ring time-out, 408, 480, 487), an unreachable server, or a 503 (Service Unavailable).
bool IsRetried(const TDeliveryResult& Result);
// The wait before the next call: the 503's Retry-After when it gave one (RFC 3261
// §21.5.4), otherwise Settings.Delay.
std::chrono::milliseconds RetryWait(const TDeliveryResult& Result, const TRetrySettings& Settings);

// One destination, called up to 1 + Retries times. The message is read (or the text
// rendered) once, by the first call. The outcome is that of the last call, with
// Attempts the number of calls placed; each call's progress carries its number.
class TRetriedDelivery
{
public:
    TRetriedDelivery(TDeliveryHost& NewHost, TDeliverySettings NewSettings,
                     TRetrySettings NewRetry = {});
    ~TRetriedDelivery();
    TRetriedDelivery(const TRetriedDelivery&) = delete;
    TRetriedDelivery& operator=(const TRetriedDelivery&) = delete;

    // As TDelivery's: OnFinished is raised once, from posted work.
    std::function<void(const TProgress&)> OnProgress;
    std::function<void(const TDeliveryResult&)> OnFinished;
    std::function<void(const TTraceRecord&)> OnTrace;
    // Raised before each wait for the next call, with the result that caused it.
    std::function<void(const TDeliveryResult&, std::chrono::milliseconds Wait)> OnRetry;

    void Start();
    // Stops the call under way (as TDelivery::Stop), or ends the wait for the next one:
    // the outcome is then interrupted, or that of the last call for a time-out.
    void Stop(bool ForTimeout = false);
    bool Finished() const { return Done; }
    // The outcome once finished; before, what the call under way has so far.
    TDeliveryResult Result() const;
    int Attempts() const { return Attempt; }
    std::shared_ptr<TThreadExit> ReceiverExit() const;
    // The call under way, or the last one.
    TDelivery* Current() const { return Call.get(); }
    // The message as the first call read or rendered it; null before.
    std::shared_ptr<const TSoundMessage> Message() const
    {
        return Settings.Message ? Settings.Message : Call ? Call->LoadedMessage() : nullptr;
    }

private:
    void Place();
    void CallFinished(const TDeliveryResult& Result);
    void Finish();

    TDeliveryHost& Host;
    TDeliverySettings Settings;
    TRetrySettings Retry;
    std::unique_ptr<TDelivery> Call;
    std::vector<std::unique_ptr<TDelivery>> Previous; // the calls before, kept to the end
    TDeliveryResult Last;
    int Attempt = 0;
    bool Waiting = false;
    bool Stopped = false;
    bool Done = false;
    std::shared_ptr<int> Life = std::make_shared<int>(0);
};

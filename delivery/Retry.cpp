/*
 * Calls one destination again, call after call, while the outcome is worth another try. Place
 * starts a call, and CallFinished either ends the run or asks the host to run Place after a wait;
 * Stop can cut in at either stage. Attempt, Waiting, Stopped and Done record where the run stands.
 * Work given to the host holds a weak reference to Life, so it does nothing once the object is
 * gone.
 */
#include "delivery/Retry.h"

bool IsRetried(const TDeliveryResult& Result)
{
    switch (Result.Outcome) {
    case TOutcome::Busy:
    case TOutcome::NoAnswer:
    case TOutcome::Unreachable:
        return true;
    case TOutcome::Rejected:
        return Result.SipStatus == 503;
    default:
        return false;
    }
}

std::chrono::milliseconds RetryWait(const TDeliveryResult& Result, const TRetrySettings& Settings)
{
    // A negative RetryAfter means that none was given, while 0 asks for the next call without a
    // wait. The outcome is not tested, so a 503 to the registration, which counts as Unreachable,
    // is treated alike.
    if (Result.SipStatus == 503 && Result.RetryAfter >= 0)
        return std::chrono::seconds(Result.RetryAfter);
    return Settings.Delay;
}

TRetriedDelivery::TRetriedDelivery(TDeliveryHost& NewHost, TDeliverySettings NewSettings,
                                   TRetrySettings NewRetry)
    : Host(NewHost)
    , Settings(std::move(NewSettings))
    , Retry(NewRetry)
{ }

TRetriedDelivery::~TRetriedDelivery() = default;

std::shared_ptr<TThreadExit> TRetriedDelivery::ReceiverExit() const
{
    return Call ? Call->ReceiverExit() : nullptr;
}

TDeliveryResult TRetriedDelivery::Result() const
{
    // During a wait Call still points to the delivery that ended, so the numbered copy in Last
    // answers instead.
    if (Done || Waiting || !Call)
        return Last;
    TDeliveryResult Now = Call->Result();
    Now.Attempts = Attempt;
    return Now;
}

void TRetriedDelivery::Start()
{
    if (Attempt == 0 && !Done && !Stopped)
        Place();
}

void TRetriedDelivery::Place()
{
    Waiting = false;
    ++Attempt;
    if (Call) {
        // The message read or rendered by the first call serves the others.
        if (!Settings.Message)
            Settings.Message = Call->LoadedMessage();
        Previous.push_back(std::move(Call));
    }
    Call = std::make_unique<TDelivery>(Host, Settings);
    Call->OnProgress = [this](const TProgress& Progress) {
        if (!OnProgress)
            return;
        TProgress Numbered = Progress;
        Numbered.Attempt = Attempt;
        OnProgress(Numbered);
    };
    Call->OnFinished = [this](const TDeliveryResult& Result) { CallFinished(Result); };
    if (OnTrace)
        Call->OnTrace = [this](const TTraceRecord& Record) { OnTrace(Record); };
    Call->Start();
}

void TRetriedDelivery::CallFinished(const TDeliveryResult& Result)
{
    Last = Result;
    Last.Attempts = Attempt;
    // Attempt already counts the call that just ended: with Retries at 2, calls 1 and 2 may lead
    // to another, and call 3 finishes.
    if (Stopped || Attempt > Retry.Retries || !IsRetried(Result)) {
        Finish();
        return;
    }
    Waiting = true;
    const std::chrono::milliseconds Wait = RetryWait(Result, Retry);
    if (OnRetry)
        OnRetry(Last, Wait);
    // Stop clears Waiting, so a wait that runs out after it places no call.
    Host.PostAfter(Wait, [this, Alive = std::weak_ptr<int>(Life)] {
        if (Alive.lock() && Waiting && !Done)
            Place();
    });
}

void TRetriedDelivery::Stop(bool ForTimeout)
{
    if (Done || Stopped)
        return;
    Stopped = true;
    if (Call && !Call->Finished() && !Waiting) {
        Call->Stop(ForTimeout);
        return;
    }
    // Between two calls (or before the first): nothing is on the wire.
    Waiting = false;
    if (!ForTimeout || Attempt == 0) {
        Last.Outcome = ForTimeout ? TOutcome::Unreachable : TOutcome::Interrupted;
        Last.Detail = "stopped before the next call";
    }
    Last.Attempts = Attempt;
    // Posted, so that OnFinished is not raised from inside the caller's Stop.
    Host.Post([this, Alive = std::weak_ptr<int>(Life)] {
        if (Alive.lock())
            Finish();
    });
}

void TRetriedDelivery::Finish()
{
    if (Done)
        return;
    Done = true;
    if (OnFinished)
        OnFinished(Last);
}

/*
 * Runs a list of deliveries on the host's loop, a limited number of places at a time, and gathers
 * one result per destination. Run posts the first start; StartIn takes the next destination for a
 * place, Ended records its result and posts the removal of the delivery, and that piece of work
 * leads to StartIn again. Next, Reported and the slots carry no lock, because the work on them is
 * done on the loop's thread. Options.Targets must be filled beforehand, one for each destination.
 */
#include "send/Batch.h"

#include <cmath>
#include <cstdio>

namespace {

std::chrono::milliseconds Milliseconds(double Seconds)
{
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(Seconds * 1000)));
}

} // namespace

// Both arguments are kept as references and must outlive the batch. There are never more slots
// than destinations: --parallel 8 with 3 destinations gives 3.
TBatch::TBatch(TLoopHost& NewHost, const TSendOptions& NewOptions)
    : Host(NewHost)
    , Options(NewOptions)
    , Slots(std::min<size_t>(NewOptions.Parallel, NewOptions.Destinations.size()))
    , Results(NewOptions.Destinations.size())
{ }

void TBatch::Run()
{
    if (!Slots.empty())
        Host.Post([this] { StartFrom(0); });
    // The hour only bounds one wait; the outer loop begins another until Finished holds.
    while (!Finished())
        Host.RunUntil([this] { return Finished(); }, std::chrono::hours(1));
}

void TBatch::StartFrom(size_t SlotIndex)
{
    StartIn(SlotIndex);
    // One start per piece of work, the next one queued behind what arrived meanwhile:
    // the answers that reach the loop are handed over between two starts, not after
    // all of them.
    if (SlotIndex + 1 < Slots.size())
        Host.Post([this, SlotIndex] { StartFrom(SlotIndex + 1); });
}

void TBatch::StartIn(size_t SlotIndex)
{
    // Starts queued or delayed before a Stop still arrive here and must not begin a call.
    if (Stopping || Next >= Options.Destinations.size())
        return;
    TSlot& Slot = Slots[SlotIndex];
    const size_t Index = Next++;
    TDeliverySettings Settings = Options.Base;
    Settings.Destination = Options.Targets[Index];
    // Ports follow the place, not the destination, so the place's next delivery uses them again.
    // From 5060 and 4000, slot index 2 gets 5062 and 4004; RTP moves by two because RTCP takes the
    // port above. Zero stays zero, meaning any free port.
    if (Settings.SipPort != 0)
        Settings.SipPort = static_cast<uint16_t>(Settings.SipPort + SlotIndex);
    if (Settings.RtpPort != 0)
        Settings.RtpPort = static_cast<uint16_t>(Settings.RtpPort + 2 * SlotIndex);
    Slot.Delivery = std::make_unique<TRetriedDelivery>(Host, std::move(Settings), Options.Retry);
    Slot.Index = Index;
    const uint64_t Generation = ++Slot.Generation;
    Slot.TimedOut = false;
    Slot.Delivery->OnProgress = [this, Index](const TProgress& Step) {
        if (OnProgress)
            OnProgress(Index, Step);
    };
    if (OnTrace)
        Slot.Delivery->OnTrace
            = [this, Index](const TTraceRecord& Datagram) { OnTrace(Index, Datagram); };
    Slot.Delivery->OnFinished = [this, SlotIndex, Index](const TDeliveryResult& Result) {
        Ended(SlotIndex, Index, Result);
    };
    if (Options.Timeout > 0)
        Host.PostAfter(Milliseconds(Options.Timeout), [this, SlotIndex, Generation] {
            TSlot& Timed = Slots[SlotIndex];
            // The timer is not cancelled when a delivery ends early, so it may find an empty
            // place, a finished delivery or a later one.
            if (Timed.Generation == Generation && Timed.Delivery && !Timed.Delivery->Finished()) {
                Timed.TimedOut = true;
                Timed.Delivery->Stop(true);
            }
        });
    Slot.Delivery->Start();
}

void TBatch::Ended(size_t SlotIndex, size_t Index, const TDeliveryResult& Result)
{
    if (Slots[SlotIndex].TimedOut) {
        TDeliveryResult Timed = Result;
        char Text[128];
        std::snprintf(Text, sizeof Text, "--timeout %g s reached after %.1f s of %.1f s",
                      Options.Timeout, Result.SecondsPlayed, Result.MessageSeconds);
        Timed.Detail = Result.Detail.empty() ? Text : Text + ("; " + Result.Detail);
        Record(Index, Timed);
    } else {
        Record(Index, Result);
    }
    // --until-delivered: the first delivered destination ends the run; the rest are never
    // called.
    if (Options.UntilDelivered && Result.Outcome == TOutcome::Delivered) {
        // Next moves to the end here, so the StartIn that follows finds nothing left to call.
        while (Next < Options.Destinations.size()) {
            TDeliveryResult Skipped;
            Skipped.Outcome = TOutcome::Skipped;
            Skipped.Attempts = 0;
            Skipped.MessageSeconds = Result.MessageSeconds;
            Skipped.Detail = "not called: " + Options.Destinations[Index] + " was delivered";
            Skipped.EndTime = std::chrono::system_clock::now();
            Record(Next++, Skipped);
        }
    }
    // The delivery goes away outside its own handler; then the place takes the next
    // destination, after the pause.
    Host.Post([this, SlotIndex] {
        Slots[SlotIndex].Delivery.reset();
        if (Options.Pause > 0 && !Stopping && Next < Options.Destinations.size())
            Host.PostAfter(Milliseconds(Options.Pause), [this, SlotIndex] { StartIn(SlotIndex); });
        else
            StartIn(SlotIndex);
    });
}

void TBatch::Stop()
{
    if (Stopping)
        return;
    // Set before the deliveries are stopped, so that a place freed from here on takes no new
    // destination.
    Stopping = true;
    for (TSlot& Slot : Slots)
        if (Slot.Delivery && !Slot.Delivery->Finished())
            Slot.Delivery->Stop();
    TDeliveryResult Result;
    Result.Outcome = TOutcome::Interrupted;
    Result.Attempts = 0; // never called
    Result.MessageSeconds = Options.Base.Message ? Options.Base.Message->Seconds() : 0;
    Result.EndTime = std::chrono::system_clock::now();
    while (Next < Options.Destinations.size())
        Record(Next++, Result);
    // The stop is bounded: what has not ended by then is dropped (its client closed).
    Host.PostAfter(StopBound, [this] {
        for (TSlot& Slot : Slots) {
            // Record adds to Reported without looking for an earlier result, so a destination
            // recorded twice would make Finished count too many.
            if (!Slot.Delivery || Slot.Delivery->Finished())
                continue;
            // Copied first, because the reset below destroys the delivery.
            TDeliveryResult Dropped = Slot.Delivery->Result();
            Dropped.Outcome = TOutcome::Interrupted;
            Dropped.EndTime = std::chrono::system_clock::now();
            Dropped.Unregistered = false;
            Dropped.Detail = "stopped before the call and the registration were ended: the "
                             "registration may remain until it expires";
            Slot.Delivery.reset();
            Record(Slot.Index, Dropped);
        }
    });
}

void TBatch::Record(size_t Index, const TDeliveryResult& Result)
{
    Results[Index] = Result;
    ++Reported;
    if (OnResult)
        OnResult(Index, Result);
}

bool TBatch::Finished() const
{
    // Results alone are not enough: the posted removal of a delivery still uses this object, so
    // Run must not return before it has happened.
    if (Reported < Results.size())
        return false;
    for (const TSlot& Slot : Slots)
        if (Slot.Delivery)
            return false;
    return true;
}

// Outcomes of delivered, 13 and 14 give 13, the first failure. With --until-delivered, 13 and then
// 14 give 14, but a delivered one anywhere gives 0; skipped destinations do not count.
int TBatch::ExitStatus() const
{
    if (Options.UntilDelivered) {
        int Last = 0;
        for (const std::optional<TDeliveryResult>& Result : Results) {
            if (!Result || Result->Outcome == TOutcome::Skipped)
                continue;
            if (Result->Outcome == TOutcome::Delivered)
                return 0;
            Last = OutcomeInfo(Result->Outcome).ExitStatus;
        }
        return Last;
    }
    for (const std::optional<TDeliveryResult>& Result : Results)
        if (Result && Result->Outcome != TOutcome::Delivered)
            return OutcomeInfo(Result->Outcome).ExitStatus;
    return 0;
}

// The destinations of one tonecast-send run: up to --parallel at once, each place with
// its own ports, --pause between one destination and the next of a place, --timeout for
// each. It runs on the loop of a TLoopHost and sleeps between events: starts, ends,
// pauses and time-outs are all work for the loop.
#pragma once

#include "delivery/LoopHost.h"
#include "send/Options.h"

#include <functional>
#include <memory>
#include <vector>

class TBatch
{
public:
    // Options.Base.Message holds the message, read and checked.
    TBatch(TLoopHost& NewHost, const TSendOptions& NewOptions);
    TBatch(const TBatch&) = delete;
    TBatch& operator=(const TBatch&) = delete;

    // Raised on the loop's thread, with the destination's index in the options.
    std::function<void(size_t Index, const TProgress&)> OnProgress;
    std::function<void(size_t Index, const TTraceRecord&)> OnTrace;
    // Once per destination, in the order they end.
    std::function<void(size_t Index, const TDeliveryResult&)> OnResult;

    // Runs the loop until every destination has its result and every delivery is gone.
    void Run();
    // The loop's thread: a stop request. Running deliveries are stopped (CANCEL or BYE,
    // then the un-REGISTER); destinations never begun are interrupted at once.
    void Stop();
    // How long a stop request may take before what still runs is dropped: a signal
    // ends the program within 2 s.
    static inline std::chrono::milliseconds StopBound { 1800 };

    // The exit status of the first destination not delivered, else 0; with
    // --until-delivered, 0 when one was delivered, else the last one's.
    int ExitStatus() const;

private:
    struct TSlot
    {
        std::unique_ptr<TRetriedDelivery> Delivery;
        // Counts the deliveries of this place: a time-out armed for an earlier one
        // finds another number and does nothing.
        uint64_t Generation = 0;
        size_t Index = 0; // the destination of the delivery
        bool TimedOut = false; // stopped by --timeout
    };

    TLoopHost& Host;
    const TSendOptions& Options;
    std::vector<TSlot> Slots;
    std::vector<std::optional<TDeliveryResult>> Results;
    size_t Next = 0;
    size_t Reported = 0;
    bool Stopping = false;

    void StartFrom(size_t SlotIndex);
    void StartIn(size_t SlotIndex);
    void Ended(size_t SlotIndex, size_t Index, const TDeliveryResult& Result);
    void Record(size_t Index, const TDeliveryResult& Result);
    bool Finished() const;
};

// The paced playout of a message held in memory into an answered call.
#pragma once

#include "media/Sound.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class TRTCPClient;

// What a playout sends, in 30 ms frames: silence first, then the message Repeat times
// with silence between two plays. Silence is sent as frames like any other, so that the
// RTP stream never pauses.
struct TPlayoutPlan
{
    size_t LeadInFrames = 0;
    size_t Repeat = 1;
    size_t GapFrames = 0;

    // The frames of a silence of Seconds, to the nearest frame (0 for none or less).
    static size_t FramesOf(double Seconds);
};

// What left during a playout.
struct TPlayoutCounts
{
    size_t FramesPlanned = 0; // the whole plan: lead-in, plays and gaps
    size_t FramesPaced = 0; // frames whose slot has come, sent or not
    size_t RepetitionsPlayed = 0; // plays of the message whose last frame has gone
    size_t FramesSent = 0; // frames that the socket took
    size_t FramesFailed = 0; // frames whose send failed
    int LastError = 0; // the errno of the last failed send, 0 when none failed
    std::string LastErrorText; // its text, as the system words it
    std::string Address; // address:port the frames went to

    // The plan was played to its end (not stopped).
    bool Whole() const { return FramesPaced >= FramesPlanned; }
    // No frame could be sent, though some were due: the call had no media.
    bool NoneLeft() const { return FramesSent == 0 && FramesFailed > 0; }
    // "no frame could be sent to 192.0.2.255:4000: Permission denied", for a detail.
    std::string FailureText() const;
};

// Steps through a plan one 30 ms frame at a time and counts what left. Holds Message by
// reference: its owner keeps it alive. An empty message makes an empty playout.
class TPlayout
{
public:
    TPlayout(const TSoundMessage& Message, uint8_t PayloadType, const TPlayoutPlan& Plan = {});

    size_t TotalFrames() const { return Total; }
    bool Finished() const { return Counts.FramesPaced >= Total; }
    // Sends the next frame through Reporter and counts it as sent or failed.
    void SendFrame(TRTCPClient& Reporter);

    TPlayoutCounts Counts;

private:
    void Silence();

    const TSoundMessage& Played;
    uint8_t Type;
    TPlayoutPlan Plan;
    size_t MessageFrames;
    size_t Total;
    std::string Payload;
};

// Plays Message into the call that Reporter has started: frame k leaves no earlier than
// 30 * k ms after the first, encoded for PayloadType (8 PCMA, 0 PCMU). Stop is read
// before every frame: once it is set no further frame goes out. Progress, when given, is
// called on this thread after each frame with the number of frames sent so far. Returns
// the number of frames sent; after the last frame it returns when that frame's slot has
// ended.
size_t PlayMessage(const TSoundMessage& Message, TRTCPClient& Reporter, uint8_t PayloadType,
                   const std::atomic<bool>& Stop,
                   const std::function<void(size_t FramesSent)>& Progress = {});
// The same for a whole plan, with the counts of what left (FramesPaced is what the
// form above returns).
TPlayoutCounts PlayMessageCounted(const TSoundMessage& Message, TRTCPClient& Reporter,
                                  uint8_t PayloadType, const std::atomic<bool>& Stop,
                                  const std::function<void(const TPlayoutCounts&)>& Progress = {},
                                  const TPlayoutPlan& Plan = {});

// Asks real-time scheduling (SCHED_FIFO, a modest priority, not inherited by children)
// for the calling thread, where RLIMIT_RTPRIO or CAP_SYS_NICE allows it. True when
// granted; otherwise the thread keeps its normal scheduling, and nothing is reported.
bool RequestRealtimePriority();

// The time on the monotonic clock, in nanoseconds.
int64_t MonotonicNanoseconds();

// Waits for absolute deadlines on the monotonic clock and never returns before one.
// The kernel wakes a sleeper some time after the moment asked for (tens of µs on a
// virtual machine); the pacer learns the shortest of the recent delays, asks to be woken
// that much early and reads the clock for the rest of the way, at most MaxSpin.
class TDeadlinePacer
{
public:
    static constexpr int64_t MaxSpin = 5000; // ns

    TDeadlinePacer();
    ~TDeadlinePacer();
    TDeadlinePacer(const TDeadlinePacer&) = delete;
    TDeadlinePacer& operator=(const TDeadlinePacer&) = delete;

    void WaitUntil(int64_t Deadline);

    // For benchmarks: time spent reading the clock up to the deadlines, in all and the
    // longest single wait.
    int64_t SpinNanoseconds = 0;
    int64_t LongestSpin = 0;
    size_t SecondSleeps = 0; // waits woken so early that they slept again

private:
    int64_t Lead() const;

    std::array<int64_t, 32> Delays {};
    size_t Next = 0;
    long SavedSlack = -1;
};

#include "media/Playout.h"

#include "media/RTCP.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>
#include <system_error>

namespace {

constexpr int64_t FrameNanoseconds = 30'000'000;
// Above the desktop's ordinary threads, well below the kernel's own and the audio
// servers' (which use 50 to 90).
constexpr int ModestPriority = 10;

void SleepUntil(int64_t Time)
{
    timespec At {};
    At.tv_sec = static_cast<time_t>(Time / 1'000'000'000);
    At.tv_nsec = static_cast<long>(Time % 1'000'000'000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &At, nullptr) == EINTR) { }
}

} // namespace

int64_t MonotonicNanoseconds()
{
    timespec Now {};
    ::clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<int64_t>(Now.tv_sec) * 1'000'000'000 + Now.tv_nsec;
}

TDeadlinePacer::TDeadlinePacer()
{
    // The default timer slack lets the kernel wake this thread up to 50 µs late to
    // batch wake-ups; a pacer wants the moment it asked for. Restored when done.
    const int Slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (Slack >= 0 && ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0) == 0)
        SavedSlack = Slack;
}

TDeadlinePacer::~TDeadlinePacer()
{
    if (SavedSlack >= 0)
        ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(SavedSlack), 0, 0, 0);
}

int64_t TDeadlinePacer::Lead() const
{
    const size_t Count = std::min(Next, Delays.size());
    if (Count == 0)
        return 0;
    // The shortest recent delay: nearly every wake-up comes after it, so the spin that
    // follows stays within MaxSpin.
    return *std::min_element(Delays.begin(), Delays.begin() + static_cast<std::ptrdiff_t>(Count))
        + MaxSpin / 2;
}

void TDeadlinePacer::WaitUntil(int64_t Deadline)
{
    int64_t Now = MonotonicNanoseconds();
    if (Now >= Deadline)
        return; // behind: the next frame goes out at once
    const int64_t Wake = Deadline - std::min<int64_t>(Lead(), 1'000'000);
    if (Wake > Now) {
        SleepUntil(Wake);
        Now = MonotonicNanoseconds();
        Delays[Next++ % Delays.size()] = Now - Wake;
    }
    // Woken unusually early: sleep again rather than spin for long.
    if (Deadline - Now > MaxSpin) {
        ++SecondSleeps;
        SleepUntil(Deadline);
        Now = MonotonicNanoseconds();
    }
    const int64_t SpinStart = Now;
    while (Now < Deadline)
        Now = MonotonicNanoseconds();
    SpinNanoseconds += Now - SpinStart;
    LongestSpin = std::max(LongestSpin, Now - SpinStart);
}

std::string TPlayoutCounts::FailureText() const
{
    if (FramesFailed == 0)
        return {};
    const std::string Reason = Address + (LastErrorText.empty() ? "" : ": " + LastErrorText);
    if (FramesSent == 0)
        return "no frame could be sent to " + Reason;
    return std::to_string(FramesFailed) + " of " + std::to_string(FramesPaced)
        + " frames could not be sent to " + Reason;
}

size_t TPlayoutPlan::FramesOf(double Seconds)
{
    if (!(Seconds > 0))
        return 0;
    return static_cast<size_t>(std::llround(Seconds * 1e9 / FrameNanoseconds));
}

TPlayout::TPlayout(const TSoundMessage& Message, uint8_t PayloadType, const TPlayoutPlan& NewPlan)
    : Played(Message)
    , Type(PayloadType)
    , Plan(NewPlan)
    , MessageFrames(Message.FrameCount())
{
    Total = MessageFrames == 0 || Plan.Repeat == 0
        ? 0
        : Plan.LeadInFrames + Plan.Repeat * MessageFrames + (Plan.Repeat - 1) * Plan.GapFrames;
    Counts.FramesPlanned = Total;
    Payload.reserve(TSoundMessage::FrameSamples);
}

void TPlayout::Silence()
{
    // G.711's codes for a zero sample: A-law 0xD5, µ-law 0xFF (RFC 3551 §4.5.14).
    Payload.assign(TSoundMessage::FrameSamples, Type == 0 ? '\xFF' : '\xD5');
}

void TPlayout::SendFrame(TRTCPClient& Reporter)
{
    if (Counts.FramesPaced == 0) {
        const TSocketAddress& To = Reporter.RTPClient.RemoteAddress;
        Counts.Address = To.Text();
    }
    // Lead-in, then periods of one play and one gap; the last play has no gap after it.
    const size_t Index = Counts.FramesPaced;
    bool Last = false;
    if (Index < Plan.LeadInFrames) {
        Silence();
    } else {
        const size_t Period = MessageFrames + Plan.GapFrames;
        const size_t Within = (Index - Plan.LeadInFrames) % Period;
        if (Within < MessageFrames) {
            Played.EncodeFrame(Within, Type, Payload);
            Last = Within + 1 == MessageFrames;
        } else {
            Silence();
        }
    }
    ++Counts.FramesPaced;
    if (Last)
        ++Counts.RepetitionsPlayed;
    if (Reporter.SendMedia(Type, Payload) >= 0) {
        ++Counts.FramesSent;
        return;
    }
    const int Error = errno;
    ++Counts.FramesFailed;
    if (Error != Counts.LastError) {
        Counts.LastError = Error;
        Counts.LastErrorText = std::system_category().message(Error);
    }
}

TPlayoutCounts PlayMessageCounted(const TSoundMessage& Message, TRTCPClient& Reporter,
                                  uint8_t PayloadType, const std::atomic<bool>& Stop,
                                  const std::function<void(const TPlayoutCounts&)>& Progress,
                                  const TPlayoutPlan& Plan)
{
    TPlayout Playout(Message, PayloadType, Plan);
    // Frame k leaves no earlier than 30 * k ms after the start reading: the deadlines
    // are absolute, so late wake-ups do not add up, and a loop that has fallen behind
    // sends the following frames back to back until it is on time again.
    TDeadlinePacer Pacer;
    const int64_t Start = MonotonicNanoseconds();
    while (!Playout.Finished() && !Stop.load(std::memory_order_relaxed)) {
        Playout.SendFrame(Reporter);
        if (Progress)
            Progress(Playout.Counts);
        Pacer.WaitUntil(Start
                        + static_cast<int64_t>(Playout.Counts.FramesPaced) * FrameNanoseconds);
    }
    return Playout.Counts;
}

size_t PlayMessage(const TSoundMessage& Message, TRTCPClient& Reporter, uint8_t PayloadType,
                   const std::atomic<bool>& Stop,
                   const std::function<void(size_t FramesSent)>& Progress)
{
    return PlayMessageCounted(Message, Reporter, PayloadType, Stop,
                              [&](const TPlayoutCounts& Counts) {
                                  if (Progress)
                                      Progress(Counts.FramesPaced);
                              })
        .FramesPaced;
}

bool RequestRealtimePriority()
{
    // Without CAP_SYS_NICE the kernel grants priorities up to RLIMIT_RTPRIO.
    int Priority = ModestPriority;
    rlimit Limit {};
    if (::getrlimit(RLIMIT_RTPRIO, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY
        && Limit.rlim_cur < static_cast<rlim_t>(Priority) && Limit.rlim_cur > 0)
        Priority = static_cast<int>(Limit.rlim_cur);
    sched_param Parameter {};
    Parameter.sched_priority = Priority;
    // pid 0 is the calling thread; children and threads it forks run normally.
    return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &Parameter) == 0;
}

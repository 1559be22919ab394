// The playout's pacer, measured on the receiving side by the kernel's receive
// timestamps (SO_TIMESTAMPNS):
// 1. side by side in one run, PlayMessage and a plain sleeper to absolute deadlines
//    (clock_nanosleep, TIMER_ABSTIME, default timer slack), each sending the same
//    message to its own loopback receiver: CPU time of each thread and their lateness;
//    beside them, one thread whose waits (without sending) go in turns to the pacer and
//    to the plain sleeper: the CPU time of each kind of wait, on the same machine at the
//    same moments, and how long the pacer read the clock per wait;
// 2. beside a CPU hog (one busy thread per core): PlayMessage on a thread that asked
//    for real-time priority, and one that runs normally.
//
// Usage: tonecast_bench_pacer [--frames N]   (default 1000 frames: 30 s per scenario)
#include "MediaBenchSupport.h"
#include "media/Playout.h"
#include "media/RTCP.h"
#include "media/Sound.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

using namespace MediaBench;

namespace {

TSoundMessage NoiseMessage(size_t Frames)
{
    std::mt19937 Random(7);
    TSoundMessage Message;
    Message.Data.resize(Frames * 480);
    for (char& Byte : Message.Data)
        Byte = static_cast<char>(Random());
    return Message;
}

size_t PlainSleeper(const TSoundMessage& Message, TRTCPClient& Reporter)
{
    std::string Payload;
    const int64_t Start = MonotonicNanoseconds();
    for (size_t k = 0; k < Message.FrameCount(); ++k) {
        Message.EncodeFrame(k, 8, Payload);
        Reporter.SendMedia(8, Payload);
        const int64_t Deadline = Start + static_cast<int64_t>(k + 1) * 30000000;
        timespec At { static_cast<time_t>(Deadline / 1000000000),
                      static_cast<long>(Deadline % 1000000000) };
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &At, nullptr) == EINTR) { }
    }
    return Message.FrameCount();
}

struct TStreamResult
{
    TPacingFigures Pacing;
    double CpuPercent = -1;
    bool Realtime = false;
};

// One stream: a sender thread running Play, and its receiver.
class TStream
{
public:
    TStream(const TSoundMessage& Message, std::function<size_t(TRTCPClient&)> Play,
            bool AskRealtime)
        : Sender([this, Play, AskRealtime] {
            TRTPClient Rtp(FreeLocalPair());
            TRTCPClient Rtcp(Rtp);
            Rtcp.Start("bench", "127.0.0.1", Receiver.Port);
            Rtcp.SendEmptyPacket();
            if (AskRealtime)
                Result.Realtime = RequestRealtimePriority();
            Clocks.Read(0);
            const double CpuBefore = ThreadCpuSeconds();
            const auto WallBefore = Clock::now();
            Start = MonotonicNanoseconds();
            Play(Rtcp);
            const double Wall = std::chrono::duration<double>(Clock::now() - WallBefore).count();
            Result.CpuPercent = 100.0 * (ThreadCpuSeconds() - CpuBefore) / Wall;
            Clocks.Read(1);
            Rtcp.SendBye();
        })
        , Collector(
              [this, &Message] { Arrivals = ReceiveFrames(Receiver.Rtp, Message.FrameCount()); })
    { }

    TStreamResult Join()
    {
        Sender.join();
        Collector.join();
        Result.Pacing = PacingOf(Arrivals, Start, Clocks);
        return Result;
    }

private:
    TStreamReceiver Receiver;
    TStreamResult Result;
    TClockMap Clocks;
    int64_t Start = 0;
    std::vector<int64_t> Arrivals;
    std::thread Sender, Collector;
};

double Mean(const std::vector<double>& Values)
{
    double Sum = 0;
    for (double Value : Values)
        Sum += Value;
    return Values.empty() ? 0 : Sum / static_cast<double>(Values.size());
}

double Median(std::vector<double> Values)
{
    if (Values.empty())
        return 0;
    std::nth_element(Values.begin(),
                     Values.begin() + static_cast<std::ptrdiff_t>(Values.size() / 2), Values.end());
    return Values[Values.size() / 2];
}

std::string Ms(double Value)
{
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.3f", Value);
    return Text;
}

void Row(const char* Name, const std::string& A, const std::string& B, const char* Target)
{
    std::printf("| %-38s | %16s | %16s | %-16s |\n", Name, A.c_str(), B.c_str(), Target);
}

void Header(const char* A, const char* B)
{
    std::printf("| %-38s | %16s | %16s | %-16s |\n", "Figure", A, B, "target");
    std::printf("|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(18, '-').c_str(),
                std::string(18, '-').c_str(), std::string(18, '-').c_str());
}

void PacingRows(const TStreamResult& A, const TStreamResult& B, const char* P99Target)
{
    Row("frames received", std::to_string(A.Pacing.Frames), std::to_string(B.Pacing.Frames), "");
    Row("lateness p50 (ms)", Ms(A.Pacing.P50), Ms(B.Pacing.P50), "<= 0.03");
    Row("lateness p99 (ms)", Ms(A.Pacing.P99), Ms(B.Pacing.P99), P99Target);
    Row("lateness max (ms)", Ms(A.Pacing.Max), Ms(B.Pacing.Max), "report");
    Row("frames early", std::to_string(A.Pacing.Early), std::to_string(B.Pacing.Early), "0");
}

} // namespace

int main(int argc, char** argv)
{
    size_t Frames = 1000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--frames") == 0)
            Frames = std::max<long>(2, std::atol(argv[i + 1]));
    const TSoundMessage Message = NoiseMessage(Frames);
    const std::atomic<bool> Never { false };
    const auto Ours
        = [&](TRTCPClient& Reporter) { return PlayMessage(Message, Reporter, 8, Never); };
    const auto Plain = [&](TRTCPClient& Reporter) { return PlainSleeper(Message, Reporter); };

    std::fprintf(stderr, "side by side: PlayMessage and a plain sleeper, %zu frames...\n", Frames);
    // The waits alone, without sending: the pacer and the plain sleeper.
    std::vector<double> PacerCpu, SleeperCpu; // per wait, µs
    int64_t Spin = 0;
    size_t Resleeps = 0;
    std::vector<int64_t> Spins;
    TStream First(Message, Ours, false), Second(Message, Plain, false);
    // One thread takes turns: a deadline every 15 ms, waited for by the pacer and by
    // clock_nanosleep alternately, each wait's CPU time read on the thread's clock, so
    // that both meet the same machine at the same time.
    std::thread Waits([&] {
        TDeadlinePacer Pacer;
        const int64_t Start = MonotonicNanoseconds();
        for (size_t k = 1; k <= 2 * Frames; ++k) {
            const int64_t Deadline = Start + static_cast<int64_t>(k) * 15000000;
            const double CpuBefore = ThreadCpuSeconds();
            if (k % 2 == 1) {
                const int64_t SpinBefore = Pacer.SpinNanoseconds;
                Pacer.WaitUntil(Deadline);
                PacerCpu.push_back((ThreadCpuSeconds() - CpuBefore) * 1e6);
                Spins.push_back(Pacer.SpinNanoseconds - SpinBefore);
            } else {
                timespec At { static_cast<time_t>(Deadline / 1000000000),
                              static_cast<long>(Deadline % 1000000000) };
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &At, nullptr) == EINTR) { }
                SleeperCpu.push_back((ThreadCpuSeconds() - CpuBefore) * 1e6);
            }
        }
        Spin = Pacer.SpinNanoseconds;
        Resleeps = Pacer.SecondSleeps;
    });
    const TStreamResult A = First.Join(), B = Second.Join();
    Waits.join();
    std::sort(Spins.begin(), Spins.end());

    std::fprintf(stderr, "beside a CPU hog: with and without real-time priority...\n");
    std::atomic<bool> HogStop { false };
    std::vector<std::thread> Hogs;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        Hogs.emplace_back([&] {
            volatile uint64_t Count = 0;
            while (!HogStop.load(std::memory_order_relaxed))
                Count = Count + 1;
        });
    TStream Realtime(Message, Ours, true), Normal(Message, Ours, false);
    const TStreamResult C = Realtime.Join(), D = Normal.Join();
    HogStop = true;
    for (std::thread& Hog : Hogs)
        Hog.join();

    std::printf("Side by side, %zu frames of 30 ms\n\n", Frames);
    Header("PlayMessage", "plain sleeper");
    PacingRows(A, B, "report");
    Row("CPU of the sending thread (% of a core)", Ms(A.CpuPercent), Ms(B.CpuPercent), "");
    Row("CPU, PlayMessage / plain sleeper", Ms(A.CpuPercent / B.CpuPercent), "", "<= 1.1");
    std::printf(
        "\nThe waits alone (no sending), taking turns in one thread, %zu deadlines each\n\n",
        Frames);
    Header("pacer", "plain sleeper");
    // A wait's CPU time is mostly the kernel's work to put the thread to sleep and wake
    // it, which other load on the machine makes vary a lot: the median is the steady one.
    const double PacerMean = Mean(PacerCpu), SleeperMean = Mean(SleeperCpu);
    const double PacerMedian = Median(PacerCpu), SleeperMedian = Median(SleeperCpu);
    Row("CPU per wait, mean (µs)", Ms(PacerMean), Ms(SleeperMean), "");
    Row("CPU per wait, median (µs)", Ms(PacerMedian), Ms(SleeperMedian), "");
    Row("CPU, pacer / plain sleeper (mean)", Ms(PacerMean / SleeperMean), "", "<= 1.1");
    Row("CPU, pacer / plain sleeper (median)", Ms(PacerMedian / SleeperMedian), "", "<= 1.1");
    Row("pacer's second sleeps (woken too early)", std::to_string(Resleeps), "", "report");
    Row("clock read per wait, mean (µs)", Ms(Spin / 1e3 / static_cast<double>(Frames)), "",
        "a few µs");
    Row("clock read per wait, p99 (µs)", Ms(Spins[Spins.size() * 99 / 100] / 1e3), "", "<= 5");
    Row("clock read per wait, max (µs)", Ms(Spins.back() / 1e3), "", "report");
    std::printf("\nBeside a CPU hog (%u busy threads), PlayMessage\n\n",
                static_cast<unsigned>(Hogs.size()));
    Header(C.Realtime ? "real-time" : "real-time (NO)", "normal");
    PacingRows(C, D, "<= 1 (real-time)");
    return A.Pacing.Frames == Frames && B.Pacing.Frames == Frames ? 0 : 1;
}

// The playout's pacer, measured on the receiving side by the kernel's receive
// timestamps (SO_TIMESTAMPNS):
// 1. side by side in one run, PlayMessage and a plain sleeper to absolute deadlines
//    (clock_nanosleep, TIMER_ABSTIME, default timer slack), each sending the same
//    message to its own loopback receiver: CPU time of each thread and their pacing; a
//    third thread runs the pacer alone and reports how long it read the clock per wait;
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
        : Sender([this, &Message, Play, AskRealtime] {
            TRTPClient Rtp(FreeLocalPair());
            TRTCPClient Rtcp(Rtp);
            Rtcp.Start("bench", "127.0.0.1", Receiver.Port);
            Rtcp.SendEmptyPacket();
            if (AskRealtime)
                Result.Realtime = RequestRealtimePriority();
            const double CpuBefore = ThreadCpuSeconds();
            const auto WallBefore = Clock::now();
            Play(Rtcp);
            const double Wall = std::chrono::duration<double>(Clock::now() - WallBefore).count();
            Result.CpuPercent = 100.0 * (ThreadCpuSeconds() - CpuBefore) / Wall;
            Rtcp.SendBye();
        })
        , Collector([this, &Message] {
            Result.Pacing = PacingOf(ReceiveFrames(Receiver.Rtp, Message.FrameCount()));
        })
    { }

    TStreamResult Join()
    {
        Sender.join();
        Collector.join();
        return Result;
    }

private:
    TStreamReceiver Receiver;
    TStreamResult Result;
    std::thread Sender, Collector;
};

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
    Row("|deviation| p50 (ms)", Ms(A.Pacing.P50), Ms(B.Pacing.P50), "<= 0.03");
    Row("|deviation| p99 (ms)", Ms(A.Pacing.P99), Ms(B.Pacing.P99), P99Target);
    Row("|deviation| max (ms)", Ms(A.Pacing.Max), Ms(B.Pacing.Max), "report");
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
    int64_t Spin = 0, Longest = 0;
    TStream First(Message, Ours, false), Second(Message, Plain, false);
    std::thread Alone([&] {
        TDeadlinePacer Pacer;
        const int64_t Start = MonotonicNanoseconds();
        for (size_t k = 1; k <= Frames; ++k)
            Pacer.WaitUntil(Start + static_cast<int64_t>(k) * 30000000);
        Spin = Pacer.SpinNanoseconds;
        Longest = Pacer.LongestSpin;
    });
    const TStreamResult A = First.Join(), B = Second.Join();
    Alone.join();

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
    Row("pacer alone: clock read per wait (µs)", Ms(Spin / 1e3 / static_cast<double>(Frames)), "",
        "a few µs");
    Row("pacer alone: longest read (µs)", Ms(Longest / 1e3), "", "<= 5");
    std::printf("\nBeside a CPU hog (%u busy threads), PlayMessage\n\n",
                static_cast<unsigned>(Hogs.size()));
    Header(C.Realtime ? "real-time" : "real-time (NO)", "normal");
    PacingRows(C, D, "<= 1 (real-time)");
    return A.Pacing.Frames == Frames && B.Pacing.Frames == Frames ? 0 : 1;
}

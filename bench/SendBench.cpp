// tonecast-send with many destinations at once, against SIPp callees on loopback: each
// stream's pacing (kernel receive timestamps against the stream's own 30 ms schedule),
// one stream alone and then N at once in the same run; CPU per delivery and the resident
// memory of the one process (from wait4); start to the first REGISTER (from --trace).
// usage: tonecast_bench_send [--parallel N] [--seconds S] [--hog]

#include "CalleeAnswer.h"
#include "Process.h"
#include "WaveFile.h"

#include <linux/net_tstamp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <thread>

using namespace TestProcess;

namespace {

// Arrival times (ns, CLOCK_REALTIME from the kernel) of the audio packets of each stream,
// by its source port; the empty first packet (no payload) is left out.
struct TReceiver
{
    int Socket = -1;
    uint16_t Port = 0;
    // Set by the thread that calls Stop and polled by Run on the receiving thread, hence atomic.
    std::atomic<bool> Stopped = false;
    // Filled by the receiving thread without a lock, so read it only after Stop has joined that
    // thread.
    std::map<uint16_t, std::vector<int64_t>> Streams;
    std::thread Thread;

    TReceiver()
    {
        Socket = LoopbackUdpSocket(Port);
        int One = 1;
        ::setsockopt(Socket, SOL_SOCKET, SO_TIMESTAMPNS, &One, sizeof One);
        // 8 MiB of room for bursts from many streams at once; the kernel caps this request at its
        // own configured limit.
        int Buffer = 8 << 20;
        ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Buffer, sizeof Buffer);
        // A 100 ms receive timeout, so that Run gets back to its check of Stopped even when no
        // packet arrives.
        timeval Wait { 0, 100000 };
        ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
        // Started last, once the socket options are set, because Run uses the socket at once.
        Thread = std::thread([this] { Run(); });
    }
    ~TReceiver()
    {
        // The thread is joined before the socket is closed, so recvmsg never runs on a closed
        // descriptor.
        Stop();
        ::close(Socket);
    }
    // Can be called more than once: RunSend calls it to collect the streams and the destructor
    // calls it again, when the thread is no longer joinable.
    void Stop()
    {
        Stopped = true;
        if (Thread.joinable())
            Thread.join();
    }
    void Run()
    {
        char Data[2048];
        char Control[256];
        while (!Stopped) {
            sockaddr_in From {};
            iovec Vector { Data, sizeof Data };
            msghdr Message {};
            Message.msg_name = &From;
            Message.msg_namelen = sizeof From;
            Message.msg_iov = &Vector;
            Message.msg_iovlen = 1;
            Message.msg_control = Control;
            Message.msg_controllen = sizeof Control;
            ssize_t Count = ::recvmsg(Socket, &Message, 0);
            // Covers both the -1 of a timeout and a packet that is no longer than the 12-byte RTP
            // header.
            if (Count <= 12)
                continue;
            for (cmsghdr* Item = CMSG_FIRSTHDR(&Message); Item; Item = CMSG_NXTHDR(&Message, Item))
                if (Item->cmsg_level == SOL_SOCKET && Item->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec Time;
                    // Copied out rather than read through a cast pointer, as the control buffer is
                    // a plain char array with no alignment promise.
                    std::memcpy(&Time, CMSG_DATA(Item), sizeof Time);
                    Streams[ntohs(From.sin_port)].push_back(int64_t(Time.tv_sec) * 1000000000
                                                            + Time.tv_nsec);
                }
        }
    }
};

// Nearest rank on a sorted copy, so the caller's order is kept. With 1000 values and rank 0.99,
// 0.99 * 999 + 0.5 = 989.51 picks index 989; an empty list gives NAN.
double Percentile(std::vector<double> Values, double Rank)
{
    if (Values.empty())
        return NAN;
    std::sort(Values.begin(), Values.end());
    return Values[std::min(Values.size() - 1,
                           static_cast<size_t>(Rank * (Values.size() - 1) + 0.5))];
}

// How far each packet k arrived from the stream's own schedule (start + 30 ms * k), in
// ms; the start is the median of the arrivals less 30 ms * k, so that a late first packet
// does not shift the whole stream.
std::vector<double> Deviations(const std::vector<int64_t>& Times)
{
    std::vector<double> Offsets;
    // K is the position in arrival order. Arrivals at 5, 30 and 60 ms give offsets 0, -5 and -5;
    // their median is -5, so the deviations are 5, 0 and 0 and only the late first packet shows.
    for (size_t K = 0; K < Times.size(); ++K)
        Offsets.push_back(double(Times[K] - Times[0] - int64_t(K) * 30000000) / 1e6);
    const double Start = Percentile(Offsets, 0.5);
    std::vector<double> Result;
    // The absolute value makes an early packet count as much as a late one.
    for (double Offset : Offsets)
        Result.push_back(std::abs(Offset - Start));
    return Result;
}

// The defaults are what a failed run reports: Status stays -1 if the program could not be spawned,
// and FirstRegisterMs stays NAN if the trace has no matching line.
struct TOutcome
{
    double CpuSeconds = 0;
    long MaxRssKiB = 0;
    double FirstRegisterMs = NAN;
    int Status = -1;
    std::map<uint16_t, std::vector<int64_t>> Streams;
};

// The same clock as the UTC times in the trace, so that RunSend can subtract one from the other.
int64_t RealtimeNanoseconds()
{
    timespec Now;
    clock_gettime(CLOCK_REALTIME, &Now);
    return int64_t(Now.tv_sec) * 1000000000 + Now.tv_nsec;
}

// Runs the program once against a fresh receiver and SIPp, and waits for it to exit. Tag keeps the
// SIPp and trace files of the runs in one directory apart.
TOutcome RunSend(const TTempDir& Dir, const std::string& Program, int Parallel, double Seconds,
                 const std::string& Tag)
{
    TReceiver Audio;
    const uint16_t SipPort = FreeUdpPort();
    // Written anew for each run, because it carries the port of this run's receiver.
    WriteFile(Dir / "scenario.xml", CalleeScenario(AnsweringCallee(120000), Audio.Port));
    TProcess Sipp({ "sipp", "-timeout", std::to_string(int(Seconds) + 120), "-sf",
                    Dir / "scenario.xml", "-i", "127.0.0.1", "-p", std::to_string(SipPort), "-m",
                    std::to_string(Parallel), "-nostdin" },
                  Dir / ("sipp-" + Tag));
    // Time for SIPp to open its port before the first request; it passes before Started is read,
    // so it does not count in the start-up figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<std::string> Arguments = { Program,         "--quiet",
                                           "--account",     "095",
                                           "--domain",      "127.0.0.1",
                                           "--server-port", std::to_string(SipPort),
                                           "--parallel",    std::to_string(Parallel),
                                           "--trace",       Dir / ("trace-" + Tag) };
    // One destination per stream: 64 in parallel gives 1000 to 1063.
    for (int Index = 0; Index < Parallel; ++Index) {
        Arguments.push_back("--to");
        Arguments.push_back(std::to_string(1000 + Index));
    }
    Arguments.push_back(Dir / "message.wav");
    // These pointers refer to the strings in Arguments, which must not change from here until the
    // spawn; the same holds for Envp and Variables.
    std::vector<char*> Argv;
    for (std::string& Argument : Arguments)
        Argv.push_back(Argument.data());
    Argv.push_back(nullptr);
    // Placed ahead of the inherited variables, so a search from the front meets this value first.
    std::vector<std::string> Variables = { "TONECAST_PASSWORD=secret" };
    for (char** Item = environ; *Item; ++Item)
        Variables.emplace_back(*Item);
    std::vector<char*> Envp;
    for (std::string& Variable : Variables)
        Envp.push_back(Variable.data());
    Envp.push_back(nullptr);

    TOutcome Result;
    const int64_t Started = RealtimeNanoseconds();
    pid_t Pid = -1;
    if (posix_spawn(&Pid, Argv[0], nullptr, nullptr, Argv.data(), Envp.data()) != 0)
        return Result;
    int Status = 0;
    // wait4 reports the usage of this one child, which keeps SIPp and the other run out of the
    // figures.
    rusage Usage {};
    ::wait4(Pid, &Status, 0, &Usage);
    // Death by a signal follows the shell's convention: signal 11 becomes 139.
    Result.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    Result.CpuSeconds = Usage.ru_utime.tv_sec + Usage.ru_utime.tv_usec / 1e6 + Usage.ru_stime.tv_sec
        + Usage.ru_stime.tv_usec / 1e6;
    Result.MaxRssKiB = Usage.ru_maxrss;
    // The trace's first line: the time the first REGISTER was sent, in UTC.
    const std::string Trace = ReadFile(Dir / ("trace-" + Tag));
    std::smatch Match;
    if (std::regex_search(Trace, Match,
                          std::regex(R"((\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)\.(\d+)Z sent)"))) {
        tm Parts {};
        Parts.tm_year = std::stoi(Match[1]) - 1900;
        Parts.tm_mon = std::stoi(Match[2]) - 1;
        Parts.tm_mday = std::stoi(Match[3]);
        Parts.tm_hour = std::stoi(Match[4]);
        Parts.tm_min = std::stoi(Match[5]);
        Parts.tm_sec = std::stoi(Match[6]);
        // timegm reads the parts as UTC whatever the local time zone. The digits after the dot are
        // taken as milliseconds: .045 adds 45000000 ns.
        const int64_t Sent = int64_t(timegm(&Parts)) * 1000000000 + std::stoll(Match[7]) * 1000000;
        Result.FirstRegisterMs = (Sent - Started) / 1e6;
    }
    // Lets the receiver take in the last packets still queued before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Must come before the move below, while no thread can still be adding to the map.
    Audio.Stop();
    Result.Streams = std::move(Audio.Streams);
    Sipp.Stop(SIGTERM);
    return Result;
}

// Percentiles are taken within each stream first, then their median and maximum across streams, so
// one badly paced stream stays visible among many good ones.
void Report(const char* Name, const TOutcome& Run, int Parallel)
{
    std::vector<double> P50, P99;
    size_t Packets = 0;
    for (const auto& [Port, Times] : Run.Streams) {
        const std::vector<double> Deviation = Deviations(Times);
        P50.push_back(Percentile(Deviation, 0.50));
        P99.push_back(Percentile(Deviation, 0.99));
        Packets += Times.size();
    }
    std::printf("%-22s exit %d, %zu streams, %zu packets\n", Name, Run.Status, Run.Streams.size(),
                Packets);
    // With no streams max_element would return the end iterator, so the empty case prints NAN
    // instead.
    std::printf("  pacing p50 per stream: median %.3f ms, worst %.3f ms\n", Percentile(P50, 0.5),
                P50.empty() ? NAN : *std::max_element(P50.begin(), P50.end()));
    std::printf("  pacing p99 per stream: median %.3f ms, worst %.3f ms\n", Percentile(P99, 0.5),
                P99.empty() ? NAN : *std::max_element(P99.begin(), P99.end()));
    std::printf(
        "  CPU %.2f s in all, %.3f s per delivery; resident memory %.1f MiB; start to first "
        "REGISTER %.1f ms\n",
        Run.CpuSeconds, Run.CpuSeconds / Parallel, Run.MaxRssKiB / 1024.0, Run.FirstRegisterMs);
}

} // namespace

int main(int argc, char** argv)
{
    int Parallel = 64;
    double Seconds = 30;
    bool Hog = false;
    // An option that lacks its value matches no branch and is skipped, leaving the default.
    for (int Index = 1; Index < argc; ++Index) {
        if (!std::strcmp(argv[Index], "--parallel") && Index + 1 < argc)
            Parallel = std::atoi(argv[++Index]);
        else if (!std::strcmp(argv[Index], "--seconds") && Index + 1 < argc)
            Seconds = std::atof(argv[++Index]);
        else if (!std::strcmp(argv[Index], "--hog"))
            Hog = true;
    }
    TTempDir Dir;
    // One byte per sample at 8000 samples a second, so 30 s makes 240000 bytes of data.
    WriteFile(Dir / "message.wav",
              WaveBytes(6, 1, 8000, 8, std::string(static_cast<size_t>(8000 * Seconds), '\x55')));

    // Beside a CPU hog: one busy thread per core, at normal priority.
    std::atomic<bool> HogStop = false;
    // The hogs span both runs, so the single stream and the parallel ones meet the same load.
    std::vector<std::thread> Hogs;
    if (Hog)
        for (unsigned Core = 0; Core < std::thread::hardware_concurrency(); ++Core)
            Hogs.emplace_back([&HogStop] {
                // volatile makes each increment a real load and store.
                volatile uint64_t Spin = 0;
                while (!HogStop)
                    Spin = Spin + 1;
            });

    std::printf("tonecast-send, %.0f s messages to SIPp on loopback%s\n", Seconds,
                Hog ? ", beside a CPU hog" : "");
    const TOutcome Alone = RunSend(Dir, TONECAST_SEND, 1, Seconds, "alone");
    Report("one stream alone", Alone, 1);
    const TOutcome Many = RunSend(Dir, TONECAST_SEND, Parallel, Seconds, "parallel");
    char Name[40];
    std::snprintf(Name, sizeof Name, "--parallel %d", Parallel);
    Report(Name, Many, Parallel);
    std::printf("targets: p50 <= 0.03 ms and p99 <= 3 ms every stream, < 64 MiB, < 50 ms to the "
                "first REGISTER\n");
    // The threads refer to HogStop and must be joined before main returns, since destroying a
    // joinable thread ends the program.
    HogStop = true;
    for (std::thread& Thread : Hogs)
        Thread.join();
    // Only the exit codes of the two runs decide the result; the pacing, memory and start-up
    // targets are printed for the reader to compare.
    return Alone.Status == 0 && Many.Status == 0 ? 0 : 1;
}

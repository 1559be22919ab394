// Window program benchmark, printed as one table:
// - start-up: the time from starting the program to its window shown, over several runs
//   (the program's trace mode reports the first show on stderr);
// - memory: the resident set of the idle program with its window open, a few seconds
//   after start-up, and its peak.
// The window runs under the platform of QT_QPA_PLATFORM, "offscreen" when unset.
//
// Usage: tonecast_bench_app [--runs N] [--idle SECONDS] [--program PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct TRun
{
    double StartMs = -1; // from spawn to "window shown"
    long RssKiB = -1; // resident set when idle
    long PeakKiB = -1; // the highest resident set so far
};

long StatusField(pid_t Pid, const char* Name)
{
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string Line; std::getline(Status, Line);) {
        if (Line.rfind(Name, 0) == 0)
            return std::strtol(Line.c_str() + std::strlen(Name), nullptr, 10);
    }
    return -1;
}

TRun RunOnce(const std::string& Program, int IdleSeconds)
{
    TRun Run;
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0)
        return Run;
    std::vector<std::string> Variables = { "TONECAST_TRACE=1" };
    if (!std::getenv("QT_QPA_PLATFORM"))
        Variables.emplace_back("QT_QPA_PLATFORM=offscreen");
    for (char** Item = environ; *Item; ++Item)
        Variables.emplace_back(*Item);
    std::vector<char*> Envp;
    for (std::string& Variable : Variables)
        Envp.push_back(Variable.data());
    Envp.push_back(nullptr);
    // Local ports of its own, so that runs never meet another SIP program's; the window
    // sends nothing without a click anyway.
    std::string Path = Program;
    std::string Options[] = { "--sip-port", "0" };
    char* Argv[] = { Path.data(), Options[0].data(), Options[1].data(), nullptr };

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 2);
    pid_t Pid = -1;
    const Clock::time_point Start = Clock::now();
    int Failed = posix_spawn(&Pid, Path.c_str(), &Actions, nullptr, Argv, Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    if (Failed) {
        ::close(Pipe[0]);
        return Run;
    }

    std::string Output;
    const Clock::time_point Deadline = Start + std::chrono::seconds(30);
    while (Output.find("window shown") == std::string::npos && Clock::now() < Deadline) {
        pollfd Poll { Pipe[0], POLLIN, 0 };
        if (::poll(&Poll, 1, 100) <= 0)
            continue;
        char Buffer[4096];
        ssize_t Count = ::read(Pipe[0], Buffer, sizeof Buffer);
        if (Count <= 0)
            break;
        Output.append(Buffer, static_cast<size_t>(Count));
    }
    if (Output.find("window shown") != std::string::npos) {
        Run.StartMs = std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
        std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds));
        Run.RssKiB = StatusField(Pid, "VmRSS:");
        Run.PeakKiB = StatusField(Pid, "VmHWM:");
    } else {
        std::fprintf(stderr, "the window was not shown:\n%s\n", Output.c_str());
    }
    ::kill(Pid, SIGTERM);
    ::waitpid(Pid, nullptr, 0);
    ::close(Pipe[0]);
    return Run;
}

template <typename T> T Median(std::vector<T> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values.empty() ? T {} : Values[Values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int Runs = 10;
    int IdleSeconds = 2;
    std::string Program = TONECAST_PROGRAM;
    for (int Index = 1; Index + 1 < argc; Index += 2) {
        std::string Option = argv[Index];
        if (Option == "--runs")
            Runs = std::max(1, std::atoi(argv[Index + 1]));
        else if (Option == "--idle")
            IdleSeconds = std::max(0, std::atoi(argv[Index + 1]));
        else if (Option == "--program")
            Program = argv[Index + 1];
    }

    std::vector<double> Starts;
    std::vector<long> Resident, Peaks;
    for (int Run = 0; Run < Runs; ++Run) {
        TRun Result = RunOnce(Program, IdleSeconds);
        if (Result.StartMs < 0)
            return 1;
        Starts.push_back(Result.StartMs);
        Resident.push_back(Result.RssKiB);
        Peaks.push_back(Result.PeakKiB);
    }
    const char* Platform = std::getenv("QT_QPA_PLATFORM");
    std::printf("tonecast window program, platform %s, %d runs\n",
                Platform ? Platform : "offscreen", Runs);
    std::printf("%-34s %10s %10s %10s\n", "measure", "min", "median", "max");
    std::printf("%-34s %10.1f %10.1f %10.1f\n", "start to window shown (ms)",
                *std::min_element(Starts.begin(), Starts.end()), Median(Starts),
                *std::max_element(Starts.begin(), Starts.end()));
    std::printf("%-34s %10.1f %10.1f %10.1f\n", "idle resident set (MiB)",
                *std::min_element(Resident.begin(), Resident.end()) / 1024.0,
                Median(Resident) / 1024.0,
                *std::max_element(Resident.begin(), Resident.end()) / 1024.0);
    std::printf("%-34s %10.1f %10.1f %10.1f\n", "peak resident set (MiB)",
                *std::min_element(Peaks.begin(), Peaks.end()) / 1024.0, Median(Peaks) / 1024.0,
                *std::max_element(Peaks.begin(), Peaks.end()) / 1024.0);
    return 0;
}

// tonecast-send: delivers a recorded message to one or more destinations without a
// window, for scripts, cron and job runners. One outcome per destination; the exit
// status is that of the first destination not delivered, or 0.

#include "delivery/LoopHost.h"
#include "media/Sound.h"
#include "net/UDP.h"
#include "send/Batch.h"
#include "send/Options.h"
#include "send/Report.h"
#include "send/Trace.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

int UsageError(const std::string& Message)
{
    std::fprintf(stderr, "%s: %s\n%s", ProgramName, Message.c_str(), UsageLine().c_str());
    return OutcomeInfo(TOutcome::Usage).ExitStatus;
}

// SIGINT and SIGTERM go to a thread of their own, which asks the loop to stop; every
// other thread has them blocked. A second signal ends the program at once.
class TSignalWatch
{
public:
    explicit TSignalWatch(TLoopHost& NewHost)
        : Host(&NewHost)
    {
        sigemptyset(&Signals);
        sigaddset(&Signals, SIGINT);
        sigaddset(&Signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
        std::thread([this] { Watch(); }).detach();
    }
    // The loop goes away after this: a late signal posts nothing.
    ~TSignalWatch()
    {
        std::lock_guard Guard(Lock);
        Host = nullptr;
    }
    TSignalWatch(const TSignalWatch&) = delete;
    TSignalWatch& operator=(const TSignalWatch&) = delete;

    std::function<void()> OnSignal; // on the loop's thread

private:
    void Watch()
    {
        for (;;) {
            int Number = 0;
            if (sigwait(&Signals, &Number) != 0)
                continue;
            if (Count.fetch_add(1) >= 1)
                std::_Exit(OutcomeInfo(TOutcome::Interrupted).ExitStatus);
            std::lock_guard Guard(Lock);
            if (Host)
                Host->Post([this] {
                    if (OnSignal)
                        OnSignal();
                });
        }
    }

    sigset_t Signals {};
    std::mutex Lock;
    TLoopHost* Host;
    std::atomic<int> Count { 0 };
};

} // namespace

int main(int argc, char** argv)
{
    TParsed Parsed = ParseOptions(argc, argv);
    switch (Parsed.Action) {
    case TParsed::TAction::Help:
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    case TParsed::TAction::Version:
        std::printf("%s %s\n", ProgramName, TONECAST_VERSION);
        return 0;
    case TParsed::TAction::Usage:
        return UsageError(Parsed.Error);
    case TParsed::TAction::Send:
        break;
    }
    TSendOptions& Options = Parsed.Options;
    std::string Error;
    TTraceWriter Trace;
    if (!ReadPassword(Options, Options.Base.Password, Error) || !Trace.Open(Options.Trace, Error))
        return UsageError(Error);
    NetworkStartup();

    TLoopHost Host;
    TProgressWriter Progress(Options.Quiet);
    auto Record = [&](size_t Index, const TDeliveryResult& Result) {
        Progress.Outcome(Options.Destinations[Index], Result);
        if (Options.Json) {
            std::fputs(JsonLine(Options.Destinations[Index], Result).c_str(), stdout);
            std::fflush(stdout);
        }
    };
    TSignalWatch Signals(Host);

    // The message is read and checked once, before anything is sent.
    try {
        Options.Base.Message
            = std::make_shared<const TSoundMessage>(LoadSoundMessage(Options.Base.SoundFile));
    } catch (const std::exception& Failure) {
        TDeliveryResult Result;
        Result.Outcome = TOutcome::BadFile;
        Result.Detail = Failure.what();
        Result.EndTime = std::chrono::system_clock::now();
        for (size_t Index = 0; Index < Options.Destinations.size(); ++Index)
            Record(Index, Result);
        return OutcomeInfo(TOutcome::BadFile).ExitStatus;
    }

    TBatch Batch(Host, Options);
    Batch.OnProgress = [&](size_t Index, const TProgress& Step) {
        Progress.Step(Options.Destinations[Index], Step);
    };
    if (Trace.Enabled())
        Batch.OnTrace = [&](size_t Index, const TTraceRecord& Datagram) {
            Trace.Write(Options.Destinations[Index], Datagram);
        };
    Batch.OnResult = Record;
    Signals.OnSignal = [&Batch] { Batch.Stop(); };
    Batch.Run();
    Progress.Finish();
    return Batch.ExitStatus();
}

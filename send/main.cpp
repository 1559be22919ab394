// tonecast-send: delivers a recorded message to one or more destinations without a
// window, for scripts, cron and job runners. One outcome per destination; the exit
// status is that of the first destination not delivered, or 0.

#include "delivery/LoopHost.h"
#include "media/Sound.h"
#include "media/Speech.h"
#include "net/UDP.h"
#include "send/Batch.h"
#include "send/Options.h"
#include "send/Report.h"
#include "send/Trace.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

int UsageError(const std::vector<std::string>& Faults)
{
    for (const std::string& Fault : Faults)
        std::fprintf(stderr, "%s: %s\n", ProgramName, PrintableText(Fault).c_str());
    std::fputs(UsageLine().c_str(), stderr);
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
    bool Received() const { return Count.load() > 0; }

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

// Reads and checks the message on a thread of its own while the loop waits for it or
// for a signal. False on a signal; otherwise Settings.Message is set, or BadFile.
bool CheckMessage(TLoopHost& Host, const TSignalWatch& Signals, TDeliverySettings& Settings,
                  std::optional<TDeliveryResult>& BadFile)
{
    struct TCheck
    {
        std::shared_ptr<const TSoundMessage> Message;
        std::optional<TDeliveryResult> Failure;
        bool Done = false;
    };
    auto Check = std::make_shared<TCheck>();
    // The thread keeps what it needs; the program may end before it does.
    std::thread([Check, &Host, File = Settings.SoundFile, Speech = Settings.Speech,
                 Result = std::make_shared<TCheck>()]() mutable {
        try {
            // A text to speak is rendered by the speech program (a process of its own);
            // a missing or failing engine is a bad file, and nothing is dialled.
            Result->Message = std::make_shared<const TSoundMessage>(
                Speech.Text.empty() ? LoadSoundMessage(File) : RenderSpeech(Speech));
        } catch (const std::exception& Failure) {
            TDeliveryResult Bad;
            Bad.Outcome = TOutcome::BadFile;
            Bad.Attempts = 0; // no call placed
            Bad.Detail = Failure.what();
            Bad.EndTime = std::chrono::system_clock::now();
            Result->Failure = std::move(Bad);
        }
        Host.Post([Check, Result] {
            *Check = std::move(*Result);
            Check->Done = true;
        });
    }).detach();
    while (!Check->Done && !Signals.Received())
        Host.RunUntil([&] { return Check->Done || Signals.Received(); }, std::chrono::hours(1));
    if (!Check->Done)
        return false;
    Settings.Message = Check->Message;
    BadFile = Check->Failure;
    return true;
}

} // namespace

namespace {

// How each destination is named in the progress: as given, with its place in the list
// when it is given more than once.
std::vector<std::string> Labels(const std::vector<std::string>& Destinations)
{
    std::vector<std::string> Result;
    for (size_t Index = 0; Index < Destinations.size(); ++Index) {
        const bool Repeated
            = std::count(Destinations.begin(), Destinations.end(), Destinations[Index]) > 1;
        std::string Name = Destinations[Index];
        if (!Name.empty() && Name.back() == '\r')
            Name.pop_back();
        Result.push_back(Name + (Repeated ? " #" + std::to_string(Index + 1) : std::string()));
    }
    return Result;
}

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
        return UsageError({ Parsed.Error });
    case TParsed::TAction::Send:
        break;
    }
    TSendOptions& Options = Parsed.Options;
    std::string Error;
    if (!ReadPassword(Options, Options.Base.Password, Error))
        return UsageError({ Error });
    if (std::vector<std::string> Faults = CheckInput(Options); !Faults.empty())
        return UsageError(Faults);
    TTraceWriter Trace;
    if (!Trace.Open(Options.Trace, Options.Json, Error))
        return UsageError({ Error });
    NetworkStartup();

    TLoopHost Host;
    const std::vector<std::string> Names = Labels(Options.Destinations);
    TProgressWriter Progress(Options.Quiet,
                             Options.Parallel > 1 && Options.Destinations.size() > 1);
    auto Record = [&](size_t Index, const TDeliveryResult& Result) {
        Progress.Outcome(Index, Names[Index], Result);
        if (Options.Json) {
            std::fputs(JsonLine(Options.Destinations[Index], Result).c_str(), stdout);
            std::fflush(stdout);
        }
    };
    TSignalWatch Signals(Host);
    const auto Interrupted = [&] {
        TDeliveryResult Result;
        Result.Outcome = TOutcome::Interrupted;
        Result.EndTime = std::chrono::system_clock::now();
        for (size_t Index = 0; Index < Options.Destinations.size(); ++Index)
            Record(Index, Result);
    };

    // The message is read and checked once, before anything is sent, on a thread of its
    // own: a signal meanwhile ends the program at once (nothing was sent).
    std::optional<TDeliveryResult> BadFile;
    if (!CheckMessage(Host, Signals, Options.Base, BadFile)) {
        Interrupted();
        std::fflush(nullptr);
        std::_Exit(OutcomeInfo(TOutcome::Interrupted).ExitStatus);
    }
    if (BadFile) {
        for (size_t Index = 0; Index < Options.Destinations.size(); ++Index)
            Record(Index, *BadFile);
        return OutcomeInfo(TOutcome::BadFile).ExitStatus;
    }

    TBatch Batch(Host, Options);
    Batch.OnProgress
        = [&](size_t Index, const TProgress& Step) { Progress.Step(Index, Names[Index], Step); };
    if (Trace.Enabled())
        Batch.OnTrace = [&](size_t Index, const TTraceRecord& Datagram) {
            Trace.Write(Names[Index], Datagram);
        };
    Batch.OnResult = Record;
    Signals.OnSignal = [&Batch] { Batch.Stop(); };
    Batch.Run();
    Progress.Finish();
    return Signals.Received() ? OutcomeInfo(TOutcome::Interrupted).ExitStatus : Batch.ExitStatus();
}

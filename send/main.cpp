// tonecast-send: delivers a recorded message to one or more destinations without a
// window, for scripts, cron and job runners. One outcome per destination; the exit
// status is that of the first destination not delivered, or 0.

#include "delivery/Delivery.h"
#include "delivery/LoopHost.h"
#include "delivery/Outcome.h"
#include "media/Sound.h"
#include "net/UDP.h"
#include "sip/SIP.h"

#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* ProgramName = "tonecast-send";

// The options, in the order of --help and of the manual page.
struct TOptionText
{
    const char* Name;
    int Key;
    int HasArgument;
    const char* Argument;
    const char* Help;
};

enum : int {
    OptAccount = 256,
    OptDomain,
    OptTo,
    OptName,
    OptPasswordFile,
    OptServerPort,
    OptProxy,
    OptExpires,
    OptNoNat,
    OptHeader,
    OptSipPort,
    OptRtpPort,
    OptRingTimeout,
    OptTimeout,
    OptPause,
    OptParallel,
    OptTrace,
    OptJson,
    OptQuiet,
    OptHelp,
    OptVersion,
};

// clang-format off
const TOptionText OptionTexts[] = {
    { "account", OptAccount, required_argument, "ID", "SIP account id (user part), required" },
    { "domain", OptDomain, required_argument, "DOMAIN", "SIP domain; its server is sent everything, required" },
    { "to", OptTo, required_argument, "DEST", "destination (number, user or SIP URI); repeat for several" },
    { "name", OptName, required_argument, "TEXT", "display name (default \"Anonymous\")" },
    { "password-file", OptPasswordFile, required_argument, "FILE", "read the password (or {HA1}) from the first line of FILE;\n"
      "                        otherwise from the environment variable TONECAST_PASSWORD" },
    { "server-port", OptServerPort, required_argument, "N", "port of the SIP server (default: the domain's DNS SRV\n"
      "                        records, else 5060)" },
    { "proxy", OptProxy, required_argument, "URI", "send every request through this outbound proxy\n"
      "                        (e.g. sip:proxy.example.net:5070;lr); the domain stays\n"
      "                        the registrar" },
    { "expires", OptExpires, required_argument, "S", "registration lifetime asked for, in seconds (default 1800);\n"
      "                        a registrar's 423 raises it to its minimum" },
    { "no-nat", OptNoNat, no_argument, nullptr, "keep this host's own address in Contact and SDP, even when\n"
      "                        the registrar saw another (a NAT)" },
    { "header", OptHeader, required_argument, "'NAME: VALUE'", "add this header to the INVITE (repeatable), e.g.\n"
      "                        'P-Asserted-Identity: <sip:+33123456789@example.net>'" },
    { "sip-port", OptSipPort, required_argument, "N", "local SIP port (default 0: any free port)" },
    { "rtp-port", OptRtpPort, required_argument, "N", "local RTP port, RTCP on N + 1 (default: any free pair)" },
    { "ring-timeout", OptRingTimeout, required_argument, "S", "CANCEL an unanswered call after S seconds (default 60; 0: never)" },
    { "timeout", OptTimeout, required_argument, "S", "give each destination at most S seconds in all (default: no limit)" },
    { "pause", OptPause, required_argument, "S", "wait S seconds between one destination and the next (default 0)" },
    { "parallel", OptParallel, required_argument, "N", "up to N destinations at once, each with its own ports (default 1)" },
    { "trace", OptTrace, required_argument, "FILE|-", "write every SIP datagram sent and received, with time and\n"
      "                        addresses, to FILE (- for standard output)" },
    { "json", OptJson, no_argument, nullptr, "one JSON object per destination on standard output" },
    { "quiet", OptQuiet, no_argument, nullptr, "no progress on standard error" },
    { "help", OptHelp, no_argument, nullptr, "show this help and exit" },
    { "version", OptVersion, no_argument, nullptr, "show the version and exit" },
};
// clang-format on

std::string UsageLine()
{
    return std::string("usage: ") + ProgramName
        + " [OPTIONS] --account ID --domain DOMAIN --to DEST [--to DEST ...] FILE\n";
}

std::string HelpText()
{
    std::string Text = UsageLine();
    Text += "Delivers the recorded message in FILE (WAV, MP3, FLAC, Ogg, Opus, AIFF) to each\n"
            "destination over SIP: register, call, play the message, hang up, un-register.\n"
            "\nOptions:\n";
    for (const TOptionText& Option : OptionTexts) {
        std::string Left = std::string("  --") + Option.Name;
        if (Option.Argument)
            Left += std::string(" ") + Option.Argument;
        if (Left.size() < 24)
            Left.resize(24, ' ');
        else
            Left += "\n" + std::string(24, ' ');
        Text += Left + Option.Help + "\n";
    }
    Text += "\nExit status (the first destination not delivered, else 0):\n";
    for (const TOutcomeInfo& Row : OutcomeTable) {
        char Line[160];
        std::snprintf(Line, sizeof Line, "  %2d  %-15s %s\n", Row.ExitStatus,
                      std::string(Row.JsonName).c_str(), std::string(Row.When).c_str());
        Text += Line;
    }
    return Text;
}

[[noreturn]] void UsageError(const std::string& Message)
{
    std::fprintf(stderr, "%s: %s\n%s", ProgramName, Message.c_str(), UsageLine().c_str());
    std::exit(OutcomeInfo(TOutcome::Usage).ExitStatus);
}

uint16_t ReadPort(const char* Name, const char* Text, uint32_t Lowest, uint32_t Highest)
{
    char* End = nullptr;
    errno = 0;
    unsigned long Value = std::strtoul(Text, &End, 10);
    if (!*Text || *End || errno || Text[0] == '-' || Value < Lowest || Value > Highest)
        UsageError(std::string("--") + Name + ": invalid port number \"" + Text + "\"");
    return static_cast<uint16_t>(Value);
}

double ReadSeconds(const char* Name, const char* Text)
{
    char* End = nullptr;
    errno = 0;
    double Value = std::strtod(Text, &End);
    if (!*Text || *End || errno || !std::isfinite(Value) || Value < 0 || Value > 86400 * 365)
        UsageError(std::string("--") + Name + ": invalid number of seconds \"" + Text + "\"");
    return Value;
}

std::chrono::milliseconds Milliseconds(double Seconds)
{
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(Seconds * 1000)));
}

struct TSendOptions
{
    TDeliverySettings Base;
    std::vector<std::string> Destinations;
    std::string PasswordFile;
    double Timeout = 0;
    double Pause = 0;
    unsigned Parallel = 1;
    std::string Trace;
    bool Json = false;
    bool Quiet = false;
};

TSendOptions ParseOptions(int argc, char** argv)
{
    std::vector<option> Long;
    for (const TOptionText& Option : OptionTexts)
        Long.push_back({ Option.Name, Option.HasArgument, nullptr, Option.Key });
    Long.push_back({ nullptr, 0, nullptr, 0 });

    // A password typed on the command line would show in every local user's process list,
    // and getopt would take "--password" for an abbreviation of "--password-file" and
    // name the password as a file in its error. Refused before anything reads it.
    for (int Index = 1; Index < argc && std::strcmp(argv[Index], "--") != 0; ++Index) {
        const std::string_view Argument = argv[Index];
        const std::string_view Name = Argument.substr(0, Argument.find('='));
        if (Name.size() > 2 && Name.starts_with("--pass") && Name != "--password-file")
            UsageError("the password is never given on the command line: use "
                       "--password-file FILE or TONECAST_PASSWORD");
    }

    TSendOptions Options;
    bool HaveAccount = false, HaveDomain = false;
    opterr = 0;
    for (;;) {
        int Index = 0;
        int Key = getopt_long(argc, argv, "+:", Long.data(), &Index);
        if (Key == -1)
            break;
        switch (Key) {
        case OptAccount:
            Options.Base.AccountId = optarg;
            HaveAccount = true;
            break;
        case OptDomain:
            Options.Base.Domain = optarg;
            HaveDomain = true;
            break;
        case OptTo:
            Options.Destinations.emplace_back(optarg);
            break;
        case OptName:
            Options.Base.DisplayName = optarg;
            break;
        case OptPasswordFile:
            Options.PasswordFile = optarg;
            break;
        case OptServerPort:
            Options.Base.ServerPort = ReadPort("server-port", optarg, 1, 65535);
            break;
        case OptProxy: {
            TProxyURI Proxy;
            if (!ReadProxyURI(optarg, Proxy))
                UsageError(std::string("--proxy: not a sip: URI \"") + optarg + "\"");
            Options.Base.Proxy = optarg;
            break;
        }
        case OptExpires: {
            char* End = nullptr;
            const unsigned long Value = std::strtoul(optarg, &End, 10);
            if (!*optarg || *End || optarg[0] == '-' || Value < 1 || Value > 0x7FFFFFFFul)
                UsageError(std::string("--expires: invalid number of seconds \"") + optarg + "\"");
            Options.Base.Expires = static_cast<uint32_t>(Value);
            break;
        }
        case OptNoNat:
            Options.Base.NoNat = true;
            break;
        case OptHeader: {
            std::string Line, Error;
            if (!ReadUserHeader(optarg, Line, Error))
                UsageError("--header: " + Error);
            Options.Base.Headers.push_back(Line);
            break;
        }
        case OptSipPort:
            Options.Base.SipPort = ReadPort("sip-port", optarg, 0, 65535);
            break;
        case OptRtpPort:
            Options.Base.RtpPort = ReadPort("rtp-port", optarg, 1, 65534);
            break;
        case OptRingTimeout:
            Options.Base.RingTimeout = Milliseconds(ReadSeconds("ring-timeout", optarg));
            break;
        case OptTimeout:
            Options.Timeout = ReadSeconds("timeout", optarg);
            break;
        case OptPause:
            Options.Pause = ReadSeconds("pause", optarg);
            break;
        case OptParallel: {
            char* End = nullptr;
            unsigned long Value = std::strtoul(optarg, &End, 10);
            if (!*optarg || *End || optarg[0] == '-' || Value < 1 || Value > 1024)
                UsageError(std::string("--parallel: invalid count \"") + optarg + "\"");
            Options.Parallel = static_cast<unsigned>(Value);
            break;
        }
        case OptTrace:
            Options.Trace = optarg;
            break;
        case OptJson:
            Options.Json = true;
            break;
        case OptQuiet:
            Options.Quiet = true;
            break;
        case OptHelp:
            std::fputs(HelpText().c_str(), stdout);
            std::exit(0);
        case OptVersion:
            std::printf("%s %s\n", ProgramName, TONECAST_VERSION);
            std::exit(0);
        case ':':
            UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (!HaveAccount)
        UsageError("--account is required");
    if (!HaveDomain)
        UsageError("--domain is required");
    if (Options.Destinations.empty())
        UsageError("at least one --to is required");
    if (optind + 1 != argc)
        UsageError(optind == argc ? "the sound FILE is missing" : "only one sound FILE is taken");
    Options.Base.SoundFile = argv[optind];
    if (Options.Base.SipPort != 0 && Options.Base.SipPort + Options.Parallel - 1 > 65535)
        UsageError("--sip-port: no room for the ports of --parallel");
    if (Options.Base.RtpPort != 0 && Options.Base.RtpPort + 2 * (Options.Parallel - 1) > 65534)
        UsageError("--rtp-port: no room for the ports of --parallel");
    return Options;
}

// The password: the first line of the password file, else TONECAST_PASSWORD, else empty.
std::string ReadPassword(const TSendOptions& Options)
{
    if (!Options.PasswordFile.empty()) {
        std::ifstream File(Options.PasswordFile);
        if (!File)
            UsageError("--password-file: cannot read \"" + Options.PasswordFile
                       + "\": " + std::strerror(errno));
        std::string Line;
        std::getline(File, Line);
        if (!Line.empty() && Line.back() == '\r')
            Line.pop_back();
        return Line;
    }
    if (const char* Value = std::getenv("TONECAST_PASSWORD"))
        return Value;
    return {};
}

std::string JsonString(std::string_view Text)
{
    std::string Out = "\"";
    for (unsigned char C : Text) {
        switch (C) {
        case '"':
            Out += "\\\"";
            break;
        case '\\':
            Out += "\\\\";
            break;
        case '\n':
            Out += "\\n";
            break;
        case '\r':
            Out += "\\r";
            break;
        case '\t':
            Out += "\\t";
            break;
        default:
            if (C < 0x20) {
                char Escape[8];
                std::snprintf(Escape, sizeof Escape, "\\u%04x", C);
                Out += Escape;
            } else {
                Out += static_cast<char>(C);
            }
        }
    }
    return Out + "\"";
}

std::string UtcText(std::chrono::system_clock::time_point Time)
{
    const auto Milli
        = std::chrono::duration_cast<std::chrono::milliseconds>(Time.time_since_epoch()).count();
    const time_t Seconds = static_cast<time_t>(Milli / 1000);
    tm Parts {};
    gmtime_r(&Seconds, &Parts);
    char Text[96];
    std::snprintf(Text, sizeof Text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Parts.tm_year + 1900,
                  Parts.tm_mon + 1, Parts.tm_mday, Parts.tm_hour, Parts.tm_min, Parts.tm_sec,
                  static_cast<int>(Milli % 1000));
    return Text;
}

std::string Seconds1(double Value)
{
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.2f", Value);
    return Text;
}

std::string JsonLine(const std::string& Destination, const TDeliveryResult& Result)
{
    const TOutcomeInfo& Info = OutcomeInfo(Result.Outcome);
    std::string Line = "{\"destination\":" + JsonString(Destination) + ",\"outcome\":"
        + JsonString(Info.JsonName) + ",\"exit_status\":" + std::to_string(Info.ExitStatus)
        + ",\"sip_status\":" + std::to_string(Result.SipStatus)
        + ",\"seconds_played\":" + Seconds1(Result.SecondsPlayed)
        + ",\"message_seconds\":" + Seconds1(Result.MessageSeconds) + ",\"answer_time\":"
        + (Result.AnswerTime ? JsonString(UtcText(*Result.AnswerTime)) : std::string("null"))
        + ",\"end_time\":" + JsonString(UtcText(Result.EndTime));
    if (!Result.Detail.empty())
        Line += ",\"detail\":" + JsonString(Result.Detail);
    return Line + "}\n";
}

// Progress on standard error: a line per step, or one live line on a terminal.
class TProgressWriter
{
public:
    TProgressWriter(bool NewQuiet)
        : Quiet(NewQuiet)
        , Terminal(::isatty(STDERR_FILENO) == 1)
    { }

    void Step(const std::string& Destination, const TProgress& Progress)
    {
        if (Quiet)
            return;
        std::string Text = Destination + ": " + std::string(StepInfo(Progress.Step).English);
        if (Progress.Step == TStep::Playing) {
            const long Played = std::lround(std::floor(Progress.SecondsPlayed));
            // Every few seconds as lines; every second on the live line.
            if (!Terminal && Played % 5 != 0)
                return;
            Text += " " + std::to_string(Played) + " s / "
                + std::to_string(std::lround(Progress.MessageSeconds)) + " s";
        }
        Write(Text, false);
    }

    void Outcome(const std::string& Destination, const TDeliveryResult& Result)
    {
        if (Quiet)
            return;
        std::string Text = Destination + ": " + std::string(OutcomeInfo(Result.Outcome).English);
        if (Result.Outcome == TOutcome::Delivered || Result.Outcome == TOutcome::HungUpEarly)
            Text += " (" + std::to_string(std::lround(Result.SecondsPlayed)) + " s)";
        if (Result.Outcome == TOutcome::Rejected || Result.Outcome == TOutcome::Busy)
            Text += " (" + std::to_string(Result.SipStatus) + ")";
        if (!Result.Detail.empty())
            Text += ": " + Result.Detail;
        Write(Text, true);
    }

    void Finish()
    {
        if (Terminal && LiveShown)
            std::fputs("\r\033[K", stderr);
        LiveShown = false;
    }

private:
    void Write(const std::string& Text, bool Lasting)
    {
        if (Terminal) {
            std::fprintf(stderr, "\r\033[K%s%s", Text.c_str(), Lasting ? "\n" : "");
            LiveShown = !Lasting;
        } else {
            std::fprintf(stderr, "%s: %s\n", ProgramName, Text.c_str());
        }
        std::fflush(stderr);
    }

    bool Quiet;
    bool Terminal;
    bool LiveShown = false;
};

// The SIP trace: each datagram with its time and addresses, then its text.
class TTraceWriter
{
public:
    explicit TTraceWriter(const std::string& Name)
    {
        if (Name.empty())
            return;
        if (Name == "-") {
            File = stdout;
            return;
        }
        // The trace holds Call-IDs and digest answers: readable by its owner only.
        int Descriptor = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (Descriptor == -1 || !(File = ::fdopen(Descriptor, "w")))
            UsageError("--trace: cannot create \"" + Name + "\": " + std::strerror(errno));
        Owned = true;
    }
    ~TTraceWriter()
    {
        if (Owned)
            std::fclose(File);
    }
    TTraceWriter(const TTraceWriter&) = delete;
    TTraceWriter& operator=(const TTraceWriter&) = delete;

    bool Enabled() const { return File != nullptr; }

    void Write(const std::string& Destination, const TTraceRecord& Record)
    {
        std::string Text;
        Text.reserve(Record.Text.size());
        for (size_t At = 0; At < Record.Text.size(); ++At)
            if (!(Record.Text[At] == '\r' && At + 1 < Record.Text.size()
                  && Record.Text[At + 1] == '\n'))
                Text += Record.Text[At];
        if (Text.empty() || Text.back() != '\n')
            Text += '\n';
        std::fprintf(File, "%s %s %s %s %s [%s]\n%s\n", UtcText(Record.Time).c_str(),
                     Record.Sent ? "sent" : "received", Record.Local.c_str(),
                     Record.Sent ? "->" : "<-", Record.Remote.c_str(), Destination.c_str(),
                     Text.c_str());
        std::fflush(File);
    }

private:
    FILE* File = nullptr;
    bool Owned = false;
};

std::atomic<int> SignalCount { 0 };

// One place of --parallel: its ports and the delivery it runs.
struct TSlot
{
    std::unique_ptr<TDelivery> Delivery;
    size_t Destination = 0;
    std::chrono::steady_clock::time_point ReadyAt {};
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
    bool Done = false;
};

} // namespace

int main(int argc, char** argv)
{
    TSendOptions Options = ParseOptions(argc, argv);
    Options.Base.Password = ReadPassword(Options);
    TTraceWriter Trace(Options.Trace);
    NetworkStartup();

    // SIGINT and SIGTERM go to a thread of their own, which asks the loop to stop;
    // every other thread has them blocked.
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGINT);
    sigaddset(&Signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);

    TLoopHost Host;
    TProgressWriter Progress(Options.Quiet);
    std::vector<std::optional<TDeliveryResult>> Results(Options.Destinations.size());
    size_t Reported = 0;
    auto Record = [&](size_t Index, const TDeliveryResult& Result) {
        Results[Index] = Result;
        ++Reported;
        Progress.Outcome(Options.Destinations[Index], Result);
        if (Options.Json) {
            std::fputs(JsonLine(Options.Destinations[Index], Result).c_str(), stdout);
            std::fflush(stdout);
        }
    };

    std::thread SignalThread([&Signals, &Host] {
        for (;;) {
            int Number = 0;
            if (sigwait(&Signals, &Number) != 0)
                continue;
            // A second signal while stopping ends the program at once.
            if (SignalCount.fetch_add(1) >= 1)
                std::_Exit(OutcomeInfo(TOutcome::Interrupted).ExitStatus);
            Host.Post([] {});
        }
    });
    SignalThread.detach();

    // The message is read and checked once, before anything is sent.
    try {
        Options.Base.Message
            = std::make_shared<const TSoundMessage>(LoadSoundMessage(Options.Base.SoundFile));
    } catch (const std::exception& Error) {
        TDeliveryResult Result;
        Result.Outcome = TOutcome::BadFile;
        Result.Detail = Error.what();
        Result.EndTime = std::chrono::system_clock::now();
        for (size_t Index = 0; Index < Options.Destinations.size(); ++Index)
            Record(Index, Result);
        return OutcomeInfo(TOutcome::BadFile).ExitStatus;
    }

    std::vector<TSlot> Slots(std::min<size_t>(Options.Parallel, Options.Destinations.size()));
    size_t Next = 0;
    bool Stopping = false;
    auto Pause = Milliseconds(Options.Pause);

    auto StartIn = [&](size_t SlotIndex) {
        TSlot& Slot = Slots[SlotIndex];
        const size_t Index = Next++;
        TDeliverySettings Settings = Options.Base;
        Settings.Destination = Options.Destinations[Index];
        if (Settings.SipPort != 0)
            Settings.SipPort = static_cast<uint16_t>(Settings.SipPort + SlotIndex);
        if (Settings.RtpPort != 0)
            Settings.RtpPort = static_cast<uint16_t>(Settings.RtpPort + 2 * SlotIndex);
        Slot.Destination = Index;
        Slot.Done = false;
        Slot.Delivery = std::make_unique<TDelivery>(Host, std::move(Settings));
        const std::string& Name = Options.Destinations[Index];
        Slot.Delivery->OnProgress
            = [&Progress, &Name](const TProgress& Step) { Progress.Step(Name, Step); };
        if (Trace.Enabled())
            Slot.Delivery->OnTrace
                = [&Trace, &Name](const TTraceRecord& Datagram) { Trace.Write(Name, Datagram); };
        Slot.Delivery->OnFinished = [&, SlotIndex, Index](const TDeliveryResult& Result) {
            Record(Index, Result);
            Slots[SlotIndex].Done = true;
            Slots[SlotIndex].ReadyAt = std::chrono::steady_clock::now() + Pause;
        };
        Slot.Deadline = Options.Timeout > 0
            ? std::chrono::steady_clock::now() + Milliseconds(Options.Timeout)
            : std::chrono::steady_clock::time_point::max();
        Slot.Delivery->Start();
    };

    for (;;) {
        const auto Now = std::chrono::steady_clock::now();
        if (SignalCount.load() > 0 && !Stopping) {
            Stopping = true;
            for (TSlot& Slot : Slots)
                if (Slot.Delivery && !Slot.Done)
                    Slot.Delivery->Stop();
            // Destinations never begun are interrupted too.
            TDeliveryResult Result;
            Result.Outcome = TOutcome::Interrupted;
            Result.MessageSeconds = Options.Base.Message->Seconds();
            Result.EndTime = std::chrono::system_clock::now();
            while (Next < Options.Destinations.size())
                Record(Next++, Result);
        }
        bool Active = false;
        for (size_t SlotIndex = 0; SlotIndex < Slots.size(); ++SlotIndex) {
            TSlot& Slot = Slots[SlotIndex];
            if (Slot.Delivery && Slot.Done)
                Slot.Delivery.reset();
            if (Slot.Delivery) {
                Active = true;
                if (Now >= Slot.Deadline) {
                    Slot.Deadline = std::chrono::steady_clock::time_point::max();
                    Slot.Delivery->Stop(true);
                }
                continue;
            }
            if (!Stopping && Next < Options.Destinations.size() && Now >= Slot.ReadyAt) {
                StartIn(SlotIndex);
                Active = true;
            }
        }
        if (!Active && (Stopping || Next >= Options.Destinations.size()))
            break;
        Host.RunUntil(
            [&] {
                if (SignalCount.load() > 0 && !Stopping)
                    return true;
                for (const TSlot& Slot : Slots)
                    if (Slot.Done && Slot.Delivery)
                        return true;
                return false;
            },
            std::chrono::milliseconds(50));
    }
    Progress.Finish();

    for (const std::optional<TDeliveryResult>& Result : Results)
        if (Result && Result->Outcome != TOutcome::Delivered)
            return OutcomeInfo(Result->Outcome).ExitStatus;
    return 0;
}

// How quickly and how cheaply tonecast-send answers its server, against SIPp on loopback.
// 1. One delivery's CPU beside baresip's, in the same run: both call a SIPp callee and
//    play the same message (16-bit PCM, 8 kHz); CPU and voluntary context switches from
//    wait4.
// 2. --parallel N (256 and 512 by default): every SIP datagram on the wire is captured
//    (dumpcap on lo); for each final response from the server, the time until our next
//    datagram in that call (credentials after a 401, INVITE after the REGISTER's 200, ACK
//    after the INVITE's 200, un-REGISTER after the BYE's 200): p50, p99, worst; and the
//    datagrams sent twice, by us and by the server.
// usage: tonecast_bench_answer [--seconds S] [--parallel N ...] [--no-baresip] [--realtime]

#include "CalleeAnswer.h"
#include "Process.h"
#include "WaveFile.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

using namespace TestProcess;

namespace {

// A socket that takes the audio and drops it: a port where nobody listens would answer
// every packet with an ICMP error.
struct TDrain
{
    int Socket = -1;
    uint16_t Port = 0;
    // Written by the destructor's thread while the drain thread reads it, hence atomic.
    std::atomic<bool> Stopped = false;
    std::thread Thread;

    // The thread starts last, once Port is filled in and the timeout is set, because it uses the
    // socket at once. Callers read Port to tell the callee where audio should go.
    TDrain()
    {
        Socket = LoopbackUdpSocket(Port);
        // 100000 µs, so recv returns at least every 100 ms even when no audio arrives. Without it
        // the loop would not get back to Stopped on a silent socket and the destructor's join
        // would hang.
        timeval Wait { 0, 100000 };
        ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
        Thread = std::thread([this] {
            char Data[2048];
            while (!Stopped)
                (void)::recv(Socket, Data, sizeof Data, 0);
        });
    }
    ~TDrain()
    {
        // The order matters: flag, join, close. Closing first would leave the thread calling recv
        // on a descriptor number that the process may already have reused.
        Stopped = true;
        Thread.join();
        ::close(Socket);
    }
};

// What one child process cost. RunMeasured fills it in; RunBaresip then replaces Status with that
// of its SIPp callee.
struct TUsage
{
    // The exit code, 128 plus the signal number for a child killed by a signal, or -1 when it
    // could not be started.
    int Status = -1;
    double CpuSeconds = 0;
    // How often the process gave up the CPU by itself, typically to wait for something; a measure
    // of how often it wakes up.
    long VoluntarySwitches = 0;
    double WallSeconds = 0;
};

// Runs Arguments to its end, its output in Output.out/.err, and measures it.
TUsage RunMeasured(const std::vector<std::string>& Arguments, const std::string& Output,
                   const std::vector<std::string>& Extra = {})
{
    // posix_spawnp wants arrays of writable char pointers, so the strings are copied. Copy must
    // not change once Argv points into it.
    std::vector<std::string> Copy = Arguments;
    std::vector<char*> Argv;
    for (std::string& Argument : Copy)
        Argv.push_back(Argument.data());
    Argv.push_back(nullptr);
    // Extra goes ahead of the inherited environment: if a name occurs in both, a lookup that takes
    // the first match, as glibc's getenv does, finds the value from Extra.
    std::vector<std::string> Variables = Extra;
    for (char** Item = environ; *Item; ++Item)
        Variables.emplace_back(*Item);
    // The pointers are taken only when Variables is complete. Growing it afterwards could move the
    // strings and leave Envp dangling.
    std::vector<char*> Envp;
    for (std::string& Variable : Variables)
        Envp.push_back(Variable.data());
    Envp.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters because each --parallel run writes to the same "send" files: AnswerTimes
    // must find only its own run's lines in them.
    posix_spawn_file_actions_addopen(&Actions, 1, (Output + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&Actions, 2, (Output + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    TUsage Result;
    pid_t Pid = -1;
    // Taken before the spawn, so the wall time includes the program's start-up. The steady clock
    // is not moved by changes to the system time.
    const auto Begin = std::chrono::steady_clock::now();
    const int Spawned = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    // posix_spawnp returns its error instead of setting errno. Nothing was started, so there is no
    // child to wait for, and the caller gets Status -1 with zero figures.
    if (Spawned != 0)
        return Result;
    int Status = 0;
    // wait4 reports this one child with the descendants it waited for. getrusage with
    // RUSAGE_CHILDREN would add up the children already reaped, mixing in earlier runs.
    rusage Usage {};
    ::wait4(Pid, &Status, 0, &Usage);
    Result.WallSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin).count();
    // For example, a child ended by SIGKILL (9) gives 137.
    Result.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    // User plus system time: 1 s 250000 µs of user time and 0 s 500000 µs of system time make 1.75
    // s.
    Result.CpuSeconds = Usage.ru_utime.tv_sec + Usage.ru_utime.tv_usec / 1e6 + Usage.ru_stime.tv_sec
        + Usage.ru_stime.tv_usec / 1e6;
    Result.VoluntarySwitches = Usage.ru_nvcsw;
    return Result;
}

// With --realtime every thread of tonecast-send runs SCHED_FIFO (chrt -f 1), the loop
// and the receive threads included, as its media threads already do.
bool Realtime = false;

// SIPp as the callee of tests/delivery/scenarios/callee.xml, for Calls calls.
std::unique_ptr<TProcess> StartCallee(const TTempDir& Dir, const std::string& Tag, uint16_t SipPort,
                                      uint16_t AudioPort, int Calls, double Seconds)
{
    // Must be written before SIPp starts, since SIPp loads it through -sf.
    WriteFile(Dir / (Tag + ".xml"), CalleeScenario(AnsweringCallee(120000), AudioPort));
    // The timeout bounds the whole SIPp run, so that a callee whose calls never come still ends:
    // 10 s messages give 190 s. With -m, SIPp ends by itself after Calls calls.
    std::vector<std::string> Command = { "sipp",
                                         "-timeout",
                                         std::to_string(int(Seconds) + 180),
                                         "-sf",
                                         Dir / (Tag + ".xml"),
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(SipPort),
                                         "-m",
                                         std::to_string(Calls),
                                         "-nostdin",
                                         "-max_socket",
                                         "4096" };
    // A server elsewhere does not share our CPU: with --realtime it runs beside us at the
    // same priority.
    if (Realtime)
        Command.insert(Command.begin(), { "chrt", "-f", "1" });
    auto Sipp = std::make_unique<TProcess>(Command, Dir / ("sipp-" + Tag));
    // Nothing here tells when SIPp is ready, so it gets half a second to open its port before the
    // caller sends the first request.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return Sipp;
}

// The password is not among the arguments: the caller passes TONECAST_PASSWORD through
// RunMeasured's Extra. The --json output is what AnswerTimes later searches for outcomes.
std::vector<std::string> SendArguments(const std::string& File, uint16_t SipPort, int Parallel)
{
    std::vector<std::string> Arguments = { TONECAST_SEND,
                                           "--quiet",
                                           "--json",
                                           "--account",
                                           "095",
                                           "--domain",
                                           "127.0.0.1",
                                           "--server-port",
                                           std::to_string(SipPort),
                                           "--parallel",
                                           std::to_string(Parallel) };
    // Each delivery gets a number of its own: 256 deliveries call 1000 to 1255.
    for (int Index = 0; Index < Parallel; ++Index) {
        Arguments.push_back("--to");
        Arguments.push_back(std::to_string(1000 + Index));
    }
    Arguments.push_back(File);
    // chrt has to be the first word, as RunMeasured starts the first argument. It then replaces
    // itself with tonecast-send in the same process, so wait4 still measures the sender.
    if (Realtime)
        Arguments.insert(Arguments.begin(), { "chrt", "-f", "1" });
    return Arguments;
}

// baresip calling once: no registration (regint=0), the message as its audio source;
// the source's end of file ends the call, -t ends the program.
TUsage RunBaresip(const TTempDir& Dir, const std::string& File, double Seconds)
{
    TDrain Audio;
    const uint16_t SipPort = FreeUdpPort();
    // No REGISTER is expected here, unlike a server for a registering client: the call starts at
    // the INVITE, and the BYE may take up to 120 s to come.
    const std::string Scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="baresip callee">
  <recv request="INVITE" />
)" + SippSend(CalleeAnswerSdp)
        + "  <recv request=\"ACK\" />\n" + "  <recv request=\"BYE\" timeout=\"120000\" />\n"
        + SippSend(CalleeOk) + "</scenario>\n";
    WriteFile(Dir / "baresip.xml",
              std::regex_replace(Scenario, std::regex("@RTP_PORT@"), std::to_string(Audio.Port)));
    TProcess Sipp({ "sipp", "-timeout", std::to_string(int(Seconds) + 60), "-sf",
                    Dir / "baresip.xml", "-i", "127.0.0.1", "-p", std::to_string(SipPort), "-m",
                    "1", "-nostdin" },
                  Dir / "sipp-baresip");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string Config = Dir / "baresip";
    ::mkdir(Config.c_str(), 0700);
    // Clears the lowest bit, so 40001 becomes 40000: by convention RTP takes an even port and RTCP
    // the odd one above it. The range in the configuration then spans ten ports, 40000 to 40009.
    const uint16_t Rtp = FreeUdpPort() & ~1;
    WriteFile(Config + "/config",
              "poll_method epoll\nsip_listen 127.0.0.1:" + std::to_string(FreeUdpPort())
                  + "\naudio_player aubridge,play\naudio_source aufile," + File
                  + "\naudio_alert aubridge,alert\nrtp_ports " + std::to_string(Rtp) + "-"
                  + std::to_string(Rtp + 9)
                  + "\nrtcp_mux no\njitter_buffer_delay 0-0\nmodule_path "
                    "/usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\nmodule "
                    "aubridge.so\nmodule_tmp account.so\nmodule_app menu.so\nstatmode_default "
                    "off\n");
    // The outbound proxy sends the call to SIPp's port, and PCMA is the only codec offered.
    WriteFile(Config + "/accounts",
              "<sip:095@127.0.0.1>;auth_pass=secret;audio_codecs=PCMA;regint=0;outbound=\"sip:"
              "127.0.0.1:"
                  + std::to_string(SipPort) + ";lr\"\n");
    // The time limit is rounded up with 2 s to spare, so that the end of the file comes before it:
    // 10 s gives 12, 10.2 s gives 13.
    TUsage Usage = RunMeasured({ "baresip", "-f", Config, "-e",
                                 "/dial sip:555@127.0.0.1:" + std::to_string(SipPort), "-t",
                                 std::to_string(int(std::ceil(Seconds)) + 2) },
                               Dir / "baresip-run");
    // Whether the call went through is judged by the callee: SIPp exits with 0 when its calls
    // succeeded. The CPU figures remain baresip's.
    Usage.Status = Sipp.Wait(10000);
    return Usage;
}

// One row of tshark's output. A request has a Method and Status 0; a response has a Status and an
// empty Method.
struct TDatagram
{
    // Seconds since the epoch, as captured on the wire.
    double Time;
    bool FromServer;
    std::string CallId, CSeq, Method;
    int Status;
};

// Rank runs from 0 to 1 and picks the nearest actual value, without interpolation. With 100
// values, 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index 98, the 99th smallest. Values is taken by
// copy because it gets sorted.
double Percentile(std::vector<double> Values, double Rank)
{
    // Size() - 1 would wrap round to a huge index on an empty list; NAN shows in the report that
    // there was nothing to measure.
    if (Values.empty())
        return NAN;
    std::sort(Values.begin(), Values.end());
    return Values[std::min(Values.size() - 1,
                           static_cast<size_t>(Rank * (Values.size() - 1) + 0.5))];
}

// Runs in a fixed order: callee, capture, sender, then both helpers stopped, and only then the
// analysis. The times come from the capture, so neither side's own timekeeping enters into them.
void AnswerTimes(const TTempDir& Dir, const std::string& File, int Parallel, double Seconds)
{
    TDrain Audio;
    // The port also tells the two sides apart: the capture filter selects it, and a datagram whose
    // source port it is came from the server.
    const uint16_t SipPort = FreeUdpPort();
    auto Sipp = StartCallee(Dir, "parallel", SipPort, Audio.Port, Parallel, Seconds);
    const std::string Capture = Dir / "sip.pcap";
    // The filter keeps the audio packets out of the capture. The 64 MiB buffer gives room for the
    // bursts of many calls starting together.
    TProcess Dumpcap({ "dumpcap", "-q", "-i", "lo", "-f", "udp port " + std::to_string(SipPort),
                       "-B", "64", "-w", Capture },
                     Dir / "dumpcap");
    // The capture must be running before the first datagram, or the first answers would be missing
    // from the figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const TUsage Send = RunMeasured(SendArguments(File, SipPort, Parallel), Dir / "send",
                                    { "TONECAST_PASSWORD=secret" });
    // Leaves time for the last datagrams to reach the capture before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // On SIGINT dumpcap ends the capture and closes its file, which tshark reads next.
    Dumpcap.Stop(SIGINT);
    Sipp->Stop(SIGTERM);

    // The port is picked at run time, so tshark has to be told to decode it as SIP. The order of
    // the -e fields fixes the indices of Parts below.
    TProcess Fields({ "tshark",
                      "-r",
                      Capture,
                      "-o",
                      "sip.tls.port:0",
                      "-d",
                      "udp.port==" + std::to_string(SipPort) + ",sip",
                      "-T",
                      "fields",
                      "-E",
                      "separator=|",
                      "-e",
                      "frame.time_epoch",
                      "-e",
                      "udp.srcport",
                      "-e",
                      "sip.Call-ID",
                      "-e",
                      "sip.CSeq",
                      "-e",
                      "sip.Method",
                      "-e",
                      "sip.Status-Code" },
                    Dir / "fields");
    Fields.Wait(120000);
    std::map<std::string, std::vector<TDatagram>> Calls;
    std::istringstream Lines(ReadFile(Dir / "fields.out"));
    for (std::string Line; std::getline(Lines, Line);) {
        std::vector<std::string> Parts;
        std::stringstream Split(Line);
        for (std::string Part; std::getline(Split, Part, '|');)
            Parts.push_back(Part);
        // getline yields no part after a final separator: a request's row, whose status is empty,
        // splits into five parts. Filling up to six makes Parts[5] an empty string instead of an
        // access past the end.
        Parts.resize(6);
        // Without a Call-ID the datagram cannot be assigned to a call.
        if (Parts[2].empty())
            continue;
        TDatagram Datagram { std::atof(Parts[0].c_str()),
                             Parts[1] == std::to_string(SipPort),
                             Parts[2],
                             Parts[3],
                             Parts[4],
                             Parts[5].empty() ? 0 : std::atoi(Parts[5].c_str()) };
        Calls[Datagram.CallId].push_back(Datagram);
    }
    std::vector<double> Answers;
    std::map<std::string, std::vector<double>> ByKind;
    size_t OursTwice = 0, TheirsTwice = 0;
    for (auto& [CallId, Datagrams] : Calls) {
        // Stable, so datagrams with equal times stay in the order of the capture.
        std::stable_sort(Datagrams.begin(), Datagrams.end(),
                         [](const TDatagram& A, const TDatagram& B) { return A.Time < B.Time; });
        // Counts equal datagrams within the call; the same side, CSeq, method and status is taken
        // as the same datagram sent again.
        std::map<std::tuple<bool, std::string, std::string, int>, int> Seen;
        for (size_t Index = 0; Index < Datagrams.size(); ++Index) {
            const TDatagram& Each = Datagrams[Index];
            // Compared with exactly 2, so a datagram is counted once however often it is repeated:
            // three sendings add 1, not 2.
            if (++Seen[{ Each.FromServer, Each.CSeq, Each.Method, Each.Status }] == 2)
                ++(Each.FromServer ? TheirsTwice : OursTwice);
            // Leaves out our own datagrams, provisional responses such as 180, and requests from
            // the server, whose Status is 0.
            if (!Each.FromServer || Each.Status < 200)
                continue;
            // Only our first datagram after the response counts. A response that we never follow
            // up adds no sample, so it does not show in the percentiles.
            for (size_t Later = Index + 1; Later < Datagrams.size(); ++Later)
                if (!Datagrams[Later].FromServer) {
                    const double Ms = (Datagrams[Later].Time - Each.Time) * 1000;
                    Answers.push_back(Ms);
                    // The CSeq's number is cut off so that equal steps of different calls share a
                    // key: "2 INVITE" with status 200, followed by our ACK, becomes "200 INVITE ->
                    // ACK".
                    ByKind[std::to_string(Each.Status) + " "
                           + Each.CSeq.substr(Each.CSeq.find(' ') + 1) + " -> "
                           + Datagrams[Later].Method]
                        .push_back(Ms);
                    break;
                }
        }
    }
    std::printf("--parallel %d: exit %d, %zu calls seen, CPU %.2f s (%.3f s per delivery), "
                "%ld voluntary switches, %.1f s\n",
                Parallel, Send.Status, Calls.size(), Send.CpuSeconds, Send.CpuSeconds / Parallel,
                Send.VoluntarySwitches, Send.WallSeconds);
    std::printf("  server's final response to our next datagram: %zu answers, p50 %.2f ms, "
                "p99 %.2f ms, worst %.2f ms\n",
                Answers.size(), Percentile(Answers, 0.5), Percentile(Answers, 0.99),
                Answers.empty() ? NAN : *std::max_element(Answers.begin(), Answers.end()));
    for (const auto& [Kind, Times] : ByKind)
        std::printf("    %-28s %4zu: p50 %.2f ms, p99 %.2f ms\n", Kind.c_str(), Times.size(),
                    Percentile(Times, 0.5), Percentile(Times, 0.99));
    std::map<std::string, int> Outcomes;
    std::istringstream Json(ReadFile(Dir / "send.out"));
    for (std::string Line; std::getline(Json, Line);) {
        std::smatch Match;
        // Every outcome is counted, but only the first line of each kind other than "delivered" is
        // printed, as a sample of what went wrong without hundreds of similar lines.
        if (std::regex_search(Line, Match, std::regex("\"outcome\":\"([a-z-]+)\"")))
            if (++Outcomes[Match[1]] == 1 && Match[1] != "delivered")
                std::printf("  first %s: %s\n", std::string(Match[1]).c_str(), Line.c_str());
    }
    std::printf("  outcomes:");
    for (const auto& [Name, Count] : Outcomes)
        std::printf(" %s %d", Name.c_str(), Count);
    std::printf("\n");
    std::printf("  datagrams sent again: %zu by us, %zu by the server\n", OursTwice, TheirsTwice);
}

} // namespace

int main(int argc, char** argv)
{
    double Seconds = 10;
    bool Baresip = true;
    std::vector<int> Parallels;
    // An option that takes a value is accepted only if another argument follows, and ++Index steps
    // over that value. Anything unrecognised is ignored.
    for (int Index = 1; Index < argc; ++Index) {
        if (!std::strcmp(argv[Index], "--seconds") && Index + 1 < argc)
            Seconds = std::atof(argv[++Index]);
        else if (!std::strcmp(argv[Index], "--parallel") && Index + 1 < argc)
            Parallels.push_back(std::atoi(argv[++Index]));
        else if (!std::strcmp(argv[Index], "--no-baresip"))
            Baresip = false;
        else if (!std::strcmp(argv[Index], "--realtime"))
            Realtime = true;
    }
    // The defaults apply only when no --parallel was given; repeated options add up and run in the
    // order given.
    if (Parallels.empty())
        Parallels = { 256, 512 };
    TTempDir Dir;
    const std::string File = Dir / "message.wav";
    // Both programs and all parallel runs play this one file, so their figures are for the same
    // audio.
    WriteFile(File, ToneWave(Seconds));

    std::printf("%.0f s messages to SIPp on loopback\n", Seconds);
    // The two programs run one after the other, each with its own SIPp callee, so they do not
    // compete for the CPU while being measured.
    if (Baresip) {
        TDrain Audio;
        const uint16_t SipPort = FreeUdpPort();
        auto Sipp = StartCallee(Dir, "one", SipPort, Audio.Port, 1, Seconds);
        const TUsage Ours = RunMeasured(SendArguments(File, SipPort, 1), Dir / "one",
                                        { "TONECAST_PASSWORD=secret" });
        Sipp->Stop(SIGTERM);
        const TUsage Theirs = RunBaresip(Dir, File, Seconds);
        // A ratio below 1 means that tonecast-send used less CPU: 0.12 s against 0.15 s gives
        // 0.80.
        std::printf("one delivery: tonecast-send CPU %.3f s, %ld voluntary switches (exit %d); "
                    "baresip CPU %.3f s, %ld voluntary switches (callee exit %d); ratio %.2f\n",
                    Ours.CpuSeconds, Ours.VoluntarySwitches, Ours.Status, Theirs.CpuSeconds,
                    Theirs.VoluntarySwitches, Theirs.Status, Ours.CpuSeconds / Theirs.CpuSeconds);
    }
    for (int Parallel : Parallels)
        AnswerTimes(Dir, File, Parallel, Seconds);
    // The targets are printed for the reader to compare; they do not affect the exit status.
    std::printf("targets: one delivery's CPU at most baresip's; p99 under 10 ms, nothing sent "
                "again by us\n");
    return 0;
}

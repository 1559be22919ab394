// tonecast-send's command line: usage errors, the password's sources, and --help against
// the manual page and the outcome table.

#include "Process.h"
#include "WaveFile.h"
#include "delivery/Outcome.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>

using namespace TestProcess;

namespace {

struct TRun
{
    int Status;
    std::string Out;
    std::string Err;
};

TRun RunSend(std::vector<std::string> Arguments, std::vector<std::string> Environment = {},
             int Milliseconds = 10000)
{
    TTempDir Dir;
    Arguments.insert(Arguments.begin(), TONECAST_SEND);
    TProcess Process(Arguments, Dir / "run", std::move(Environment));
    const int Status = Process.Wait(Milliseconds);
    return { Status, ReadFile(Dir / "run.out"), ReadFile(Dir / "run.err") };
}

// One second of a quiet 8 kHz PCM message: a file that would be sent.
std::string OneSecond()
{
    return WaveBytes(1, 1, 8000, 16, std::string(16000, '\x01'));
}

// The long options in the order a text names them at the start of its lines.
std::vector<std::string> OptionOrder(const std::string& Text, const std::string& LinePattern)
{
    std::vector<std::string> Names;
    std::regex Pattern(LinePattern);
    for (std::sregex_iterator It(Text.begin(), Text.end(), Pattern), End; It != End; ++It)
        Names.push_back((*It)[1]);
    return Names;
}

TEST(SendCommandLine, BadUsageExitsTwoWithOneLineAndTheUsage)
{
    struct TCase
    {
        std::vector<std::string> Arguments;
        std::string Says;
    };
    const std::vector<TCase> Cases = {
        { { "--domain", "d", "--to", "1", "f.wav" }, "--account is required" },
        { { "--account", "a", "--to", "1", "f.wav" }, "--domain is required" },
        { { "--account", "a", "--domain", "d", "f.wav" }, "at least one --to" },
        { { "--account", "a", "--domain", "d", "--to", "1" }, "FILE is missing" },
        { { "--account", "a", "--domain", "d", "--to", "1", "a.wav", "b.wav" }, "only one" },
        { { "--password", "x", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "never given on the command line" },
        { { "--account", "a", "--pass=x", "--domain", "d", "--to", "1", "f.wav" },
          "never given on the command line" },
        { { "--sip-port", "70000", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "invalid port" },
        { { "--parallel", "0", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "invalid count" },
        { { "--ring-timeout", "-1", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "invalid number of seconds" },
        { { "--srtp", "on", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "--srtp: \"on\" is not off, optional or required" },
        { { "--frobnicate", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "unknown option" },
        { { "--account" }, "needs a value" },
        { { "--ipv4", "--ipv6", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "exclude each other" },
        { { "--stun", "stun.example.net:0", "--account", "a", "--domain", "d", "--to", "1",
            "f.wav" },
          "--stun: \"stun.example.net:0\": invalid port" },
        { { "--stun", "2001:db8::1", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "an IPv6 address needs brackets" },
    };
    for (const TCase& Case : Cases) {
        TRun Result = RunSend(Case.Arguments);
        SCOPED_TRACE(Case.Says);
        EXPECT_EQ(Result.Status, OutcomeInfo(TOutcome::Usage).ExitStatus);
        EXPECT_EQ(Result.Out, "");
        // A password that slipped onto the command line is never repeated.
        EXPECT_EQ(Result.Err.find("\"x\""), std::string::npos) << Result.Err;
        EXPECT_EQ(Result.Err.find("tonecast-send: "), 0u) << Result.Err;
        EXPECT_NE(Result.Err.find(Case.Says), std::string::npos) << Result.Err;
        EXPECT_NE(Result.Err.find("\nusage: tonecast-send [OPTIONS] --account ID"),
                  std::string::npos)
            << Result.Err;
    }
}

TEST(SendCommandLine, HelpAndManualPageListTheSameOptionsInTheSameOrder)
{
    TRun Help = RunSend({ "--help" });
    ASSERT_EQ(Help.Status, 0);
    const std::string Manual = ReadFile(TONECAST_SEND_MANUAL);
    const std::string Options = Manual.substr(
        Manual.find(".SH OPTIONS"), Manual.find(".SH EXIT STATUS") - Manual.find(".SH OPTIONS"));
    const auto FromHelp = OptionOrder(Help.Out, "\n  --([a-z-]+)");
    const auto FromManual = OptionOrder(Options, "\n\\.TP\n\\.BI? \\\\-\\\\-([a-z\\\\-]+)");
    std::vector<std::string> ManualNames;
    for (std::string Name : FromManual)
        ManualNames.push_back(std::regex_replace(Name, std::regex("\\\\-"), "-"));
    EXPECT_EQ(FromHelp.size(), 38u);
    EXPECT_EQ(FromHelp, ManualNames);

    // Every outcome, with its exit status and JSON name, in both.
    for (const TOutcomeInfo& Row : OutcomeTable) {
        const std::string Name(Row.JsonName);
        // An outcome that never ends a run (skipped) has a dash for its status.
        const std::string Status = Row.ExitStatus < 0 ? "-" : std::to_string(Row.ExitStatus);
        EXPECT_TRUE(std::regex_search(Help.Out, std::regex("\n +" + Status + "  " + Name + " ")))
            << Name;
        EXPECT_NE(Manual.find("\n.B " + (Row.ExitStatus < 0 ? "\\-" : Status) + " " + Name + "\n"),
                  std::string::npos)
            << Name;
    }
}

TEST(SendCommandLine, Version)
{
    TRun Version = RunSend({ "--version" });
    EXPECT_EQ(Version.Status, 0);
    EXPECT_EQ(Version.Out.rfind("tonecast-send ", 0), 0u);
}

// Input that must never reach the wire: each mistake exits 2 with its reason and the
// usage, and the server (a socket of the test) receives nothing.
TEST(SendCommandLine, MistakesAreRefusedBeforeAnyTraffic)
{
    TTempDir Dir;
    WriteFile(Dir / "message.wav", OneSecond());
    WriteFile(Dir / "open", "secret\n");
    ::chmod((Dir / "open").c_str(), 0644);
    WriteFile(Dir / "empty", "\nsecret\n");
    ::chmod((Dir / "empty").c_str(), 0600);
    WriteFile(Dir / "kept", "kept\n");
    ::symlink((Dir / "kept").c_str(), (Dir / "link").c_str());
    ::mkfifo((Dir / "fifo").c_str(), 0600);
    uint16_t Port = 0;
    const int Server = LoopbackUdpSocket(Port);
    ASSERT_NE(Server, -1);

    struct TCase
    {
        const char* Name;
        std::vector<std::string> Arguments; // before --account ... and the file
        std::string Says;
        bool WithPassword = true; // TONECAST_PASSWORD set
    };
    const std::vector<TCase> Cases = {
        { "no password at all", {}, "no password: set TONECAST_PASSWORD", false },
        { "password file others can read", { "--password-file", Dir / "open" }, "mode 0644" },
        { "password file is a device", { "--password-file", "/dev/zero" }, "not a regular file" },
        { "password file is a FIFO", { "--password-file", Dir / "fifo" }, "not a regular file" },
        { "password file's first line empty",
          { "--password-file", Dir / "empty" },
          "first line is empty" },
        { "empty destination", { "--to", "" }, "empty destination" },
        { "destination with LF", { "--to", "555\nINVITE" }, "no line break" },
        { "destination with CR inside", { "--to", "55\r5" }, "no line break" },
        { "destination with a bad host", { "--to", "555@host>x" }, "not a user@host" },
        { "account that would end the URI", { "--account", "a>;tag=x" }, "only letters" },
        { "domain that is no host", { "--domain", "a b" }, "not a host name" },
        { "domain with a bad port", { "--domain", "127.0.0.1:0" }, "invalid port" },
        { "IPv6 domain with a bad port", { "--domain", "[2001:db8::1]:0" }, "invalid port" },
        { "IPv6 domain without its bracket", { "--domain", "[2001:db8::1" }, "not a host name" },
        { "domain's port against --server-port",
          { "--domain", "127.0.0.1:5080" },
          "names port 5080" },
        { "trace through a symlink", { "--trace", Dir / "link" }, "is a symbolic link" },
        { "trace into a FIFO", { "--trace", Dir / "fifo" }, "not a regular file" },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The case's own options come last: a later --to, --account or --domain is
        // added to (--to) or replaces the valid one.
        std::vector<std::string> Arguments
            = { "--server-port", std::to_string(Port), "--timeout", "2" };
        const bool OwnAccount = Case.Arguments.size() == 2 && Case.Arguments[0] == "--account";
        const bool OwnDomain = Case.Arguments.size() == 2 && Case.Arguments[0] == "--domain";
        const bool OwnTo = Case.Arguments.size() == 2 && Case.Arguments[0] == "--to";
        if (!OwnAccount)
            Arguments.insert(Arguments.end(), { "--account", "095" });
        if (!OwnDomain)
            Arguments.insert(Arguments.end(), { "--domain", "127.0.0.1" });
        if (!OwnTo)
            Arguments.insert(Arguments.end(), { "--to", "555" });
        Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
        Arguments.push_back(Dir / "message.wav");
        TRun Result
            = RunSend(Arguments,
                      Case.WithPassword ? std::vector<std::string> { "TONECAST_PASSWORD=pw" }
                                        : std::vector<std::string> {});
        EXPECT_EQ(Result.Status, OutcomeInfo(TOutcome::Usage).ExitStatus) << Result.Err;
        EXPECT_EQ(Result.Out, "");
        EXPECT_EQ(Result.Err.find("tonecast-send: "), 0u) << Result.Err;
        EXPECT_NE(Result.Err.find(Case.Says), std::string::npos) << Result.Err;
        EXPECT_NE(Result.Err.find("\nusage: tonecast-send"), std::string::npos) << Result.Err;
        pollfd Poll { Server, POLLIN, 0 };
        EXPECT_EQ(::poll(&Poll, 1, 0), 0) << "a datagram was sent";
    }
    ::close(Server);
    // The symlink's target was left as it was.
    EXPECT_EQ(ReadFile(Dir / "kept"), "kept\n");
}

// What is accepted is put in its wire form: the domain's port is the server's, a CR from
// a CR LF file is trimmed, options come after the file, and an existing trace file of
// ours is emptied and made private.
TEST(SendCommandLine, DomainPortTrailingCrAndAnExistingTraceFile)
{
    TTempDir Dir;
    WriteFile(Dir / "message.wav", OneSecond());
    WriteFile(Dir / "trace", "old text\n");
    ::chmod((Dir / "trace").c_str(), 0644);
    WriteFile(Dir / "password", "secret\r\nsecond line\n");
    ::chmod((Dir / "password").c_str(), 0600);
    uint16_t Port = 0;
    const int Server = LoopbackUdpSocket(Port);
    ASSERT_NE(Server, -1);
    TRun Result
        = RunSend({ Dir / "message.wav", "--account", "095", "--domain",
                    "sip:127.0.0.1:" + std::to_string(Port), "--to", "555\r", "--timeout", "1",
                    "--password-file", Dir / "password", "--trace", Dir / "trace", "--json" });
    EXPECT_EQ(Result.Status, OutcomeInfo(TOutcome::Unreachable).ExitStatus) << Result.Err;
    char Datagram[4096];
    const ssize_t Size = ::recv(Server, Datagram, sizeof Datagram, MSG_DONTWAIT);
    ::close(Server);
    ASSERT_GT(Size, 0) << "no REGISTER reached the domain's port";
    EXPECT_EQ(std::string(Datagram, static_cast<size_t>(Size)).rfind("REGISTER sip:127.0.0.1 ", 0),
              0u);
    EXPECT_NE(Result.Out.find("--timeout 1 s reached after 0.0 s of 1.0 s"), std::string::npos)
        << Result.Out;
    EXPECT_NE(Result.Err.find("--timeout 1 s reached"), std::string::npos) << Result.Err;
    struct stat Status
    {
    };
    ASSERT_EQ(::stat((Dir / "trace").c_str(), &Status), 0);
    EXPECT_EQ(Status.st_mode & 07777, 0600u);
    const std::string Trace = ReadFile(Dir / "trace");
    EXPECT_EQ(Trace.find("old text"), std::string::npos);
    EXPECT_NE(Trace.find("sent"), std::string::npos);
    // Without a terminal each progress line starts with the time and the destination.
    EXPECT_TRUE(std::regex_search(
        Result.Err,
        std::regex(
            "(^|\\n)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z 555: registering\\n")))
        << Result.Err;
}

// With --json on standard output, "--trace -" goes to standard error: the far end's text
// never mixes into the JSON lines.
TEST(SendCommandLine, TraceToStandardErrorBesideJson)
{
    TTempDir Dir;
    WriteFile(Dir / "message.wav", OneSecond());
    uint16_t Port = 0;
    const int Server = LoopbackUdpSocket(Port);
    ASSERT_NE(Server, -1);
    TRun Result = RunSend({ "--account", "095", "--domain", "127.0.0.1", "--server-port",
                            std::to_string(Port), "--to", "555", "--timeout", "1", "--json",
                            "--trace", "-", Dir / "message.wav" },
                          { "TONECAST_PASSWORD=pw" });
    ::close(Server);
    EXPECT_EQ(Result.Status, OutcomeInfo(TOutcome::Unreachable).ExitStatus) << Result.Err;
    EXPECT_EQ(std::count(Result.Out.begin(), Result.Out.end(), '\n'), 1) << Result.Out;
    EXPECT_EQ(Result.Out.rfind("{\"destination\":\"555\"", 0), 0u) << Result.Out;
    EXPECT_NE(Result.Err.find("\nREGISTER sip:127.0.0.1 SIP/2.0\n"), std::string::npos)
        << Result.Err;
}

// Random bytes in the destination and the file's name: every JSON line still parses
// (as strict UTF-8 JSON), and each names its destination.
TEST(SendCommandLine, RandomBytesKeepTheJsonValid)
{
    TTempDir Dir;
    std::mt19937 Random(20240501);
    auto Bytes = [&](size_t Length, std::string_view Excluded) {
        std::string Text;
        while (Text.size() < Length) {
            const char C = static_cast<char>(1 + Random() % 255);
            if (Excluded.find(C) == std::string_view::npos)
                Text += C;
        }
        return Text;
    };
    std::string Lines;
    for (int Round = 0; Round < 20; ++Round) {
        // No line break and no @ in the destinations (those are refused, without JSON);
        // the file does not exist, so the outcome is bad-file with the name in the detail.
        TRun Result = RunSend({ "--account", "095", "--domain", "127.0.0.1", "--json", "--to",
                                Bytes(12, "\r\n@"), "--to", Bytes(5, "\r\n@"), "--name",
                                Bytes(8, "\r\n"), Dir / Bytes(10, "/\r\n") },
                              { "TONECAST_PASSWORD=pw" });
        ASSERT_EQ(Result.Status, OutcomeInfo(TOutcome::BadFile).ExitStatus) << Result.Err;
        EXPECT_EQ(std::count(Result.Out.begin(), Result.Out.end(), '\n'), 2) << Result.Out;
        Lines += Result.Out;
    }
    WriteFile(Dir / "lines.json", Lines);
    TProcess Check(
        { "python3", "-c",
          "import json,sys\n"
          "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
          "    o = json.loads(line)\n"
          "    assert o['outcome'] == 'bad-file' and isinstance(o['destination'], str)\n",
          Dir / "lines.json" },
        Dir / "check");
    EXPECT_EQ(Check.Wait(30000), 0) << ReadFile(Dir / "check.err");
}

TEST(SendCommandLine, AnUnreadablePasswordFileIsUsage)
{
    TRun Result = RunSend({ "--password-file", "/nonexistent/password", "--account", "a",
                            "--domain", "d", "--to", "1", "f.wav" });
    EXPECT_EQ(Result.Status, 2);
    EXPECT_NE(Result.Err.find("--password-file"), std::string::npos);
}

} // namespace

namespace {

// RFC 3261 §18.4: the kernel's ICMP refusal of our REGISTER is a transport error, which
// ends the send at once as unreachable, naming the address and port; without it the
// REGISTER would repeat until Timer F (32 s). The bound below only tells the two apart.
TEST(SendClosedPort, IsUnreachableAtOnceNamingAddressAndPort)
{
    TTempDir Dir;
    WriteFile(Dir / "m.wav", OneSecond());
    // A port that was free a moment ago: nothing listens there.
    int Probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address {};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(Probe, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    socklen_t Size = sizeof Address;
    ::getsockname(Probe, reinterpret_cast<sockaddr*>(&Address), &Size);
    const std::string Port = std::to_string(ntohs(Address.sin_port));
    ::close(Probe);
    const auto Begin = std::chrono::steady_clock::now();
    const TRun Run = RunSend({ "--account", "alice", "--domain", "127.0.0.1", "--server-port", Port,
                               "--sip-port", "0", "--to", "123", "--json", Dir / "m.wav" },
                             { "TONECAST_PASSWORD=secret" }, 20000);
    const auto Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin);
    EXPECT_EQ(Run.Status, OutcomeInfo(TOutcome::Unreachable).ExitStatus) << Run.Err;
    EXPECT_NE(Run.Out.find("connection refused"), std::string::npos) << Run.Out;
    EXPECT_NE(Run.Out.find("127.0.0.1:" + Port), std::string::npos) << Run.Out;
    EXPECT_LT(Seconds.count(), 10.0);
}

// --ipv6 with a server given as an IPv4 address: unreachable before anything is sent,
// saying why (and --ipv4 the other way round).
TEST(SendIpVersion, ServerAddressOfTheOtherVersionIsUnreachable)
{
    TTempDir Dir;
    WriteFile(Dir / "m.wav", OneSecond());
    const struct
    {
        const char* Option;
        const char* Domain;
        const char* Says;
    } Cases[] = {
        { "--ipv6", "127.0.0.1", "the server 127.0.0.1 is not an IPv6 address (--ipv6)" },
        { "--ipv4", "[2001:db8::1]", "the server [2001:db8::1] is not an IPv4 address (--ipv4)" },
    };
    for (const auto& Case : Cases) {
        const TRun Run = RunSend({ Case.Option, "--account", "alice", "--domain", Case.Domain,
                                   "--sip-port", "0", "--to", "123", "--json", Dir / "m.wav" },
                                 { "TONECAST_PASSWORD=secret" }, 20000);
        EXPECT_EQ(Run.Status, OutcomeInfo(TOutcome::Unreachable).ExitStatus) << Run.Err;
        EXPECT_NE(Run.Out.find(Case.Says), std::string::npos) << Run.Out;
    }
}

} // namespace

// The client against SIPp on loopback: SIPp as registrar and called party (checking our
// digest answers with verifyauth), and SIPp as a caller of an accepting client.
#include "sip/OwnerLoop.h"
#include "SIPTestKit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

// A free UDP port on loopback at this moment (the socket is closed again).
uint16_t FreePort()
{
    TPeer Probe;
    return Probe.Port();
}

// A free even port whose neighbour two above is free too (SIPp's media ports).
uint16_t FreeMediaPort()
{
    for (int Try = 0; Try < 50; ++Try) {
        uint16_t Port = FreePort();
        if (Port % 2 || Port > 65000)
            continue;
        int Probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address {};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Address.sin_port = htons(static_cast<uint16_t>(Port + 2));
        bool Free = ::bind(Probe, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
        ::close(Probe);
        if (Free)
            return Port;
    }
    return 0;
}

// One SIPp process, bounded by its own -timeout and killed by pid at the end.
class TSipp
{
public:
    uint16_t Port;

    // Runs Scenario on Port (a free one when 0), with Extra arguments at the end.
    TSipp(const std::string& Scenario, uint16_t OnPort, const std::vector<std::string>& Extra)
        : Port(OnPort ? OnPort : FreePort())
    {
        char Template[] = "/tmp/tonecast-sipp-XXXXXX";
        Folder = ::mkdtemp(Template);
        std::vector<std::string> Args = {
            "sipp",
            "-sf",
            std::string(SIP_SCENARIOS) + "/" + Scenario,
            "-i",
            "127.0.0.1",
            "-p",
            std::to_string(Port),
            "-mp",
            std::to_string(FreeMediaPort()),
            "-cp",
            std::to_string(FreePort()),
            "-m",
            "1",
            "-nostdin",
            "-timeout",
            "20s",
            "-timeout_error",
            "-trace_err",
            "-trace_msg",
            "-trace_screen",
        };
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        Pid = ::fork();
        if (Pid == 0) {
            if (::chdir(Folder.c_str()) != 0)
                ::_exit(126);
            int Log = ::open("sipp.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(Log, 1);
            ::dup2(Log, 2);
            std::vector<char*> Argv;
            for (auto& Arg : Args)
                Argv.push_back(Arg.data());
            Argv.push_back(nullptr);
            ::execvp("sipp", Argv.data());
            ::_exit(127);
        }
    }

    ~TSipp()
    {
        if (Pid > 0 && !Exited) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        if (!::testing::Test::HasFailure())
            std::filesystem::remove_all(Folder);
    }

    bool Running()
    {
        if (Exited)
            return false;
        int Status = 0;
        if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
            Exited = true;
            ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        }
        return !Exited;
    }

    // SIPp's exit code once it has ended (0: every call succeeded).
    int Code() const { return ExitCode; }

    // What SIPp wrote about the run: its error trace and message trace, for failures.
    std::string Logs() const
    {
        std::ostringstream Out;
        Out << "SIPp files in " << Folder << "\n";
        for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
            std::string Name = Entry.path().filename();
            if (Name.find("errors") == std::string::npos && Name != "sipp.log")
                continue;
            std::ifstream In(Entry.path());
            Out << "--- " << Name << "\n" << In.rdbuf() << "\n";
        }
        return Out.str();
    }

    // Waits (running the owner loop) until a UDP socket is bound to Port. The kernel's
    // socket table is read rather than probed, so that no probe takes the port from SIPp.
    bool WaitUntilListening(TOwnerLoop& Loop)
    {
        char Local[16];
        std::snprintf(Local, sizeof Local, ":%04X ", Port);
        auto Bound = [&] {
            std::ifstream Table("/proc/net/udp");
            std::string Line;
            while (std::getline(Table, Line))
                if (Line.find(Local) != std::string::npos && Line.find(Local) < 30)
                    return true;
            return false;
        };
        return Loop.RunUntil([&] { return !Running() || Bound(); }, 10s) && Running();
    }

private:
    std::string Folder;
    pid_t Pid = -1;
    bool Exited = false;
    int ExitCode = -1;
};

struct TPeerFixture : ::testing::Test
{
    TOwnerLoop Loop;
    TRecordingClient Client { &Loop };
    std::vector<int> States;

    void SetUp() override
    {
        Client.OnStateChange = [this](TSIPClient* C) { States.push_back(C->State); };
        Client.BuildSdpOffer("127.0.0.1", 40000);
    }
};

TEST_F(TPeerFixture, RegisterCallAndUnregisterWithChallengesAgainstSipp)
{
    TSipp Sipp("registrar_callee.xml", 0, {});
    ASSERT_TRUE(Sipp.WaitUntilListening(Loop)) << Sipp.Logs();

    Client.OnRegistered = [](TSIPClient* C) { C->Call("0612345678"); };
    int RemoteSdpEvents = 0;
    Client.OnRemoteSdp = [&](TSIPClient*) { ++RemoteSdpEvents; };
    Client.OnStateChange = [&](TSIPClient* C) {
        States.push_back(C->State);
        if (C->State == ssConnected) {
            // As the window does after the playout: end the call, then the registration.
            C->HangUp();
            C->Unregister();
        }
    };
    Client.ServerPort = Sipp.Port;
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    ASSERT_EQ(Client.ErrorCode, 0);

    bool Ended = Loop.RunUntil([&] { return !Sipp.Running() && Client.Socket == -1; }, 25s);
    Loop.RunUntil([&] { return !Sipp.Running(); }, 5s);
    EXPECT_TRUE(Ended) << Sipp.Logs();
    EXPECT_EQ(Sipp.Code(), 0) << Sipp.Logs();
    EXPECT_EQ(Client.ErrorCode, 0);
    EXPECT_EQ(Client.State, ssIdle);
    EXPECT_FALSE(Client.Registered);
    EXPECT_EQ(States,
              (std::vector<int> { ssRegistering, ssAuthenticating, ssRegistered, ssInviting,
                                  ssAuthenticating, ssTrying, ssRinging, ssConnected, ssHangingUp,
                                  ssRegistering, ssAuthenticating, ssIdle }));
    EXPECT_EQ(RemoteSdpEvents, 1);
    EXPECT_NE(Client.RemoteSdp.find("m=audio 49170 RTP/AVP 8"), std::string::npos)
        << Client.RemoteSdp;
    EXPECT_EQ(Client.CSeqCounter, 7u);
}

TEST_F(TPeerFixture, DeclinedCallAgainstSipp)
{
    TSipp Sipp("declined.xml", 0, {});
    ASSERT_TRUE(Sipp.WaitUntilListening(Loop)) << Sipp.Logs();
    Client.OnRegistered = [](TSIPClient* C) { C->Call("sip:bob@127.0.0.1"); };
    Client.ServerPort = Sipp.Port;
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    // The 486 is acknowledged within its own dispatch, after the state change.
    ASSERT_TRUE(Loop.RunUntil([&] { return Client.State == ssDeclined; }, 10s)) << Sipp.Logs();
    Client.Unregister();

    bool Ended = Loop.RunUntil([&] { return !Sipp.Running() && Client.Socket == -1; }, 25s);
    EXPECT_TRUE(Ended) << Sipp.Logs();
    EXPECT_EQ(Sipp.Code(), 0) << Sipp.Logs();
    EXPECT_EQ(States,
              (std::vector<int> { ssRegistering, ssRegistered, ssInviting, ssTrying, ssDeclined,
                                  ssRegistering, ssIdle }));
}

// The client registered (the test answers its REGISTER itself) and accepting calls;
// SIPp then calls it from the client's server port, where the session's answers go.
struct TCalledFixture : TPeerFixture
{
    uint16_t ServerPort = FreePort();

    void SetUp() override
    {
        TPeerFixture::SetUp();
        Client.AcceptCalls = true;
        Client.ServerPort = ServerPort;
        Client.Start("Alice", "127.0.0.1", "alice", "pw");
        TPeer Registrar;
        Registrar.SendTo(LocalPortOf(Client), Response("200 OK", Client.CallID, "1 REGISTER"));
        ASSERT_TRUE(Loop.RunUntil([&] { return Client.State == ssRegistered; }));
        States.clear();
    }

    // Runs a caller scenario against the client and the owner loop until SIPp ends.
    void CallFromSipp(const std::string& Scenario)
    {
        TSipp Sipp(Scenario, ServerPort, { "127.0.0.1:" + std::to_string(LocalPortOf(Client)) });
        bool Ended = Loop.RunUntil([&] { return !Sipp.Running(); }, 25s);
        EXPECT_TRUE(Ended) << Sipp.Logs();
        EXPECT_EQ(Sipp.Code(), 0) << Sipp.Logs();
    }
};

TEST_F(TCalledFixture, SippCallsAndCancels)
{
    int Ended = 0;
    Client.OnCallEnded = [&](TSIPClient*) { ++Ended; };
    CallFromSipp("caller_cancel.xml");
    EXPECT_EQ(States, (std::vector<int> { ssIncoming, ssIncomingCancelled }));
    EXPECT_EQ(Ended, 1);
    EXPECT_EQ(Client.Sessions.Count(), 0u);
    EXPECT_NE(Client.RemoteSdp.find("m=audio 49180 RTP/AVP 8"), std::string::npos);
}

TEST_F(TCalledFixture, SippCallsAndHangsUpWhileRinging)
{
    CallFromSipp("caller_bye.xml");
    // A BYE while the call rings is answered and changes nothing.
    EXPECT_EQ(States, (std::vector<int> { ssIncoming }));
    EXPECT_EQ(Client.State, ssIncoming);
    EXPECT_EQ(Client.Sessions.Count(), 1u);
}

} // namespace

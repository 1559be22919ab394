// The client against SIPp on loopback: SIPp as registrar and called party (checking our
// digest answers with verifyauth), and SIPp as a caller of an accepting client.
#include "SIPTestKit.h"
#include "sip/OwnerLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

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
            Scenario.front() == '/' ? Scenario : std::string(SIP_SCENARIOS) + "/" + Scenario,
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

// A lossy path between the client and SIPp, for what SIPp cannot play itself (it takes a
// repeated request for its own retransmission): one socket that passes the client's
// datagrams to SIPp and SIPp's to the client, dropping the first REGISTER and the first
// INVITE, and handing each 200 to an INVITE to the client three times (the repeated ACKs
// are counted, and only the first passed on).
class TLossyRelay
{
public:
    TPeer Socket;
    std::atomic<int> Dropped { 0 }, RepeatedAcks { 0 };

    explicit TLossyRelay(uint16_t NewSippPort)
        : SippPort(NewSippPort)
        , Worker([this] { Run(); })
    { }
    ~TLossyRelay()
    {
        Stop = true;
        Worker.join();
    }

private:
    uint16_t SippPort;
    std::atomic<bool> Stop { false };
    std::thread Worker;

    void Run()
    {
        uint16_t ClientPort = 0;
        bool RegisterLost = false, InviteLost = false;
        std::string FirstAck;
        while (!Stop) {
            std::string Data = Socket.Receive(50);
            if (Data.empty())
                continue;
            uint16_t From = ntohs(Socket.LastSender.sin_port);
            if (From == SippPort) {
                int Copies = Data.compare(0, 15, "SIP/2.0 200 OK\r") == 0
                        && Data.find("INVITE\r\n") != std::string::npos
                    ? 3
                    : 1;
                for (int i = 0; i < Copies; ++i)
                    Socket.SendTo(ClientPort, Data);
                continue;
            }
            ClientPort = From;
            if ((!RegisterLost && Data.compare(0, 9, "REGISTER ") == 0)
                || (!InviteLost && Data.compare(0, 7, "INVITE ") == 0)) {
                (Data[0] == 'R' ? RegisterLost : InviteLost) = true;
                ++Dropped;
                continue;
            }
            if (Data.compare(0, 4, "ACK ") == 0) {
                if (FirstAck.empty()) {
                    FirstAck = Data;
                } else {
                    RepeatedAcks += Data == FirstAck;
                    continue;
                }
            }
            Socket.SendTo(SippPort, Data);
        }
    }
};

struct TPeerFixture : ::testing::Test
{
    TOwnerLoop Loop;
    TRecordingClient Client { &Loop };
    std::vector<int> States;

    void SetUp() override
    {
        // The client's timers (retransmissions, time-outs, the ring time) run from the loop.
        Loop.Attach(Client);
        Client.OnStateChange = [this](TSIPClient* C) { States.push_back(C->State); };
        Client.BuildSdpOffer("127.0.0.1", 40000);
    }
    void TearDown() override { Loop.Detach(Client); }

    // A whole send as the delivery runs it: call once registered, count the SDP answers,
    // and once connected end the call, then the registration.
    void DeliverTo(const char* Target, int& RemoteSdpEvents)
    {
        Client.OnRegistered = [Target](TSIPClient* C) { C->Call(Target); };
        Client.OnRemoteSdp = [&RemoteSdpEvents](TSIPClient*) { ++RemoteSdpEvents; };
        Client.OnStateChange = [this](TSIPClient* C) {
            States.push_back(C->State);
            if (C->State == ssConnected) {
                C->HangUp();
                C->Unregister();
            }
        };
    }

    // The texts sent whose start line begins with Start.
    std::vector<std::string> SentStarting(const std::string& Start) const
    {
        std::vector<std::string> Found;
        for (const auto& Text : Client.Sent)
            if (Text.compare(0, Start.size(), Start) == 0)
                Found.push_back(Text);
        return Found;
    }

    // Runs Scenario (SIPp as registrar and callee) until SIPp and the client have ended.
    void RunAgainst(TSipp& Sipp)
    {
        Client.ServerPort = Sipp.Port;
        Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
        ASSERT_EQ(Client.ErrorCode, 0);
        bool Ended = Loop.RunUntil([&] { return !Sipp.Running() && Client.Socket == -1; }, 30s);
        Loop.RunUntil([&] { return !Sipp.Running(); }, 5s);
        EXPECT_TRUE(Ended) << Sipp.Logs();
        EXPECT_EQ(Sipp.Code(), 0) << Sipp.Logs();
        EXPECT_EQ(Client.State, ssIdle);
        EXPECT_FALSE(Client.Registration.Registered);
    }
};

TEST_F(TPeerFixture, RegisterCallAndUnregisterWithChallengesAgainstSipp)
{
    TSipp Sipp("registrar_callee.xml", 0, {});
    ASSERT_TRUE(Sipp.WaitUntilListening(Loop)) << Sipp.Logs();

    int RemoteSdpEvents = 0;
    DeliverTo("0612345678", RemoteSdpEvents);
    Client.ServerPort = Sipp.Port;
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    ASSERT_EQ(Client.ErrorCode, 0);

    bool Ended = Loop.RunUntil([&] { return !Sipp.Running() && Client.Socket == -1; }, 25s);
    Loop.RunUntil([&] { return !Sipp.Running(); }, 5s);
    EXPECT_TRUE(Ended) << Sipp.Logs();
    EXPECT_EQ(Sipp.Code(), 0) << Sipp.Logs();
    EXPECT_EQ(Client.ErrorCode, 0);
    EXPECT_EQ(Client.State, ssIdle);
    EXPECT_FALSE(Client.Registration.Registered);
    EXPECT_EQ(States,
              (std::vector<int> { ssRegistering, ssAuthenticating, ssRegistered, ssInviting,
                                  ssAuthenticating, ssTrying, ssRinging, ssConnected, ssHangingUp,
                                  ssRegistering, ssAuthenticating, ssIdle }));
    EXPECT_EQ(RemoteSdpEvents, 1);
    EXPECT_NE(Client.RemoteSdp.find("m=audio 49170 RTP/AVP 8"), std::string::npos)
        << Client.RemoteSdp;
    EXPECT_EQ(Client.CSeqCounter, 7u);
}

// Every final response to the INVITE ends the attempt: it is acknowledged, the call ends
// with its status kept, and the un-REGISTER follows by itself.
TEST_F(TPeerFixture, FinalResponsesEndTheAttemptAndUnregister)
{
    struct
    {
        const char *Status, *Reason;
        TSIPState Ended;
    } Rows[] = {
        { "486", "Busy Here", ssDeclined },
        { "408", "Request Timeout", ssNoAnswer },
        { "503", "Service Unavailable", ssServerError },
        { "603", "Decline", ssDeclined },
        { "404", "Not Found", ssDeclined },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Status);
        States.clear();
        Client.Clear();
        int CallsEnded = 0;
        Client.OnCallEnded = [&](TSIPClient*, const TCallEnd&) { ++CallsEnded; };
        Client.OnRegistered = [](TSIPClient* C) { C->Call("sip:bob@127.0.0.1"); };
        // SIPp checks status codes as it loads a scenario: the row's goes into a copy.
        std::ifstream In(std::string(SIP_SCENARIOS) + "/final_response.xml");
        std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        Text.replace(Text.find("SIP/2.0 [status] [reason]"), 25,
                     "SIP/2.0 " + std::string(Row.Status) + " " + Row.Reason);
        char Folder[] = "/tmp/tonecast-final-XXXXXX";
        ASSERT_NE(::mkdtemp(Folder), nullptr);
        struct TRemove
        {
            std::string Folder;
            ~TRemove() { std::filesystem::remove_all(Folder); }
        } Remove { Folder };
        std::string Path = std::string(Folder) + "/final_response.xml";
        std::ofstream(Path) << Text;
        TSipp Sipp(Path, 0, {});
        ASSERT_TRUE(Sipp.WaitUntilListening(Loop)) << Sipp.Logs();
        RunAgainst(Sipp);
        EXPECT_EQ(States,
                  (std::vector<int> { ssRegistering, ssRegistered, ssInviting, ssTrying, Row.Ended,
                                      ssRegistering, ssIdle }));
        EXPECT_EQ(std::to_string(Client.Outgoing.CallStatus), Row.Status);
        EXPECT_EQ(CallsEnded, 1);
        EXPECT_EQ(SentStarting("ACK ").size(), 1u);
    }
}

// A lossy path: lost requests are repeated byte for byte, a late copy of the REGISTER's
// 200 is not taken for the INVITE's answer, the ACK and BYE follow the route set to the
// remote target, and each repeated 2xx gets the same ACK again.
TEST_F(TPeerFixture, LostRequestsRepeatedAnswersAndTheRouteSet)
{
    uint16_t SippPort = FreePort();
    TLossyRelay Relay(SippPort);
    TSipp Sipp("lost_and_repeated.xml", SippPort,
               { "-key", "relay", std::to_string(Relay.Socket.Port()) });
    ASSERT_TRUE(Sipp.WaitUntilListening(Loop)) << Sipp.Logs();
    int RemoteSdpEvents = 0;
    DeliverTo("0612345678", RemoteSdpEvents);
    Client.ServerPort = Relay.Socket.Port();
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    bool Ended = Loop.RunUntil([&] { return !Sipp.Running() && Client.Socket == -1; }, 20s);
    EXPECT_TRUE(Ended) << Sipp.Logs();
    EXPECT_EQ(Sipp.Code(), 0) << Sipp.Logs();
    EXPECT_EQ(States,
              (std::vector<int> { ssRegistering, ssRegistered, ssInviting, ssRinging, ssConnected,
                                  ssHangingUp, ssRegistering, ssIdle }));
    EXPECT_EQ(RemoteSdpEvents, 1);
    EXPECT_EQ(Relay.Dropped, 2);
    EXPECT_EQ(Relay.RepeatedAcks, 2);
    auto Registers = SentStarting("REGISTER ");
    ASSERT_EQ(Registers.size(), 3u);
    EXPECT_EQ(Registers[0], Registers[1]);
    auto Invites = SentStarting("INVITE ");
    ASSERT_EQ(Invites.size(), 2u);
    EXPECT_EQ(Invites[0], Invites[1]);
    auto Acks = SentStarting("ACK ");
    ASSERT_EQ(Acks.size(), 3u);
    EXPECT_EQ(Acks[0], Acks[1]);
    EXPECT_EQ(Acks[0], Acks[2]);
    EXPECT_FALSE(Client.TransactionTimedOut);
}

// A call that rings past the ring time is cancelled; its 487 is acknowledged, and the
// un-REGISTER follows.
TEST_F(TPeerFixture, RingTimeOutCancels)
{
    TSipp Sipp("ring_timeout.xml", 0, {});
    ASSERT_TRUE(Sipp.WaitUntilListening(Loop)) << Sipp.Logs();
    Client.RingTimeout = 1s;
    Client.OnRegistered = [](TSIPClient* C) { C->Call("0612345678"); };
    RunAgainst(Sipp);
    EXPECT_TRUE(Client.Outgoing.RingTimedOut);
    EXPECT_EQ(Client.Outgoing.CallStatus, 487);
    EXPECT_EQ(States,
              (std::vector<int> { ssRegistering, ssRegistered, ssInviting, ssTrying, ssRinging,
                                  ssCancelling, ssNoAnswer, ssRegistering, ssIdle }));
}

// The callee's own requests in the dialog: re-INVITE, OPTIONS, then its BYE mid-call.
TEST_F(TPeerFixture, TheCalleesRequestsAreAnswered)
{
    TSipp Sipp("callee_requests.xml", 0, {});
    ASSERT_TRUE(Sipp.WaitUntilListening(Loop)) << Sipp.Logs();
    Client.OnRegistered = [](TSIPClient* C) { C->Call("0612345678"); };
    // As the owner does: a far end's hang-up is followed by the un-REGISTER.
    Client.OnCallEnded = [](TSIPClient* C, const TCallEnd&) {
        if (C->State == ssRemoteHangUp)
            C->Unregister();
    };
    RunAgainst(Sipp);
    EXPECT_EQ(States,
              (std::vector<int> { ssRegistering, ssRegistered, ssInviting, ssConnected,
                                  ssRemoteHangUp, ssRegistering, ssIdle }));
    EXPECT_EQ(SentStarting("SIP/2.0 200 OK").size(), 3u);
}

// A registrar that requires qop=auth, then declares the nonce stale.
TEST_F(TPeerFixture, QopAndStaleNonce)
{
    TSipp Sipp("qop_stale.xml", 0, {});
    ASSERT_TRUE(Sipp.WaitUntilListening(Loop)) << Sipp.Logs();
    Client.OnRegistered = [](TSIPClient* C) { C->Unregister(); };
    RunAgainst(Sipp);
    EXPECT_EQ(Client.ErrorCode, 0);
    EXPECT_EQ(States,
              (std::vector<int> { ssRegistering, ssAuthenticating, ssAuthenticating, ssRegistered,
                                  ssRegistering, ssIdle }));
}

// The client registered (the test answers its REGISTER itself) and accepting calls;
// SIPp then calls it from the client's server port, where the session's answers go.
struct TCalledFixture : TPeerFixture
{
    uint16_t ServerPort = 0;

    void SetUp() override
    {
        TPeerFixture::SetUp();
        Client.AcceptCalls = true;
        // The registrar listens on the server port (a closed port would answer with an
        // ICMP error, which ends the REGISTER); SIPp takes the port over afterwards.
        TPeer Registrar;
        ServerPort = Registrar.Port();
        Client.ServerPort = ServerPort;
        Client.Start("Alice", "127.0.0.1", "alice", "pw");
        ASSERT_FALSE(Registrar.Receive().empty());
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
    Client.OnCallEnded = [&](TSIPClient*, const TCallEnd&) { ++Ended; };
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

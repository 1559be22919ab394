// The receive thread and the hand-over to the owner's thread, through a real socket and
// the test's own event loop (this thread plays the owner).
#include "SIPTestKit.h"
#include "sip/OwnerLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TThreadFixture : ::testing::Test
{
    TOwnerLoop Loop;
    TPeer Server;
    TRecordingClient Client { &Loop };
    int Received = 0;

    void SetUp() override
    {
        Client.OnReceive = [this](TSIPClient*) { ++Received; };
        Client.ServerPort = Server.Port();
        Client.Start("Alice", "127.0.0.1", "alice", "pw");
        ASSERT_EQ(Client.ErrorCode, 0);
        ASSERT_NE(Server.Receive().find("REGISTER sip:127.0.0.1"), std::string::npos);
    }
    void TearDown() override { Client.OnReceive = nullptr; }

    void ToClient(const std::string& Text) { Server.SendTo(LocalPortOf(Client), Text); }

    void Register()
    {
        ToClient(
            Response("200 OK", Client.CallID, std::to_string(Client.CSeqCounter) + " REGISTER"));
        ASSERT_TRUE(Loop.RunUntil([&] { return Client.State == ssRegistered; }));
    }
};

TEST_F(TThreadFixture, MessagesAreFramedAndHandedOverAndAStrayResponseIsDropped)
{
    ToClient("Cirpack KeepAlive Packet\r\n\r\n");
    ToClient("SIP/2.0 200 OK\r\nCall-ID: x\r\n"); // no blank line: dropped
    ToClient(Response("200 OK", "stray@elsewhere", "7 INVITE"));
    ASSERT_TRUE(Loop.RunUntil([&] { return Received == 1; }));
    EXPECT_TRUE(Server.Receive(100).empty()); // a response is never answered
    EXPECT_EQ(Client.Head.substr(0, 15), "SIP/2.0 200 OK\r");
    EXPECT_EQ(Client.PeerAddress.Port(), Server.Port());

    Register();
    EXPECT_EQ(Received, 2);
    EXPECT_TRUE(Client.Registration.Registered);
}

TEST_F(TThreadFixture, AnErrorEndsOnlyItsDispatchAndLargeDatagramsArriveWhole)
{
    ToClient(Response("700 Odd", Client.CallID, "1 REGISTER"));
    ASSERT_TRUE(Loop.RunUntil([&] { return Received == 1; }));
    EXPECT_EQ(Client.ErrorCode, 5);

    // Datagrams beyond 1500 bytes, up to the largest that UDP over IPv4 carries, are
    // read whole: a 100 padded to 1501 bytes, then one of 65,507 bytes.
    for (size_t Size : { 1501u, 65507u }) {
        std::string Padded = Response("100 Trying", Client.CallID, "1 REGISTER");
        std::string Filler = "X-Filler: ";
        Padded.insert(Padded.find("\r\n\r\n") + 2,
                      Filler + std::string(Size - Padded.size() - Filler.size() - 2, 'x') + "\r\n");
        ASSERT_EQ(Padded.size(), Size);
        int Before = Received;
        ToClient(Padded);
        ASSERT_TRUE(Loop.RunUntil([&] { return Received == Before + 1; }));
        EXPECT_EQ(Client.Head.size() + 2, Size);
    }
    EXPECT_EQ(Client.State, ssTrying);
    Register();
}

TEST_F(TThreadFixture, CloseInsideTheHandOverOfItsOwnThreadReturnsPromptly)
{
    Register();
    Client.Unregister();
    ASSERT_NE(Server.Receive().find("Expires: 0\r\n"), std::string::npos);
    Clock::duration CloseTime {};
    Client.OnClose = [&](TSIPClient*) { CloseTime = Clock::now().time_since_epoch(); };
    Clock::time_point Done;
    Client.OnStateChange = [&](TSIPClient* C) {
        if (C->State == ssIdle)
            Done = Clock::now();
    };
    ToClient(Response("200 OK", Client.CallID, "2 REGISTER"));
    auto Begin = Clock::now();
    ASSERT_TRUE(Loop.RunUntil([&] { return Client.Socket == -1; }));
    auto Elapsed = Clock::now() - Begin;
    EXPECT_EQ(Client.State, ssIdle);
    EXPECT_FALSE(Client.Transport);
    EXPECT_FALSE(Client.Registration.Registered);
    // Not a speed figure: a Close that waited for its own hand-over would never return.
    EXPECT_LT(Elapsed, 2s);
    // Nothing is handed over any more: a message to the old port gets no dispatch.
    int Before = Received;
    Server.SendTo(LocalPortOf(Client), Response("200 OK", Client.CallID, "2 REGISTER"));
    Loop.RunFor(50ms);
    EXPECT_EQ(Received, Before);
}

TEST_F(TThreadFixture, NoHandOverRunsAfterCloseHasReturned)
{
    ToClient(Response("200 OK", Client.CallID, "1 REGISTER"));
    // The thread now waits in the hand-over that this thread has not yet run.
    for (int i = 0; i < 500 && Loop.Pending() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Loop.Pending(), 1u);
    Client.Close();
    EXPECT_EQ(Client.Socket, -1);
    Loop.RunFor(50ms);
    EXPECT_EQ(Received, 0);
    EXPECT_EQ(Client.State, ssRegistering);
    EXPECT_TRUE(Client.Head.empty());
}

TEST_F(TThreadFixture, DestroyingTheClientWithAHandOverQueuedIsSafe)
{
    auto Doomed = std::make_unique<TRecordingClient>(&Loop);
    TPeer Other;
    Doomed->ServerPort = Other.Port();
    Doomed->Start("Bob", "127.0.0.1", "bob", "pw");
    Other.Receive();
    Other.SendTo(LocalPortOf(*Doomed), Response("200 OK", Doomed->CallID, "1 REGISTER"));
    for (int i = 0; i < 500 && Loop.Pending() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Loop.Pending(), 1u);
    Doomed.reset();
    Loop.RunFor(50ms); // the queued hand-over finds its client closed and does nothing
    EXPECT_EQ(Loop.Pending(), 0u);
}

TEST_F(TThreadFixture, CloseFreesThePortAtOnce)
{
    uint16_t Port = LocalPortOf(Client);
    Client.Close();
    TRecordingClient Next { &Loop };
    Next.LocalPort = Port;
    Next.ServerPort = Server.Port();
    Next.Start("Alice", "127.0.0.1", "alice", "pw");
    EXPECT_EQ(Next.ErrorCode, 0);
    EXPECT_EQ(LocalPortOf(Next), Port);
}

TEST_F(TThreadFixture, TwoStartsInARowReplaceSocketAndThread)
{
    uint16_t OldPort = LocalPortOf(Client);
    std::string OldCallId = Client.CallID;
    Client.Start("Alice", "127.0.0.1", "alice", "pw");
    std::string Second = Server.Receive();
    EXPECT_NE(Second.find("CSeq: 2 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(Client.CallID, OldCallId);
    Server.SendTo(OldPort, Response("200 OK", Client.CallID, "2 REGISTER"));
    Loop.RunFor(30ms);
    EXPECT_EQ(Received, 0);
    Register();
}

TEST_F(TThreadFixture, RestartInsideAHandOver)
{
    // The owner starts the client again from inside an event of a dispatched message.
    bool Restarted = false;
    Client.OnRegistered = [&](TSIPClient* C) {
        if (!Restarted) {
            Restarted = true;
            C->Start("Alice", "127.0.0.1", "alice", "pw");
        }
    };
    ToClient(Response("200 OK", Client.CallID, "1 REGISTER"));
    ASSERT_TRUE(Loop.RunUntil([&] { return Restarted; }));
    std::string Unregister = Server.Receive();
    EXPECT_NE(Unregister.find("Expires: 0\r\n"), std::string::npos);
    std::string Register2 = Server.Receive();
    EXPECT_NE(Register2.find("CSeq: 3 REGISTER\r\n"), std::string::npos);
    ToClient(Response("200 OK", Client.CallID, "3 REGISTER"));
    ASSERT_TRUE(Loop.RunUntil([&] { return Client.State == ssRegistered; }));
}

TEST_F(TThreadFixture, ManyDatagramsAreDispatchedOneByOne)
{
    int Answers = 0;
    const std::string Via = "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bKo\r\n";
    for (int Batch = 0; Batch < 10; ++Batch) {
        for (int i = 0; i < 20; ++i)
            ToClient("OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n" + Via
                     + "From: <sip:s@x>;tag=1\r\nTo: <sip:alice@x>\r\nCall-ID: other-"
                     + std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(Loop.RunUntil([&] { return Received == 20 * (Batch + 1); }));
        while (!Server.Receive(50).empty())
            ++Answers;
    }
    EXPECT_EQ(Answers, 200);
}

} // namespace

namespace {

// The production loop: work posted from another thread runs on the loop's thread without
// the poster waiting, and the timers of an attached client run from the loop.
TEST(OwnerLoop, PostedWorkAndTheTimersOfAttachedClients)
{
    TOwnerLoop Loop;
    std::thread::id Ran;
    std::atomic<bool> Posted { false };
    std::thread Poster([&] {
        Loop.Post([&] { Ran = std::this_thread::get_id(); });
        Posted = true;
    });
    Poster.join();
    EXPECT_TRUE(Posted);
    ASSERT_TRUE(Loop.RunUntil([&] { return Ran != std::thread::id(); }));
    EXPECT_EQ(Ran, std::this_thread::get_id());

    // A silent server: the REGISTER is repeated from the loop after T1, byte for byte.
    TPeer Server;
    TRecordingClient Client { &Loop };
    Loop.Attach(Client);
    Client.ServerPort = Server.Port();
    Client.Start("Alice", "127.0.0.1", "alice", "pw");
    std::string First = Server.Receive();
    ASSERT_FALSE(First.empty());
    ASSERT_TRUE(Loop.RunUntil([&] { return Client.Sent.size() == 2; }, 3s));
    EXPECT_EQ(Server.Receive(), First);
    // Its answer stops the repetitions.
    Server.SendTo(LocalPortOf(Client), Response("200 OK", Client.CallID, "1 REGISTER"));
    ASSERT_TRUE(Loop.RunUntil([&] { return Client.State == ssRegistered; }));
    // The only timer left is the registration's refresh, a minute before its 1800 s.
    EXPECT_GT(Client.NextTimer(), TSIPClock::now() + 1700s);
    EXPECT_LE(Client.NextTimer(), TSIPClock::now() + 1740s);
    Loop.RunFor(700ms);
    EXPECT_EQ(Client.Sent.size(), 2u);
    Loop.Detach(Client);
}

} // namespace

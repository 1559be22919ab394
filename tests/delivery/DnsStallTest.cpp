// Two deliveries on one owner loop: one whose domain is a name that our DNS server (a
// socket of the test on loopback that reads and drops) never answers, the other to a
// literal address, with SIPp as registrar and callee. A name look-up never holds the
// loop, so the second is delivered while the first still waits for its name; then the
// first is stopped and ends within its stop grace.

#include "Process.h"
#include "SippCallee.h"
#include "WaveFile.h"
#include "delivery/Delivery.h"
#include "delivery/LoopHost.h"
#include "net/Resolver.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace TestProcess;

namespace {

// A DNS server that reads every query and answers none; counts what it read.
class TDeafDnsServer
{
public:
    TDeafDnsServer()
    {
        Socket = LoopbackUdpSocket(Port);
        Thread = std::thread([this] { Run(); });
    }
    ~TDeafDnsServer()
    {
        Stopped = true;
        Thread.join();
        if (Socket != -1)
            ::close(Socket);
    }
    TDeafDnsServer(const TDeafDnsServer&) = delete;
    TDeafDnsServer& operator=(const TDeafDnsServer&) = delete;

    uint16_t Port = 0;
    size_t Queries() const { return Count; }

private:
    void Run()
    {
        char Buffer[2048];
        while (!Stopped && Socket != -1) {
            pollfd Wait { Socket, POLLIN, 0 };
            if (::poll(&Wait, 1, 20) == 1 && ::recv(Socket, Buffer, sizeof Buffer, 0) > 0)
                ++Count;
        }
    }

    int Socket = -1;
    std::atomic<bool> Stopped = false;
    std::atomic<size_t> Count = 0;
    std::thread Thread;
};

TEST(DnsStall, ANameNeverAnsweredHoldsNoOtherDelivery)
{
    TTempDir Dir;
    TDeafDnsServer Dns;
    ASSERT_NE(Dns.Port, 0);
    TResolver::Shared().SetServers("127.0.0.1:" + std::to_string(Dns.Port));

    // SIPp: registrar and answering callee of the delivery to a literal address.
    const TCalleeAudio Audio;
    ASSERT_NE(Audio.Socket, -1);
    const uint16_t ServerPort = FreeUdpPort();
    TSippProcess Sipp(Dir, CalleeScenario(AnsweringCallee(30000), Audio.Port), ServerPort);
    ASSERT_TRUE(Sipp.Started());

    // One second of A-law.
    WriteFile(Dir / "message.wav", WaveBytes(6, 1, 8000, 8, std::string(8000, '\x55')));
    TDeliverySettings Base;
    Base.AccountId = "095";
    Base.Password = "secret";
    Base.Destination = "555";
    Base.Message = std::make_shared<const TSoundMessage>(LoadSoundMessage(Dir / "message.wav"));
    TDeliverySettings Waiting = Base;
    Waiting.Domain = "sip.stalled.example";
    Waiting.ServerPort = FreeUdpPort(); // never reached
    TDeliverySettings Literal = Base;
    Literal.Domain = "127.0.0.1";
    Literal.ServerPort = ServerPort;

    TLoopHost Host;
    TDelivery First(Host, Waiting);
    TDelivery Second(Host, Literal);
    std::optional<TDeliveryResult> FirstResult, SecondResult;
    First.OnFinished = [&](const TDeliveryResult& Result) { FirstResult = Result; };
    Second.OnFinished = [&](const TDeliveryResult& Result) { SecondResult = Result; };
    First.Start();
    Second.Start();

    ASSERT_TRUE(Host.RunUntil([&] { return SecondResult.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(SecondResult->Outcome, TOutcome::Delivered) << SecondResult->Detail;
    EXPECT_DOUBLE_EQ(SecondResult->SecondsPlayed, 1.0);
    // Meanwhile the first asked our server and is still waiting for its name (the
    // resolver's own time-outs and tries are longer than the second delivery).
    EXPECT_GT(Dns.Queries(), 0u);
    EXPECT_FALSE(FirstResult.has_value());

    First.Stop();
    ASSERT_TRUE(Host.RunUntil([&] { return FirstResult.has_value(); },
                              TDelivery::StopGrace + std::chrono::seconds(3)));
    EXPECT_EQ(FirstResult->Outcome, TOutcome::Interrupted);
    EXPECT_EQ(FirstResult->SipStatus, 0);
    EXPECT_EQ(Sipp.Wait(10000), 0) << ReadFile(Dir / "sipp.errors");
}

} // namespace

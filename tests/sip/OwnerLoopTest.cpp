// The owner loop itself: it sleeps between events, wakes once per event, releases each
// sender alone, runs work given for later in order, and the timer bookkeeping it shares
// with the window follows a client's own clock.
#include "sip/OwnerLoop.h"
#include "SIPTestKit.h"
#include "sip/ClientTimers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(OwnerLoopEvents, AnIdleLoopSleepsAndEachPostWakesItOnce)
{
    TOwnerLoop Loop;
    EXPECT_FALSE(Loop.RunUntil([] { return false; }, 300ms, TOwnerLoop::EventsOnly));
    // One wait that ran out at the deadline (a polling loop would have woken ~60 times).
    EXPECT_LE(Loop.Wakes(), 2u);

    std::atomic<int> Ran = 0;
    std::thread Poster([&] {
        for (int Index = 0; Index < 5; ++Index) {
            std::this_thread::sleep_for(20ms);
            Loop.Post([&] { ++Ran; });
        }
    });
    const uint64_t Before = Loop.Wakes();
    EXPECT_TRUE(Loop.RunUntil([&] { return Ran == 5; }, 5s, TOwnerLoop::EventsOnly));
    Poster.join();
    EXPECT_LE(Loop.Wakes() - Before, 7u);
}

TEST(OwnerLoopEvents, WorkForLaterRunsInOrderOfItsTime)
{
    TOwnerLoop Loop;
    std::vector<int> Order;
    Loop.PostAfter(60ms, [&] { Order.push_back(3); });
    Loop.PostAfter(20ms, [&] { Order.push_back(1); });
    Loop.PostAfter(20ms, [&] { Order.push_back(2); });
    Loop.Post([&] { Order.push_back(0); });
    ASSERT_TRUE(Loop.RunUntil([&] { return Order.size() == 4; }, 5s, TOwnerLoop::EventsOnly));
    EXPECT_EQ(Order, (std::vector<int> { 0, 1, 2, 3 }));
}

// Many threads hand work over at once: each returns once its own work ran, in any order,
// and each piece runs exactly once on the loop's thread.
TEST(OwnerLoopEvents, EverySenderIsReleasedAfterItsOwnWork)
{
    TOwnerLoop Loop;
    constexpr int Threads = 32, Each = 50;
    std::vector<int> Count(Threads, 0);
    std::atomic<int> Finished = 0;
    const auto LoopThread = std::this_thread::get_id();
    std::atomic<bool> WrongThread = false;
    std::vector<std::thread> Senders;
    for (int Index = 0; Index < Threads; ++Index)
        Senders.emplace_back([&, Index] {
            for (int Round = 0; Round < Each; ++Round) {
                int Seen = -1;
                Loop.SendMessage([&] {
                    WrongThread = WrongThread || std::this_thread::get_id() != LoopThread;
                    Seen = ++Count[Index];
                });
                if (Seen != Round + 1)
                    WrongThread = true;
            }
            ++Finished;
        });
    EXPECT_TRUE(Loop.RunUntil([&] { return Finished == Threads; }, 20s, 5ms));
    for (std::thread& Sender : Senders)
        Sender.join();
    EXPECT_FALSE(WrongThread);
    for (int Index = 0; Index < Threads; ++Index)
        EXPECT_EQ(Count[Index], Each);
}

TEST(OwnerLoopEvents, ALoopGoingAwayReleasesItsWaitingSenders)
{
    auto Loop = std::make_unique<TOwnerLoop>();
    std::atomic<int> Returned = 0;
    bool Ran = false;
    std::vector<std::thread> Senders;
    for (int Index = 0; Index < 4; ++Index)
        Senders.emplace_back([&] {
            Loop->SendMessage([&] { Ran = true; });
            ++Returned;
        });
    for (int Wait = 0; Wait < 500 && Loop->Pending() < 4; ++Wait)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Loop->Pending(), 4u);
    Loop.reset();
    for (std::thread& Sender : Senders)
        Sender.join();
    EXPECT_EQ(Returned, 4);
    EXPECT_FALSE(Ran);
}

// The clients' clock is a test's: the bookkeeping measures on it, and RunDue runs only
// the clients that are due, each looked up again (a timer may detach the next client).
TEST(ClientTimers, EarliestDeadlineOnTheClientsClockAndDueOnesOnly)
{
    static TSIPClock::time_point FakeNow;
    FakeNow = TSIPClock::time_point(std::chrono::hours(1));
    auto* const SavedClock = TCustomSIPClient::ClockSource;
    TCustomSIPClient::ClockSource = [] { return FakeNow; };

    TClientTimers Timers;
    TPeer Server;
    TRecordingClient First { nullptr }, Second { nullptr };
    EXPECT_EQ(Timers.Next(), TSIPClock::time_point::max());
    EXPECT_FALSE(Timers.Delay().has_value());
    EXPECT_EQ(Timers.WakeAt(), std::chrono::steady_clock::time_point::max());
    for (TRecordingClient* Client : { &First, &Second }) {
        Client->ServerPort = Server.Port();
        EXPECT_TRUE(Timers.Attach(*Client));
        Client->Start("Alice", "127.0.0.1", "alice", "pw");
        ASSERT_EQ(Client->ErrorCode, 0);
    }
    EXPECT_FALSE(Timers.Attach(First));
    EXPECT_EQ(Timers.Count(), 2u);
    // Both REGISTERs repeat after T1 on the clients' clock.
    EXPECT_EQ(Timers.Next(), FakeNow + TimerT1);
    EXPECT_EQ(Timers.Delay(), std::chrono::milliseconds(TimerT1));
    EXPECT_EQ(Timers.RunDue(), 0u);

    FakeNow += TimerT1;
    EXPECT_EQ(Timers.Delay(), 0ms);
    std::vector<TCustomSIPClient*> Fired;
    EXPECT_EQ(Timers.RunDue([&](TCustomSIPClient& Client) {
        Fired.push_back(&Client);
        Client.RunTimers();
        Timers.Detach(Second);
    }),
              1u);
    EXPECT_EQ(Fired, std::vector<TCustomSIPClient*> { &First });
    EXPECT_EQ(First.Sent.size(), 2u);
    EXPECT_EQ(Second.Sent.size(), 1u);
    EXPECT_FALSE(Timers.Attached(Second));
    EXPECT_EQ(Timers.Next(), FakeNow + 2 * TimerT1);

    Timers.Detach(First);
    TCustomSIPClient::ClockSource = SavedClock;
}

} // namespace

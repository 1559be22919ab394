#include "media/Playout.h"
#include "media/RTCP.h"
#include "media/Sound.h"

#include "MediaTestSupport.h"

#include <sched.h>

#include <system_error>
#include <thread>

using namespace MediaTest;

namespace {

// A message of Frames frames whose samples differ from frame to frame.
TSoundMessage Message(size_t Frames)
{
    TSoundMessage Result;
    for (size_t i = 0; i < Frames * 240; ++i)
        AppendLittle(Result.Data, static_cast<uint16_t>(i * 37), 2);
    return Result;
}

struct TCall
{
    TMediaPeer Peer;
    TRTPClient Rtp { FreePortPair() };
    TRTCPClient Rtcp { Rtp };
    explicit TCall(const std::string& Address = "127.0.0.1")
    {
        Rtcp.Start("alice", Address, Peer.Rtp.Port);
    }
};

} // namespace

TEST(PlayMessage, SendsEveryFrameInTheChosenLawAndReportsProgress)
{
    for (uint8_t PayloadType : { 8, 0 }) {
        SCOPED_TRACE("payload type " + std::to_string(PayloadType));
        TCall Call;
        const TSoundMessage Sound = Message(4);
        const std::atomic<bool> Stop { false };
        std::vector<size_t> Progress;
        const size_t Sent = PlayMessage(Sound, Call.Rtcp, PayloadType, Stop,
                                        [&](size_t Frames) { Progress.push_back(Frames); });
        EXPECT_EQ(Sent, 4u);
        EXPECT_EQ(Progress, (std::vector<size_t> { 1, 2, 3, 4 }));
        const std::vector<std::string> Packets = Call.Peer.Rtp.Drain();
        ASSERT_EQ(Packets.size(), 4u);
        for (size_t i = 0; i < Packets.size(); ++i) {
            std::string Expected;
            Sound.EncodeFrame(i, PayloadType, Expected);
            EXPECT_EQ(static_cast<unsigned char>(Packets[i][1]), PayloadType);
            EXPECT_EQ(Hex(Packets[i].substr(12)), Hex(Expected)) << "frame " << i;
        }
    }
}

TEST(PlayMessage, StopsBeforeTheNextFrameOnceTheFlagIsSet)
{
    TCall Call;
    std::atomic<bool> Stop { false };
    // Set from the progress callback after the third frame: no fourth goes out.
    EXPECT_EQ(PlayMessage(Message(100), Call.Rtcp, 8, Stop,
                          [&](size_t Frames) {
                              if (Frames == 3)
                                  Stop = true;
                          }),
              3u);
    EXPECT_EQ(Call.Peer.Rtp.Drain().size(), 3u);

    // Set by another thread, as the owner does on a hang-up; it waits for the first frame
    // so that a slow start (a loaded machine, a sanitizer) cannot stop the play before it.
    Stop = false;
    std::atomic<bool> Started { false };
    std::thread Owner([&] {
        while (!Started)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Stop = true;
    });
    const size_t Sent = PlayMessage(Message(1000), Call.Rtcp, 8, Stop,
                                    [&](size_t /*Frames*/) { Started = true; });
    Owner.join();
    EXPECT_GE(Sent, 1u);
    EXPECT_LT(Sent, 1000u);
    EXPECT_EQ(Call.Peer.Rtp.Drain().size(), Sent);

    // Already set: nothing is sent.
    EXPECT_EQ(PlayMessage(Message(5), Call.Rtcp, 8, Stop), 0u);
    EXPECT_TRUE(Call.Peer.Rtp.Drain(50).empty());
}

// Frames that left are told from frames paced: a broadcast address (the loopback
// network's) takes none of them, with the socket's error.
TEST(PlayMessage, CountsFramesSentAndFailedWithTheSocketsError)
{
    const std::atomic<bool> Stop { false };
    {
        TCall Call;
        const TPlayoutCounts Counts = PlayMessageCounted(Message(3), Call.Rtcp, 8, Stop);
        EXPECT_EQ(Counts.FramesPaced, 3u);
        EXPECT_EQ(Counts.FramesSent, 3u);
        EXPECT_EQ(Counts.FramesFailed, 0u);
        EXPECT_EQ(Counts.LastError, 0);
        EXPECT_EQ(Counts.Address, "127.0.0.1:" + std::to_string(Call.Peer.Rtp.Port));
        EXPECT_EQ(Call.Peer.Rtp.Drain().size(), 3u);
        EXPECT_FALSE(Counts.NoneLeft());
        EXPECT_EQ(Counts.FailureText(), "");
    }
    TCall Broadcast("127.255.255.255");
    std::vector<size_t> Failed;
    const TPlayoutCounts Counts
        = PlayMessageCounted(Message(3), Broadcast.Rtcp, 8, Stop, [&](const TPlayoutCounts& Now) {
              Failed.push_back(Now.FramesFailed);
          });
    EXPECT_EQ(Counts.FramesPaced, 3u);
    EXPECT_EQ(Counts.FramesSent, 0u);
    EXPECT_EQ(Counts.FramesFailed, 3u);
    EXPECT_EQ(Failed, (std::vector<size_t> { 1, 2, 3 }));
    EXPECT_EQ(Counts.LastError, EACCES);
    EXPECT_EQ(Counts.LastErrorText, std::system_category().message(EACCES));
    EXPECT_EQ(Counts.Address, "127.255.255.255:" + std::to_string(Broadcast.Peer.Rtp.Port));
    EXPECT_TRUE(Counts.NoneLeft());
    EXPECT_EQ(Counts.FailureText(),
              "no frame could be sent to " + Counts.Address + ": " + Counts.LastErrorText);
}

// On the wire: the lead-in, three plays with gaps between them, silence in the law of
// the call, one stream whose numbers and media clock never jump.
TEST(PlayMessage, LeadInRepetitionsAndGapsAreContinuousFrames)
{
    for (uint8_t PayloadType : { 8, 0 }) {
        SCOPED_TRACE("payload type " + std::to_string(PayloadType));
        TCall Call;
        const TSoundMessage Sound = Message(3);
        const std::atomic<bool> Stop { false };
        const TPlayoutPlan Plan { 2, 3, 2 };
        const TPlayoutCounts Counts
            = PlayMessageCounted(Sound, Call.Rtcp, PayloadType, Stop, {}, Plan);
        EXPECT_EQ(Counts.FramesPlanned, 15u);
        EXPECT_TRUE(Counts.Whole());
        EXPECT_EQ(Counts.FramesPaced, 15u);
        EXPECT_EQ(Counts.FramesSent, 15u);
        EXPECT_EQ(Counts.RepetitionsPlayed, 3u);

        const std::string Silence(240, PayloadType == 8 ? '\xD5' : '\xFF');
        // S S M0 M1 M2 S S M0 M1 M2 S S M0 M1 M2
        const std::string Layout = "SS012SS012SS012";
        const std::vector<std::string> Packets = Call.Peer.Rtp.Drain();
        ASSERT_EQ(Packets.size(), Layout.size());
        for (size_t i = 0; i < Packets.size(); ++i) {
            std::string Expected = Silence;
            if (Layout[i] != 'S')
                Sound.EncodeFrame(static_cast<size_t>(Layout[i] - '0'), PayloadType, Expected);
            ASSERT_EQ(Packets[i].size(), 252u);
            EXPECT_EQ(static_cast<unsigned char>(Packets[i][1]), PayloadType) << "no marker";
            EXPECT_EQ(Hex(Packets[i].substr(12)), Hex(Expected)) << "frame " << i;
            if (i > 0) {
                EXPECT_EQ(Big16(Packets[i], 2), static_cast<uint16_t>(Big16(Packets[i - 1], 2) + 1))
                    << "frame " << i;
                EXPECT_EQ(Big32(Packets[i], 4), Big32(Packets[i - 1], 4) + 240) << "frame " << i;
            }
        }
    }
}

// A stop in a gap or in the lead-in counts only the plays that ended.
TEST(PlayMessage, RepetitionsCountOnlyWholePlays)
{
    const struct
    {
        const char* Name;
        size_t StopAfter;
        size_t Repetitions;
    } Cases[] = {
        { "InLeadIn", 1, 0 }, { "InFirstPlay", 4, 0 },  { "EndOfFirstPlay", 5, 1 },
        { "InGap", 6, 1 },    { "InSecondPlay", 8, 1 },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TCall Call;
        std::atomic<bool> Stop { false };
        const TPlayoutCounts Counts = PlayMessageCounted(
            Message(3), Call.Rtcp, 8, Stop,
            [&](const TPlayoutCounts& Now) { Stop = Now.FramesPaced == Case.StopAfter; },
            TPlayoutPlan { 2, 3, 2 });
        EXPECT_EQ(Counts.FramesPaced, Case.StopAfter);
        EXPECT_EQ(Counts.RepetitionsPlayed, Case.Repetitions);
        EXPECT_FALSE(Counts.Whole());
        EXPECT_EQ(Call.Peer.Rtp.Drain().size(), Case.StopAfter);
    }
}

TEST(PlayoutPlan, SilencesRoundToTheNearestFrame)
{
    EXPECT_EQ(TPlayoutPlan::FramesOf(0), 0u);
    EXPECT_EQ(TPlayoutPlan::FramesOf(-1), 0u);
    EXPECT_EQ(TPlayoutPlan::FramesOf(0.014), 0u);
    EXPECT_EQ(TPlayoutPlan::FramesOf(0.016), 1u);
    EXPECT_EQ(TPlayoutPlan::FramesOf(1), 33u);
    EXPECT_EQ(TPlayoutPlan::FramesOf(2.5), 83u);
}

TEST(PlayMessage, EmptyMessageSendsNothing)
{
    TCall Call;
    const std::atomic<bool> Stop { false };
    EXPECT_EQ(PlayMessage(TSoundMessage {}, Call.Rtcp, 8, Stop), 0u);
    EXPECT_TRUE(Call.Peer.Rtp.Drain(50).empty());
}

// Granted or not, the thread's scheduling says what the call answered, and threads
// it starts run normally.
TEST(RealtimePriority, IsGrantedOrLeftAsItWasSilently)
{
    std::thread Media([] {
        const bool Granted = RequestRealtimePriority();
        const int Policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        EXPECT_EQ(Policy, Granted ? SCHED_FIFO : SCHED_OTHER);
        if (Granted) {
            sched_param Parameter {};
            ::sched_getparam(0, &Parameter);
            EXPECT_GE(Parameter.sched_priority, 1);
            EXPECT_LE(Parameter.sched_priority, 10);
        }
        std::thread Child([] { EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER); });
        Child.join();
    });
    Media.join();
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "only the calling thread";
}

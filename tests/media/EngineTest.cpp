/*
 * Runs whole calls through the media engine over loopback sockets, with a test peer playing the
 * callee. A call is started with an answer that points at the peer's ports, is given a sound to
 * play, and reports back through handlers for paced frames, the end and keys. The tests count what
 * reaches the peer and compare it with the counts handed to the end handler. They also cover
 * stopping by key or by the owner, SRTP in both directions, destruction during a playout and the
 * binding of the port pair.
 */
#include "media/Engine.h"

#include "MediaTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

using namespace MediaTest;

namespace {

// A frame is 240 samples, 30 ms at 8000 Hz. The ramp of 37 a sample wraps at 16 bits and makes
// neighbouring frames differ: frame 1 starts at 240 * 37 = 8880, frame 0 at 0.
TSoundMessage Message(size_t Frames)
{
    TSoundMessage Result;
    for (size_t i = 0; i < Frames * 240; ++i)
        AppendLittle(Result.Data, static_cast<uint16_t>(i * 37), 2);
    return Result;
}

// Linux lists one entry per thread of the process here. Threads of the test runner are included,
// so only the difference between two counts means something.
size_t ThreadCount()
{
    size_t Count = 0;
    for ([[maybe_unused]] const auto& Entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++Count;
    return Count;
}

TSdpAnswer LoopbackAnswer(const TMediaPeer& Peer, int TelephoneEvent = -1)
{
    TSdpAnswer Answer;
    Answer.Address = "127.0.0.1";
    // Held in network byte order, while the ports below are plain numbers.
    Answer.AddressValue = htonl(INADDR_LOOPBACK);
    Answer.AudioPort = Peer.Rtp.Port;
    Answer.RtcpPort = Peer.Rtcp.Port;
    Answer.PayloadTypes = { 8, 0 };
    Answer.TelephoneEventType = TelephoneEvent;
    return Answer;
}

// The end of a playout, waited for by the test.
struct TEnd
{
    // The handler may run on another thread than the test, so it stores the result under this
    // lock, and Wait looks at it under the same one.
    std::mutex Lock;
    std::condition_variable Done;
    // Empty until the playout has ended, which makes it the condition Wait checks.
    std::optional<TPlayoutCounts> Counts;
    size_t Calls = 0;

    // The handler keeps a pointer to this object, so the object must stay in place until the
    // playout can no longer call it.
    std::function<void(const TPlayoutCounts&)> Handler()
    {
        return [this](const TPlayoutCounts& Now) {
            std::lock_guard Guard(Lock);
            Counts = Now;
            ++Calls;
            // Notified with the lock held: a waiter cannot return, and perhaps destroy this
            // object, before the notification is done.
            Done.notify_all();
        };
    }
    // The condition is checked before sleeping, so an end that came earlier is not missed. Returns
    // false if the time runs out.
    bool Wait(int Seconds = 10)
    {
        std::unique_lock Guard(Lock);
        return Done.wait_for(Guard, std::chrono::seconds(Seconds),
                             [&] { return Counts.has_value(); });
    }
};

void SendTo(int Socket, uint16_t Port, const std::string& Bytes)
{
    sockaddr_in Address {};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(Socket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&Address),
             sizeof Address);
}

// An RFC 4733 end packet for Code, sent three times as the RFC asks (as SRTP with
// Protection).
void PressKey(const TReceiver& From, uint16_t To, uint8_t Code, uint32_t Timestamp,
              uint16_t& Sequence, TSrtpSession* Protection = nullptr)
{
    for (int Copy = 0; Copy < 3; ++Copy) {
        std::string Packet { '\x80', static_cast<char>(101) };
        // The sequence number goes up with every copy and is handed back to the caller, so the
        // next press carries on from it. The timestamp stays the same for all three, which makes
        // them one press.
        Packet += static_cast<char>(Sequence >> 8);
        Packet += static_cast<char>(Sequence & 0xFF);
        ++Sequence;
        for (int i = 3; i >= 0; --i)
            Packet += static_cast<char>((Timestamp >> (8 * i)) & 0xFF);
        // The length is given because the text holds a zero byte, where a plain C string would
        // end.
        Packet += std::string("\x5E\xED\x00\x01", 4);
        Packet += static_cast<char>(Code);
        Packet += '\x8A'; // end, volume 10
        // A duration of 0x0320 = 800 timestamp units, 100 ms at 8000 Hz.
        Packet += std::string("\x03\x20", 2);
        if (Protection) {
            // Encrypts in place, so the packet is sent with its tag. A failure here leaves only
            // this helper; the calling test goes on.
            ASSERT_TRUE(Protection->ProtectRtp(Packet));
        }
        SendTo(From.Socket, To, Packet);
    }
}

} // namespace

// Many calls at once, each its own stream, on the engine's two threads only.
TEST(MediaEngine, PlaysManyCallsOnTwoThreads)
{
    // Taken before the engine exists, so that the engine's own two threads show up in the
    // difference.
    const size_t Before = ThreadCount();
    TMediaEngine Engine;
    EXPECT_EQ(ThreadCount(), Before + 2);

    constexpr size_t Calls = 12;
    const auto Sound = std::make_shared<const TSoundMessage>(Message(4));
    std::vector<std::unique_ptr<TMediaPeer>> Peers;
    std::vector<std::unique_ptr<TMediaCall>> Media;
    std::vector<std::unique_ptr<TEnd>> Ends;
    for (size_t i = 0; i < Calls; ++i) {
        Peers.push_back(std::make_unique<TMediaPeer>());
        Media.push_back(std::make_unique<TMediaCall>(Engine, 0));
        // Held by pointer because the handler refers to the object by address, which must not
        // change as the vector grows.
        Ends.push_back(std::make_unique<TEnd>());
        Media[i]->Start("alice", LoopbackAnswer(*Peers[i]), i % 2 ? 0 : 8);
        // The handlers are, in order, for paced frames, for the end and for keys. Two repetitions
        // of the four-frame sound make 8 of the 10 frames expected below; the plan adds the other
        // 2.
        Media[i]->Play(Sound, TPlayoutPlan { 1, 2, 1 }, { {}, Ends[i]->Handler(), {} });
    }
    EXPECT_EQ(ThreadCount(), Before + 2) << "no thread per call";
    for (size_t i = 0; i < Calls; ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        ASSERT_TRUE(Ends[i]->Wait());
        EXPECT_EQ(Ends[i]->Counts->FramesSent, 10u);
        EXPECT_EQ(Ends[i]->Counts->RepetitionsPlayed, 2u);
        const std::vector<std::string> Packets = Peers[i]->Rtp.Drain();
        ASSERT_EQ(Packets.size(), 10u);
        // Starts at 1 because each packet is compared with the one before it.
        for (size_t k = 1; k < Packets.size(); ++k) {
            // The whole byte is compared, so the marker bit must be clear as well.
            EXPECT_EQ(static_cast<unsigned char>(Packets[k][1]), i % 2 ? 0 : 8);
            // The cast lets the sequence number wrap from 65535 to 0; a random start may be close
            // to the end of the range.
            EXPECT_EQ(Big16(Packets[k], 2), static_cast<uint16_t>(Big16(Packets[k - 1], 2) + 1));
            EXPECT_EQ(Big32(Packets[k], 4), Big32(Packets[k - 1], 4) + 240);
        }
        EXPECT_FALSE(Peers[i]->Rtcp.Drain().empty()) << "the reports go with the stream";
    }
    // Checked after all calls have ended, which gives a second call of a handler time to show up.
    for (auto& End : Ends)
        EXPECT_EQ(End->Calls, 1u) << "Ended once";
}

// The acknowledging key stops the playout from the receive loop: at most two frames
// reach the wire after the key's packets were sent. Other keys are only noted.
TEST(MediaEngine, StopDigitStopsThePlayoutWithinTwoFrames)
{
    TMediaEngine Engine;
    TMediaPeer Peer;
    TMediaCall Call(Engine, 0);
    Call.Start("alice", LoopbackAnswer(Peer, 101), 8);
    Call.StopDigit = '5';
    std::mutex Lock;
    std::string Heard;
    TEnd End;
    // 300 frames last 9 seconds, far longer than the steps below, so an early end can only come
    // from the key.
    Call.Play(std::make_shared<const TSoundMessage>(Message(300)), {},
              { {}, End.Handler(), [&](const TDtmfDigit& Key) {
                   std::lock_guard Guard(Lock);
                   Heard += Key.Digit;
               } });

    uint16_t Sequence = 1;
    size_t Received = 0;
    // Waits until frames flow, so the keys arrive in the middle of the playout. An empty result
    // means that nothing came, and ends the loop.
    while (Received < 5 && !Peer.Rtp.Receive().empty())
        ++Received;
    // Key 1 is not the stop digit: five more frames must arrive after it and the end must not have
    // been reported.
    PressKey(Peer.Rtp, Call.LocalPort(), 1, 8000, Sequence);
    while (Received < 10 && !Peer.Rtp.Receive().empty())
        ++Received;
    EXPECT_FALSE(End.Counts);
    PressKey(Peer.Rtp, Call.LocalPort(), 5, 16000, Sequence);
    // Takes the frames already waiting without blocking. What arrives later is counted apart as
    // After, the part the limit of two applies to.
    for (std::string Packet = Peer.Rtp.Receive(0); !Packet.empty(); Packet = Peer.Rtp.Receive(0))
        ++Received;
    ASSERT_TRUE(End.Wait());
    const size_t After = Peer.Rtp.Drain().size();
    EXPECT_LE(After, 2u);
    // Nothing is lost on the way: the frames read before and after the key add up to the engine's
    // own count.
    EXPECT_EQ(End.Counts->FramesSent, Received + After);
    EXPECT_LT(End.Counts->FramesSent, 300u);

    std::string Digits;
    // The stop digit is recorded like the other keys, both in the call's list and through the
    // handler.
    for (const TDtmfDigit& Key : Call.Digits())
        Digits += Key.Digit;
    EXPECT_EQ(Digits, "15");
    std::lock_guard Guard(Lock);
    EXPECT_EQ(Heard, "15");
    // The key packets are RTP from the callee and no receiver report was sent, so media is the
    // strongest evidence there is.
    EXPECT_EQ(Call.Evidence().Kind(), "callee-media");
}

// With keys, every packet is SRTP or SRTCP both ways: the callee reads our frames and
// reports with our key, and its key presses and receiver reports count only when they
// pass its key; the same in clear are dropped.
TEST(MediaEngine, SrtpBothWays)
{
    TMediaEngine Engine;
    TMediaPeer Peer;
    TMediaCall Call(Engine, 0);
    // 30 bytes are a 16-byte key and a 14-byte salt. The two directions get different ones, so a
    // mix-up of them would fail to decrypt.
    const TSrtpKeys Keys { TSrtpSuite::AesCm128HmacSha1_80, std::string(30, 'o'),
                           std::string(30, 'c') };
    Call.Start("alice", LoopbackAnswer(Peer, 101), 8, &Keys);
    EXPECT_TRUE(Call.Encrypted());
    Call.StopDigit = '5';
    // The callee mirrors the call: it reads with the key we send with, and sends with the key we
    // receive with.
    TSrtpSession CalleeIn(Keys.Suite, Keys.Send, TSrtpSession::TDirection::Receive);
    TSrtpSession CalleeOut(Keys.Suite, Keys.Receive, TSrtpSession::TDirection::Send);
    const auto Sound = std::make_shared<const TSoundMessage>(Message(300));
    TEnd End;
    Call.Play(Sound, {}, { {}, End.Handler(), {} });

    std::string Ssrc;
    for (size_t Frame = 0; Frame < 5; ++Frame) {
        std::string Packet = Peer.Rtp.Receive();
        // 12 bytes of RTP header, 240 of payload and the 10-byte tag of the 80-bit suite.
        ASSERT_EQ(Packet.size(), 12u + 240u + 10u);
        std::string Expected;
        Sound->EncodeFrame(Frame, 8, Expected);
        EXPECT_NE(Packet.substr(12, 240), Expected) << "a frame in clear";
        // Decrypts in place and takes off the tag, so what follows the header can be compared with
        // the frame directly.
        ASSERT_TRUE(CalleeIn.UnprotectRtp(Packet)) << Hex(Packet);
        EXPECT_EQ(Hex(Packet.substr(12)), Hex(Expected));
        // Kept as the bytes on the wire, ready to be copied into the receiver report below.
        Ssrc = Packet.substr(8, 4);
    }
    std::string Report = Peer.Rtcp.Receive();
    ASSERT_TRUE(CalleeIn.UnprotectRtcp(Report)) << Hex(Report);
    EXPECT_EQ(static_cast<unsigned char>(Report[1]), 200) << "a sender report";

    // A receiver report about our stream, and key presses: first in clear, then as SRTP.
    std::string ReceiverReport
        = std::string("\x81\xC9\x00\x07\x5E\xED\x00\x01", 8) + Ssrc + std::string(20, '\0');
    // RTCP goes to the port after the RTP port. The report is 32 bytes, 8 words, and its length
    // field holds one less: 7.
    SendTo(Peer.Rtcp.Socket, static_cast<uint16_t>(Call.LocalPort() + 1), ReceiverReport);
    uint16_t Sequence = 1;
    PressKey(Peer.Rtp, Call.LocalPort(), 5, 8000, Sequence);
    // That nothing happens can only be seen by waiting; this gives the receive loop time to read
    // the clear packets.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(End.Counts) << "a key in clear stopped the playout";
    EXPECT_TRUE(Call.Digits().empty());
    EXPECT_EQ(Call.Evidence().Kind(), "none");

    ASSERT_TRUE(CalleeOut.ProtectRtcp(ReceiverReport));
    SendTo(Peer.Rtcp.Socket, static_cast<uint16_t>(Call.LocalPort() + 1), ReceiverReport);
    // The timestamp differs from that of the clear press, so this is a new press in its own right.
    PressKey(Peer.Rtp, Call.LocalPort(), 5, 16000, Sequence, &CalleeOut);
    ASSERT_TRUE(End.Wait());
    // One digit, though six end packets were sent: three in clear were dropped and three encrypted
    // ones are one press.
    ASSERT_EQ(Call.Digits().size(), 1u);
    EXPECT_EQ(Call.Digits()[0].Digit, '5');
    const TCallEvidence::TSnapshot Heard = Call.Evidence();
    // Both kinds of evidence are present, and the report takes precedence over media when the kind
    // is named.
    EXPECT_EQ(Heard.Kind(), "receiver-report");
    EXPECT_TRUE(Heard.CalleeMedia);
    // The goodbye goes as SRTCP too.
    Peer.Rtcp.Drain(0);
    // The queue of reports was emptied just before, so the next packet read is the goodbye.
    Call.SendBye();
    std::string Bye = Peer.Rtcp.Receive();
    ASSERT_TRUE(CalleeIn.UnprotectRtcp(Bye)) << Hex(Bye);
    EXPECT_NE(Bye.find("BYE"), std::string::npos);
}

TEST(MediaEngine, StopFromTheOwnerAndCallsDestroyedWhilePlaying)
{
    TMediaEngine Engine;
    TMediaPeer Peer;
    const auto Sound = std::make_shared<const TSoundMessage>(Message(300));
    {
        TMediaCall Call(Engine, 0);
        Call.Start("alice", LoopbackAnswer(Peer), 8);
        TEnd End;
        Call.Play(Sound, {},
                  { [&](const TPlayoutCounts& Now) {
                       // Stops the call from inside its own handler, so Stop must not wait for
                       // that handler to return.
                       if (Now.FramesPaced == 3)
                           Call.Stop();
                   },
                    End.Handler(),
                    {} });
        ASSERT_TRUE(End.Wait());
        // The frame being handled is the last: no fourth one is paced or sent.
        EXPECT_EQ(End.Counts->FramesPaced, 3u);
        EXPECT_EQ(Peer.Rtp.Drain().size(), 3u);
    }
    // Gone in the middle: its handlers never run afterwards.
    std::atomic<size_t> Ended { 0 };
    // Sleeps of 0, 20 and 40 ms take turns, so calls are destroyed at different points around the
    // 30 ms frame.
    for (int Round = 0; Round < 20; ++Round) {
        auto Call = std::make_unique<TMediaCall>(Engine, 0);
        Call->Start("alice", LoopbackAnswer(Peer), 8);
        Call->Play(Sound, {}, { {}, [&](const TPlayoutCounts&) { ++Ended; }, {} });
        std::this_thread::sleep_for(std::chrono::milliseconds(Round % 3 * 20));
        Call.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The sound is far too long to end by itself, and destroying a call does not count as an end.
    EXPECT_EQ(Ended, 0u);
}

// The pair is bound when the call is set up and kept: a second call cannot take it, and
// the stream goes out from it.
TEST(MediaEngine, PairIsBoundFromTheStartAndKept)
{
    TMediaEngine Engine;
    TMediaCall First(Engine, 0);
    // Asked for port 0, the call picks a free pair itself: an even port for RTP and the next one
    // for RTCP.
    const uint16_t Port = First.LocalPort();
    EXPECT_EQ(Port % 2, 0);
    EXPECT_EQ(MediaTest::BoundPort(First.Sender.Socket), Port);
    EXPECT_EQ(MediaTest::BoundPort(First.Reporter.Socket), Port + 1);
    // Taken already, or with no port after it for RTCP.
    for (const uint16_t Wanted : { Port, static_cast<uint16_t>(Port + 1), uint16_t { 65535 } }) {
        // Only EAbort is accepted as the refusal; another exception would fail the test.
        try {
            TMediaCall Second(Engine, Wanted);
            ADD_FAILURE() << "port " << Wanted << " was given";
        } catch (const EAbort&) { }
    }

    TMediaPeer Peer;
    const int Socket = First.Sender.Socket;
    First.Start("alice", LoopbackAnswer(Peer), 8);
    // The same descriptor after Start shows that the pair was not closed and bound again.
    EXPECT_EQ(First.Sender.Socket, Socket);
    EXPECT_GT(First.SendEmptyPacket(), 0);
    const std::string Datagram = Peer.Rtp.Receive();
    // A bare RTP header: 12 bytes without payload.
    ASSERT_EQ(Datagram.size(), 12u);
}

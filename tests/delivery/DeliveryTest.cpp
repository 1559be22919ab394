// The delivery in-process, on the owner loop of a window-less program, against a SIP
// peer of the test that answers on loopback: the media thread, its stop within a frame,
// and the events it posts back. Also run under the thread sanitizer.

#include "delivery/Delivery.h"
#include "Process.h"
#include "ScriptedCallee.h"
#include "delivery/LoopHost.h"
#include "net/StunResponder.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace TestProcess;
using namespace ScriptedCallee;

namespace {

// Registrar and callee on its own thread: answers REGISTER, INVITE (200 with SDP naming
// the test's audio port), BYE; hangs up by itself HangUpAfter into the call when set.
// Records the requests in order, and counts the RTP packets that reach the audio port.
class TPeer
{
public:
    // Zero, the default, means the peer does not hang up by itself: Run arms the hang-up time only
    // for a positive HangUpAfter.
    explicit TPeer(std::chrono::milliseconds NewHangUpAfter = {})
        : HangUpAfter(NewHangUpAfter)
    {
        // The socket is bound and SipPort set before the thread starts, so a test can read SipPort
        // without the lock as soon as the peer exists. Starting the thread here in the body, not
        // in the initializer list, also means that Lock, Seen and the counters, declared after
        // Thread, are already initialised when Run uses them.
        Sip = LoopbackUdpSocket(SipPort);
        Thread = std::thread([this] { Run(); });
    }
    ~TPeer()
    {
        // The order matters: the flag ends Run, which looks at it after each wait of at most 5 ms,
        // and the socket is closed only after the join, so Run does not touch a closed descriptor.
        Stopped = true;
        Thread.join();
        ::close(Sip);
    }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    uint16_t SipPort = 0;

    // Returns a copy taken under the lock, so a test can call it from a RunUntil condition while
    // the peer's thread is still appending.
    std::vector<std::string> Requests()
    {
        std::lock_guard Guard(Lock);
        return Seen;
    }
    // RTP packets received after the peer's own BYE went.
    size_t PacketsAfterBye()
    {
        std::lock_guard Guard(Lock);
        return AfterBye;
    }
    size_t Packets()
    {
        std::lock_guard Guard(Lock);
        return Received;
    }

private:
    void Answer(const std::string& Request, const sockaddr_in& To, const std::string& Status,
                const std::string& Body = {})
    {
        const std::string Text = ResponseTo(Request, Status, "127.0.0.1", SipPort, {}, Body);
        ::sendto(Sip, Text.data(), Text.size(), 0, reinterpret_cast<const sockaddr*>(&To),
                 sizeof To);
    }

    // Each round waits for either socket, drains the audio, sends the BYE if it is due and then
    // handles at most one SIP message. The dialog's state (Invite, Client, HangUpAt, ByeSent) is
    // local to this thread and needs no lock.
    void Run()
    {
        char Buffer[65536];
        std::string Invite;
        sockaddr_in Client {};
        // The largest time point stands for "not armed": the comparison below cannot succeed until
        // an ACK sets a real time.
        auto HangUpAt = std::chrono::steady_clock::time_point::max();
        bool ByeSent = false;
        while (!Stopped) {
            // The 5 ms limit on the wait bounds how late a due BYE goes out and how long the
            // destructor waits when both sockets are quiet.
            pollfd Waits[2] = { { Sip, POLLIN, 0 }, { Audio.Socket, POLLIN, 0 } };
            ::poll(Waits, 2, 5);
            if (Waits[1].revents & POLLIN) {
                // Takes everything queued, not one packet per round. As this comes before the BYE
                // is sent, packets drained here in that round still count as before it.
                while (::recv(Audio.Socket, Buffer, sizeof Buffer, MSG_DONTWAIT) > 0) {
                    std::lock_guard Guard(Lock);
                    ++Received;
                    if (ByeSent)
                        ++AfterBye;
                }
            }
            // ByeSent is set along with the sending, so the BYE goes once and is not repeated even
            // if no answer comes.
            if (!ByeSent && std::chrono::steady_clock::now() >= HangUpAt) {
                ByeSent = true;
                // A request from the callee's side turns the INVITE's headers round: its To, with
                // the peer's tag added, becomes From, and its From becomes To. The client finds
                // the dialog by the Call-ID and both tags, so these have to agree with the INVITE
                // and its 200.
                const std::string Bye
                    = "BYE sip:095@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:"
                    + std::to_string(SipPort) + ";branch=z9hG4bKpeerbye\r\nFrom: "
                    + HeaderOf(Invite, "To") + ";tag=peer\r\nTo: " + HeaderOf(Invite, "From")
                    + "\r\nCall-ID: " + HeaderOf(Invite, "Call-ID")
                    + "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
                ::sendto(Sip, Bye.data(), Bye.size(), 0, reinterpret_cast<const sockaddr*>(&Client),
                         sizeof Client);
            }
            // The audio and the hang-up were dealt with above, so a round without SIP input can
            // end here.
            if (!(Waits[0].revents & POLLIN))
                continue;
            sockaddr_in From {};
            socklen_t Size = sizeof From;
            ssize_t Count = ::recvfrom(Sip, Buffer, sizeof Buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&From), &Size);
            if (Count <= 0)
                continue;
            const std::string Message(Buffer, static_cast<size_t>(Count));
            const std::string Method = MethodOf(Message);
            // A message without a method, such as the client's response to the peer's BYE, is
            // neither recorded nor answered.
            if (Method.empty())
                continue;
            {
                // Recorded before the answer goes out: once the client has acted on an answer, the
                // request behind it is already in Seen. A retransmitted request would be listed
                // again, which the tests' exact lists would show.
                std::lock_guard Guard(Lock);
                Seen.push_back(RequestName(Message, Method));
            }
            Client = From;
            // The REGISTER is accepted without a challenge, which is why the expected lists hold a
            // single REGISTER before the INVITE.
            if (Method == "REGISTER" || Method == "BYE" || Method == "CANCEL") {
                Answer(Message, From, "200 OK");
            } else if (Method == "INVITE") {
                // Kept for its To, From and Call-ID, from which the peer's own BYE is built.
                Invite = Message;
                Answer(
                    Message, From, "200 OK",
                    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio "
                        + std::to_string(Audio.Port) + " RTP/AVP 8\r\n");
            } else if (Method == "ACK" && HangUpAfter.count() > 0 && !ByeSent) {
                // The time runs from the ACK, when the call is fully set up, not from the INVITE.
                // An ACK itself gets no answer.
                HangUpAt = std::chrono::steady_clock::now() + HangUpAfter;
            }
        }
    }

    std::chrono::milliseconds HangUpAfter;
    int Sip = -1;
    TCalleeAudio Audio;
    std::atomic<bool> Stopped = false;
    std::thread Thread;
    // Guards Seen, Received and AfterBye, which Run writes and the test's thread reads.
    std::mutex Lock;
    std::vector<std::string> Seen;
    size_t Received = 0;
    size_t AfterBye = 0;
};

struct TRun
{
    std::optional<TDeliveryResult> Result;
    // The steps in order, with consecutive repeats folded into one.
    std::vector<TStep> Steps;
};

TEST(Delivery, WholeMessageOnItsMediaThreadWithProgressPostedBack)
{
    TTempDir Dir;
    TPeer Peer;
    TLoopHost Host;
    TRun Run;
    TDelivery Delivery(Host, SettingsFor(Peer.SipPort, Message(40, Dir.Path.string())));
    // The test's thread runs the loop, so it is the owner on which the callbacks must arrive.
    std::thread::id Owner = std::this_thread::get_id();
    bool OnOwner = true;
    Delivery.OnProgress = [&](const TProgress& Progress) {
        // Once false it stays false, so a single call on another thread fails the test.
        OnOwner = OnOwner && std::this_thread::get_id() == Owner;
        // Progress may be reported several times within a step; only a change of step is noted, so
        // the list can be compared exactly.
        if (Run.Steps.empty() || Run.Steps.back() != Progress.Step)
            Run.Steps.push_back(Progress.Step);
    };
    Delivery.OnFinished = [&](const TDeliveryResult& Result) { Run.Result = Result; };
    Delivery.Start();
    ASSERT_TRUE(Host.RunUntil([&] { return Run.Result.has_value(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(OnOwner);
    EXPECT_EQ(Run.Result->Outcome, TOutcome::Delivered);
    // 40 frames of 30 ms each: 40 * 0.03 = 1.2 s.
    EXPECT_DOUBLE_EQ(Run.Result->SecondsPlayed, 1.2);
    EXPECT_EQ(Run.Steps,
              (std::vector<TStep> { TStep::Checking, TStep::Registering, TStep::Calling,
                                    TStep::Answered, TStep::Playing, TStep::Ending }));
    EXPECT_EQ(Peer.Requests(),
              (std::vector<std::string> { "REGISTER", "INVITE", "ACK", "BYE", "un-REGISTER" }));
    // Gives the peer's thread time to count the last datagrams before the exact comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Peer.Packets(), 41u); // the empty packet, then 40 frames
}

TEST(Delivery, CalleeHangUpStopsThePlayoutWithinAFrame)
{
    TTempDir Dir;
    // The peer sends its BYE 300 ms after the ACK, far before the end of the 9 s message.
    TPeer Peer(std::chrono::milliseconds(300));
    TLoopHost Host;
    std::optional<TDeliveryResult> Result;
    TDelivery Delivery(Host, SettingsFor(Peer.SipPort, Message(300, Dir.Path.string()))); // 9 s
    Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
    Delivery.Start();
    ASSERT_TRUE(Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(Result->Outcome, TOutcome::HungUpEarly);
    // The bounds lie loosely around the 0.3 s hang-up, leaving room for scheduling, yet well below
    // the 9 s of a full playout.
    EXPECT_GT(Result->SecondsPlayed, 0.2);
    EXPECT_LT(Result->SecondsPlayed, 1.0);
    // No SIP BYE of ours: the callee hung up; the registration goes all the same.
    EXPECT_EQ(Peer.Requests(),
              (std::vector<std::string> { "REGISTER", "INVITE", "ACK", "un-REGISTER" }));
    // The frame under way when the BYE came, and perhaps the next: no more.
    EXPECT_LE(Peer.PacketsAfterBye(), 2u);
}

TEST(Delivery, StopDuringTheMessageSendsByeThenUnregisters)
{
    TTempDir Dir;
    TPeer Peer;
    TLoopHost Host;
    std::optional<TDeliveryResult> Result;
    TDelivery Delivery(Host, SettingsFor(Peer.SipPort, Message(300, Dir.Path.string())));
    bool Playing = false;
    // Latched, so that a later step does not hide that playing was reached.
    Delivery.OnProgress
        = [&](const TProgress& Progress) { Playing = Playing || Progress.Step == TStep::Playing; };
    Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
    Delivery.Start();
    ASSERT_TRUE(Host.RunUntil([&] { return Playing; }, std::chrono::seconds(10)));
    // The condition is never true, so the loop simply runs for 200 ms and the stop falls in the
    // middle of the message.
    Host.RunUntil([] { return false; }, std::chrono::milliseconds(200));
    Delivery.Stop();
    // Stop does not finish the delivery by itself: the loop has to go on running until OnFinished
    // reports the result.
    ASSERT_TRUE(Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(Result->Outcome, TOutcome::Interrupted);
    EXPECT_EQ(Peer.Requests(),
              (std::vector<std::string> { "REGISTER", "INVITE", "ACK", "BYE", "un-REGISTER" }));
}

TEST(Delivery, AnOwnerThatGoesMidMessageStopsAndJoinsTheMediaThread)
{
    TTempDir Dir;
    TPeer Peer;
    TLoopHost Host;
    bool Playing = false;
    {
        // The inner scope destroys the delivery in mid-message, without a Stop, while Host and
        // Playing, which it refers to, live on.
        TDelivery Delivery(Host, SettingsFor(Peer.SipPort, Message(300, Dir.Path.string())));
        Delivery.OnProgress = [&](const TProgress& Progress) {
            Playing = Playing || Progress.Step == TStep::Playing;
        };
        Delivery.Start();
        ASSERT_TRUE(Host.RunUntil([&] { return Playing; }, std::chrono::seconds(10)));
    }
    // Work the media thread posted before it ended finds the delivery gone and does nothing.
    Host.RunUntil([] { return false; }, std::chrono::milliseconds(100));
    // Were the media thread still sending, the 100 ms that follow would bring about three more
    // frames of 30 ms, and the counts would differ.
    const size_t Packets = Peer.Packets();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Peer.Packets(), Packets);
}

// STUN beside the registration: the answer read on the media's receive thread reaches the
// offer through the owner's loop; and a stop while the INVITE waits for a silent STUN
// server removes the registration at once, with no INVITE.
TEST(Delivery, StunAnswerHandedOverAndStopWhileTheOfferWaits)
{
    TTempDir Dir;
    {
        TPeer Peer;
        TStunResponder Stun("127.0.0.3", 4000);
        TLoopHost Host;
        TDeliverySettings Settings = SettingsFor(Peer.SipPort, Message(20, Dir.Path.string()));
        Settings.Stun = "127.0.0.1:" + std::to_string(Stun.Port);
        TDelivery Delivery(Host, Settings);
        std::optional<TDeliveryResult> Result;
        std::vector<std::string> StunTrace;
        // Keeps only the records whose text begins with "STUN ", as the SIP traffic is traced
        // through the same callback.
        Delivery.OnTrace = [&](const TTraceRecord& Record) {
            if (Record.Text.rfind("STUN ", 0) == 0)
                StunTrace.push_back(Record.Text);
        };
        Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
        Delivery.Start();
        ASSERT_TRUE(Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(20)));
        EXPECT_EQ(Result->Outcome, TOutcome::Delivered) << Result->Detail;
        // An ASSERT, because the next line indexes the second record and must not run on a shorter
        // list.
        ASSERT_EQ(StunTrace.size(), 2u);
        EXPECT_EQ(StunTrace[1], "STUN Binding success, mapped address 127.0.0.3:4000");
    }
    TPeer Peer;
    TStunResponder Silent("127.0.0.3", 4000, true);
    TLoopHost Host;
    TDeliverySettings Settings = SettingsFor(Peer.SipPort, Message(20, Dir.Path.string()));
    Settings.Stun = "127.0.0.1:" + std::to_string(Silent.Port);
    TDelivery Delivery(Host, Settings);
    std::optional<TDeliveryResult> Result;
    Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
    const auto Began = std::chrono::steady_clock::now();
    Delivery.Start();
    // Waits until the REGISTER has reached the peer, so that there is a registration for the stop
    // to remove.
    ASSERT_TRUE(Host.RunUntil([&] { return !Peer.Requests().empty(); }, std::chrono::seconds(5),
                              std::chrono::milliseconds(20)));
    // Time for the REGISTER's answer to be handled, so that only the missing STUN answer holds
    // back the INVITE when the stop comes.
    Host.RunUntil([] { return false; }, std::chrono::milliseconds(300));
    Delivery.Stop();
    ASSERT_TRUE(Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(Result->Outcome, TOutcome::Interrupted) << Result->Detail;
    // No INVITE went out, so there is no CANCEL or BYE either.
    EXPECT_EQ(Peer.Requests(), (std::vector<std::string> { "REGISTER", "un-REGISTER" }));
    EXPECT_LT(std::chrono::steady_clock::now() - Began, std::chrono::seconds(5));
}

} // namespace

// The delivery in-process against a scripted callee on loopback (ScriptedCallee.h) that
// sends back what a phone sends: receiver reports, RTP of its own, keys as RFC 4733 events
// or as SIP INFO. What it records lets the wire be read: silence, repetitions, sequence and
// timestamps, and how soon the playout stops after a key. Also SIPp callees, retries and
// escalation, spoken text.

#include "CalleeAnswer.h"
#include "Process.h"
#include "ScriptedCallee.h"
#include "WaveFile.h"
#include "delivery/Delivery.h"
#include "delivery/LoopHost.h"
#include "delivery/Retry.h"
#include "media/Waves.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

using namespace TestProcess;
using namespace ScriptedCallee;

namespace {

// Writes a one-channel 8 kHz WAV with 8 bits a sample into Folder and loads it back, so the
// message takes the same path as a real file. A frame is 240 bytes, that is 30 ms: Message(20,
// ...) holds 4800 bytes and plays for 0.6 s. Every byte is 0x55, so a test can tell message frames
// from silence on the wire.
std::shared_ptr<const TSoundMessage> Message(size_t Frames, const std::string& Folder)
{
    const std::string File = Folder + "/message.wav";
    WriteFile(File, WaveBytes(6, 1, 8000, 8, std::string(240 * Frames, '\x55')));
    return std::make_shared<const TSoundMessage>(LoadSoundMessage(File));
}

// Settings for a call to a TCallee, which has to exist by now because its SIP port is read here.
// Sound may be null when the test sets Settings.Speech instead. Srtp, AckDigit, Repeat and the
// rest keep their defaults unless the test changes them afterwards.
TDeliverySettings SettingsFor(const TCallee& Callee, std::shared_ptr<const TSoundMessage> Sound)
{
    TDeliverySettings Settings;
    Settings.AccountId = "095";
    Settings.Password = "secret";
    Settings.Domain = "127.0.0.1";
    Settings.ServerPort = Callee.SipPort;
    Settings.Destination = "555";
    Settings.Message = std::move(Sound);
    return Settings;
}

// Runs one delivery on the calling thread's own loop and returns once OnFinished has stored a
// result. Past Limit the expectation fails and a default result comes back, so the caller's checks
// go on without reading an empty optional.
TDeliveryResult Deliver(TDeliverySettings Settings,
                        std::chrono::seconds Limit = std::chrono::seconds(30))
{
    TLoopHost Host;
    std::optional<TDeliveryResult> Result;
    TDelivery Delivery(Host, std::move(Settings));
    // Set before Start, so that even a result that comes at once is kept. Result is declared
    // before Delivery and so outlives it, which the captured reference needs.
    Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
    Delivery.Start();
    EXPECT_TRUE(Host.RunUntil([&] { return Result.has_value(); }, Limit));
    return Result.value_or(TDeliveryResult {});
}

// Our audio packets (the empty first one left out).
std::vector<TPacket> AudioOf(const std::vector<TPacket>& Packets)
{
    std::vector<TPacket> Audio;
    // Payload type 8 is PCMA. Silent frames are sent under it too, so they count here along with
    // those of the message.
    for (const TPacket& Each : Packets)
        if (Each.Type == 8 && !Each.Payload.empty())
            Audio.push_back(Each);
    return Audio;
}

// The requests of a call that was answered, in order. Tests compare the whole list, so a missing,
// extra or misplaced request fails them. It holds for answered calls that end without media as
// well: they still get their ACK, BYE and un-REGISTER.
const std::vector<std::string> WholeCall { "REGISTER", "INVITE", "ACK", "BYE", "un-REGISTER" };

// Crosses what the callee sends back with whether evidence is required. A silent callee gives
// "none" either way; RequireEvidence decides whether that counts as Delivered or Unconfirmed.
TEST(Evidence, WhatCameBackFromTheCallee)
{
    struct
    {
        const char* Case;
        bool Reports, Audio, Require;
        std::string Evidence;
        TOutcome Outcome;
    } Cases[] = {
        { "receiver reports", true, false, true, "receiver-report", TOutcome::Delivered },
        { "the callee's RTP only", false, true, true, "callee-media", TOutcome::Delivered },
        { "silent callee", false, false, false, "none", TOutcome::Delivered },
        { "silent callee, evidence required", false, false, true, "none", TOutcome::Unconfirmed },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Case);
        TTempDir Dir;
        TScript Script;
        Script.Reports = Case.Reports;
        Script.Audio = Case.Audio;
        TCallee Callee(Script);
        TDeliverySettings Settings = SettingsFor(Callee, Message(20, Dir.Path.string()));
        Settings.RequireEvidence = Case.Require;
        const TDeliveryResult Result = Deliver(Settings);
        EXPECT_EQ(Result.Outcome, Case.Outcome) << Result.Detail;
        EXPECT_EQ(Result.Evidence, Case.Evidence);
        EXPECT_EQ(Result.CalleeMedia, Case.Audio);
        EXPECT_EQ(Result.FramesSent, 20u);
        EXPECT_EQ(Result.FramesFailed, 0u);
        EXPECT_EQ(Result.RepetitionsPlayed, 1u);
        EXPECT_EQ(Callee.Requests(), WholeCall);
        // ASSERT and not EXPECT: the block below dereferences the report, so the test must stop
        // here if it is missing.
        ASSERT_EQ(Result.ReceiverReport.has_value(), Case.Reports);
        if (Case.Reports) {
            EXPECT_EQ(Result.ReceiverReport->CumulativeLost, 0);
            EXPECT_EQ(Result.ReceiverReport->FractionLost, 0.0);
            // RTP jitter is reported in timestamp units; at 8 kHz there are 8 to the millisecond,
            // so 1.5 ms is 12 units.
            EXPECT_DOUBLE_EQ(Result.ReceiverReport->JitterMs, 1.5);
            EXPECT_FALSE(Result.ReceiverReport->RoundTripMs.has_value()); // no LSR
        }
        // Without a key no telephone events are offered: the offer of old, byte for byte.
        const std::string Offer = Callee.Invite();
        EXPECT_EQ(Offer.find("telephone-event"), std::string::npos);
        // The match starts after the port, which differs from run to run, and runs on to the ptime
        // line. PCMA (8) has to come before PCMU (0).
        EXPECT_NE(Offer.find(" RTP/AVP 8 0\r\nb=AS:64\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 "
                             "PCMU/8000\r\na=ptime:30\r\n"),
                  std::string::npos);
    }
}

// Runs a shell command line of the test's own (fixed text, names of its own making).
bool Shell(const std::string& Command)
{
    // True only when the shell exits with 0. In a command chained with && the first failure ends
    // the chain and makes this false.
    return std::system((Command + " >/dev/null 2>&1").c_str()) == 0;
}

// Text as one word for /bin/sh, in single quotes.
std::string ShellWord(const std::string& Text)
{
    // Nothing can be escaped inside single quotes, so each quote in the text closes the word, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string Word = "'";
    for (char C : Text)
        Word += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Word + "'";
}

// A callee in a network namespace of the test's own, behind a veth pair where a tenth of
// our RTP is dropped at random as it enters (nftables): the reports say so.
TEST(Evidence, ReportsOfAPathThatLosesATenth)
{
    // Creating namespaces and interfaces and calling setns need privileges, so without root the
    // test is skipped and not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    // The process id keeps parallel runs apart, and the modulo keeps the names short: Linux allows
    // 15 characters for an interface, and "tch", five digits and a letter make 9.
    const std::string Id = std::to_string(::getpid() % 100000);
    const std::string Space = "tc-heard-" + Id, Here = "tch" + Id + "a", There = "tch" + Id + "b";
    const std::string Net = "10.231." + std::to_string(::getpid() % 250) + ".";
    // Declared before anything is created, so that a failed ASSERT, which returns from the test,
    // still removes what was made up to then. The callee is declared later and so is destroyed
    // first, while its namespace still has its name.
    struct TCleanUp
    {
        std::string Space, Here;
        ~TCleanUp()
        {
            // Deleting one end of a veth pair deletes the other too. The results are ignored,
            // since either thing may not have been created yet.
            Shell("ip link del " + Here);
            Shell("ip netns del " + Space);
        }
    } CleanUp { Space, Here };
    ASSERT_TRUE(Shell("ip netns add " + Space));
    ASSERT_TRUE(Shell("ip link add " + Here + " type veth peer name " + There + " netns " + Space));
    // Our end gets .1 and the callee's end .2. Commands for the far end run through ip netns exec,
    // because that interface is not visible from here.
    ASSERT_TRUE(Shell("ip addr add " + Net + "1/24 dev " + Here + " && ip link set " + Here
                      + " up && ip netns exec " + Space + " ip addr add " + Net + "2/24 dev "
                      + There + " && ip netns exec " + Space + " ip link set " + There
                      + " up && ip netns exec " + Space + " ip link set lo up"));

    // The callee's sockets are made inside the namespace, and stay there.
    const int Home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // ip netns add leaves a handle under /var/run/netns, and opening it gives the descriptor that
    // setns wants. Home was opened beforehand, while this thread was still in its original
    // namespace, as the way back.
    const int Inside = ::open(("/var/run/netns/" + Space).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(Home, -1);
    ASSERT_NE(Inside, -1);
    // setns moves the calling thread alone. Sockets belong to the namespace they were created in,
    // so it is enough to be inside while the callee is constructed.
    ASSERT_EQ(::setns(Inside, CLONE_NEWNET), 0);
    TScript Script;
    Script.Host = Script.Address = Net + "2";
    Script.Reports = true;
    Script.ReportEvery = std::chrono::seconds(2); // some 66 packets a report
    // An optional, so that the callee can be constructed between the two setns calls and still
    // live until the end of the test.
    std::optional<TCallee> Callee;
    Callee.emplace(Script);
    // Must come before Deliver, whose sockets would otherwise be made inside the namespace too,
    // and the RTP would not cross the veth pair where the loss happens.
    ASSERT_EQ(::setns(Home, CLONE_NEWNET), 0);
    ::close(Home);
    ::close(Inside);
    // Loaded after the callee is made, because the rule needs its AudioPort. The draw is 0 to 99
    // and values below 10 are dropped, which is a tenth. Only UDP to that port is matched, so SIP
    // to its own port is not thinned out.
    const std::string Rules = "table inet tonecast_loss { chain ingress { type filter hook "
                              "prerouting priority -300; policy accept; iifname \""
        + There + "\" udp dport " + std::to_string(Callee->AudioPort)
        + " numgen random mod 100 lt 10 drop; }; }";
    // The rules contain semicolons, braces and double quotes that the shell would interpret, hence
    // the quoting as a single word.
    ASSERT_TRUE(Shell("ip netns exec " + Space + " nft " + ShellWord(Rules)));

    TTempDir Dir;
    TDeliverySettings Settings = SettingsFor(*Callee, Message(400, Dir.Path.string())); // 12 s
    // SettingsFor fills in the loopback address, which would not reach a callee in another
    // namespace.
    Settings.Domain = Net + "2";
    const TDeliveryResult Result = Deliver(Settings, std::chrono::seconds(60));
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Evidence, "receiver-report");
    ASSERT_TRUE(Result.ReceiverReport.has_value());
    // Puts the measured loss in the test report, so that a run near the bounds can be looked at
    // afterwards.
    RecordProperty("fraction_lost", std::to_string(Result.ReceiverReport->FractionLost));
    RecordProperty("cumulative_lost", std::to_string(Result.ReceiverReport->CumulativeLost));
    // A tenth of some 66 packets, and of the 330 or more before the last report.
    EXPECT_GT(Result.ReceiverReport->FractionLost, 0.01);
    // The fraction covers one report interval: about 6 or 7 of 66 packets are expected to be lost.
    // The loss is random, so the bounds are kept wide around 0.1.
    EXPECT_LT(Result.ReceiverReport->FractionLost, 0.25);
    // The cumulative count covers the call so far: about 33 of 330 packets, or 40 of 400. Bounds
    // of 15 and 65 leave room for chance on both sides.
    EXPECT_GE(Result.ReceiverReport->CumulativeLost, 15);
    EXPECT_LE(Result.ReceiverReport->CumulativeLost, 65);
    // Checked on what arrived as well as on what was reported: of 400 frames sent about 360 should
    // get through, and more than ten must be missing.
    EXPECT_LT(AudioOf(Callee->Packets()).size(), 390u);
}

// The callee answers normally but names an address that cannot be a single host's. The outcome is
// NoMedia in each case; Tried separates an address refused before the first send from one where
// each send fails.
TEST(Evidence, AddressesThatCannotBeACalleesAreNoMedia)
{
    struct
    {
        const char* Address;
        bool Tried; // sends are tried (and fail) before the outcome
    } Cases[] = {
        // A directed broadcast looks like a host: every send fails (EACCES).
        { "127.255.255.255", true },
        { "0.0.0.0", false },
        { "224.0.0.1", false },
        { "240.0.0.1", false },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Address);
        TTempDir Dir;
        TScript Script;
        Script.Address = Case.Address;
        TCallee Callee(Script);
        const TDeliveryResult Result = Deliver(SettingsFor(Callee, Message(10, Dir.Path.string())));
        EXPECT_EQ(Result.Outcome, TOutcome::NoMedia);
        EXPECT_EQ(OutcomeInfo(Result.Outcome).ExitStatus, 11);
        EXPECT_EQ(Result.FramesSent, 0u);
        // The detail has to name the address, so that the reader of the result can see what the
        // callee answered with.
        EXPECT_NE(Result.Detail.find(Case.Address), std::string::npos) << Result.Detail;
        if (Case.Tried) {
            // All ten frames of the message are attempted and counted as failed; one failure does
            // not end the playout early.
            EXPECT_EQ(Result.FramesFailed, 10u);
            EXPECT_NE(Result.Detail.find("no frame could be sent"), std::string::npos)
                << Result.Detail;
        } else {
            EXPECT_EQ(Result.FramesFailed, 0u);
        }
        // The call was answered even though no audio could flow, so it still has to be ended with
        // BYE and the registration removed.
        EXPECT_EQ(Callee.Requests(), WholeCall);
    }
}

// Runs the same two keys through each way a phone can send them. The '2' is recorded but does not
// stop anything; the '#' matches AckDigit and ends the call.
TEST(Acknowledgement, TheKeyStopsThePlayoutAndEndsTheCall)
{
    struct
    {
        const char* Case;
        TKeyWay Way;
    } Cases[] = {
        { "RFC 4733 events", TKeyWay::Rtp },
        { "INFO application/dtmf-relay", TKeyWay::InfoRelay },
        { "INFO application/dtmf", TKeyWay::InfoDtmf },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Case);
        TTempDir Dir;
        TScript Script;
        // A wrong key first, then the right one, both during the first play.
        Script.Keys = { { 15, '2', Case.Way }, { 40, '#', Case.Way } };
        TCallee Callee(Script);
        TDeliverySettings Settings = SettingsFor(Callee, Message(200, Dir.Path.string())); // 6 s
        Settings.AckDigit = '#';
        // AckTime is compared with this, so it has to be taken from the system clock and before
        // the delivery starts.
        const auto Before = std::chrono::system_clock::now();
        const TDeliveryResult Result = Deliver(Settings);
        EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
        EXPECT_EQ(Result.Acknowledged, true);
        EXPECT_EQ(Result.AckDigit, '#');
        // Digits gathers the keys in the order received, the wrong one included.
        EXPECT_EQ(Result.Digits, "2#");
        ASSERT_TRUE(Result.AckTime.has_value());
        EXPECT_GT(*Result.AckTime, Before);
        // Only whole plays count. The key comes after some 40 of 200 frames, so the first play was
        // cut short and the count stays at 0.
        EXPECT_EQ(Result.RepetitionsPlayed, 0u);
        EXPECT_EQ(Callee.Requests(), WholeCall);
        // The offer names telephone events after 8 and 0 (RFC 4733 §7.1.1).
        const std::string Offer = Callee.Invite();
        EXPECT_NE(Offer.find(" RTP/AVP 8 0 101\r\n"), std::string::npos) << Offer;
        EXPECT_NE(Offer.find("a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"),
                  std::string::npos);
        // The frame under way and perhaps the next: no more (RFC 4733 keys stop it on the
        // receive loop; an INFO on the owner's thread, about as soon).
        EXPECT_LE(Callee.PacketsAfterLastKey(), 2u);
        if (Case.Way != TKeyWay::Rtp) {
            // Both INFO requests get a 200, the one with the wrong key too: the answer says that
            // the request was understood, not that the key was the right one.
            EXPECT_EQ(Callee.InfoAnswers(),
                      (std::vector<std::string> { "SIP/2.0 200 OK", "SIP/2.0 200 OK" }));
        }
    }
}

// No key is sent although one is asked for, so the full schedule is played: lead-in, message, gap,
// message. There is a gap between plays but none after the last.
TEST(Acknowledgement, NoKeyPlaysEachRepetitionWithSilenceBetween)
{
    TTempDir Dir;
    TCallee Callee(TScript {});
    TDeliverySettings Settings = SettingsFor(Callee, Message(20, Dir.Path.string()));
    Settings.AckDigit = '1';
    Settings.Repeat = 2;
    Settings.GapSeconds = 0.3; // 10 frames
    Settings.LeadInSeconds = 0.15; // 5 frames
    const TDeliveryResult Result = Deliver(Settings);
    EXPECT_EQ(Result.Outcome, TOutcome::NotAcknowledged) << Result.Detail;
    EXPECT_EQ(OutcomeInfo(Result.Outcome).ExitStatus, 14);
    EXPECT_EQ(Result.Acknowledged, false);
    EXPECT_EQ(Result.RepetitionsPlayed, 2u);
    // 5 frames of lead-in, 20 of the message, 10 of gap and 20 of the message again.
    EXPECT_EQ(Result.FramesSent, 55u);
    // Counts the message alone: 2 plays of 20 frames at 30 ms. With the 15 silent frames it would
    // be 1.65 s.
    EXPECT_DOUBLE_EQ(Result.SecondsPlayed, 1.2);
    EXPECT_EQ(Callee.Requests(), WholeCall);

    // On the wire: the empty packet, 5 silent frames, 20 of the message, 10 silent, 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<TPacket> Packets = Callee.Packets();
    // The 55 frames sent and the empty packet before them. The ASSERT also keeps the loop below
    // from running over a short list.
    ASSERT_EQ(Packets.size(), 56u);
    // One letter for each frame, 's' for silence, 'm' for the message and '?' for anything else,
    // so that the whole playout can be compared as one string and a failure shows where it
    // differs.
    std::string Shape;
    // Starts at 1 because packet 0 is the empty one, which still serves as the predecessor for the
    // first sequence check.
    for (size_t i = 1; i < Packets.size(); ++i) {
        const TPacket& Each = Packets[i];
        ASSERT_EQ(Each.Payload.size(), 240u);
        const char Code = Each.Payload[0];
        // The letter is taken from the first byte, so the rest of the frame has to equal it; a
        // frame half message and half silence fails here.
        EXPECT_EQ(Each.Payload, std::string(240, Code)) << i;
        Shape += Code == '\xD5' ? 's' : Code == '\x55' ? 'm' : '?';
        // Sequence and timestamp run on without a break, silence included.
        EXPECT_EQ(static_cast<uint16_t>(Each.Sequence - Packets[i - 1].Sequence), 1) << i;
        // The step from the empty packet to the first frame is left unchecked. From then on each
        // timestamp rises by 240, the samples in 30 ms at 8 kHz.
        if (i > 1) {
            EXPECT_EQ(Each.Timestamp - Packets[i - 1].Timestamp, 240u) << i;
        }
    }
    EXPECT_EQ(Shape,
              std::string(5, 's') + std::string(20, 'm') + std::string(10, 's')
                  + std::string(20, 'm'));
}

// The first play is complete when the key arrives, so it counts as one repetition, and the key
// then spares the callee the others.
TEST(Acknowledgement, TheKeyAfterAWholePlayEndsTheRepetitions)
{
    TTempDir Dir;
    TScript Script;
    Script.Keys = { { 30, '5' } }; // during the gap after the first play
    TCallee Callee(Script);
    TDeliverySettings Settings = SettingsFor(Callee, Message(20, Dir.Path.string()));
    Settings.AckDigit = '5'; // three plays by default
    const TDeliveryResult Result = Deliver(Settings);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Acknowledged, true);
    EXPECT_EQ(Result.RepetitionsPlayed, 1u);
    EXPECT_EQ(Result.Digits, "5");
    // The key is set for packet 30, when the 20 frames of the message and some silence have gone.
    // Fewer than 40 audio frames in all shows that the playout stopped soon after.
    EXPECT_LT(AudioOf(Callee.Packets()).size(), 40u);
}

// SIPp as registrar and callee (scenarios/callee.xml) with Answer after its 180; the RTP
// goes to a socket of the test, which reads nothing back.
struct TSippCallee
{
    TSippCallee(const TTempDir& Dir, const std::string& Answer)
    {
        // Has to come first: the scenario written below takes the number in AudioPort, which is 0
        // until the socket exists.
        Audio = LoopbackUdpSocket(AudioPort);
        std::string Scenario = ReadFile(std::string(TONECAST_DELIVERY_SCENARIOS) + "/callee.xml");
        // 8 is the length of the marker. The answer goes in before the ports are filled in, so any
        // @RTP_PORT@ inside it is replaced as well. Without the marker find gives npos and replace
        // throws.
        Scenario.replace(Scenario.find("@ANSWER@"), 8, Answer);
        Scenario
            = std::regex_replace(Scenario, std::regex("@RTP_PORT@"), std::to_string(AudioPort));
        WriteFile(Dir / "scenario.xml", Scenario);
        // With -m 1 SIPp exits after one call, which lets tests wait for its exit status; -timeout
        // ends it if the call never comes.
        Sipp.emplace(std::vector<std::string> { "sipp", "-timeout", "60", "-sf",
                                                Dir / "scenario.xml", "-i", "127.0.0.1", "-p",
                                                std::to_string(ServerPort), "-m", "1", "-nostdin",
                                                "-trace_err", "-error_file", Dir / "sipp.errors" },
                     Dir / "sipp");
        // Gives SIPp time to open its port before the first REGISTER is sent to it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~TSippCallee() { ::close(Audio); }
    // The counterpart of SettingsFor, with the port that SIPp was told to listen on.
    TDeliverySettings Settings(std::shared_ptr<const TSoundMessage> Sound) const
    {
        TDeliverySettings Result;
        Result.AccountId = "095";
        Result.Password = "secret";
        Result.Domain = "127.0.0.1";
        Result.ServerPort = ServerPort;
        Result.Destination = "555";
        Result.Message = std::move(Sound);
        return Result;
    }
    uint16_t ServerPort = FreeUdpPort();
    uint16_t AudioPort = 0;
    int Audio = -1;
    // An optional, because the process can only be started once its scenario file has been written
    // in the constructor's body.
    std::optional<TProcess> Sipp;
};

TEST(Evidence, ASilentSippCalleeIsNoneAndUnconfirmedWhenEvidenceIsRequired)
{
    for (const bool Require : { false, true }) {
        SCOPED_TRACE(Require);
        TTempDir Dir;
        TSippCallee Callee(Dir, AnsweringCallee(10000));
        ASSERT_TRUE(Callee.Sipp->Started());
        TDeliverySettings Settings = Callee.Settings(Message(34, Dir.Path.string()));
        Settings.RequireEvidence = Require;
        const TDeliveryResult Result = Deliver(Settings);
        EXPECT_EQ(Result.Outcome, Require ? TOutcome::Unconfirmed : TOutcome::Delivered)
            << Result.Detail;
        EXPECT_EQ(OutcomeInfo(Result.Outcome).ExitStatus, Require ? 13 : 0);
        EXPECT_EQ(Result.Evidence, "none");
        EXPECT_FALSE(Result.ReceiverReport.has_value());
        EXPECT_EQ(Result.FramesSent, 34u);
        // SIPp exits with 0 when its call went through the scenario as written, so this checks our
        // side of the SIP exchange. Its error file explains a failure.
        EXPECT_EQ(Callee.Sipp->Wait(20000), 0) << ReadFile(Dir / "sipp.errors");
    }
}

// clang-format off
// Answered; half a second into the message the callee sends its key as an INFO within the
// call's dialog, takes our 200, then our BYE.
const std::string KeyAsInfo = SippSend(CalleeAnswerSdp) + "  <recv request=\"ACK\" />\n"
    + "  <pause milliseconds=\"500\" />\n"
    + SippSend(R"(INFO sip:095@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: [$callee_to];tag=call[call_number]
To: [$caller_from]
[last_Call-ID:]
CSeq: 1 INFO
Max-Forwards: 70
Content-Type: application/dtmf-relay
Content-Length: [len]

Signal=1
Duration=160
)") + "  <recv response=\"200\" />\n"
    + "  <recv request=\"BYE\" timeout=\"10000\" />\n" + SippSend(CalleeOk);
// clang-format on

TEST(Acknowledgement, SippSendsTheKeyAsInfo)
{
    TTempDir Dir;
    TSippCallee Callee(Dir, KeyAsInfo);
    ASSERT_TRUE(Callee.Sipp->Started());
    TDeliverySettings Settings = Callee.Settings(Message(100, Dir.Path.string())); // 3 s
    Settings.AckDigit = '1';
    // A steady clock, so that a change of the system time cannot upset the measured duration.
    // Three plays of 3 s would take at least 9 s, well over the limit of 5 checked below.
    const auto Started = std::chrono::steady_clock::now();
    const TDeliveryResult Result = Deliver(Settings);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Acknowledged, true);
    EXPECT_EQ(Result.Digits, "1");
    // The INFO comes about 0.5 s into a message of 3 s, so not one play is complete.
    EXPECT_EQ(Result.RepetitionsPlayed, 0u);
    // Ended by the key, long before three plays of 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::seconds(5));
    EXPECT_EQ(Callee.Sipp->Wait(20000), 0) << ReadFile(Dir / "sipp.errors");
}

// A plain TDelivery makes one attempt and hands on the status and the waiting time; acting on them
// is left to TRetriedDelivery. Of a Retry-After with a comment and parameters the leading number
// is taken: 120, not the duration of 60.
TEST(Retries, TheRefusalAndItsRetryAfterReachTheResult)
{
    struct
    {
        int Status;
        std::string Extra;
        TOutcome Outcome;
        // -1 is the value when the answer carries no Retry-After, which keeps it apart from a wait
        // of 0 seconds.
        int RetryAfter;
    } Cases[] = {
        { 503, "Retry-After: 2\r\n", TOutcome::Rejected, 2 },
        { 503, "Retry-After: 120 (maintenance);duration=60\r\n", TOutcome::Rejected, 120 },
        { 486, "", TOutcome::Busy, -1 },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Status);
        TTempDir Dir;
        TScript Script;
        Script.Status = Case.Status;
        Script.Extra = Case.Extra;
        TCallee Callee(Script);
        const TDeliveryResult Result = Deliver(SettingsFor(Callee, Message(10, Dir.Path.string())));
        EXPECT_EQ(Result.Outcome, Case.Outcome) << Result.Detail;
        EXPECT_EQ(Result.SipStatus, Case.Status);
        EXPECT_EQ(Result.RetryAfter, Case.RetryAfter);
        EXPECT_EQ(Result.FramesSent, 0u);
    }
}

// Runs Retried on a loop of its own until it ends; the attempt numbers its progress carried.
TDeliveryResult DeliverRetried(TDeliverySettings Settings, TRetrySettings Retry,
                               std::vector<int>* Attempts = nullptr)
{
    TLoopHost Host;
    std::optional<TDeliveryResult> Result;
    TRetriedDelivery Delivery(Host, std::move(Settings), Retry);
    // Progress comes many times within an attempt, so a number is added only when it differs from
    // the last one: 1, 1, 2, 2 is kept as 1, 2.
    Delivery.OnProgress = [&](const TProgress& Progress) {
        if (Attempts && (Attempts->empty() || Attempts->back() != Progress.Attempt))
            Attempts->push_back(Progress.Attempt);
    };
    Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
    Delivery.Start();
    EXPECT_TRUE(Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(30)));
    return Result.value_or(TDeliveryResult {});
}

// With two retries allowed there are at most three attempts, as the callee that stays busy shows.
// Busy and 503 are tried again; a 404 ends it at once although the next call would have been
// answered.
TEST(Retries, BusyThenAnsweredAndRefusalsThatAreNotRetried)
{
    struct
    {
        const char* Case;
        // The callee's answers to successive calls. The last one goes on being used, so a single
        // 486 is enough for a callee that is busy three times.
        std::vector<int> Statuses;
        TOutcome Outcome;
        int Attempts;
    } Cases[] = {
        { "busy, then answered", { 486, 200 }, TOutcome::Delivered, 2 },
        { "busy every time", { 486 }, TOutcome::Busy, 3 },
        { "unavailable, then answered", { 503, 200 }, TOutcome::Delivered, 2 },
        { "not found: never again", { 404, 200 }, TOutcome::Rejected, 1 },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Case);
        TTempDir Dir;
        TScript Script;
        Script.Statuses = Case.Statuses;
        TCallee Callee(Script);
        std::vector<int> Attempts;
        const TDeliveryResult Result
            = DeliverRetried(SettingsFor(Callee, Message(10, Dir.Path.string())),
                             { 2, std::chrono::milliseconds(200) }, &Attempts);
        EXPECT_EQ(Result.Outcome, Case.Outcome) << Result.Detail;
        EXPECT_EQ(Result.Attempts, Case.Attempts);
        // Counted on the callee's side too, so that an attempt reported but not made, or made but
        // not reported, is noticed.
        EXPECT_EQ(Callee.Invites().size(), static_cast<size_t>(Case.Attempts));
        std::vector<int> Expected;
        for (int Each = 1; Each <= Case.Attempts; ++Each)
            Expected.push_back(Each);
        EXPECT_EQ(Attempts, Expected); // each attempt shows in the progress
    }
}

// Waiting for the configured minute would also run into the 30 s limit of DeliverRetried, so the
// test cannot pass by that way.
TEST(Retries, RetryAfterOfA503IsHonoured)
{
    TTempDir Dir;
    TScript Script;
    Script.Statuses = { 503, 200 };
    Script.Extra = "Retry-After: 2\r\n";
    TCallee Callee(Script);
    // The delay of its own would be a minute: the 503's two seconds win.
    const TDeliveryResult Result = DeliverRetried(
        SettingsFor(Callee, Message(10, Dir.Path.string())), { 1, std::chrono::seconds(60) });
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Attempts, 2);
    const auto Invites = Callee.Invites();
    // The indexing below needs both calls to be there.
    ASSERT_EQ(Invites.size(), 2u);
    const auto Gap = Invites[1].second - Invites[0].second;
    // Less than 2 s would ignore the callee's wish. The upper bound leaves two seconds for
    // registering anew and for a slow machine.
    EXPECT_GE(Gap, std::chrono::seconds(2));
    EXPECT_LT(Gap, std::chrono::seconds(4));
}

// The best normalised correlation of A and B within MaxLag samples of shift.
double BestCorrelation(const std::vector<double>& A, const std::vector<double>& B, int MaxLag)
{
    // The lowest value a normalised correlation can have. It is also what comes back if no shift
    // has signal on both sides.
    double Best = -1;
    // Tries 2 * MaxLag + 1 shifts. At a shift of 3, A[0] is set against B[3]; samples whose
    // partner falls outside B are skipped, so the inputs may differ in length.
    for (int Lag = -MaxLag; Lag <= MaxLag; ++Lag) {
        double Sum = 0, NormA = 0, NormB = 0;
        for (size_t i = 0; i < A.size(); ++i) {
            // Signed, because a negative shift takes the first indices below zero, where size_t
            // would wrap round.
            const long j = static_cast<long>(i) + Lag;
            if (j < 0 || j >= static_cast<long>(B.size()))
                continue;
            Sum += A[i] * B[static_cast<size_t>(j)];
            // The norms are summed over the overlapping samples alone, the same ones that enter
            // Sum. This keeps the quotient between -1 and 1 and makes it independent of loudness.
            NormA += A[i] * A[i];
            NormB += B[static_cast<size_t>(j)] * B[static_cast<size_t>(j)];
        }
        // A silent overlap would divide by zero.
        if (NormA > 0 && NormB > 0)
            Best = std::max(Best, Sum / std::sqrt(NormA * NormB));
    }
    return Best;
}

// Compares what reached the callee with a reference made by the same engine outside the delivery.
// Both are expanded from A-law to linear first, since the codes themselves are not proportional to
// the amplitude.
TEST(SpokenText, TheAudioSentIsTheEnginesOwn)
{
    TTempDir Dir;
    TCallee Callee(TScript {});
    // No sound file: the text in Settings.Speech is the message.
    TDeliverySettings Settings = SettingsFor(Callee, nullptr);
    Settings.Speech.Text = "Alarme au niveau deux";
    Settings.Speech.Voice = "fr";
    const TDeliveryResult Result = Deliver(Settings);
    ASSERT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // The same text by espeak-ng itself, made 8 kHz A-law by sox.
    const std::string Spoken = (Dir.Path / "spoken.wav").string();
    const std::string Expected = (Dir.Path / "expected.wav").string();
    TProcess Engine({ "espeak-ng", "-v", "fr", "-w", Spoken, "Alarme au niveau deux" },
                    Dir / "espeak");
    ASSERT_EQ(Engine.Wait(20000), 0);
    TProcess Sox({ "sox", Spoken, "-r", "8000", "-c", "1", "-e", "a-law", Expected }, Dir / "sox");
    // The file must be complete before it is loaded, so sox is waited for, as the engine was
    // before sox could read its output.
    ASSERT_EQ(Sox.Wait(20000), 0);
    const TSoundMessage Reference = LoadSoundMessage(Expected);

    std::vector<double> Sent, Wanted;
    for (const TPacket& Each : AudioOf(Callee.Packets()))
        for (char Code : Each.Payload)
            Sent.push_back(ALawToLinear(static_cast<uint8_t>(Code)));
    std::string Payload;
    for (size_t Frame = 0; Frame < Reference.FrameCount(); ++Frame) {
        Reference.EncodeFrame(Frame, 8, Payload);
        for (char Code : Payload)
            Wanted.push_back(ALawToLinear(static_cast<uint8_t>(Code)));
    }
    // 40 samples either way are 5 ms, enough to take up a small offset between the two
    // conversions.
    const double Correlation = BestCorrelation(Sent, Wanted, 40);
    RecordProperty("correlation", std::to_string(Correlation));
    // A high correlation and not equal bytes, so that small differences of rounding or resampling
    // between the two paths do not fail the test.
    EXPECT_GE(Correlation, 0.98);
}

// The speech has to be made before the line is used: when the engine cannot be run, not even a
// REGISTER goes out.
TEST(SpokenText, AMissingEngineIsABadFileAndNothingIsSent)
{
    TTempDir Dir;
    TCallee Callee(TScript {});
    TDeliverySettings Settings = SettingsFor(Callee, nullptr);
    Settings.Speech.Text = "Alarme";
    Settings.Speech.Program = (Dir.Path / "no-such-engine").string();
    const TDeliveryResult Result = Deliver(Settings);
    EXPECT_EQ(Result.Outcome, TOutcome::BadFile);
    EXPECT_EQ(OutcomeInfo(Result.Outcome).ExitStatus, 9);
    EXPECT_NE(Result.Detail.find("no-such-engine"), std::string::npos) << Result.Detail;
    // Gives a request that was wrongly sent time to arrive; without the wait an empty list would
    // prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Callee.Requests().empty());
}

} // namespace

// Keys are offered only where asked and never over SIP in clear unless SRTP is required:
// optional is the default over TLS only.
TEST(Srtp, KeysAreOfferedOnlyWhereAsked)
{
    const struct
    {
        const char* Name;
        // Without a value the mode is left to the delivery, which then goes by SecureSignalling.
        std::optional<TSrtpMode> Mode;
        bool OverTls;
        bool Offered;
    } Cases[] = {
        { "default in clear", std::nullopt, false, false },
        { "optional in clear", TSrtpMode::Optional, false, false },
        { "required in clear", TSrtpMode::Required, false, true },
        { "default over TLS", std::nullopt, true, true },
        { "off over TLS", TSrtpMode::Off, true, false },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        TCallee Callee(TScript {});
        TDeliverySettings Settings = SettingsFor(Callee, Message(5, Dir.Path.string()));
        Settings.Srtp = Case.Mode;
        Settings.SecureSignalling = Case.OverTls;
        const TDeliveryResult Result = Deliver(Settings);
        const std::string Invite = Callee.Invite();
        // The profile has to match as well as the crypto lines: RTP/SAVP with keys, RTP/AVP
        // without. An offer with the one but not the other would contradict itself.
        EXPECT_EQ(Invite.find("m=audio ") != std::string::npos
                      && Invite.find(Case.Offered ? " RTP/SAVP 8 0\r\n" : " RTP/AVP 8 0\r\n")
                          != std::string::npos,
                  true)
            << Invite;
        EXPECT_EQ(Invite.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") != std::string::npos,
                  Case.Offered);
        EXPECT_EQ(Invite.find("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:") != std::string::npos,
                  Case.Offered);
        // The callee answered in clear: required ends there, the others are heard in clear.
        EXPECT_EQ(Result.Outcome,
                  Case.Mode == TSrtpMode::Required ? TOutcome::NoMedia : TOutcome::Delivered)
            << Result.Detail;
        // False in every case, also where keys were offered: the flag tells what the media was,
        // not what was proposed.
        EXPECT_FALSE(Result.MediaEncrypted);
    }
}

// Under SRTP (either suite) the callee reads every frame with our key, and its reports and
// key, sent under its own, are the evidence and the acknowledgement. The trace shows no key.
TEST(Srtp, EncryptedBothWaysWithEvidenceAndTheKey)
{
    // The tag is the callee's choice among our two crypto lines: 1 is the suite with the 80-bit
    // authentication tag, 2 the one with 32 bits.
    for (const unsigned Tag : { 1u, 2u }) {
        SCOPED_TRACE(Tag);
        TTempDir Dir;
        TScript Script;
        Script.Profile = "RTP/SAVP";
        Script.CryptoTag = Tag;
        Script.Reports = true;
        Script.Keys = { { 40, '5' } };
        TCallee Callee(Script);
        TDeliverySettings Settings = SettingsFor(Callee, Message(400, Dir.Path.string()));
        Settings.Srtp = TSrtpMode::Required;
        Settings.AckDigit = '5';
        Settings.Repeat = 1;

        // Spelled out here and not left to Deliver, because the trace has to be collected through
        // OnTrace before the delivery starts.
        TLoopHost Host;
        std::optional<TDeliveryResult> Result;
        std::string Trace;
        TDelivery Delivery(Host, Settings);
        Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
        Delivery.OnTrace = [&](const TTraceRecord& Record) { Trace += Record.Text; };
        Delivery.Start();
        ASSERT_TRUE(Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(30)));

        EXPECT_EQ(Result->Outcome, TOutcome::Delivered) << Result->Detail;
        EXPECT_TRUE(Result->MediaEncrypted);
        EXPECT_EQ(Result->Acknowledged, true);
        EXPECT_EQ(Result->Evidence, "receiver-report");
        // Counts packets that the callee could not read with the key from our offer. Without this
        // check they could go unnoticed, as the loop below sees only the readable ones.
        EXPECT_EQ(Callee.Undecrypted(), 0u);
        const std::vector<TPacket> Audio = AudioOf(Callee.Packets());
        ASSERT_GE(Audio.size(), 39u); // the key comes after 40 packets, the empty one among them
        for (const TPacket& Packet : Audio)
            ASSERT_EQ(Packet.Payload, std::string(240, '\x55'));
        // The message alone has 400 frames, so under 100 means that the key, sent encrypted, was
        // understood and acted on.
        EXPECT_LT(Audio.size(), 100u) << "the key stopped the playout";

        // The keys as they went on the wire, and the trace that must not show them.
        const std::string Invite = Callee.Invite();
        for (const std::string Line : { "a=crypto:1 ", "a=crypto:2 " }) {
            const size_t At = Invite.find(Line);
            ASSERT_NE(At, std::string::npos);
            // Skips the 7 characters of "inline:". The key and salt of these suites are 30 bytes
            // together, which base64 turns into exactly 40 characters.
            const size_t Key = Invite.find("inline:", At) + 7;
            const std::string Secret = Invite.substr(Key, 40);
            EXPECT_EQ(Trace.find(Secret), std::string::npos) << "our key in the trace";
        }
        EXPECT_EQ(Trace.find(Base64Encode(std::string(SrtpMasterLength, '\x42'))),
                  std::string::npos)
            << "the callee's key in the trace";
        // The masked form has to be present. Otherwise the checks above would also pass on a trace
        // that left out the crypto lines or was empty.
        EXPECT_NE(Trace.find("inline:" + std::string(40, '*')), std::string::npos);
    }
}

// SRTP required and an answer without a usable key: no-media, and not one packet of ours
// reaches the callee, in clear or not.
TEST(Srtp, RequiredWithoutAKeyIsNoMediaAndSendsNothing)
{
    const struct
    {
        const char* Name;
        std::string Profile;
        // 0 makes the callee answer without a crypto line. The offer has tags 1 and 2, so 3 refers
        // to nothing that we have a key for.
        unsigned Tag;
    } Cases[] = {
        { "no crypto in an RTP/AVP answer", "RTP/AVP", 0 },
        { "no crypto in an RTP/SAVP answer", "RTP/SAVP", 0 },
        { "a tag we never offered", "RTP/SAVP", 3 },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        TScript Script;
        Script.Profile = Case.Profile;
        Script.CryptoTag = Case.Tag;
        TCallee Callee(Script);
        TDeliverySettings Settings = SettingsFor(Callee, Message(20, Dir.Path.string()));
        Settings.Srtp = TSrtpMode::Required;
        const TDeliveryResult Result = Deliver(Settings);
        EXPECT_EQ(Result.Outcome, TOutcome::NoMedia);
        EXPECT_NE(Result.Detail.find("no usable SRTP key"), std::string::npos) << Result.Detail;
        EXPECT_TRUE(Result.SrtpRefused);
        EXPECT_FALSE(Result.MediaEncrypted);
        EXPECT_EQ(Result.FramesSent, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Packets and not AudioOf, so that the empty first packet would count as well. Undecrypted
        // covers those that could not be read.
        EXPECT_TRUE(Callee.Packets().empty());
        EXPECT_EQ(Callee.Undecrypted(), 0u);
        // The answer had already set up the call, so it is ended in the regular way even though
        // nothing was played.
        EXPECT_EQ(Callee.Requests(), WholeCall);
    }
}

// SRTP optional and a callee that refuses the offer: called once more, in clear, and
// delivered. With SRTP required the refusal is no-media: the callee takes no SRTP.
TEST(Srtp, OptionalRefusedIsCalledAgainInClear)
{
    const struct
    {
        int Status;
        TSrtpMode Mode;
        TOutcome Outcome;
        size_t Invites;
    } Cases[] = {
        { 488, TSrtpMode::Optional, TOutcome::Delivered, 2 },
        { 415, TSrtpMode::Optional, TOutcome::Delivered, 2 },
        { 488, TSrtpMode::Required, TOutcome::NoMedia, 1 },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Status);
        TTempDir Dir;
        TScript Script;
        // The 200 is reached only if a second call is made. With SRTP required it stays unused,
        // which the count of invites shows.
        Script.Statuses = { Case.Status, 200 };
        TCallee Callee(Script);
        TDeliverySettings Settings = SettingsFor(Callee, Message(20, Dir.Path.string()));
        Settings.Srtp = Case.Mode;
        // Optional offers keys only when the signalling is secure, as KeysAreOfferedOnlyWhereAsked
        // shows; without this there would be no SRTP offer to refuse.
        Settings.SecureSignalling = true;
        const TDeliveryResult Result = Deliver(Settings);
        EXPECT_EQ(Result.Outcome, Case.Outcome) << Result.Detail;
        EXPECT_FALSE(Result.MediaEncrypted);
        EXPECT_EQ(Result.SrtpRefused, Case.Mode == TSrtpMode::Required);
        const std::vector<std::string> Invites = Callee.InviteTexts();
        ASSERT_EQ(Invites.size(), Case.Invites);
        EXPECT_NE(Invites[0].find(" RTP/SAVP 8 0\r\n"), std::string::npos);
        // The detail mentions the refusal also when the second call was delivered, so the reader
        // learns that the message went in clear and why.
        EXPECT_NE(Result.Detail.find("refused SRTP (" + std::to_string(Case.Status)),
                  std::string::npos)
            << Result.Detail;
        if (Case.Invites < 2)
            continue;
        EXPECT_NE(Invites[1].find(" RTP/AVP 8 0\r\n"), std::string::npos) << Invites[1];
        EXPECT_EQ(Invites[1].find("a=crypto"), std::string::npos) << Invites[1];
        // The status is that of the last call, not the refusal of the first.
        EXPECT_EQ(Result.SipStatus, 200);
        EXPECT_EQ(Result.Unregistered, true);
        // Each call registers and unregisters by itself. The refused INVITE gets its ACK but no
        // BYE, because no call was set up.
        EXPECT_EQ(Callee.Requests(),
                  (std::vector<std::string> { "REGISTER", "INVITE", "ACK", "un-REGISTER",
                                              "REGISTER", "INVITE", "ACK", "BYE", "un-REGISTER" }));
        // Exactly one play of the message: the refused call sent no audio.
        EXPECT_EQ(AudioOf(Callee.Packets()).size(), 20u);
    }
}

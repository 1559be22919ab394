// tonecast-send against SIPp on loopback: one row per outcome, each checking the exit
// status and the JSON object; and the command line itself (usage, help, manual page).

#include "Process.h"
#include "ScriptedCallee.h"
#include "SippCallee.h"
#include "WaveFile.h"
#include "delivery/Outcome.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <regex>

using namespace TestProcess;

namespace {

// The SIPp answers after the 180, per row.
// clang-format off
std::string Final(const std::string& Status)
{
    return SippSend("SIP/2.0 " + Status + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=call[call_number]\n"
                "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n")
        + "  <recv request=\"ACK\" />\n";
}

// Answered; our BYE comes at the end of the message (or of a stop).
const std::string Answered = AnsweringCallee(30000);

// Answered; the callee hangs up one second into the message.
const std::string HangsUp = SippSend(CalleeAnswerSdp) + "  <recv request=\"ACK\" />\n"
    + "  <pause milliseconds=\"1000\" />\n"
    + SippSend(R"(BYE sip:095@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: [$callee_to];tag=call[call_number]
To: [$caller_from]
[last_Call-ID:]
CSeq: 1 BYE
Max-Forwards: 70
Content-Length: 0
)") + "  <recv response=\"200\" />\n";

// Answered with SDP that holds no usable media (IPv6, no m=audio).
const std::string NoMedia = SippSend(CalleeAnswerHead + R"(v=0
o=callee 1 1 IN IP6 ::1
s=-
c=IN IP6 ::1
t=0 0
)") + "  <recv request=\"ACK\" />\n  <recv request=\"BYE\" timeout=\"10000\" />\n" + SippSend(CalleeOk);

// Answered with an audio address where every send fails (a directed broadcast: EACCES).
const std::string BroadcastAudio = SippSend(std::regex_replace(CalleeAnswerSdp, std::regex("c=IN IP4 127.0.0.1"), "c=IN IP4 127.255.255.255"))
    + "  <recv request=\"ACK\" />\n  <recv request=\"BYE\" timeout=\"10000\" />\n" + SippSend(CalleeOk);

// Answered, and then the server goes silent: our BYE and un-REGISTER are never answered.
const std::string ServerGoesSilent = SippSend(CalleeAnswerSdp) + "  <recv request=\"ACK\" />\n"
    + "  <recv request=\"BYE\" timeout=\"30000\" />\n" + "  <nop hide=\"true\" next=\"done\" />\n";

// Never answered: our CANCEL gets its 200, the INVITE its 487.
const std::string Unanswered = "  <recv request=\"CANCEL\" timeout=\"30000\" />\n" + SippSend(CalleeOk)
    + SippSend(R"(SIP/2.0 487 Request Terminated
[last_Via:]
[last_From:]
[last_To:];tag=call[call_number]
[last_Call-ID:]
CSeq: [$invcseq] INVITE
Content-Length: 0
)") + "  <recv request=\"ACK\" />\n";
// clang-format on

enum class TPeer { Sipp, Silent, None };

struct TRow
{
    const char* Name;
    TOutcome Outcome;
    int SipStatus;
    std::string Answer; // the SIPp answer; empty with a peer other than SIPp
    TPeer Peer = TPeer::Sipp;
    double MessageSeconds = 2;
    std::vector<std::string> Options = {};
    const char* Password = "secret";
    bool BadFile = false;
    bool Terminate = false; // SIGTERM once the message plays
    bool PlaysWhole = false; // the whole message is played whatever the outcome
};

std::string JsonField(const std::string& Json, const std::string& Name)
{
    std::smatch Match;
    if (std::regex_search(Json, Match, std::regex("\"" + Name + "\":(\"[^\"]*\"|[^,}]*)")))
        return Match[1];
    return "(missing)";
}

void PrintTo(const TRow& Row, std::ostream* Out)
{
    *Out << Row.Name;
}

class SendOutcomes : public testing::TestWithParam<TRow>
{
};

TEST_P(SendOutcomes, ExitStatusAndJson)
{
    const TRow& Row = GetParam();
    TTempDir Dir;
    const std::string File = Dir / "message.wav";
    WriteFile(File,
              Row.BadFile ? std::string("RIFF but not a sound file")
                          : ToneWave(Row.MessageSeconds));

    // Where the audio goes: a socket of the test, counting what arrives.
    const TCalleeAudio Audio;
    ASSERT_NE(Audio.Socket, -1);

    // The server: SIPp, or a silent socket of the test (nothing must reach it, or nothing
    // answers), or a port where nobody listens.
    std::optional<TSippProcess> Sipp;
    int Silent = -1;
    uint16_t ServerPort = FreeUdpPort();
    if (Row.Peer == TPeer::Sipp) {
        Sipp.emplace(Dir, CalleeScenario(Row.Answer, Audio.Port), ServerPort);
        ASSERT_TRUE(Sipp->Started());
    } else if (Row.Peer == TPeer::Silent) {
        Silent = LoopbackUdpSocket(ServerPort);
        ASSERT_NE(Silent, -1);
    }

    std::vector<std::string> Arguments = { TONECAST_SEND,
                                           "--account",
                                           "095",
                                           "--domain",
                                           "127.0.0.1",
                                           "--server-port",
                                           std::to_string(ServerPort),
                                           "--to",
                                           "555",
                                           "--json" };
    Arguments.insert(Arguments.end(), Row.Options.begin(), Row.Options.end());
    Arguments.push_back(File);
    TProcess Send(Arguments, Dir / "send", { std::string("TONECAST_PASSWORD=") + Row.Password });
    ASSERT_TRUE(Send.Started());
    if (Row.Terminate) {
        ASSERT_TRUE(WaitForText(Dir / "send.err", "playing", 10000)) << ReadFile(Dir / "send.err");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto Signalled = std::chrono::steady_clock::now();
        Send.Signal(SIGTERM);
        // It stops within the 2 s it promises (checked here with room to spare).
        EXPECT_GE(Send.Wait(10000), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - Signalled, std::chrono::seconds(4));
    }
    const int Status = Send.Wait(60000);
    const std::string Json = ReadFile(Dir / "send.out");
    const std::string Progress = ReadFile(Dir / "send.err");
    const TOutcomeInfo& Expected = OutcomeInfo(Row.Outcome);
    EXPECT_EQ(Status, Expected.ExitStatus) << Json << Progress;
    EXPECT_EQ(std::count(Json.begin(), Json.end(), '\n'), 1) << Json;
    EXPECT_EQ(JsonField(Json, "destination"), "\"555\"");
    EXPECT_EQ(JsonField(Json, "outcome"), "\"" + std::string(Expected.JsonName) + "\"");
    EXPECT_EQ(JsonField(Json, "exit_status"), std::to_string(Expected.ExitStatus));
    EXPECT_EQ(JsonField(Json, "sip_status"), std::to_string(Row.SipStatus));
    EXPECT_EQ(JsonField(Json, "answer_time") == "null", Row.SipStatus != 200) << Json;
    const double Played = std::stod(JsonField(Json, "seconds_played"));
    const double Length = std::stod(JsonField(Json, "message_seconds"));
    if (!Row.BadFile) {
        EXPECT_NEAR(Length, Row.MessageSeconds, 0.03);
    }
    if (Row.Outcome == TOutcome::Delivered || Row.PlaysWhole) {
        // Every play of the message counts.
        EXPECT_DOUBLE_EQ(Played, Length * (Row.Outcome == TOutcome::NotAcknowledged ? 2 : 1));
    } else if (Row.SipStatus == 200 && Row.Outcome != TOutcome::NoMedia) {
        EXPECT_TRUE(Played > 0.5 && Played < Row.MessageSeconds) << Played;
    } else {
        EXPECT_EQ(Played, 0);
    }
    EXPECT_NE(Progress.find(std::string(Expected.English)), std::string::npos) << Progress;
    // What left and what came back: SIPp's callee sends nothing.
    EXPECT_EQ(JsonField(Json, "evidence"), "\"none\"") << Json;
    EXPECT_EQ(JsonField(Json, "callee_media"), "false") << Json;
    EXPECT_EQ(JsonField(Json, "media_encryption"), "\"none\"") << Json;
    EXPECT_EQ(JsonField(Json, "receiver_report"), "null") << Json;
    if (Row.Answer == BroadcastAudio) {
        // Not one frame left: each send failed, and the detail names the address.
        EXPECT_EQ(JsonField(Json, "frames_sent"), "0") << Json;
        EXPECT_EQ(JsonField(Json, "frames_failed"), "67") << Json;
        EXPECT_NE(JsonField(Json, "detail").find("127.255.255.255"), std::string::npos) << Json;
    } else {
        EXPECT_EQ(JsonField(Json, "frames_failed"), "0") << Json;
    }
    EXPECT_EQ(JsonField(Json, "attempts"), Row.BadFile ? "0" : "1") << Json; // calls placed
    if (Row.Outcome == TOutcome::NotAcknowledged) {
        EXPECT_EQ(JsonField(Json, "acknowledged"), "false") << Json;
        EXPECT_EQ(JsonField(Json, "ack_digit"), "\"#\"") << Json;
        EXPECT_EQ(JsonField(Json, "repetitions_played"), "2") << Json;
        EXPECT_EQ(JsonField(Json, "frames_sent"), std::to_string(2 * 34 + 10)) << Json;
    } else {
        EXPECT_EQ(JsonField(Json, "acknowledged"), "null") << Json;
    }
    if (Row.Outcome == TOutcome::Delivered) {
        EXPECT_EQ(JsonField(Json, "frames_sent"), std::to_string(67)) << Json;
    }

    // Audio reached the answer's port only when the call was answered with usable media.
    const size_t Packets = WaitingDatagrams(Audio.Socket);
    if (Row.SipStatus == 200 && Row.Outcome != TOutcome::NoMedia) {
        EXPECT_GT(Packets, 10u);
    } else {
        EXPECT_EQ(Packets, 0u);
    }

    if (Sipp) {
        // SIPp ends its one call when the scenario has gone through: the un-REGISTER
        // included.
        EXPECT_EQ(Sipp->Wait(30000), 0) << ReadFile(Dir / "sipp.errors");
    }
    if (Silent != -1) {
        pollfd Poll { Silent, POLLIN, 0 };
        if (Row.BadFile) {
            EXPECT_EQ(::poll(&Poll, 1, 0), 0) << "a datagram was sent for a bad file";
        }
        ::close(Silent);
    }
}

// Several destinations, two at a time, each with its own ports: one JSON object each,
// and the exit status of the first one not delivered (here: none).
TEST(SendSeveral, InParallelEachDeliveredAndReported)
{
    TTempDir Dir;
    WriteFile(Dir / "message.wav", ToneWave(1));
    const TCalleeAudio Audio;
    const uint16_t ServerPort = FreeUdpPort();
    TSippProcess Sipp(Dir, CalleeScenario(Answered, Audio.Port), ServerPort, 60, 3);
    TProcess Send({ TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1", "--server-port",
                    std::to_string(ServerPort), "--parallel", "2", "--json", "--to", "501", "--to",
                    "502", "--to", "503", Dir / "message.wav" },
                  Dir / "send", { "TONECAST_PASSWORD=secret" });
    EXPECT_EQ(Send.Wait(60000), 0) << ReadFile(Dir / "send.err");
    const std::string Json = ReadFile(Dir / "send.out");
    EXPECT_EQ(std::count(Json.begin(), Json.end(), '\n'), 3) << Json;
    for (const char* Destination : { "501", "502", "503" })
        EXPECT_NE(Json.find(std::string("{\"destination\":\"") + Destination
                            + "\",\"outcome\":\"delivered\""),
                  std::string::npos)
            << Json;
    EXPECT_EQ(Sipp.Wait(30000), 0);
}

// A signal at each step, with SIPp holding that step: exit 12, within the 2 s promised
// (shown by the exit; the bound checked here leaves room for a loaded machine), one
// JSON object, and where a registration exists the un-REGISTER on the wire (SIPp goes
// through its scenario only when it sees it).
TEST(SendSignals, EachStepEndsWithExitTwelve)
{
    // The credentials are sent and never answered: the REGISTER may have succeeded.
    const std::string CredentialsInFlight = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="credentials in flight">
  <recv request="REGISTER" />
)" + SippSend(R"(SIP/2.0 401 Unauthorized
[last_Via:]
[last_From:]
[last_To:];tag=reg[call_number]
[last_Call-ID:]
[last_CSeq:]
WWW-Authenticate: Digest realm="127.0.0.1", nonce="a1b2", algorithm=MD5
Content-Length: 0
)") + R"(  <recv request="REGISTER" />
  <pause milliseconds="5000" />
</scenario>
)";
    struct TCase
    {
        const char* Name;
        std::string Answer; // after the 180 of callee.xml; or a whole scenario
        bool WholeScenario;
        const char* WaitFor; // in the progress, or in the trace when it holds "Authorization"
        bool UnregisterSeen;
    };
    const TCase Cases[] = {
        { "while the credentials are in flight", CredentialsInFlight, true, "Authorization: Digest",
          false },
        { "while ringing", Unanswered, false, "ringing", true },
        { "while the BYE goes unanswered", ServerGoesSilent, false, "hanging up", false },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        WriteFile(Dir / "message.wav", ToneWave(1));
        const TCalleeAudio Audio;
        const uint16_t ServerPort = FreeUdpPort();
        TSippProcess Sipp(Dir,
                          Case.WholeScenario ? WithRtpPort(Case.Answer, Audio.Port)
                                             : CalleeScenario(Case.Answer, Audio.Port),
                          ServerPort, 30);
        ASSERT_TRUE(Sipp.Started());
        TProcess Send({ TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1", "--server-port",
                        std::to_string(ServerPort), "--to", "555", "--json", "--trace",
                        Dir / "trace", Dir / "message.wav" },
                      Dir / "send", { "TONECAST_PASSWORD=secret" });
        const bool InTrace = std::string(Case.WaitFor).starts_with("Authorization");
        ASSERT_TRUE(WaitForText(Dir / (InTrace ? "trace" : "send.err"), Case.WaitFor, 15000))
            << ReadFile(Dir / "send.err");
        const auto Signalled = std::chrono::steady_clock::now();
        Send.Signal(SIGTERM);
        const int Status = Send.Wait(10000);
        const auto Took = std::chrono::steady_clock::now() - Signalled;
        EXPECT_EQ(Status, OutcomeInfo(TOutcome::Interrupted).ExitStatus)
            << ReadFile(Dir / "send.err");
        EXPECT_LT(Took, std::chrono::seconds(4));
        std::printf("[ signal  ] %s: exit %d after %lld ms\n", Case.Name, Status,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Took).count()));
        const std::string Json = ReadFile(Dir / "send.out");
        EXPECT_EQ(std::count(Json.begin(), Json.end(), '\n'), 1) << Json;
        if (Case.UnregisterSeen) {
            EXPECT_EQ(JsonField(Json, "outcome"), "\"interrupted\"") << Json;
            EXPECT_EQ(JsonField(Json, "unregistered"), "true") << Json;
            EXPECT_EQ(Sipp.Wait(15000), 0) << ReadFile(Dir / "sipp.errors");
        }
    }
}

// --say: the text is rendered before anything is sent. A missing engine is a bad file, and
// not one datagram leaves.
TEST(SendSpeech, MissingEngineSendsNothing)
{
    TTempDir Dir;
    uint16_t ServerPort = 0;
    const int Silent = LoopbackUdpSocket(ServerPort);
    ASSERT_NE(Silent, -1);
    TProcess Missing({ TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1", "--server-port",
                       std::to_string(ServerPort), "--json", "--to", "555", "--say", "Alerte" },
                     Dir / "missing", { "TONECAST_PASSWORD=secret", "PATH=/nonexistent" });
    EXPECT_EQ(Missing.Wait(30000), OutcomeInfo(TOutcome::BadFile).ExitStatus)
        << ReadFile(Dir / "missing.err");
    const std::string Json = ReadFile(Dir / "missing.out");
    EXPECT_EQ(JsonField(Json, "outcome"), "\"bad-file\"") << Json;
    EXPECT_NE(JsonField(Json, "detail").find("espeak-ng"), std::string::npos) << Json;
    pollfd Poll { Silent, POLLIN, 0 };
    EXPECT_EQ(::poll(&Poll, 1, 200), 0) << "a datagram was sent without a message";
    ::close(Silent);
    // A text and a FILE at once, or --voice without --say: usage errors.
    TProcess Both({ TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1", "--to", "555",
                    "--say", "Alerte", "message.wav" },
                  Dir / "both", { "TONECAST_PASSWORD=secret" });
    EXPECT_EQ(Both.Wait(10000), OutcomeInfo(TOutcome::Usage).ExitStatus);
}

// --say with espeak-ng: the spoken text is delivered like a file, and the JSON says what left.
TEST(SendSpeech, TheEngineSpeaksTheText)
{
    TTempDir Dir;
    const uint16_t ServerPort = FreeUdpPort();
    const TCalleeAudio Audio;
    TSippProcess Sipp(Dir, CalleeScenario(Answered, Audio.Port), ServerPort, 30);
    TProcess Send({ TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1", "--server-port",
                    std::to_string(ServerPort), "--json", "--to", "555", "--say",
                    "Alarme au niveau deux", "--voice", "fr" },
                  Dir / "send", { "TONECAST_PASSWORD=secret" });
    EXPECT_EQ(Send.Wait(30000), 0) << ReadFile(Dir / "send.err");
    EXPECT_EQ(Sipp.Wait(20000), 0);
    const std::string Json = ReadFile(Dir / "send.out");
    EXPECT_EQ(JsonField(Json, "outcome"), "\"delivered\"") << Json;
    const int Frames = std::stoi(JsonField(Json, "frames_sent"));
    EXPECT_GT(Frames, 30) << Json; // more than a second of speech
    EXPECT_EQ(WaitingDatagrams(Audio.Socket),
              static_cast<size_t>(Frames) + 1); // the empty packet first
}

// --until-delivered against a scripted callee that rings without answering the first
// INVITE and answers the second: no-answer after the 2 s ring time-out, delivered, then
// skipped with no INVITE; exit status 0.
TEST(SendSeveral, EscalationNoAnswerThenDeliveredThenSkipped)
{
    TTempDir Dir;
    WriteFile(Dir / "message.wav", ToneWave(1));
    ScriptedCallee::TScript Script;
    Script.Statuses = { 180, 200 };
    ScriptedCallee::TCallee Callee(Script);
    TProcess Send({ TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1", "--server-port",
                    std::to_string(Callee.SipPort), "--until-delivered", "--ring-timeout", "2",
                    "--json", "--to", "601", "--to", "602", "--to", "603", Dir / "message.wav" },
                  Dir / "send", { "TONECAST_PASSWORD=secret" });
    EXPECT_EQ(Send.Wait(30000), 0) << ReadFile(Dir / "send.err");
    const std::string Json = ReadFile(Dir / "send.out");
    EXPECT_NE(Json.find("{\"destination\":\"601\",\"outcome\":\"no-answer\""), std::string::npos)
        << Json;
    EXPECT_NE(Json.find("{\"destination\":\"602\",\"outcome\":\"delivered\""), std::string::npos)
        << Json;
    EXPECT_NE(Json.find("{\"destination\":\"603\",\"outcome\":\"skipped\",\"exit_status\":-1"),
              std::string::npos)
        << Json;
    std::vector<std::string> Called;
    for (const auto& Each : Callee.Invites())
        Called.push_back(Each.first.substr(0, Each.first.find('@')));
    EXPECT_EQ(Called, (std::vector<std::string> { "sip:601", "sip:602" }));
}

// --retry: busy, then a 503 whose Retry-After (1 s) wins over --retry-delay, then answered.
TEST(SendSeveral, RetriesBusyThenUnavailableThenAnswered)
{
    TTempDir Dir;
    WriteFile(Dir / "message.wav", ToneWave(1));
    ScriptedCallee::TScript Script;
    Script.Statuses = { 486, 503, 200 };
    Script.Extra = "Retry-After: 1\r\n";
    ScriptedCallee::TCallee Callee(Script);
    TProcess Send({ TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1", "--server-port",
                    std::to_string(Callee.SipPort), "--retry", "3", "--retry-delay", "0.2",
                    "--json", "--to", "555", Dir / "message.wav" },
                  Dir / "send", { "TONECAST_PASSWORD=secret" });
    EXPECT_EQ(Send.Wait(30000), 0) << ReadFile(Dir / "send.err");
    const std::string Json = ReadFile(Dir / "send.out");
    EXPECT_EQ(JsonField(Json, "outcome"), "\"delivered\"") << Json;
    EXPECT_EQ(JsonField(Json, "attempts"), "3") << Json;
    const auto Invites = Callee.Invites();
    ASSERT_EQ(Invites.size(), 3u);
    EXPECT_LT(Invites[1].second - Invites[0].second, std::chrono::milliseconds(900));
    EXPECT_GE(Invites[2].second - Invites[1].second, std::chrono::seconds(1));
    // Each attempt shows in the progress.
    const std::string Progress = ReadFile(Dir / "send.err");
    EXPECT_NE(Progress.find("attempt 2: "), std::string::npos) << Progress;
    EXPECT_NE(Progress.find("attempt 3: "), std::string::npos) << Progress;
}

// --until-delivered: the first destination is delivered, the others are skipped without an
// INVITE (SIPp takes one call only), and the exit status is 0.
TEST(SendSeveral, UntilDeliveredSkipsTheRest)
{
    TTempDir Dir;
    WriteFile(Dir / "message.wav", ToneWave(1));
    const TCalleeAudio Audio;
    const uint16_t ServerPort = FreeUdpPort();
    TSippProcess Sipp(Dir, CalleeScenario(Answered, Audio.Port), ServerPort, 30);
    TProcess Send({ TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1", "--server-port",
                    std::to_string(ServerPort), "--until-delivered", "--retry", "2", "--json",
                    "--to", "601", "--to", "602", "--to", "603", Dir / "message.wav" },
                  Dir / "send", { "TONECAST_PASSWORD=secret" });
    EXPECT_EQ(Send.Wait(30000), 0) << ReadFile(Dir / "send.err");
    EXPECT_EQ(Sipp.Wait(20000), 0);
    const std::string Json = ReadFile(Dir / "send.out");
    EXPECT_EQ(std::count(Json.begin(), Json.end(), '\n'), 3) << Json;
    EXPECT_NE(Json.find("{\"destination\":\"601\",\"outcome\":\"delivered\""), std::string::npos)
        << Json;
    for (const char* Skipped : { "602", "603" })
        EXPECT_NE(Json.find(std::string("{\"destination\":\"") + Skipped
                            + "\",\"outcome\":\"skipped\",\"exit_status\":-1"),
                  std::string::npos)
            << Json;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, SendOutcomes, testing::Values(
    TRow { "Delivered", TOutcome::Delivered, 200, Answered },
    TRow { "Busy", TOutcome::Busy, 486, Final("486 Busy Here") },
    TRow { "Rejected603", TOutcome::Rejected, 603, Final("603 Decline") },
    TRow { "NoAnswerAfterRingTimeout", TOutcome::NoAnswer, 487, Unanswered, TPeer::Sipp, 2, { "--ring-timeout", "2" } },
    TRow { "UnreachableServer", TOutcome::Unreachable, 0, "", TPeer::Silent, 2, { "--timeout", "2" } },
    TRow { "WrongPassword", TOutcome::AuthFailed, 0, "", TPeer::Sipp, 2, {}, "wrong" },
    TRow { "BadFileNoCallPlaced", TOutcome::BadFile, 0, "", TPeer::Silent, 2, {}, "secret", true },
    TRow { "NoMedia", TOutcome::NoMedia, 200, NoMedia },
    TRow { "BroadcastAudioAddress", TOutcome::NoMedia, 200, BroadcastAudio },
    // The SIPp callee sends nothing back: no evidence, and no key.
    TRow { "UnconfirmedWithoutEvidence", TOutcome::Unconfirmed, 200, Answered, TPeer::Sipp, 2, { "--require-evidence" }, "secret", false, false, true },
    TRow { "NotAcknowledged", TOutcome::NotAcknowledged, 200, Answered, TPeer::Sipp, 1, { "--ack-digit", "#", "--repeat", "2", "--gap", "0.3" }, "secret", false, false, true },
    TRow { "CalleeHangsUpMidMessage", TOutcome::HungUpEarly, 200, HangsUp, TPeer::Sipp, 3 },
    TRow { "SigtermMidMessage", TOutcome::Interrupted, 200, Answered, TPeer::Sipp, 4, {}, "secret", false, true },
    // Played, but neither the BYE nor the un-REGISTER answered until Timer F: the
    // registration may be left behind, so the send is not reported delivered.
    TRow { "ServerSilentAfterMessage", TOutcome::Unreachable, 200, ServerGoesSilent, TPeer::Sipp, 2, {}, "secret", false, false, true }),
    [](const testing::TestParamInfo<TRow>& Info) { return std::string(Info.param.Name); });
// clang-format on

} // namespace

// tonecast-send against SIPp on loopback, where the far end does what a plain call never
// shows: forked answers, an answer behind our CANCEL's 487, requests with tags of no
// dialog of ours, a second caller, and a registrar that leaves the REGISTER with
// credentials unanswered. SIPp checks each request of ours on the wire (its scenario's
// regular expressions); the test checks the exit status and the JSON object.

#include "CalleeAnswer.h"
#include "Process.h"
#include "WaveFile.h"
#include "delivery/Outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

using namespace TestProcess;

namespace {

const std::string Scenarios = TONECAST_DELIVERY_SCENARIOS;

std::string Replaced(std::string Text, const std::string& Marker, const std::string& By)
{
    for (size_t At = Text.find(Marker); At != std::string::npos;
         At = Text.find(Marker, At + By.size()))
        Text.replace(At, Marker.size(), By);
    return Text;
}

std::string JsonField(const std::string& Json, const std::string& Name)
{
    std::smatch Match;
    if (std::regex_search(Json, Match, std::regex("\"" + Name + "\":(\"[^\"]*\"|[^,}]*)")))
        return Match[1];
    return "(missing)";
}

// A free UDP port other than Taken.
uint16_t OtherFreePort(uint16_t Taken)
{
    uint16_t Port = FreeUdpPort();
    while (Port == Taken)
        Port = FreeUdpPort();
    return Port;
}

// One run: SIPp as registrar and callee on a free port, tonecast-send against it with a
// SIP port of its own (so that a second caller can reach it), each bounded in time and
// stopped by its pid.
struct TWireRun
{
    TTempDir Dir;
    uint16_t ServerPort = FreeUdpPort();
    uint16_t SipPort = OtherFreePort(ServerPort);
    TCalleeAudio Audio;
    std::optional<TProcess> Sipp;
    std::optional<TProcess> Send;

    TWireRun() = default;
    ~TWireRun()
    {
        if (testing::Test::HasFailure())
            std::fputs(Story().c_str(), stderr);
    }
    TWireRun(const TWireRun&) = delete;
    TWireRun& operator=(const TWireRun&) = delete;

    // Scenario: the text of a whole SIPp scenario; its @RTP_PORT@ becomes the audio port.
    // Options: SIPp's further options.
    void StartSipp(const std::string& Scenario, int Seconds,
                   const std::vector<std::string>& Options = {})
    {
        WriteFile(Dir / "scenario.xml",
                  Replaced(Scenario, "@RTP_PORT@", std::to_string(Audio.Port)));
        // clang-format off
        std::vector<std::string> Arguments = {
            "sipp", "-timeout", std::to_string(Seconds), "-sf", Dir / "scenario.xml",
            "-i", "127.0.0.1", "-p", std::to_string(ServerPort), "-m", "1", "-nostdin",
            "-trace_err", "-error_file", Dir / "sipp.errors",
            "-trace_msg", "-message_file", Dir / "sipp.messages" };
        // clang-format on
        Arguments.insert(Arguments.end(), Options.begin(), Options.end());
        Sipp.emplace(Arguments, Dir / "sipp");
        ASSERT_TRUE(Sipp->Started());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    void StartSend(double MessageSeconds, const std::vector<std::string>& Options)
    {
        WriteFile(Dir / "message.wav", ToneWave(MessageSeconds));
        // clang-format off
        std::vector<std::string> Arguments = {
            TONECAST_SEND, "--account", "095", "--domain", "127.0.0.1",
            "--server-port", std::to_string(ServerPort), "--sip-port", std::to_string(SipPort),
            "--to", "555", "--json", "--trace", Dir / "trace" };
        // clang-format on
        Arguments.insert(Arguments.end(), Options.begin(), Options.end());
        Arguments.push_back(Dir / "message.wav");
        Send.emplace(Arguments, Dir / "send",
                     std::vector<std::string> { "TONECAST_PASSWORD=secret" });
        ASSERT_TRUE(Send->Started());
    }

    // SIPp's exit status once its one call has gone through the scenario (0), or -1.
    int SippStatus(int Milliseconds) { return Sipp->Wait(Milliseconds); }

    // tonecast-send's exit status: given a long while when SIPp passed, a short one when
    // it failed (then tonecast-send may wait for answers that no longer come).
    int SendStatus(bool SippPassed) { return Send->Wait(SippPassed ? 30000 : 5000); }

    std::string Json() const { return ReadFile(Dir / "send.out"); }

    // What to read when a case fails: SIPp's complaints, our progress and our trace.
    std::string Story() const
    {
        return "\n--- SIPp errors\n" + ReadFile(Dir / "sipp.errors") + "\n--- tonecast-send\n"
            + ReadFile(Dir / "send.out") + ReadFile(Dir / "send.err") + "\n--- trace\n"
            + ReadFile(Dir / "trace");
    }

    size_t AudioPackets() const { return WaitingDatagrams(Audio.Socket); }
};

// The JSON object of one destination: the outcome's name, exit status and SIP status.
void ExpectReport(const std::string& Json, TOutcome Outcome, int SipStatus)
{
    const TOutcomeInfo& Expected = OutcomeInfo(Outcome);
    EXPECT_EQ(std::count(Json.begin(), Json.end(), '\n'), 1) << Json;
    EXPECT_EQ(JsonField(Json, "outcome"), "\"" + std::string(Expected.JsonName) + "\"") << Json;
    EXPECT_EQ(JsonField(Json, "exit_status"), std::to_string(Expected.ExitStatus)) << Json;
    EXPECT_EQ(JsonField(Json, "sip_status"), std::to_string(SipStatus)) << Json;
}

double Seconds(const std::string& Json, const std::string& Name)
{
    const std::string Value = JsonField(Json, Name);
    return Value == "(missing)" ? -1 : std::stod(Value);
}

// ---------------------------------------------------------------------------------------
// The call: the callee of callee.xml with one of the answers below after its 180.

struct TCallCase
{
    const char* Name;
    std::string Answer; // a scenario file of the answer, or the answer's text
    TOutcome Outcome;
    int SipStatus;
    double MessageSeconds = 2;
    std::vector<std::string> Options = {};
    bool SecondCaller = false; // a second SIPp calls tonecast-send during the message
    // -nr: SIPp neither repeats its own requests nor answers by itself what it takes for
    // a repeat, so that a repeated ACK goes to the scenario and its checks.
    std::vector<std::string> SippOptions = {};
};

void PrintTo(const TCallCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

std::string AnswerText(const std::string& Answer)
{
    return Answer.ends_with(".xml") ? ReadFile(Scenarios + "/" + Answer) : Answer;
}

class CallFaults : public testing::TestWithParam<TCallCase>
{
};

TEST_P(CallFaults, OnTheWire)
{
    const TCallCase& Case = GetParam();
    TWireRun Run;
    ASSERT_NE(Run.Audio.Socket, -1);
    const std::string Callee = ReadFile(Scenarios + "/callee.xml");
    ASSERT_NE(Callee.find("@ANSWER@"), std::string::npos);
    Run.StartSipp(Replaced(Callee, "@ANSWER@", AnswerText(Case.Answer)), 60, Case.SippOptions);
    Run.StartSend(Case.MessageSeconds, Case.Options);

    if (Case.SecondCaller) {
        ASSERT_TRUE(WaitForText(Run.Dir / "send.err", "playing", 10000));
        TProcess Caller({ "sipp", "-timeout", "20", "-sf", Scenarios + "/second-caller.xml", "-i",
                          "127.0.0.1", "-p", std::to_string(FreeUdpPort()), "-m", "1", "-nostdin",
                          "-trace_err", "-error_file", Run.Dir / "caller.errors",
                          "127.0.0.1:" + std::to_string(Run.SipPort) },
                        Run.Dir / "caller");
        ASSERT_TRUE(Caller.Started());
        EXPECT_EQ(Caller.Wait(30000), 0) << "the second caller's INVITE\n"
                                         << ReadFile(Run.Dir / "caller.errors");
    }

    const int Sipp = Run.SippStatus(60000);
    EXPECT_EQ(Sipp, 0) << "SIPp's scenario did not go through";
    const int Status = Run.SendStatus(Sipp == 0);
    EXPECT_EQ(Status, OutcomeInfo(Case.Outcome).ExitStatus);
    const std::string Json = Run.Json();
    ExpectReport(Json, Case.Outcome, Case.SipStatus);
    const double Played = Seconds(Json, "seconds_played");
    if (Case.Outcome == TOutcome::Delivered) {
        EXPECT_DOUBLE_EQ(Played, Seconds(Json, "message_seconds")) << Json;
        EXPECT_GT(Run.AudioPackets(), 10u);
    } else if (Case.Outcome == TOutcome::HungUpEarly) {
        EXPECT_TRUE(Played > 0.5 && Played < Case.MessageSeconds) << Json;
    } else {
        EXPECT_EQ(Played, 0) << Json;
        EXPECT_EQ(JsonField(Json, "answer_time"), "null") << Json;
        EXPECT_EQ(Run.AudioPackets(), 0u);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Wire, CallFaults, testing::Values(
    // Two 200s with their own To tags: each ACKed in its own dialog, the second BYEd at
    // once, the first plays the message and ends with its BYE.
    TCallCase { "ForkedAnswers", "forked-answers.xml", TOutcome::Delivered, 200, 2, {}, false, { "-nr" } },
    // A 200 right behind our CANCEL's 487: ACKed and BYEd; the attempt is still no answer.
    TCallCase { "AnswerAfterCancel", "answer-after-cancel.xml", TOutcome::NoAnswer, 487, 2,
                { "--ring-timeout", "2" } },
    // A BYE and a re-INVITE in our Call-ID with tags of no dialog of ours: 481 each, and
    // the message plays to its end.
    TCallCase { "StrangerRequestsRefused", "stranger-requests.xml", TOutcome::Delivered, 200, 3 },
    // A BYE with a stranger's To tag (481, nothing ends), then the callee's own BYE (200):
    // hung up early.
    TCallCase { "StrangerByeThenCalleeBye", "stranger-then-bye.xml", TOutcome::HungUpEarly, 200, 3 },
    // An INVITE in a Call-ID of its own during the message: 486, ACKed; the message plays on.
    TCallCase { "SecondCallerBusy", AnsweringCallee(30000), TOutcome::Delivered, 200, 3, {}, true }),
    [](const testing::TestParamInfo<TCallCase>& Info) { return std::string(Info.param.Name); });
// clang-format on

// ---------------------------------------------------------------------------------------
// The registration: the REGISTER with credentials held unanswered (register-held.xml), so
// that the binding may exist; when the client gives it up, it tries to remove it.

// clang-format off
const std::string UnregisterAnswered = SippSend(R"(SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=reg[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0
)");
// clang-format on

// Nothing answers the un-REGISTER.
const std::string UnregisterUnanswered;

struct TRegisterCase
{
    const char* Name;
    int Signal; // sent once the REGISTER with credentials has reached SIPp; 0: none
    std::vector<std::string> Options;
    bool Answered; // the un-REGISTER is answered 200
    TOutcome Outcome;
    int UnregisterWithinMs; // from the REGISTER with credentials to the un-REGISTER
};

void PrintTo(const TRegisterCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class RegisterFaults : public testing::TestWithParam<TRegisterCase>
{
};

TEST_P(RegisterFaults, UnregistersWhatMayRemain)
{
    const TRegisterCase& Case = GetParam();
    TWireRun Run;
    std::string Scenario = ReadFile(Scenarios + "/register-held.xml");
    Scenario = Replaced(Scenario, "@UNREG_WAIT@", std::to_string(Case.UnregisterWithinMs));
    Scenario = Replaced(Scenario, "@UNREG_ANSWER@",
                        Case.Answered ? UnregisterAnswered : UnregisterUnanswered);
    // Repeats of the REGISTER with credentials keep coming after the un-REGISTER: SIPp lets
    // them pass instead of failing the call on them.
    Run.StartSipp(Scenario, 60, { "-default_behaviors", "all,-abortunexp" });
    Run.StartSend(1, Case.Options);

    if (Case.Signal) {
        ASSERT_TRUE(WaitForText(Run.Dir / "sipp.messages", "Authorization: Digest", 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto Signalled = std::chrono::steady_clock::now();
        Run.Send->Signal(Case.Signal);
        // It stops within its stop grace (checked here with room to spare).
        EXPECT_GE(Run.Send->Wait(10000), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - Signalled, std::chrono::seconds(4));
    }

    const int Sipp = Run.SippStatus(60000);
    EXPECT_EQ(Sipp, 0) << "SIPp's scenario did not go through";
    const int Status = Run.SendStatus(Sipp == 0);
    EXPECT_EQ(Status, OutcomeInfo(Case.Outcome).ExitStatus);
    const std::string Json = Run.Json();
    ExpectReport(Json, Case.Outcome, 0);
    EXPECT_EQ(Seconds(Json, "seconds_played"), 0) << Json;
    // Unanswered, the un-REGISTER may have left the binding: the detail says so; answered,
    // nothing remains to tell.
    const bool SaysMayRemain = JsonField(Json, "detail").find("may remain") != std::string::npos;
    EXPECT_EQ(SaysMayRemain, !Case.Answered) << Json;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Wire, RegisterFaults, testing::Values(
    TRegisterCase { "SigintUnregisterAnswered", SIGINT, {}, true, TOutcome::Interrupted, 3000 },
    TRegisterCase { "SigtermUnregisterUnanswered", SIGTERM, {}, false, TOutcome::Interrupted, 3000 },
    // --timeout gives the destination up the way a signal does, with its own outcome.
    TRegisterCase { "TimeoutUnregisterAnswered", 0, { "--timeout", "2" }, true, TOutcome::Unreachable, 5000 },
    // The client's own Timer F (64*T1, 32 s) on the REGISTER with credentials.
    TRegisterCase { "TimerFUnregisterAnswered", 0, {}, true, TOutcome::Unreachable, 40000 }),
    [](const testing::TestParamInfo<TRegisterCase>& Info) { return std::string(Info.param.Name); });
// clang-format on

} // namespace

// ctest runs one case per test through --gtest_filter: a filter that selects nothing is a
// case renamed in the source but not in the CMake list, and fails.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int Status = RUN_ALL_TESTS();
    if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test selected\n");
        return 1;
    }
    return Status;
}

// tonecast-send's command line: usage errors, the password's sources, and --help against
// the manual page and the outcome table.

#include "Process.h"
#include "delivery/Outcome.h"

#include <gtest/gtest.h>

#include <regex>

using namespace TestProcess;

namespace {

struct TRun
{
    int Status;
    std::string Out;
    std::string Err;
};

TRun RunSend(std::vector<std::string> Arguments, std::vector<std::string> Environment = {})
{
    TTempDir Dir;
    Arguments.insert(Arguments.begin(), TONECAST_SEND);
    TProcess Process(Arguments, Dir / "run", std::move(Environment));
    const int Status = Process.Wait(10000);
    return { Status, ReadFile(Dir / "run.out"), ReadFile(Dir / "run.err") };
}

// The long options in the order a text names them at the start of its lines.
std::vector<std::string> OptionOrder(const std::string& Text, const std::string& LinePattern)
{
    std::vector<std::string> Names;
    std::regex Pattern(LinePattern);
    for (std::sregex_iterator It(Text.begin(), Text.end(), Pattern), End; It != End; ++It)
        Names.push_back((*It)[1]);
    return Names;
}

TEST(SendCommandLine, BadUsageExitsTwoWithOneLineAndTheUsage)
{
    struct TCase
    {
        std::vector<std::string> Arguments;
        std::string Says;
    };
    const std::vector<TCase> Cases = {
        { { "--domain", "d", "--to", "1", "f.wav" }, "--account is required" },
        { { "--account", "a", "--to", "1", "f.wav" }, "--domain is required" },
        { { "--account", "a", "--domain", "d", "f.wav" }, "at least one --to" },
        { { "--account", "a", "--domain", "d", "--to", "1" }, "FILE is missing" },
        { { "--account", "a", "--domain", "d", "--to", "1", "a.wav", "b.wav" }, "only one" },
        { { "--password", "x", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "never given on the command line" },
        { { "--account", "a", "--pass=x", "--domain", "d", "--to", "1", "f.wav" },
          "never given on the command line" },
        { { "--sip-port", "70000", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "invalid port" },
        { { "--parallel", "0", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "invalid count" },
        { { "--ring-timeout", "-1", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "invalid number of seconds" },
        { { "--frobnicate", "--account", "a", "--domain", "d", "--to", "1", "f.wav" },
          "unknown option" },
        { { "--account" }, "needs a value" },
    };
    for (const TCase& Case : Cases) {
        TRun Result = RunSend(Case.Arguments);
        SCOPED_TRACE(Case.Says);
        EXPECT_EQ(Result.Status, OutcomeInfo(TOutcome::Usage).ExitStatus);
        EXPECT_EQ(Result.Out, "");
        // A password that slipped onto the command line is never repeated.
        EXPECT_EQ(Result.Err.find("\"x\""), std::string::npos) << Result.Err;
        EXPECT_EQ(Result.Err.find("tonecast-send: "), 0u) << Result.Err;
        EXPECT_NE(Result.Err.find(Case.Says), std::string::npos) << Result.Err;
        EXPECT_NE(Result.Err.find("\nusage: tonecast-send [OPTIONS] --account ID"),
                  std::string::npos)
            << Result.Err;
    }
}

TEST(SendCommandLine, HelpAndManualPageListTheSameOptionsInTheSameOrder)
{
    TRun Help = RunSend({ "--help" });
    ASSERT_EQ(Help.Status, 0);
    const std::string Manual = ReadFile(TONECAST_SEND_MANUAL);
    const std::string Options = Manual.substr(
        Manual.find(".SH OPTIONS"), Manual.find(".SH EXIT STATUS") - Manual.find(".SH OPTIONS"));
    const auto FromHelp = OptionOrder(Help.Out, "\n  --([a-z-]+)");
    const auto FromManual = OptionOrder(Options, "\n\\.TP\n\\.BI? \\\\-\\\\-([a-z\\\\-]+)");
    std::vector<std::string> ManualNames;
    for (std::string Name : FromManual)
        ManualNames.push_back(std::regex_replace(Name, std::regex("\\\\-"), "-"));
    EXPECT_EQ(FromHelp.size(), 21u);
    EXPECT_EQ(FromHelp, ManualNames);

    // Every outcome, with its exit status and JSON name, in both.
    for (const TOutcomeInfo& Row : OutcomeTable) {
        const std::string Name(Row.JsonName);
        EXPECT_TRUE(std::regex_search(
            Help.Out, std::regex("\n +" + std::to_string(Row.ExitStatus) + "  " + Name + " ")))
            << Name;
        EXPECT_NE(Manual.find("\n.B " + std::to_string(Row.ExitStatus) + " " + Name + "\n"),
                  std::string::npos)
            << Name;
    }
}

TEST(SendCommandLine, Version)
{
    TRun Version = RunSend({ "--version" });
    EXPECT_EQ(Version.Status, 0);
    EXPECT_EQ(Version.Out.rfind("tonecast-send ", 0), 0u);
}

TEST(SendCommandLine, AnUnreadablePasswordFileIsUsage)
{
    TRun Result = RunSend({ "--password-file", "/nonexistent/password", "--account", "a",
                            "--domain", "d", "--to", "1", "f.wav" });
    EXPECT_EQ(Result.Status, 2);
    EXPECT_NE(Result.Err.find("--password-file"), std::string::npos);
}

} // namespace

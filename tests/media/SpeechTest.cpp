/*
 * Renders text to speech and checks the sound, the chosen voice and the errors through real child
 * processes. RenderSpeech takes a TSpeechSettings and returns a TSoundMessage, or throws
 * ESpeechError when the engine or command fails and ESoundError when its output is no sound. The
 * rendering test compares samples with a reference made outside the code under test, so espeak-ng
 * and sox must be on the path. Files go into a temporary folder that each test needing one makes
 * for itself.
 */
#include "media/Speech.h"

#include "MediaTestSupport.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace MediaTest;

namespace {

// Joins byte pairs as little-endian signed 16-bit samples. The unsigned casts stop a low byte of
// 0x80 or more from spreading its sign over the high byte: 0x34, 0xFF gives 0xFF34, which is -204.
std::vector<double> Samples(const TSoundMessage& Message)
{
    std::vector<double> Result;
    // Written as i + 1 < size() so that empty data does not wrap below zero; an odd last byte is
    // dropped.
    for (size_t i = 0; i + 1 < Message.Data.size(); i += 2)
        Result.push_back(
            static_cast<int16_t>(static_cast<unsigned char>(Message.Data[i])
                                 | static_cast<unsigned char>(Message.Data[i + 1]) << 8));
    return Result;
}

// The normalised correlation of A and B at the best shift within MaxLag samples.
double BestCorrelation(const std::vector<double>& A, const std::vector<double>& B, int MaxLag)
{
    // The lowest possible correlation, also returned when no shift has energy on both sides, as
    // with empty or silent input.
    double Best = -1;
    for (int Lag = -MaxLag; Lag <= MaxLag; ++Lag) {
        double Cross = 0, EnergyA = 0, EnergyB = 0;
        for (size_t i = 0; i < A.size(); ++i) {
            // Signed, since a negative shift would wrap an unsigned index.
            const long j = static_cast<long>(i) + Lag;
            if (j < 0 || j >= static_cast<long>(B.size()))
                continue;
            Cross += A[i] * B[static_cast<size_t>(j)];
            // Energies cover only the overlapping samples, so a shift is not marked down for the
            // ends it leaves out.
            EnergyA += A[i] * A[i];
            EnergyB += B[static_cast<size_t>(j)] * B[static_cast<size_t>(j)];
        }
        if (EnergyA > 0 && EnergyB > 0)
            Best = std::max(Best, Cross / std::sqrt(EnergyA * EnergyB));
    }
    return Best;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& Path)
{
    std::ifstream In(Path, std::ios::binary);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

} // namespace

// The sound sent is espeak-ng's own rendering of the text, as its -w file resampled by sox.
TEST(Speech, MatchesTheEnginesOwnFileResampled)
{
    TTempFolder Folder;
    const std::string Text
        = "Bonjour. Ceci est un message du serveur de test, merci de le confirmer.";
    const auto Reference = Folder.Path / "reference.wav";
    const auto Reference8k = Folder.Path / "reference8k.wav";
    // The && lets a failure of either program reach the exit status. The single quotes hold only
    // while the text has no apostrophe.
    const std::string Make = "espeak-ng -v fr -w '" + Reference.string() + "' '" + Text
        + "' && sox '" + Reference.string() + "' -r 8000 -c 1 -b 16 '" + Reference8k.string() + "'";
    ASSERT_EQ(std::system(Make.c_str()), 0) << Make;

    TSpeechSettings Settings;
    Settings.Text = Text;
    Settings.Voice = "fr";
    const TSoundMessage Spoken = RenderSpeech(Settings);
    const TSoundMessage Expected = LoadSoundMessage(Reference8k.string());
    // The correlation looks at the overlap alone and would miss a cut-off ending, so the lengths
    // are compared too.
    EXPECT_NEAR(Spoken.Seconds(), Expected.Seconds(), 0.05);
    EXPECT_GT(Spoken.Seconds(), 2.0);
    // 40 samples at 8000 Hz allow 5 ms of shift either way.
    const double Correlation = BestCorrelation(Samples(Spoken), Samples(Expected), 40);
    RecordProperty("correlation", std::to_string(Correlation));
    EXPECT_GE(Correlation, 0.98);
}

TEST(Speech, DefaultVoiceFollowsTheLocale)
{
    // The language must match as a whole: "en@euro" gives "en", but "eng" falls back to "fr".
    const struct
    {
        const char* Locale;
        const char* Voice;
    } Cases[] = {
        { "en_GB.UTF-8", "en" }, { "en_US", "en" },       { "en", "en" },
        { "en@euro", "en" },     { "fr_FR.UTF-8", "fr" }, { "de_DE.UTF-8", "fr" },
        { "C", "fr" },           { "POSIX", "fr" },       { "", "fr" },
        { "eng", "fr" },
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(DefaultVoiceFor(Case.Locale), Case.Voice) << Case.Locale;
}

// A command of the user's gets the text on its standard input, and only there: shell
// syntax in the text is never run.
TEST(Speech, CommandReadsTheTextOnItsInputOnly)
{
    TTempFolder Folder;
    const auto Heard = Folder.Path / "heard.txt";
    const auto Planted = Folder.Path / "planted";
    TSpeechSettings Settings;
    // Three ways to make a shell create the planted file, then a newline and both quotes that must
    // arrive unchanged.
    Settings.Text = "Alerte $(touch " + Planted.string() + ") `touch " + Planted.string()
        + "` ; touch " + Planted.string() + "\n'\"";
    // cat drains the input before sox starts, and sox -n reads none, so the file holds all that
    // was sent.
    Settings.Command = "cat > '" + Heard.string()
        + "' && sox -n -t wav -r 16000 -c 1 -b 16 - synth 0.6 sine 440";
    const TSoundMessage Message = RenderSpeech(Settings);
    EXPECT_NEAR(Message.Seconds(), 0.6, 0.03);
    EXPECT_EQ(ReadFile(Heard), Settings.Text);
    EXPECT_FALSE(std::filesystem::exists(Planted));
}

TEST(Speech, FailuresCarryTheEnginesMessage)
{
    const struct
    {
        const char* Name;
        std::string Program, Command;
        size_t MaxBytes;
        int TimeoutMs;
        std::string Words; // found in the error
    } Cases[] = {
        { "MissingEngine", "/nonexistent/espeak-ng", "", 1u << 20, 5000,
          "cannot run /nonexistent/espeak-ng: No such file or directory" },
        { "MissingCommand", "", "tonecast-no-such-speech-program", 1u << 20, 5000,
          "the speech command failed (exit status 127): " },
        { "FailingCommand", "", "echo 'voice xx not found' >&2; exit 3", 1u << 20, 5000,
          "the speech command failed (exit status 3): voice xx not found" },
        { "NothingPrinted", "", "cat > /dev/null", 1u << 20, 5000,
          "the speech command gave no sound" },
        { "TooLarge", "", "head -c 100000 /dev/zero", 1000, 5000, "printed more than 1000 bytes" },
        // The command and what it started are ended at the timeout.
        { "TooSlow", "", "sleep 20 & sleep 20", 1u << 20, 300, "did not finish within 300 ms" },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSpeechSettings Settings;
        Settings.Text = "Bonjour";
        if (!Case.Program.empty())
            Settings.Program = Case.Program;
        Settings.Command = Case.Command;
        Settings.MaxBytes = Case.MaxBytes;
        Settings.Timeout = std::chrono::milliseconds(Case.TimeoutMs);
        const auto Start = std::chrono::steady_clock::now();
        try {
            RenderSpeech(Settings);
            ADD_FAILURE() << "no error";
        } catch (const ESpeechError& Error) {
            // Only part of the message is compared, as the shell's own wording after status 127
            // varies.
            EXPECT_NE(std::string(Error.what()).find(Case.Words), std::string::npos)
                << Error.what();
        }
        // Above the 5 s timeouts but below the 20 s sleeps, so waiting for either sleep fails
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
    }
    // Output that is not a sound: the loader's refusal.
    TSpeechSettings Settings;
    Settings.Text = "Bonjour";
    // echo exits with 0 and prints something, so the run itself succeeds and the error has another
    // type.
    Settings.Command = "echo not a sound";
    EXPECT_THROW(RenderSpeech(Settings), ESoundError);
}

// The window program under Xvfb during a real send to SIPp: the window keeps repainting
// while the message plays (two screenshots taken mid-send show the fields and a progress
// text that moves on).

#include "CalleeAnswer.h"
#include "Process.h"
#include "WaveFile.h"

#include <gtest/gtest.h>

#include <regex>

using namespace TestProcess;

namespace {

struct TImage
{
    int Width = 0;
    int Height = 0;
    std::string Rgb;

    uint32_t At(int X, int Y) const
    {
        const size_t Offset = (static_cast<size_t>(Y) * Width + X) * 3;
        return (static_cast<uint8_t>(Rgb[Offset]) << 16)
            | (static_cast<uint8_t>(Rgb[Offset + 1]) << 8) | static_cast<uint8_t>(Rgb[Offset + 2]);
    }
};

// Reads a binary PPM (P6, maximum 255) as xwdtopnm writes it.
TImage ReadPpm(const std::string& Bytes)
{
    TImage Image;
    std::istringstream In(Bytes);
    std::string Magic;
    int Maximum = 0;
    In >> Magic >> Image.Width >> Image.Height >> Maximum;
    In.get();
    if (Magic != "P6" || Maximum != 255)
        return {};
    Image.Rgb.resize(static_cast<size_t>(Image.Width) * Image.Height * 3);
    In.read(Image.Rgb.data(), static_cast<std::streamsize>(Image.Rgb.size()));
    return Image;
}

TEST(WindowOnScreen, RepaintsDuringASend)
{
    TTempDir Dir;
    TProcess Xvfb(
        { "sh", "-c",
          "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>'" + Dir / "display" + "'" },
        Dir / "xvfb");
    ASSERT_TRUE(WaitForText(Dir / "display", "\n", 10000)) << ReadFile(Dir / "xvfb.err");
    const std::string Display
        = ":" + ReadFile(Dir / "display").substr(0, ReadFile(Dir / "display").find('\n'));

    const uint16_t SipPort = FreeUdpPort();
    const uint16_t AudioPort = FreeUdpPort();
    std::string Scenario = ReadFile(std::string(TONECAST_DELIVERY_SCENARIOS) + "/callee.xml");
    Scenario.replace(Scenario.find("@ANSWER@"), 8, AnsweringCallee(30000));
    Scenario = std::regex_replace(Scenario, std::regex("@RTP_PORT@"), std::to_string(AudioPort));
    WriteFile(Dir / "scenario.xml", Scenario);
    TProcess Sipp({ "sipp", "-timeout", "60", "-sf", Dir / "scenario.xml", "-i", "127.0.0.1", "-p",
                    std::to_string(SipPort), "-m", "1", "-nostdin" },
                  Dir / "sipp");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    WriteFile(Dir / "message.wav", WaveBytes(6, 1, 8000, 8, std::string(8000 * 8, '\x55')));
    TProcess Program({ TONECAST_PROGRAM, "--server-port", std::to_string(SipPort), "--sip-port",
                       "0", "--rtp-port", std::to_string(FreeUdpPort() & ~1), "Anonymous", "095",
                       "secret", "127.0.0.1", "0612345678", Dir / "message.wav", "/call" },
                     Dir / "tonecast",
                     { "DISPLAY=" + Display, "QT_QPA_PLATFORM=xcb", "TONECAST_TRACE=1" });

    // The trace names the window, whatever the language of its title.
    ASSERT_TRUE(WaitForText(Dir / "tonecast.err", "window shown 0x", 15000))
        << ReadFile(Dir / "tonecast.err");
    std::string Err = ReadFile(Dir / "tonecast.err");
    const size_t At = Err.find("window shown ") + 13;
    const std::string Window = Err.substr(At, Err.find('\n', At) - At);
    auto Shot = [&](const std::string& Name) {
        TProcess Grab({ "sh", "-c",
                        "xwd -silent -display " + Display + " -id " + Window + " | xwdtopnm > '"
                            + Dir / Name + "'" },
                      Dir / ("grab-" + Name));
        EXPECT_EQ(Grab.Wait(10000), 0) << ReadFile(Dir / ("grab-" + Name + ".err"));
        return ReadPpm(ReadFile(Dir / Name));
    };
    ASSERT_TRUE(WaitForText(Dir / "tonecast.err", "state Lecture 1 s", 15000))
        << ReadFile(Dir / "tonecast.err");
    const TImage First = Shot("first.ppm");
    ASSERT_TRUE(WaitForText(Dir / "tonecast.err", "state Lecture 3 s", 10000));
    const TImage Second = Shot("second.ppm");

    ASSERT_EQ(First.Width, Second.Width);
    ASSERT_EQ(First.Height, Second.Height);
    for (const TImage* Image : { &First, &Second }) {
        ASSERT_GE(Image->Width, 380);
        ASSERT_GE(Image->Height, 300);
        // Painted: mostly the window's background, the white banner, the fields.
        size_t Background = 0, White = 0;
        for (int Y = 0; Y < Image->Height; ++Y)
            for (int X = 0; X < Image->Width; ++X) {
                Background += Image->At(X, Y) == 0xCDD6DF;
                White += Image->At(X, Y) == 0xFFFFFF;
            }
        const size_t Area = static_cast<size_t>(Image->Width) * Image->Height;
        EXPECT_GT(Background, Area / 5);
        EXPECT_GT(White, static_cast<size_t>(Image->Width) * 30 / 2);
    }
    // The progress text (in the outcome area's blue) is drawn, and it changed between the
    // two: only a few rows of the window differ.
    size_t Blue = 0, ChangedRows = 0;
    for (int Y = 0; Y < Second.Height; ++Y) {
        bool Changed = false;
        for (int X = 0; X < Second.Width; ++X) {
            const uint32_t P = Second.At(X, Y);
            Blue += (P >> 16) < 0x40 && ((P >> 8) & 0xFF) < 0x80 && (P & 0xFF) > 0x80;
            Changed = Changed || First.At(X, Y) != P;
        }
        ChangedRows += Changed;
    }
    EXPECT_GT(Blue, 20u);
    EXPECT_GT(ChangedRows, 3u);
    EXPECT_LT(ChangedRows, 40u);

    Program.Stop(SIGTERM);
    Sipp.Stop(SIGTERM);
    Xvfb.Stop(SIGTERM);
}

} // namespace

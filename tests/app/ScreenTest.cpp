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

    auto Shot = [&](const std::string& Name) {
        TProcess Grab({ "sh", "-c",
                        "xwd -silent -display " + Display
                            + " -name 'Envoyer un fichier son via SIP' | xwdtopnm > '" + Dir / Name
                            + "'" },
                      Dir / ("grab-" + Name));
        EXPECT_EQ(Grab.Wait(10000), 0) << ReadFile(Dir / ("grab-" + Name + ".err"));
        return ReadPpm(ReadFile(Dir / Name));
    };
    ASSERT_TRUE(WaitForText(Dir / "tonecast.err", "state Lecture 1 s", 15000))
        << ReadFile(Dir / "tonecast.err");
    const TImage First = Shot("first.ppm");
    ASSERT_TRUE(WaitForText(Dir / "tonecast.err", "state Lecture 3 s", 10000));
    const TImage Second = Shot("second.ppm");

    for (const TImage* Image : { &First, &Second }) {
        ASSERT_EQ(Image->Width, 338);
        ASSERT_EQ(Image->Height, 311);
        // Painted: mostly the window's background, the white title strip, the fields.
        size_t Background = 0, White = 0;
        for (int Y = 0; Y < Image->Height; ++Y)
            for (int X = 0; X < Image->Width; ++X) {
                Background += Image->At(X, Y) == 0xCDD6DF;
                White += Image->At(X, Y) == 0xFFFFFF;
            }
        EXPECT_GT(Background, 338u * 311 / 3);
        EXPECT_GT(White, 338u * 33 / 2);
    }
    // The progress label under the file name holds text, and it changed between the two.
    size_t Dark = 0, Changed = 0;
    for (int Y = 240; Y < 254; ++Y)
        for (int X = 8; X < 200; ++X) {
            Dark += (Second.At(X, Y) & 0xFF) < 0x60;
            Changed += First.At(X, Y) != Second.At(X, Y);
        }
    EXPECT_GT(Dark, 20u);
    EXPECT_GT(Changed, 5u);

    Program.Stop(SIGTERM);
    Sipp.Stop(SIGTERM);
    Xvfb.Stop(SIGTERM);
}

} // namespace

// The window program under Xvfb during a real send to SIPp: the window keeps repainting
// while the message plays (two screenshots taken mid-send show the fields and a progress
// text that moves on); and the window worked and read through its accessibility tree
// (AT-SPI, on a D-Bus session of the test's own), as a screen reader user would.

#include "CalleeAnswer.h"
#include "Process.h"
#include "WaveFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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

// An X display of the test's own (Xvfb picks a free one), and optionally a D-Bus session
// for the accessibility tree; both stopped by their pids at the end.
//
// The session bus starts the AT-SPI bus launcher on demand, which puts the accessibility
// bus's socket under $XDG_RUNTIME_DIR, or else under ~/.cache shared by every test running
// side by side: one test's launcher would then remove the socket of another's. Each desktop
// therefore has a runtime directory of its own, for its bus, the program and the helper.
struct TDesktop
{
    TTempDir& Dir;
    std::unique_ptr<TProcess> Xvfb;
    std::unique_ptr<TProcess> Bus;
    std::string Display;
    std::string BusAddress;
    std::string RuntimeDir;

    explicit TDesktop(TTempDir& NewDir, bool WithBus = false)
        : Dir(NewDir)
    {
        Xvfb = std::make_unique<TProcess>(
            std::vector<std::string> { "sh", "-c",
                                       "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp "
                                       "3>'"
                                           + Dir / "display" + "'" },
            Dir / "xvfb");
        if (WaitForText(Dir / "display", "\n", 10000))
            Display
                = ":" + ReadFile(Dir / "display").substr(0, ReadFile(Dir / "display").find('\n'));
        if (!WithBus)
            return;
        RuntimeDir = Dir / "runtime";
        std::filesystem::create_directory(RuntimeDir);
        std::filesystem::permissions(RuntimeDir, std::filesystem::perms::owner_all);
        const std::string Socket = Dir / "bus";
        Bus = std::make_unique<TProcess>(
            std::vector<std::string> { "dbus-daemon", "--session", "--nofork",
                                       "--address=unix:path=" + Socket },
            Dir / "dbus", std::vector<std::string> { "XDG_RUNTIME_DIR=" + RuntimeDir });
        for (int Wait = 0; Wait < 200 && !std::filesystem::exists(Socket); ++Wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::filesystem::exists(Socket))
            BusAddress = "unix:path=" + Socket;
    }
    ~TDesktop()
    {
        if (Bus)
            Bus->Stop(SIGTERM);
        Xvfb->Stop(SIGTERM);
    }

    // The environment of the window program on this desktop.
    std::vector<std::string> Environment() const
    {
        std::vector<std::string> Variables
            = { "DISPLAY=" + Display, "QT_QPA_PLATFORM=xcb", "TONECAST_TRACE=1", "LANGUAGE=fr" };
        if (!BusAddress.empty()) {
            Variables.push_back("DBUS_SESSION_BUS_ADDRESS=" + BusAddress);
            Variables.push_back("XDG_RUNTIME_DIR=" + RuntimeDir);
            Variables.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        }
        return Variables;
    }

    // Runs the accessibility helper (atspi.py) with Arguments; its output, or "" when it
    // failed.
    std::string Accessibility(const std::vector<std::string>& Arguments, const std::string& Name)
    {
        std::vector<std::string> Command = { "/usr/bin/python3", TONECAST_ATSPI_HELPER };
        Command.insert(Command.end(), Arguments.begin(), Arguments.end());
        TProcess Helper(
            Command, Dir / Name,
            { "DBUS_SESSION_BUS_ADDRESS=" + BusAddress, "XDG_RUNTIME_DIR=" + RuntimeDir });
        if (Helper.Wait(30000) != 0) {
            ADD_FAILURE() << "atspi.py failed: " << ReadFile(Dir / (Name + ".err"));
            return {};
        }
        return ReadFile(Dir / (Name + ".out"));
    }
};

// The SIPp callee of the delivery tests, answering and waiting for our BYE.
std::unique_ptr<TProcess> StartCallee(TTempDir& Dir, uint16_t SipPort, uint16_t AudioPort)
{
    WriteFile(Dir / "scenario.xml", CalleeScenario(AnsweringCallee(30000), AudioPort));
    auto Sipp = std::make_unique<TProcess>(
        std::vector<std::string> { "sipp", "-timeout", "60", "-timeout_error", "-sf",
                                   Dir / "scenario.xml", "-i", "127.0.0.1", "-p",
                                   std::to_string(SipPort), "-m", "1", "-nostdin" },
        Dir / "sipp");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Sipp;
}

TEST(WindowOnScreen, RepaintsDuringASend)
{
    TTempDir Dir;
    TDesktop Desktop(Dir);
    ASSERT_FALSE(Desktop.Display.empty()) << ReadFile(Dir / "xvfb.err");
    const std::string& Display = Desktop.Display;

    const TCalleeAudio Audio;
    const uint16_t SipPort = FreeUdpPort();
    auto Sipp = StartCallee(Dir, SipPort, Audio.Port);

    WriteFile(Dir / "message.wav", WaveBytes(6, 1, 8000, 8, std::string(8000 * 8, '\x55')));
    TProcess Program({ TONECAST_PROGRAM, "--server-port", std::to_string(SipPort), "--sip-port",
                       "0", "Anonymous", "095", "secret", "127.0.0.1", "0612345678",
                       Dir / "message.wav", "/call" },
                     Dir / "tonecast", Desktop.Environment());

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
    Sipp->Stop(SIGTERM);
}

// STOP pressed through the accessibility tree during the message: the call ends on the
// wire (the callee requires our BYE, then the un-REGISTER), and the tree reads the
// outcome area: interrupted, shown as a failure.
TEST(WindowOnScreen, StopThroughTheAccessibilityTree)
{
    TTempDir Dir;
    TDesktop Desktop(Dir, true);
    ASSERT_FALSE(Desktop.Display.empty()) << ReadFile(Dir / "xvfb.err");
    ASSERT_FALSE(Desktop.BusAddress.empty()) << ReadFile(Dir / "dbus.err");
    const TCalleeAudio Audio;
    const uint16_t SipPort = FreeUdpPort();
    auto Sipp = StartCallee(Dir, SipPort, Audio.Port);

    WriteFile(Dir / "message.wav", WaveBytes(6, 1, 8000, 8, std::string(8000 * 20, '\x55')));
    std::vector<std::string> Environment = Desktop.Environment();
    Environment.emplace_back("TONECAST_PASSWORD=secret");
    TProcess Program({ TONECAST_PROGRAM, "--server-port", std::to_string(SipPort), "--sip-port",
                       "0", "--", "", "095", "", "127.0.0.1", "0612345678", Dir / "message.wav",
                       "/call" },
                     Dir / "tonecast", Environment);
    ASSERT_TRUE(WaitForText(Dir / "tonecast.err", "state Lecture 2 s", 20000))
        << ReadFile(Dir / "tonecast.err") << ReadFile(Dir / "sipp.err");

    // During the send: SEND is there but not enabled, STOP is offered.
    const std::string During = Desktop.Accessibility({ "dump" }, "during");
    EXPECT_NE(During.find("\tpush button\tARRÊTER\t"), std::string::npos) << During;
    EXPECT_NE(During.find("\tgraphic\tEn cours\t"), std::string::npos) << During;
    Desktop.Accessibility({ "press", "ARRÊTER" }, "press");

    EXPECT_TRUE(WaitForText(Dir / "tonecast.err", "tonecast: outcome interrupted\n", 10000))
        << ReadFile(Dir / "tonecast.err");
    EXPECT_EQ(Sipp->Wait(15000), 0) << ReadFile(Dir / "sipp.err");
    const std::string After = Desktop.Accessibility({ "dump" }, "after");
    EXPECT_NE(After.find("\tlabel\tEnvoi interrompu\t"), std::string::npos) << After;
    EXPECT_NE(After.find("\tlabel\tArrêté à votre demande.\t"), std::string::npos) << After;
    EXPECT_NE(After.find("\tgraphic\tÉchec\t"), std::string::npos) << After;
    // The window stayed open.
    EXPECT_NE(After.find("\tpush button\tENVOYER\t"), std::string::npos) << After;
    Program.Stop(SIGTERM);
}

// A fresh window read through the accessibility tree: every field empty, with its hint;
// SEND names all the missing fields at once.
TEST(WindowOnScreen, HintsAndMissingFieldsThroughTheAccessibilityTree)
{
    TTempDir Dir;
    TDesktop Desktop(Dir, true);
    ASSERT_FALSE(Desktop.BusAddress.empty()) << ReadFile(Dir / "dbus.err");
    TProcess Program({ TONECAST_PROGRAM, "--sip-port", "0" }, Dir / "tonecast",
                     Desktop.Environment());
    ASSERT_TRUE(WaitForText(Dir / "tonecast.err", "window shown 0x", 15000))
        << ReadFile(Dir / "tonecast.err");
    const std::string Fresh = Desktop.Accessibility({ "dump" }, "fresh");
    for (const char* Field : { "\ttext\tNom affiché :\tfacultatif\n",
                               "\ttext\tIdentifiant (n° téléphone) :\tex. 0951234567\n",
                               "\ttext\tMot de passe SIP :\tmot de passe du compte SIP\n",
                               "\ttext\tDestinataire :\tn° à appeler, ex. 0612345678\n" })
        EXPECT_NE(Fresh.find(Field), std::string::npos) << Field << "\n" << Fresh;
    EXPECT_EQ(Fresh.find("Anonymous"), std::string::npos) << Fresh;

    Desktop.Accessibility({ "press", "ENVOYER" }, "press");
    ASSERT_TRUE(WaitForText(Dir / "tonecast.err", "state À remplir", 10000))
        << ReadFile(Dir / "tonecast.err");
    const std::string Refused = Desktop.Accessibility({ "dump" }, "refused");
    EXPECT_NE(Refused.find("\tlabel\tÀ remplir : Identifiant (n° téléphone), Mot de passe SIP, "
                           "Domaine, Destinataire, Fichier à faire entendre\t"),
              std::string::npos)
        << Refused;
    EXPECT_NE(Refused.find("\tlabel\tRemplissez ces champs, puis cliquez sur ENVOYER.\t"),
              std::string::npos)
        << Refused;
    Program.Stop(SIGTERM);
}

} // namespace

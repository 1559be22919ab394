// The whole program against real peers on loopback: SIPp as registrar and called party,
// tshark recording what goes on the wire between them.

#include "AppTestSupport.h"
#include "CalleeAnswer.h"
#include "Process.h"
#include "app/TonecastForm.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace AppTest;

namespace {

using TestProcess::TProcess;
using TestProcess::WaitForText;

uint16_t FreePort()
{
    TLoopbackSocket Socket;
    return Socket.Port;
}

// A scenario of this folder, or the callee of the delivery tests given what follows its
// 180 (Answer), with the RTP port of its answer.
std::string Scenario(const std::string& Name, const std::string& Folder, uint16_t RtpPort,
                     const std::string& Answer = {})
{
    std::string File = Folder + "/" + Name;
    WriteFile(File,
              Answer.empty()
                  ? WithRtpPort(ReadFile(std::string(TONECAST_SCENARIOS) + "/" + Name), RtpPort)
                  : CalleeScenario(Answer, RtpPort));
    return File;
}

std::string FromHex(const std::string& Hex)
{
    std::string Bytes;
    for (size_t Index = 0; Index + 1 < Hex.size(); Index += 2)
        Bytes += static_cast<char>(std::stoi(Hex.substr(Index, 2), nullptr, 16));
    return Bytes;
}

struct TDatagram
{
    uint16_t From = 0;
    uint16_t To = 0;
    std::string Payload;
};

// The UDP datagrams of a capture, in the order they were captured.
std::vector<TDatagram> ReadCapture(const std::string& Capture, const std::string& Folder)
{
    TProcess Reader({ "tshark", "-r", Capture, "-n", "-T", "fields", "-E", "separator=/t", "-e",
                      "udp.srcport", "-e", "udp.dstport", "-e", "udp.payload" },
                    Folder + "/read");
    EXPECT_EQ(Reader.Wait(60000), 0) << ReadFile(Folder + "/read.err");
    std::vector<TDatagram> Datagrams;
    std::istringstream Lines(ReadFile(Folder + "/read.out"));
    for (std::string Line; std::getline(Lines, Line);) {
        std::istringstream Fields(Line);
        std::string From, To, Hex;
        std::getline(Fields, From, '\t');
        std::getline(Fields, To, '\t');
        std::getline(Fields, Hex, '\t');
        if (From.empty() || To.empty())
            continue;
        Datagrams.push_back({ static_cast<uint16_t>(std::stoi(From)),
                              static_cast<uint16_t>(std::stoi(To)), FromHex(Hex) });
    }
    return Datagrams;
}

// SIPp, tshark and the program on free loopback ports, in a folder of their own.
struct PeerTest : testing::Test
{
    TTempDir Dir;
    uint16_t SipPort = FreePort(); // SIPp's
    uint16_t AudioPort = FreePortPair(); // where the answer sends the media
    uint16_t LocalRtpPort = 0; // the program's own
    std::unique_ptr<TProcess> Capture;
    std::unique_ptr<TProcess> Sipp;
    std::unique_ptr<TProcess> Program;

    PeerTest()
    {
        // The ports were free when drawn and are bound later: none may be another's.
        while (SipPort >= AudioPort && SipPort <= AudioPort + 1)
            AudioPort = FreePortPair();
        do
            LocalRtpPort = FreePortPair();
        while ((LocalRtpPort >= AudioPort - 1 && LocalRtpPort <= AudioPort + 1)
               || (LocalRtpPort >= SipPort - 1 && LocalRtpPort <= SipPort));
    }

    void StartCapture()
    {
        const std::string Filter = "udp port " + std::to_string(SipPort) + " or udp port "
            + std::to_string(AudioPort) + " or udp port " + std::to_string(AudioPort + 1);
        Capture = std::make_unique<TProcess>(
            std::vector<std::string> { "tshark", "-i", "lo", "-n", "-q", "-w", Dir / "wire.pcap",
                                       "-f", Filter, "-a", "duration:120" },
            Dir / "tshark");
        ASSERT_TRUE(Capture->Started());
        ASSERT_TRUE(WaitForText(Dir / "tshark.err", "Capturing on", 20000))
            << ReadFile(Dir / "tshark.err");
    }

    void StartSipp(const std::string& ScenarioName, const std::string& Answer = {})
    {
        ASSERT_GE(AudioPort, 10000); // the scenario's SDP length counts five digits
        const std::string File = Scenario(ScenarioName, Dir.Path.string(), AudioPort, Answer);
        Sipp = std::make_unique<TProcess>(
            std::vector<std::string> { "sipp", "-sf", File, "-i", "127.0.0.1", "-p",
                                       std::to_string(SipPort), "-m", "1", "-nostdin", "-nd",
                                       "-timeout", "40", "-timeout_error", "-trace_err",
                                       "-error_file", Dir / "sipp-errors.log" },
            Dir / "sipp");
        ASSERT_TRUE(Sipp->Started());
        // SIPp listens once its port can no longer be bound.
        auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (TLoopbackSocket(SipPort).Port != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), End) << ReadFile(Dir / "sipp.err");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The password as the third value (as older command files give it), or through the
    // environment with the third value empty (as command files give it now).
    void StartProgram(const std::string& SoundFile, bool PasswordInEnvironment = false)
    {
        std::vector<std::string> Environment = { "QT_QPA_PLATFORM=offscreen", "TONECAST_TRACE=1" };
        if (PasswordInEnvironment)
            Environment.emplace_back("TONECAST_PASSWORD=secret");
        Program = std::make_unique<TProcess>(
            std::vector<std::string> { TONECAST_PROGRAM, "--server-port", std::to_string(SipPort),
                                       "--sip-port", "0", "--rtp-port",
                                       std::to_string(LocalRtpPort), "--", "Anonymous", "095",
                                       PasswordInEnvironment ? "" : "secret", "127.0.0.1",
                                       "0612345678", SoundFile, "/call" },
            Dir / "tonecast", Environment);
        ASSERT_TRUE(Program->Started());
    }

    std::string SippReport() const
    {
        return ReadFile(Dir / "sipp.err") + ReadFile(Dir / "sipp-errors.log");
    }
};

} // namespace

TEST_F(PeerTest, WholeSendRegistersCallsPlaysAndEndsInOrder)
{
    // 25 frames of A-law that no two frames share.
    std::string Audio;
    for (int Index = 0; Index < 25 * 240; ++Index)
        Audio += static_cast<char>((Index * 37 + Index / 240) & 0xFF);
    WriteFile(Dir / "message.wav", WaveBytes(6, 1, 8000, 8, Audio));
    // The far end's media ports are taken, so nothing comes back as unreachable.
    TLoopbackSocket RtpSink(AudioPort), RtcpSink(static_cast<uint16_t>(AudioPort + 1));

    StartCapture();
    StartSipp("delivery.xml");
    StartProgram(Dir / "message.wav", true);
    // The password is never on the command line, where other users could read it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string Arguments = ReadFile("/proc/" + std::to_string(Program->Id()) + "/cmdline");
    EXPECT_NE(Arguments.find("0612345678"), std::string::npos);
    EXPECT_EQ(Arguments.find("secret"), std::string::npos);
    ASSERT_EQ(Sipp->Wait(45000), 0) << SippReport();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Program->Stop(SIGTERM);
    Capture->Stop(SIGINT);
    EXPECT_NE(ReadFile(Dir / "tonecast.err").find("tonecast: outcome delivered\n"),
              std::string::npos)
        << ReadFile(Dir / "tonecast.err");

    // What the program sent, in order: SIP requests to SIPp, RTP and RTCP to the
    // port pair of the answer.
    std::vector<std::string> Events;
    std::vector<std::string> RtpPackets;
    for (const TDatagram& Datagram : ReadCapture(Dir / "wire.pcap", Dir.Path.string())) {
        std::string Event;
        if (Datagram.To == SipPort) {
            Event = Method(Datagram.Payload);
            if (Event == "REGISTER" && Header(Datagram.Payload, "Expires") == "0")
                Event = "un-REGISTER";
        } else if (Datagram.To == AudioPort) {
            Event = "RTP";
            RtpPackets.push_back(Datagram.Payload);
        } else if (Datagram.To == AudioPort + 1) {
            const std::string& P = Datagram.Payload;
            bool Bye = P.size() >= 12 && P.substr(P.size() - 12, 2) == "\x81\xCB"
                && P.substr(P.size() - 4)
                    == "\x03"
                       "BYE";
            Event = Bye ? "RTCP BYE" : "RTCP";
        } else {
            continue; // SIPp's responses
        }
        if (Event == "RTP" && !Events.empty() && Events.back() == "RTP")
            continue;
        Events.push_back(Event);
    }
    const std::vector<std::string> Expected = {
        "REGISTER", "REGISTER", // challenged by 401, then with credentials
        "INVITE",   "ACK",      "INVITE", // challenged by 407, acknowledged, again
        "RTCP",     "RTP", // the 183's answer: first report and the empty packet
        "ACK",      "RTP", // the 200 acknowledged, then the whole file
        "RTCP BYE", "BYE",      "un-REGISTER",
    };
    EXPECT_EQ(Events, Expected);

    // The stream carries the file's audio, frame after frame, as payload type 8.
    ASSERT_EQ(RtpPackets.size(), 26u);
    EXPECT_EQ(RtpPackets[0].size(), 12u);
    std::string Received;
    auto Sequence = [](const std::string& Packet) {
        return (static_cast<uint8_t>(Packet[2]) << 8) | static_cast<uint8_t>(Packet[3]);
    };
    const int First = Sequence(RtpPackets[0]);
    for (size_t Index = 0; Index < RtpPackets.size(); ++Index) {
        const std::string& Packet = RtpPackets[Index];
        ASSERT_GE(Packet.size(), 12u);
        EXPECT_EQ(static_cast<uint8_t>(Packet[0]), 0x80);
        EXPECT_EQ(static_cast<uint8_t>(Packet[1]) & 0x7F, 8);
        // Consecutive from a random first number (RFC 3550 §5.1).
        EXPECT_EQ(Sequence(Packet), (First + static_cast<int>(Index)) & 0xFFFF);
        Received += Packet.substr(12);
    }
    EXPECT_TRUE(Received == Audio) << "the stream differs from the file's audio";
}

// A 487 that the program did not ask for: the attempt ends, the registration goes, and
// the window says so once, in its outcome area, with no box.
TEST_F(PeerTest, UnansweredAttemptShowsNoAnswer)
{
    WriteFile(Dir / "message.wav", WaveBytes(6, 1, 8000, 8, std::string(240, '\xD5')));
    StartSipp("unanswered.xml");
    StartProgram(Dir / "message.wav");
    ASSERT_EQ(Sipp->Wait(45000), 0) << SippReport();
    EXPECT_TRUE(WaitForText(Dir / "tonecast.err", "tonecast: outcome no-answer\n", 5000))
        << ReadFile(Dir / "tonecast.err");
    Program->Stop(SIGTERM);
    // Told once, and no box.
    const std::string Err = ReadFile(Dir / "tonecast.err");
    EXPECT_EQ(Err.find("outcome "), Err.rfind("outcome "));
    EXPECT_NE(Err.find("state Pas de réponse\nPersonne n'a répondu à l'appel vers 0612345678.\n"),
              std::string::npos)
        << Err;
    EXPECT_EQ(Err.find("message:"), std::string::npos) << Err;
}

// The window in this process against the SIPp callee: STOP during the message ends the
// call on the wire (BYE, then the un-REGISTER, which the scenario requires in that
// order), and the outcome area says the send was interrupted.
TEST_F(PeerTest, StopDuringTheMessageEndsTheCallOnTheWire)
{
    EnsureApplication();
    StartSipp("stop.xml", AnsweringCallee(30000));
    TLoopbackSocket RtpSink(AudioPort), RtcpSink(static_cast<uint16_t>(AudioPort + 1));

    TDialogRecorder Dialogs;
    TCommandLine Line;
    Line.Ports = { SipPort, 0, 0 };
    TMainForm Form(Line);
    Form.UserID->setText(QStringLiteral("095"));
    Form.Password->setText(QStringLiteral("secret"));
    Form.Domain->setText(QStringLiteral("127.0.0.1"));
    Form.Target->setText(QStringLiteral("0612345678"));
    WriteFile(Dir / "message.wav", WaveBytes(6, 1, 8000, 8, std::string(8000 * 10, '\x55')));
    Form.FileName->setText(QString::fromStdString(Dir / "message.wav"));
    Form.show();
    Form.btCall->click();
    auto PumpUntil = [](const std::function<bool()>& Done, int Milliseconds) {
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        while (!Done() && std::chrono::steady_clock::now() < End)
            PumpEvents(5);
        return Done();
    };
    ASSERT_TRUE(PumpUntil(
        [&] { return Form.OutcomeShown().startsWith(QStringLiteral("Lecture 2 s")); }, 20000))
        << Form.OutcomeShown().toStdString() << SippReport();
    EXPECT_FALSE(Form.btCall->isEnabled());
    EXPECT_TRUE(Form.Target->isReadOnly());

    Form.btStop->click();
    ASSERT_TRUE(PumpUntil([&] { return !Form.Busy; }, 10000));
    EXPECT_TRUE(Form.isVisible());
    EXPECT_EQ(Form.OutcomeKind, TMainForm::TOutcomeKind::Failure);
    EXPECT_EQ(Form.OutcomeShown(), QStringLiteral("Envoi interrompu\nArrêté à votre demande."));
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
    // SIPp ends with success only when the BYE and then the un-REGISTER came.
    EXPECT_EQ(Sipp->Wait(15000), 0) << SippReport();
}

// A server port where nothing listens: the outcome area names the address and the port.
TEST_F(PeerTest, RefusedServerPortNamesAddressAndPort)
{
    EnsureApplication();
    TDialogRecorder Dialogs;
    TCommandLine Line;
    Line.Ports = { SipPort, 0, 0 }; // SIPp never started: nothing listens there
    TMainForm Form(Line);
    Form.UserID->setText(QStringLiteral("095"));
    Form.Password->setText(QStringLiteral("secret"));
    Form.Domain->setText(QStringLiteral("127.0.0.1"));
    Form.Target->setText(QStringLiteral("0612345678"));
    WriteFile(Dir / "message.wav", WaveBytes(6, 1, 8000, 8, std::string(2400, '\x55')));
    Form.FileName->setText(QString::fromStdString(Dir / "message.wav"));
    Form.btCall->click();
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (Form.Busy && std::chrono::steady_clock::now() < End)
        PumpEvents(10);
    ASSERT_FALSE(Form.Busy);
    EXPECT_EQ(Form.OutcomeKind, TMainForm::TOutcomeKind::Failure);
    const QString Where = QStringLiteral("127.0.0.1:%1").arg(SipPort);
    EXPECT_TRUE(Form.OutcomeShown().startsWith(QStringLiteral("Pas de réponse du serveur\n")))
        << Form.OutcomeShown().toStdString();
    EXPECT_TRUE(Form.OutcomeShown().contains(Where)) << Form.OutcomeShown().toStdString();
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

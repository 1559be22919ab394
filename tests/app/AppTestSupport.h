// Fixtures of the window tests: the application object under the offscreen platform,
// recorded message boxes and dialogs, WAV files made in code, and a scripted SIP peer
// on loopback for what the window's own state shows.
#pragma once

#include "WaveFile.h"
#include "app/Application.h"
#include "app/Dialogs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace AppTest {

// The one application object of the test program, made on first use.
inline void EnsureApplication()
{
    static TApplication* Application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int Argc = 1;
        static char Name[] = "app_tests";
        static char* Argv[] = { Name, nullptr };
        return new TApplication(Argc, Argv);
    }();
    (void)Application;
}

// Runs Qt's events for about Milliseconds.
inline void PumpEvents(int Milliseconds)
{
    auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (std::chrono::steady_clock::now() < End);
}

// Message boxes, questions and file dialogs recorded instead of shown, for one test.
struct TDialogRecorder
{
    QStringList Messages;
    QStringList Questions;
    bool Answer = false;
    std::vector<TFileDialog> Dialogs; // the settings each dialog was shown with
    std::optional<QString> Choice; // the file a dialog returns; none: cancelled

    TDialogRecorder()
    {
        DialogHooks.Message = [this](const QString& Text) { Messages << Text; };
        DialogHooks.Question = [this](const QString& Text) {
            Questions << Text;
            return Answer;
        };
        DialogHooks.FileDialog = [this](TFileDialog& Dialog) {
            Dialogs.push_back(Dialog);
            if (!Choice)
                return false;
            Dialog.FileName = *Choice;
            return true;
        };
    }
    ~TDialogRecorder() { DialogHooks = {}; }
};

// A folder of its own for one test, removed afterwards.
struct TTempDir
{
    std::filesystem::path Path;
    TTempDir()
    {
        std::string Pattern = (std::filesystem::temp_directory_path() / "tonecast-app-XXXXXX");
        Path = ::mkdtemp(Pattern.data());
    }
    ~TTempDir() { std::filesystem::remove_all(Path); }
    std::string operator/(const std::string& Name) const { return (Path / Name).string(); }
};

inline void WriteFile(const std::string& Name, const std::string& Bytes)
{
    std::ofstream(Name, std::ios::binary | std::ios::trunc) << Bytes;
}

inline std::string ReadFile(const std::string& Name)
{
    std::ifstream File(Name, std::ios::binary);
    return { std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>() };
}

inline uint16_t BoundPort(int Socket)
{
    sockaddr_in Address {};
    socklen_t Length = sizeof Address;
    ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
    return ntohs(Address.sin_port);
}

// A UDP socket bound to a loopback port (0: any free one).
struct TLoopbackSocket
{
    int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t Port = 0;
    explicit TLoopbackSocket(uint16_t WantedPort = 0)
    {
        sockaddr_in Address {};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(WantedPort);
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0)
            Port = BoundPort(Socket);
    }
    ~TLoopbackSocket() { ::close(Socket); }
    TLoopbackSocket(const TLoopbackSocket&) = delete;
    TLoopbackSocket& operator=(const TLoopbackSocket&) = delete;

    // The next datagram, running Qt's events while waiting; empty after the time-out.
    std::string Receive(int Milliseconds, sockaddr_in* From = nullptr)
    {
        auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        char Buffer[65536];
        do {
            sockaddr_in Sender {};
            socklen_t Length = sizeof Sender;
            ssize_t Count = ::recvfrom(Socket, Buffer, sizeof Buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&Sender), &Length);
            if (Count >= 0) {
                if (From)
                    *From = Sender;
                return std::string(Buffer, static_cast<size_t>(Count));
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            pollfd Poll { Socket, POLLIN, 0 };
            ::poll(&Poll, 1, 2);
        } while (std::chrono::steady_clock::now() < End);
        return {};
    }

    void SendTo(const sockaddr_in& To, const std::string& Data)
    {
        ::sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<const sockaddr*>(&To),
                 sizeof To);
    }
};

// Two free consecutive ports, for an RTP port and its RTCP port.
inline uint16_t FreePortPair()
{
    for (int Attempt = 0; Attempt < 50; ++Attempt) {
        TLoopbackSocket First;
        if (First.Port == 0 || First.Port == 65535)
            continue;
        TLoopbackSocket Second(static_cast<uint16_t>(First.Port + 1));
        if (Second.Port != 0)
            return First.Port;
    }
    return 0;
}

// The value of a header line of a SIP message ("Name: value"), empty when missing.
inline std::string Header(const std::string& Message, const std::string& Name)
{
    std::string Key = "\r\n" + Name + ": ";
    size_t Start = Message.find(Key);
    if (Start == std::string::npos)
        return {};
    Start += Key.size();
    return Message.substr(Start, Message.find("\r\n", Start) - Start);
}

inline std::string Method(const std::string& Message);

// A SIP server on loopback that a test scripts message by message: it answers the
// requests it is given with the status and body the test names.
struct TSipPeer : TLoopbackSocket
{
    sockaddr_in Client {};
    std::string LastRequest; // the request Next returned last

    // The next SIP request (keep-alives and responses are not expected here).
    std::string Next(int Milliseconds = 3000)
    {
        std::string Request = Receive(Milliseconds, &Client);
        if (!Request.empty())
            LastRequest = Request;
        return Request;
    }

    void Answer(const std::string& Request, const std::string& Status, const std::string& Body = {},
                const std::string& ToTag = "peer")
    {
        std::string To = Header(Request, "To");
        if (To.find(";tag=") == std::string::npos)
            To += ";tag=" + ToTag;
        std::string Text = "SIP/2.0 " + Status + "\r\n";
        Text += "Via: " + Header(Request, "Via") + "\r\n";
        Text += "From: " + Header(Request, "From") + "\r\n";
        Text += "To: " + To + "\r\n";
        Text += "Call-ID: " + Header(Request, "Call-ID") + "\r\n";
        Text += "CSeq: " + Header(Request, "CSeq") + "\r\n";
        // A 2xx to the INVITE names where the dialog's requests go: here.
        if (Method(Request) == "INVITE" && Status.starts_with("2"))
            Text += "Contact: <sip:peer@127.0.0.1:" + std::to_string(Port) + ">\r\n";
        if (!Body.empty())
            Text += "Content-Type: application/sdp\r\n";
        Text += "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
        SendTo(Client, Text);
    }
};

// The method of a request ("REGISTER", "INVITE", ...), empty for anything else.
inline std::string Method(const std::string& Message)
{
    size_t Blank = Message.find(' ');
    if (Message.empty() || Message.starts_with("SIP/2.0") || Blank == std::string::npos)
        return {};
    return Message.substr(0, Blank);
}

// An SDP answer that names an audio port on loopback.
inline std::string SdpAnswer(uint16_t Port)
{
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio "
        + std::to_string(Port) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
}

} // namespace AppTest

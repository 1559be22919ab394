// Small helpers of the SIP tests: a loopback peer socket, a client that records what it
// sends and which events it raises, a fixed tick count, and byte comparison with a dump.
#pragma once

#include "sip/SIP.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// A UDP socket on a free loopback port: plays the SIP server or any other sender.
struct TPeer
{
    int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in LastSender {};

    TPeer()
    {
        sockaddr_in Address {};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
    }
    ~TPeer() { ::close(Socket); }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    uint16_t Port() const
    {
        sockaddr_in Address {};
        socklen_t Length = sizeof Address;
        ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
        return ntohs(Address.sin_port);
    }

    // The next datagram, or an empty text when none comes within Milliseconds.
    std::string Receive(int Milliseconds = 2000)
    {
        pollfd Wait { Socket, POLLIN, 0 };
        if (::poll(&Wait, 1, Milliseconds) != 1)
            return {};
        char Buffer[65536];
        socklen_t Length = sizeof LastSender;
        ssize_t Count = ::recvfrom(Socket, Buffer, sizeof Buffer, 0,
                                   reinterpret_cast<sockaddr*>(&LastSender), &Length);
        return Count > 0 ? std::string(Buffer, static_cast<size_t>(Count)) : std::string();
    }

    void SendTo(uint16_t Port, const std::string& Data)
    {
        sockaddr_in To {};
        To.sin_family = AF_INET;
        To.sin_port = htons(Port);
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<const sockaddr*>(&To),
                 sizeof To);
    }
};

// The local port of a client's socket.
inline uint16_t LocalPortOf(const TCustomUDPClient& Client)
{
    sockaddr_in Address {};
    socklen_t Length = sizeof Address;
    ::getsockname(Client.Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
    return ntohs(Address.sin_port);
}

// Replaces the tick source for the life of the object.
struct TFixedTicks
{
    static inline uint32_t Value = 0;
    uint32_t (*Saved)() = TCustomSIPClient::TickSource;
    explicit TFixedTicks(uint32_t Ticks)
    {
        Value = Ticks;
        TCustomSIPClient::TickSource = [] { return Value; };
    }
    ~TFixedTicks() { TCustomSIPClient::TickSource = Saved; }
};

// Replaces the protocol timers' clock for the life of the object; it moves only when told.
struct TFakeClock
{
    static inline TSIPClock::time_point Now {};
    TSIPClock::time_point (*Saved)() = TCustomSIPClient::ClockSource;
    TFakeClock()
    {
        Now = TSIPClock::time_point {} + std::chrono::hours(1);
        TCustomSIPClient::ClockSource = [] { return Now; };
    }
    ~TFakeClock() { TCustomSIPClient::ClockSource = Saved; }
    // Milliseconds since the clock was made.
    static long Elapsed()
    {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     Now - (TSIPClock::time_point {} + std::chrono::hours(1)))
                                     .count());
    }
};

// A client that records every text it sends (as Transmit is entered) and a trace of its
// events, such as "state 2", "registered", "sdp", "ended", "close", "error 6".
struct TRecordingClient : TSIPClient
{
    std::vector<std::string> Sent;
    std::vector<std::string> Events;

    explicit TRecordingClient(TOwnerWindow* Owner = nullptr)
        : TSIPClient(Owner, 1024)
    {
        LocalPort = 0;
        OnSend = [this](TSIPClient* C) { Sent.push_back(C->Output); };
        OnStateChange
            = [this](TSIPClient* C) { Events.push_back("state " + std::to_string(int(C->State))); };
        OnRegistered = [this](TSIPClient*) { Events.push_back("registered"); };
        OnRemoteSdp = [this](TSIPClient*) { Events.push_back("sdp"); };
        OnCallEnded = [this](TSIPClient*, const TCallEnd&) { Events.push_back("ended"); };
        OnDigit
            = [this](TSIPClient*, char Digit) { Events.push_back(std::string("digit ") + Digit); };
        OnClose = [this](TSIPClient*) { Events.push_back("close"); };
        OnError
            = [this](TSIPClient* C) { Events.push_back("error " + std::to_string(C->ErrorCode)); };
    }
    ~TRecordingClient() override
    {
        // The events would otherwise run on the half-destroyed recorder.
        OnSend = OnStateChange = OnRegistered = OnRemoteSdp = OnClose = OnError = nullptr;
        OnCallEnded = nullptr;
        OnDigit = nullptr;
    }

    // Dispatches a message as the hand-over would, catching the silent abort as the
    // owner's event loop does.
    void Feed(const std::string& Message)
    {
        ASSERT_TRUE(FrameMessage(Message, Head, Body)) << Message;
        // As if it came from the server, unless a test named another sender.
        if (PeerAddress.Unspecified())
            PeerAddress = ServerAddress;
        TMessage Hand { 1024, 1, 0, 0 };
        try {
            HandleWindowMessage(Hand);
        } catch (const EAbort&) { }
    }

    void Clear()
    {
        Sent.clear();
        Events.clear();
    }
};

// Equal byte buffers; on a difference, the offset and an escaped view around it.
inline ::testing::AssertionResult SameBytes(const std::string& Expected, const std::string& Actual)
{
    if (Expected == Actual)
        return ::testing::AssertionSuccess();
    size_t At = 0;
    while (At < Expected.size() && At < Actual.size() && Expected[At] == Actual[At])
        ++At;
    auto Escape = [](const std::string& Text) {
        std::string Out;
        for (unsigned char C : Text) {
            if (C == '\r')
                Out += "\\r";
            else if (C == '\n')
                Out += "\\n\n";
            else if (C < 32 || C > 126) {
                char Hex[8];
                std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
                Out += Hex;
            } else
                Out += static_cast<char>(C);
        }
        return Out;
    };
    size_t From = At > 40 ? At - 40 : 0;
    return ::testing::AssertionFailure()
        << "first difference at byte " << At << " (sizes " << Expected.size() << " and "
        << Actual.size() << ")\nexpected: ..." << Escape(Expected.substr(From, 100))
        << "\nactual:   ..." << Escape(Actual.substr(From, 100));
}

// A response to the client's last request with the given status, Call-ID and CSeq.
inline std::string Response(const std::string& Status, const std::string& CallId,
                            const std::string& CSeq, const std::string& Extra = "",
                            const std::string& MessageBody = "")
{
    return "SIP/2.0 " + Status + "\r\n" + "Via: SIP/2.0/UDP 127.0.0.1;rport;branch=z9hG4bK1\r\n"
        + "From: <sip:alice@127.0.0.1>;tag=1\r\n" + "To: <sip:bob@127.0.0.1>;tag=far\r\n"
        + "Call-ID: " + CallId + "\r\n" + "CSeq: " + CSeq + "\r\n" + Extra
        + "Content-Length: " + std::to_string(MessageBody.size()) + "\r\n\r\n" + MessageBody;
}

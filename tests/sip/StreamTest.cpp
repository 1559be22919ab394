// SIP over TCP: framing by Content-Length on a stream, the stream transport against a
// loopback TCP peer (split and joined messages, a lost connection, a refused one), and
// the client's transactions over a reliable transport (no Timer A or E; B and F stay),
// including a request too large for UDP (RFC 3261 §18.1.1).
#include "SIPTestKit.h"

#include "sip/OwnerLoop.h"
#include "sip/StreamTransport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

namespace {

using namespace std::chrono_literals;

std::string Message(std::string_view Start, std::string_view Body, std::string_view Length = {})
{
    return Concat({ Start, "\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK1\r\n",
                    "Content-Length: ", Length.empty() ? std::to_string(Body.size()) : Length,
                    "\r\n\r\n", Body });
}

TEST(StreamFraming, MessagesAreTakenByTheirContentLength)
{
    const std::string Ok = Message("SIP/2.0 200 OK", "");
    const std::string Invite = Message("INVITE sip:a@b SIP/2.0", "v=0\r\n");
    const std::string Head = Invite.substr(0, Invite.size() - 5);
    struct TCase
    {
        const char* Name;
        std::string Stream;
        std::vector<TStreamFrame> Frames; // the results of successive takes
        std::vector<std::string> Bodies; // of the messages taken
        size_t Left; // bytes left in the buffer at the end
    };
    const TCase Cases[] = {
        { "one message with its body",
          Invite,
          { TStreamFrame::Message, TStreamFrame::Incomplete },
          { "v=0\r\n" },
          0 },
        { "two joined in one read",
          Ok + Invite,
          { TStreamFrame::Message, TStreamFrame::Message, TStreamFrame::Incomplete },
          { "", "v=0\r\n" },
          0 },
        { "a body not all there yet",
          Invite.substr(0, Invite.size() - 2),
          { TStreamFrame::Incomplete },
          {},
          Invite.size() - 2 },
        { "a head not all there yet", Head.substr(0, 30), { TStreamFrame::Incomplete }, {}, 30 },
        { "keep-alives before and between",
          "\r\n\r\n" + Ok + "\r\n" + Ok,
          { TStreamFrame::Message, TStreamFrame::Message, TStreamFrame::Incomplete },
          { "", "" },
          0 },
        { "the compact form l",
          "SIP/2.0 200 OK\r\nl: 2\r\n\r\nabSIP",
          { TStreamFrame::Message, TStreamFrame::Incomplete },
          { "ab" },
          3 },
        { "no Content-Length",
          "SIP/2.0 200 OK\r\nCall-ID: x\r\n\r\n",
          { TStreamFrame::Bad },
          {},
          0 },
        { "a length that is no number",
          Message("SIP/2.0 200 OK", "", "12a"),
          { TStreamFrame::Bad },
          {},
          0 },
        { "a negative length", Message("SIP/2.0 200 OK", "", "-1"), { TStreamFrame::Bad }, {}, 0 },
        { "an absurd length",
          Message("SIP/2.0 200 OK", "", "99999999999"),
          { TStreamFrame::Bad },
          {},
          0 },
        { "a body longer than allowed",
          Message("SIP/2.0 200 OK", "", "70000"),
          { TStreamFrame::Bad },
          {},
          0 },
        { "a head that never ends",
          "INVITE " + std::string(MaxStreamHead + 1, 'x'),
          { TStreamFrame::Bad },
          {},
          0 },
    };
    for (const TCase& Case : Cases) {
        std::string Buffer = Case.Stream;
        std::vector<std::string> Bodies;
        for (TStreamFrame Expected : Case.Frames) {
            std::string HeadText, Body;
            const TStreamFrame Got = TakeStreamMessage(Buffer, HeadText, Body);
            ASSERT_EQ(Got, Expected) << Case.Name;
            if (Got == TStreamFrame::Message) {
                EXPECT_TRUE(StartsWith(HeadText, "SIP/2.0 ") || StartsWith(HeadText, "INVITE "))
                    << Case.Name;
                EXPECT_TRUE(HeadText.ends_with("\r\n")) << Case.Name;
                Bodies.push_back(Body);
            }
        }
        EXPECT_EQ(Bodies, Case.Bodies) << Case.Name;
        if (Case.Frames.back() != TStreamFrame::Bad) {
            EXPECT_EQ(Buffer.size(), Case.Left) << Case.Name;
        }
    }

    // Byte by byte, the message comes out whole at its last byte and not before.
    std::string Buffer;
    for (size_t At = 0; At < Invite.size(); ++At) {
        Buffer += Invite[At];
        std::string HeadText, Body;
        ASSERT_EQ(TakeStreamMessage(Buffer, HeadText, Body),
                  At + 1 == Invite.size() ? TStreamFrame::Message : TStreamFrame::Incomplete)
            << At;
    }
}

// A listening TCP socket on loopback: the server end of the stream tests.
struct TTcpPeer
{
    int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int Accepted = -1;

    // Port 0: any free port.
    explicit TTcpPeer(uint16_t Port = 0)
    {
        int On = 1;
        ::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
        sockaddr_in Address {};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(Port);
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(Listener, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0
            || ::listen(Listener, 4) != 0) {
            ::close(Listener);
            Listener = -1;
        }
    }
    ~TTcpPeer()
    {
        if (Accepted != -1)
            ::close(Accepted);
        if (Listener != -1)
            ::close(Listener);
    }
    TTcpPeer(const TTcpPeer&) = delete;
    TTcpPeer& operator=(const TTcpPeer&) = delete;

    uint16_t Port() const
    {
        sockaddr_in Address {};
        socklen_t Length = sizeof Address;
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length);
        return ntohs(Address.sin_port);
    }
    TSocketAddress Address() const { return TSocketAddress::V4(htonl(INADDR_LOOPBACK), Port()); }

    bool Accept(int Milliseconds = 2000)
    {
        pollfd Wait { Listener, POLLIN, 0 };
        if (::poll(&Wait, 1, Milliseconds) != 1)
            return false;
        Accepted = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        return Accepted != -1;
    }

    // What arrives within Milliseconds, until Until is found in it.
    std::string Read(std::string_view Until, int Milliseconds = 2000)
    {
        std::string Got;
        const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        while (Got.find(Until) == std::string::npos && std::chrono::steady_clock::now() < End) {
            pollfd Wait { Accepted, POLLIN, 0 };
            if (::poll(&Wait, 1, 50) != 1)
                continue;
            char Data[4096];
            const ssize_t Count = ::recv(Accepted, Data, sizeof Data, 0);
            if (Count <= 0)
                break;
            Got.append(Data, static_cast<size_t>(Count));
        }
        return Got;
    }

    void Write(std::string_view Text)
    {
        ASSERT_EQ(::send(Accepted, Text.data(), Text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(Text.size()));
    }
};

TEST(StreamTransport, OneConnectionCarriesBothWaysAndItsLossIsReported)
{
    TOwnerLoop Loop;
    TTcpPeer Peer;
    ASSERT_NE(Peer.Listener, -1);
    std::vector<TReceivedMessage> Received;
    std::vector<TTransportError> Failures;
    TStreamTransport Stream(TTransport::Tcp, &Loop,
                            { [&](TReceivedMessage& Each) { Received.push_back(Each); },
                              [&](const TTransportError& Each) { Failures.push_back(Each); } });
    ASSERT_EQ(Stream.Start(), 0);

    // The local port is known before the connection is up; sending queues until it is.
    std::string LocalHost;
    uint16_t LocalPort = 0;
    ASSERT_EQ(Stream.Connect(Peer.Address(), LocalHost, LocalPort), 0);
    EXPECT_EQ(LocalHost, "127.0.0.1");
    EXPECT_NE(LocalPort, 0);
    const std::string Register = Message("REGISTER sip:b SIP/2.0", "");
    ASSERT_EQ(Stream.Send(Register, Peer.Address()), 0);
    ASSERT_EQ(Stream.Send(Register, Peer.Address()), 0);
    ASSERT_TRUE(Peer.Accept());
    EXPECT_EQ(Peer.Read(Register + Register), Register + Register);
    // One connection: the same one again, and no second connection was made.
    uint16_t Again = 0;
    ASSERT_EQ(Stream.Connect(Peer.Address(), LocalHost, Again), 0);
    EXPECT_EQ(Again, LocalPort);
    pollfd Second { Peer.Listener, POLLIN, 0 };
    EXPECT_EQ(::poll(&Second, 1, 100), 0);

    // Two answers in one write, a third split in the middle of its head.
    const std::string Ok = Message("SIP/2.0 200 OK", "");
    const std::string WithBody = Message("SIP/2.0 183 Session Progress", "v=0\r\n");
    Peer.Write(Ok + WithBody + Ok.substr(0, 20));
    ASSERT_TRUE(Loop.RunUntil([&] { return Received.size() == 2; }));
    Peer.Write(Ok.substr(20));
    ASSERT_TRUE(Loop.RunUntil([&] { return Received.size() == 3; }));
    EXPECT_EQ(Received[1].Body, "v=0\r\n");
    EXPECT_EQ(Received[2].Head, Ok.substr(0, Ok.size() - 2));
    EXPECT_EQ(Received[0].Transport, TTransport::Tcp);
    EXPECT_EQ(Received[0].Peer, Peer.Address());
    EXPECT_TRUE(Failures.empty());

    // A message that cannot be framed loses the stream: a transport error for the peer.
    Peer.Write("SIP/2.0 200 OK\r\nCall-ID: x\r\n\r\n");
    ASSERT_TRUE(Loop.RunUntil([&] { return !Failures.empty(); }));
    EXPECT_EQ(Failures[0].Error, EPROTO);
    EXPECT_EQ(Failures[0].To, Peer.Address());
    EXPECT_EQ(Received.size(), 3u);

    // The next message opens a new connection; the peer closing it is reported.
    ASSERT_EQ(Stream.Send(Register, Peer.Address()), 0);
    ::close(Peer.Accepted);
    Peer.Accepted = -1;
    ASSERT_TRUE(Peer.Accept());
    EXPECT_EQ(Peer.Read(Register), Register);
    ::close(Peer.Accepted);
    Peer.Accepted = -1;
    ASSERT_TRUE(Loop.RunUntil([&] { return Failures.size() == 2; }));
    EXPECT_EQ(Failures[1].Error, ECONNRESET);

    // A closed port: refused, for that address.
    const TSocketAddress Closed = Peer.Address();
    ::close(Peer.Listener);
    Peer.Listener = -1;
    ASSERT_EQ(Stream.Send(Register, Closed), 0);
    ASSERT_TRUE(Loop.RunUntil([&] { return Failures.size() == 3; }));
    EXPECT_EQ(Failures[2].Error, ECONNREFUSED);
    Stream.Stop();
}

// A client on the injected clock against a TCP server that accepts and never answers.
struct TReliableTimers : ::testing::Test
{
    TFakeClock Clock;
    TPeer Udp; // the same port over UDP, for the requests that stay on UDP
    std::optional<TTcpPeer> Tcp;
    TRecordingClient Client;
    std::vector<long> SentAt;

    void SetUp() override
    {
        Tcp.emplace(Udp.Port());
        ASSERT_NE(Tcp->Listener, -1);
        Client.OnSend = [this](TSIPClient* C) {
            Client.Sent.push_back(C->Output);
            SentAt.push_back(TFakeClock::Elapsed());
        };
        Client.BuildSdpOffer("127.0.0.1", 40000);
        Client.ServerPort = Udp.Port();
    }

    void StepTo(long Until)
    {
        for (;;) {
            const TSIPClock::time_point Next = Client.NextTimer();
            if (Next == TSIPClock::time_point::max()
                || Next - TFakeClock::Now
                    > std::chrono::milliseconds(Until - TFakeClock::Elapsed()))
                break;
            TFakeClock::Now = Next;
            Client.RunTimers();
        }
        TFakeClock::Now += std::chrono::milliseconds(Until - TFakeClock::Elapsed());
    }

    size_t Count(std::string_view Start) const
    {
        return static_cast<size_t>(
            std::count_if(Client.Sent.begin(), Client.Sent.end(),
                          [&](const auto& Each) { return StartsWith(Each, Start); }));
    }
};

TEST_F(TReliableTimers, OverTcpNothingIsRepeatedAndTimersBAndFStillEnd)
{
    Client.TransportChoice = TTransport::Tcp;
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    ASSERT_EQ(Client.ErrorCode, 0);
    ASSERT_EQ(Client.Sent.size(), 1u);
    const std::string& Register = Client.Sent[0];
    EXPECT_NE(Register.find("\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(Client.LocalSipPort)
                            + ";rport;branch=z9hG4bK"),
              std::string::npos)
        << Register;
    EXPECT_NE(Register.find(";transport=tcp>"), std::string::npos) << Register;
    // The Contact's port is our connection's: the server's requests come over it.
    ASSERT_TRUE(Tcp->Accept());
    sockaddr_in Far {};
    socklen_t Length = sizeof Far;
    ::getpeername(Tcp->Accepted, reinterpret_cast<sockaddr*>(&Far), &Length);
    EXPECT_EQ(ntohs(Far.sin_port), Client.LocalSipPort);
    EXPECT_EQ(Tcp->Read("\r\n\r\n"), Register);

    // Timer E is not set: one REGISTER in 32 s; Timer F ends it.
    StepTo(31999);
    EXPECT_EQ(Count("REGISTER "), 1u);
    EXPECT_EQ(Client.State, ssRegistering);
    StepTo(32000);
    EXPECT_TRUE(Client.TransactionTimedOut);
    EXPECT_EQ(Client.State, ssIdle);
}

TEST_F(TReliableTimers, OverTcpAnInviteIsSentOnceUntilTimerB)
{
    Client.TransportChoice = TTransport::Tcp;
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
    ASSERT_EQ(Client.State, ssRegistered);
    Client.Clear();
    SentAt.clear();
    const long Called = TFakeClock::Elapsed();
    Client.Call("0612345678");
    StepTo(Called + 31999);
    EXPECT_EQ(Count("INVITE "), 1u);
    StepTo(Called + 32000);
    EXPECT_TRUE(Client.TransactionTimedOut);
    EXPECT_EQ(Client.Outgoing.CallStatus, 0);
}

TEST_F(TReliableTimers, ARequestOver1300BytesGoesOverTcpAndTheRestOverUdp)
{
    // Long header lines of the user's own make the INVITE too large for UDP.
    Client.UserHeaders = { "X-Long: " + std::string(1400, 'a') };
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    ASSERT_EQ(Client.ErrorCode, 0);
    const std::string Register = Udp.Receive();
    EXPECT_NE(Register.find("\r\nVia: SIP/2.0/UDP "), std::string::npos) << Register;
    Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
    ASSERT_EQ(Client.State, ssRegistered);
    Client.Clear();
    SentAt.clear();
    const long Called = TFakeClock::Elapsed();
    Client.Call("0612345678");
    ASSERT_EQ(Client.Sent.size(), 1u);
    const std::string Invite = Client.Sent[0];
    ASSERT_GT(Invite.size(), 1300u);
    EXPECT_NE(Invite.find("\r\nVia: SIP/2.0/TCP "), std::string::npos) << Invite.substr(0, 200);
    // Contact stays ours over UDP: we still listen there.
    EXPECT_EQ(Invite.find("transport=tcp"), std::string::npos);
    ASSERT_TRUE(Tcp->Accept());
    EXPECT_EQ(Tcp->Read("\r\n\r\n" + Client.LocalSdp), Invite);
    EXPECT_EQ(Udp.Receive(200), "");

    // Reliable: not repeated. Its CANCEL carries the same Via and goes the same way.
    StepTo(Called + 5000);
    EXPECT_EQ(Count("INVITE "), 1u);
    Client.Feed(Response("180 Ringing", Client.CallID, "2 INVITE"));
    Client.HangUp();
    ASSERT_EQ(Count("CANCEL "), 1u);
    const std::string& Cancel = Client.Sent.back();
    const auto ViaOf = [](const std::string& Text) {
        const size_t At = Text.find("\r\nVia: ");
        return Text.substr(At, Text.find("\r\n", At + 2) - At);
    };
    EXPECT_EQ(ViaOf(Cancel), ViaOf(Invite));
    EXPECT_TRUE(StartsWith(Tcp->Read("Content-Length: 0\r\n\r\n"), "CANCEL ")) << Cancel;
}

// §18.1.1: when the server refuses the TCP connection that a large request took, the
// request goes over UDP after all, with a UDP Via, and repeats as UDP requests do.
TEST(ReliableFallback, ARefusedConnectionSendsTheLargeRequestOverUdp)
{
    TOwnerLoop Loop;
    TPeer Udp; // and nothing listens on its port over TCP
    TRecordingClient Client(&Loop);
    Client.BuildSdpOffer("127.0.0.1", 40000);
    Client.ServerPort = Udp.Port();
    Client.UserHeaders = { "X-Long: " + std::string(1400, 'a') };
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    ASSERT_EQ(Client.ErrorCode, 0);
    ASSERT_TRUE(StartsWith(Udp.Receive(), "REGISTER "));
    Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
    ASSERT_EQ(Client.State, ssRegistered);
    Client.Clear();
    Client.Call("0612345678");
    ASSERT_TRUE(Loop.RunUntil([&] { return Client.Sent.size() == 2; }));
    EXPECT_NE(Client.Sent[0].find("\r\nVia: SIP/2.0/TCP "), std::string::npos);
    const std::string Invite = Udp.Receive();
    EXPECT_TRUE(StartsWith(Invite, "INVITE ")) << Invite.substr(0, 100);
    EXPECT_NE(Invite.find("\r\nVia: SIP/2.0/UDP "), std::string::npos);
    EXPECT_GT(Invite.size(), 1300u);
    EXPECT_EQ(Client.Sent[1], Invite);
    EXPECT_EQ(Client.State, ssInviting);
    Client.Close();
}

} // namespace

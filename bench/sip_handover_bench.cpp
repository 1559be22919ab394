// SIP client benchmarks, printed as one table:
// - Close of a started client whose receive thread waits for datagrams (the bound is
//   10 ms);
// - Close inside the hand-over of its own thread, as when the answer to the
//   un-REGISTER arrives (same bound);
// - hand-over latency: a datagram sent on loopback until its dispatch runs on the
//   owner's thread.
//
// Usage: tonecast_bench_sip [--rounds N]   (default 500)
#include "sip/OwnerLoop.h"
#include "sip/SIP.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration Span)
{
    return std::chrono::duration<double, std::micro>(Span).count();
}

// A client that times each Close.
struct TTimedClient : TSIPClient
{
    std::vector<double>* Closes = nullptr;
    explicit TTimedClient(TOwnerWindow* Owner)
        : TSIPClient(Owner, 1024)
    {
        LocalPort = 0;
    }
    ~TTimedClient() override { Closes = nullptr; }
    void Close() override
    {
        auto Begin = Clock::now();
        TSIPClient::Close();
        if (Closes && Socket == -1)
            Closes->push_back(Microseconds(Clock::now() - Begin));
    }
};

struct TServer
{
    int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    TServer()
    {
        sockaddr_in Address {};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
    }
    ~TServer() { ::close(Socket); }
    uint16_t Port() const { return PortOf(Socket); }
    static uint16_t PortOf(int Socket)
    {
        sockaddr_in Address {};
        socklen_t Length = sizeof Address;
        ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
        return ntohs(Address.sin_port);
    }
    void SendTo(uint16_t Port, const std::string& Text)
    {
        sockaddr_in To {};
        To.sin_family = AF_INET;
        To.sin_port = htons(Port);
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(Socket, Text.data(), Text.size(), 0, reinterpret_cast<const sockaddr*>(&To),
                 sizeof To);
    }
    void Drain()
    {
        char Buffer[2048];
        while (::recv(Socket, Buffer, sizeof Buffer, MSG_DONTWAIT) > 0) { }
    }
};

std::string Ok(const std::string& CallId, const std::string& CSeq)
{
    return "SIP/2.0 200 OK\r\nVia: x\r\nFrom: f\r\nTo: t\r\nCall-ID: " + CallId
        + "\r\nCSeq: " + CSeq + "\r\nContent-Length: 0\r\n\r\n";
}

void Row(const char* Name, std::vector<double> Values, const char* Unit)
{
    if (Values.empty()) {
        std::printf("%-44s %8s\n", Name, "n/a");
        return;
    }
    std::sort(Values.begin(), Values.end());
    auto At = [&](double Fraction) {
        return Values[std::min(Values.size() - 1, static_cast<size_t>(Fraction * Values.size()))];
    };
    std::printf("%-44s %8zu %10.1f %10.1f %10.1f  %s\n", Name, Values.size(), At(0.5), At(0.99),
                Values.back(), Unit);
}

} // namespace

int main(int argc, char** argv)
{
    int Rounds = 500;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            Rounds = std::max(1, std::atoi(argv[i + 1]));

    TOwnerLoop Loop;
    TServer Server;
    std::vector<double> IdleCloses, InsideCloses, Latencies;

    for (int Round = 0; Round < Rounds; ++Round) {
        TTimedClient Client(&Loop);
        Client.ServerPort = Server.Port();
        Client.Start("Bench", "127.0.0.1", "bench", "pw");
        uint16_t Port = TServer::PortOf(Client.Socket);

        // Latency of one hand-over: the REGISTER's answer.
        Clock::time_point Sent, Dispatched;
        Client.OnReceive = [&](TSIPClient*) { Dispatched = Clock::now(); };
        Sent = Clock::now();
        Server.SendTo(Port, Ok(Client.CallID, "1 REGISTER"));
        if (Loop.RunUntil([&] { return Client.State == ssRegistered; }))
            Latencies.push_back(Microseconds(Dispatched - Sent));

        if (Round % 2 == 0) {
            // Close of an idle client (the un-REGISTER is sent first, as the design says).
            Client.Closes = &IdleCloses;
            Client.Close();
        } else {
            // The answer to the un-REGISTER closes the client inside its own hand-over.
            Client.Unregister();
            Client.Closes = &InsideCloses;
            Server.SendTo(Port, Ok(Client.CallID, "2 REGISTER"));
            Loop.RunUntil([&] { return Client.Socket == -1; });
        }
        Client.Closes = nullptr;
        Client.OnReceive = nullptr;
        Server.Drain();
    }

    std::printf("%-44s %8s %10s %10s %10s\n", "SIP client", "count", "median", "p99", "max");
    Row("Close, receive thread waiting", IdleCloses, "us (bound 10000)");
    Row("Close inside the hand-over of its thread", InsideCloses, "us (bound 10000)");
    Row("hand-over latency, loopback to dispatch", Latencies, "us");
    return 0;
}

// A STUN server of the tests' own (RFC 5389 Binding over UDP): it answers each request
// with the XOR-MAPPED-ADDRESS it is told to give, or stays silent, and can first send the
// two answers a client must ignore: one to another transaction, and one of the right
// transaction from another port. It records when each request came and from which port.
#pragma once

#include "Process.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TStunResponder
{
public:
    struct TRequest
    {
        std::chrono::steady_clock::time_point At;
        uint16_t FromPort = 0;
    };

    // Answers with MappedAddress:MappedPort; Silent: never answers; Decoys: the two
    // answers to be ignored go first, each naming DecoyAddress.
    TStunResponder(std::string MappedAddress, uint16_t MappedPort, bool Silent = false,
                   bool Decoys = false)
        : Mapped(std::move(MappedAddress))
        , MappedPortNumber(MappedPort)
        , Quiet(Silent)
        , SendDecoys(Decoys)
    {
        Socket = TestProcess::LoopbackUdpSocket(Port);
        Other = TestProcess::LoopbackUdpSocket(OtherPort);
        Thread = std::thread([this] { Run(); });
    }
    ~TStunResponder()
    {
        Ending = true;
        Thread.join();
        ::close(Socket);
        ::close(Other);
    }

    std::vector<TRequest> Requests()
    {
        std::lock_guard Guard(Lock);
        return Seen;
    }

    uint16_t Port = 0;
    std::string DecoyAddress = "127.0.0.66";

private:
    static void Append16(std::string& Out, uint32_t Value)
    {
        Out += static_cast<char>((Value >> 8) & 0xFF);
        Out += static_cast<char>(Value & 0xFF);
    }

    // A Binding success response to the transaction Id with XOR-MAPPED-ADDRESS (RFC 5389
    // §15.2: the port XORed with the cookie's top half, the address with the cookie).
    static std::string Success(const std::string& Id, const std::string& Address, uint16_t Port)
    {
        std::string Out;
        Append16(Out, 0x0101);
        Append16(Out, 12);
        Out += std::string("\x21\x12\xA4\x42", 4) + Id;
        Append16(Out, 0x0020);
        Append16(Out, 8);
        Append16(Out, 0x0001);
        Append16(Out, Port ^ 0x2112u);
        in_addr Value {};
        ::inet_pton(AF_INET, Address.c_str(), &Value);
        const uint32_t Xored = ntohl(Value.s_addr) ^ 0x2112A442u;
        Append16(Out, Xored >> 16);
        Append16(Out, Xored & 0xFFFF);
        return Out;
    }

    void Run()
    {
        // Bounded: a test that forgets to end it still ends it after two minutes.
        const auto Limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!Ending && std::chrono::steady_clock::now() < Limit) {
            pollfd Wait { Socket, POLLIN, 0 };
            if (::poll(&Wait, 1, 50) <= 0)
                continue;
            char Buffer[1500];
            sockaddr_in From {};
            socklen_t Size = sizeof From;
            const ssize_t Count = ::recvfrom(Socket, Buffer, sizeof Buffer, 0,
                                             reinterpret_cast<sockaddr*>(&From), &Size);
            if (Count < 20 || Buffer[0] != 0 || Buffer[1] != 1)
                continue;
            {
                std::lock_guard Guard(Lock);
                Seen.push_back({ std::chrono::steady_clock::now(), ntohs(From.sin_port) });
            }
            if (Quiet)
                continue;
            const std::string Id(Buffer + 8, 12);
            auto Send = [&](int Through, const std::string& Text) {
                ::sendto(Through, Text.data(), Text.size(), 0, reinterpret_cast<sockaddr*>(&From),
                         sizeof From);
            };
            if (SendDecoys) {
                std::string OtherId = Id;
                OtherId[0] = static_cast<char>(OtherId[0] ^ 0x5A);
                Send(Socket, Success(OtherId, DecoyAddress, 1111));
                Send(Other, Success(Id, DecoyAddress, 2222));
            }
            Send(Socket, Success(Id, Mapped, MappedPortNumber));
        }
    }

    const std::string Mapped;
    const uint16_t MappedPortNumber;
    const bool Quiet;
    const bool SendDecoys;
    int Socket = -1;
    int Other = -1;
    uint16_t OtherPort = 0;
    std::atomic<bool> Ending { false };
    std::mutex Lock;
    std::vector<TRequest> Seen;
    std::thread Thread;
};

// Fixtures shared by the media tests: WAV files made in code, loopback receivers on
// free ports, and byte dumps for readable failures.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "WaveFile.h"

namespace MediaTest {

using ::AppendLittle;
using ::TWave;

// A chunk: identifier, size field and body.
inline std::string Chunk(const std::string& Id, const std::string& Body, int64_t Size = -1)
{
    std::string Bytes = Id;
    AppendLittle(Bytes, static_cast<uint32_t>(Size < 0 ? Body.size() : Size), 4);
    return Bytes + Body;
}

// A folder of its own for each test, removed afterwards.
class TTempFolder
{
public:
    TTempFolder()
    {
        std::string Pattern = (std::filesystem::temp_directory_path() / "tonecast-media-XXXXXX");
        if (::mkdtemp(Pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        Path = Pattern;
    }
    ~TTempFolder()
    {
        std::error_code Ignored;
        std::filesystem::remove_all(Path, Ignored);
    }
    std::string Write(const std::string& Name, const std::string& Bytes) const
    {
        const std::string File = (Path / Name).string();
        std::ofstream(File, std::ios::binary | std::ios::trunc) << Bytes;
        return File;
    }
    std::filesystem::path Path;
};

// Files open in this process, to show that none is left open.
inline int OpenFileCount()
{
    int Count = 0;
    for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++Count;
    return Count;
}

inline std::string Hex(const std::string& Bytes)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Text;
    for (size_t i = 0; i < Bytes.size(); ++i) {
        if (i > 0)
            Text += (i % 16 == 0) ? '\n' : ' ';
        Text += Digits[static_cast<unsigned char>(Bytes[i]) >> 4];
        Text += Digits[static_cast<unsigned char>(Bytes[i]) & 15];
    }
    return Text;
}

inline uint32_t Big32(const std::string& Bytes, size_t Offset)
{
    uint32_t Value = 0;
    for (int i = 0; i < 4; ++i)
        Value = Value << 8 | static_cast<unsigned char>(Bytes.at(Offset + i));
    return Value;
}

inline uint16_t Big16(const std::string& Bytes, size_t Offset)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(Bytes.at(Offset)) << 8
                                 | static_cast<unsigned char>(Bytes.at(Offset + 1)));
}

inline int BindUdp(uint32_t Address, uint16_t Port)
{
    int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Local {};
    Local.sin_family = AF_INET;
    Local.sin_port = htons(Port);
    Local.sin_addr.s_addr = Address;
    if (::bind(Socket, reinterpret_cast<const sockaddr*>(&Local), sizeof Local) != 0) {
        ::close(Socket);
        return -1;
    }
    return Socket;
}

inline uint16_t BoundPort(int Socket)
{
    sockaddr_in Address {};
    socklen_t Length = sizeof Address;
    ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
    return ntohs(Address.sin_port);
}

// Two sockets on consecutive free ports (P, P + 1), bound to Address.
inline uint16_t BindPortPair(uint32_t Address, int& First, int& Second)
{
    for (int Attempt = 0; Attempt < 100; ++Attempt) {
        First = BindUdp(Address, 0);
        const uint16_t Port = BoundPort(First);
        if (Port < 65535) {
            Second = BindUdp(Address, static_cast<uint16_t>(Port + 1));
            if (Second != -1)
                return Port;
        }
        ::close(First);
    }
    throw std::runtime_error("no free pair of ports");
}

// A port P such that P and P + 1 are free on every address right now, for a sender
// that binds them itself.
inline uint16_t FreePortPair()
{
    int First = -1, Second = -1;
    const uint16_t Port = BindPortPair(htonl(INADDR_ANY), First, Second);
    ::close(First);
    ::close(Second);
    return Port;
}

// A receiving socket on a free loopback port.
struct TReceiver
{
    int Socket = -1;
    uint16_t Port = 0;
    ~TReceiver()
    {
        if (Socket != -1)
            ::close(Socket);
    }
    // The next datagram, or an empty string after Milliseconds without one.
    std::string Receive(int Milliseconds = 2000) const
    {
        pollfd Wait { Socket, POLLIN, 0 };
        if (::poll(&Wait, 1, Milliseconds) != 1)
            return {};
        char Buffer[2048];
        const ssize_t Count = ::recv(Socket, Buffer, sizeof Buffer, 0);
        return Count > 0 ? std::string(Buffer, static_cast<size_t>(Count)) : std::string();
    }
    // Every datagram already waiting.
    std::vector<std::string> Drain(int Milliseconds = 100) const
    {
        std::vector<std::string> All;
        for (std::string Datagram = Receive(Milliseconds); !Datagram.empty();
             Datagram = Receive(Milliseconds))
            All.push_back(Datagram);
        return All;
    }
};

// Receivers for RTP and RTCP on consecutive loopback ports, as a called party has them.
struct TMediaPeer
{
    TReceiver Rtp, Rtcp;
    TMediaPeer()
    {
        Rtp.Port = BindPortPair(htonl(INADDR_LOOPBACK), Rtp.Socket, Rtcp.Socket);
        Rtcp.Port = static_cast<uint16_t>(Rtp.Port + 1);
    }
};

} // namespace MediaTest

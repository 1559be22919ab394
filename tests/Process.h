// Child processes for tests and benchmarks: started with posix_spawn, output in files,
// always stopped by their pid; and the small file and port helpers that go with them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace TestProcess {

inline std::string ReadFile(const std::string& Name)
{
    std::ifstream File(Name, std::ios::binary);
    std::ostringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

inline void WriteFile(const std::string& Name, const std::string& Bytes)
{
    std::ofstream File(Name, std::ios::binary | std::ios::trunc);
    File << Bytes;
}

// A folder of its own for one test, removed afterwards.
struct TTempDir
{
    std::filesystem::path Path;
    TTempDir()
    {
        std::string Pattern = (std::filesystem::temp_directory_path() / "tonecast-test-XXXXXX");
        Path = ::mkdtemp(Pattern.data());
    }
    ~TTempDir() { std::filesystem::remove_all(Path); }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    std::string operator/(const std::string& Name) const { return (Path / Name).string(); }
};

// A UDP socket bound to Wanted on 127.0.0.1 (0: a free port), and the port it got; -1
// when that port could not be had.
inline int LoopbackUdpSocketAt(uint16_t Wanted, uint16_t& Port)
{
    int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address {};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Wanted);
    socklen_t Size = sizeof Address;
    Port = 0;
    if (Socket == -1 || ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0
        || ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Size) != 0) {
        if (Socket != -1)
            ::close(Socket);
        return -1;
    }
    Port = ntohs(Address.sin_port);
    return Socket;
}

// A UDP socket bound to a free port of 127.0.0.1, and that port; -1 when none could be had.
inline int LoopbackUdpSocket(uint16_t& Port)
{
    return LoopbackUdpSocketAt(0, Port);
}

// A callee's audio on 127.0.0.1: the socket its answer names for RTP, at Port, and the
// next port held as well. The caller sends its RTCP there (RFC 3550 §11), so its reports
// reach this test and no other socket of the machine, such as the test's own SIP server
// on a port that happened to be the neighbour. Socket is -1 when no pair could be had.
struct TCalleeAudio
{
    uint16_t Port = 0;
    int Socket = -1;
    int Rtcp = -1;

    TCalleeAudio()
    {
        for (int Attempt = 0; Attempt < 50 && Socket == -1; ++Attempt) {
            uint16_t First = 0;
            uint16_t Second = 0;
            const int Rtp = LoopbackUdpSocket(First);
            if (Rtp == -1)
                return;
            Rtcp = First < 65535 ? LoopbackUdpSocketAt(static_cast<uint16_t>(First + 1), Second)
                                 : -1;
            if (Rtcp == -1) {
                ::close(Rtp);
                continue;
            }
            Socket = Rtp;
            Port = First;
        }
    }
    ~TCalleeAudio()
    {
        if (Socket != -1)
            ::close(Socket);
        if (Rtcp != -1)
            ::close(Rtcp);
    }
    TCalleeAudio(const TCalleeAudio&) = delete;
    TCalleeAudio& operator=(const TCalleeAudio&) = delete;
};

// Reads every datagram waiting on Socket, without waiting for more: how many there were.
inline size_t WaitingDatagrams(int Socket)
{
    size_t Count = 0;
    char Buffer[2048];
    while (::recv(Socket, Buffer, sizeof Buffer, MSG_DONTWAIT) > 0)
        ++Count;
    return Count;
}

// A free UDP port on loopback at this moment.
inline uint16_t FreeUdpPort()
{
    uint16_t Port = 0;
    int Socket = LoopbackUdpSocket(Port);
    if (Socket != -1)
        ::close(Socket);
    return Port;
}

// A child process with its standard output and error in Output + ".out" / ".err";
// killed by its pid when the object goes.
class TProcess
{
public:
    TProcess(std::vector<std::string> Arguments, const std::string& Output,
             std::vector<std::string> Environment = {})
    {
        std::vector<std::string> Variables = std::move(Environment);
        for (char** Item = environ; *Item; ++Item)
            Variables.emplace_back(*Item);
        std::vector<char*> Argv, Envp;
        for (std::string& Argument : Arguments)
            Argv.push_back(Argument.data());
        Argv.push_back(nullptr);
        for (std::string& Variable : Variables)
            Envp.push_back(Variable.data());
        Envp.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&Actions, 1, (Output + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&Actions, 2, (Output + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data()) != 0)
            Pid = -1;
        posix_spawn_file_actions_destroy(&Actions);
    }
    ~TProcess() { Stop(SIGKILL); }
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    bool Started() const { return Pid > 0 || ExitStatus >= 0; }
    pid_t Id() const { return Pid; }

    // The exit status (128 + signal when killed), or -1 when the process has not ended
    // within Milliseconds.
    int Wait(int Milliseconds)
    {
        auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        while (Pid > 0) {
            int Status = 0;
            pid_t Done = ::waitpid(Pid, &Status, WNOHANG);
            if (Done == Pid) {
                Pid = -1;
                ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
                break;
            }
            if (std::chrono::steady_clock::now() >= End)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ExitStatus;
    }

    void Signal(int Number)
    {
        if (Pid > 0)
            ::kill(Pid, Number);
    }

    // Sends Number, then SIGKILL when the process has not ended within 5 s.
    void Stop(int Number)
    {
        if (Pid <= 0)
            return;
        ::kill(Pid, Number);
        if (Wait(5000) < 0) {
            ::kill(Pid, SIGKILL);
            Wait(5000);
        }
    }

private:
    pid_t Pid = -1;
    int ExitStatus = -1;
};

// Waits until File holds Text.
inline bool WaitForText(const std::string& File, const std::string& Text, int Milliseconds)
{
    auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (ReadFile(File).find(Text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= End)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace TestProcess

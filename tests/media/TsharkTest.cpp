// A playout dissected by a real RTP/RTCP dissector: captured on the loopback interface
// with dumpcap and read back with tshark.
#include "media/RTCP.h"
#include "media/Waves.h"

#include "MediaTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

extern char** environ;

using namespace MediaTest;

namespace {

// dumpcap on the loopback interface, bounded in time and stopped by its pid.
class TCapture
{
public:
    TCapture(const std::string& Filter, int Packets, const std::string& File)
    {
        int Pipe[2];
        if (::pipe2(Pipe, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 2);
        posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string Count = std::to_string(Packets);
        const char* Arguments[]
            = { "dumpcap",     "-i", "lo",          "-f", Filter.c_str(), "-c",
                Count.c_str(), "-a", "duration:30", "-w", File.c_str(),   nullptr };
        if (::posix_spawnp(&Pid, "dumpcap", &Actions, nullptr, const_cast<char**>(Arguments),
                           environ)
            != 0)
            Pid = -1;
        posix_spawn_file_actions_destroy(&Actions);
        ::close(Pipe[1]);
        Output = Pipe[0];
    }

    ~TCapture()
    {
        Stop();
        if (Output != -1)
            ::close(Output);
    }

    // Waits until dumpcap reports that it is capturing.
    bool WaitUntilCapturing()
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Pid != -1 && std::chrono::steady_clock::now() < Deadline) {
            pollfd Wait { Output, POLLIN, 0 };
            if (::poll(&Wait, 1, 100) == 1) {
                char Buffer[512];
                const ssize_t Count = ::read(Output, Buffer, sizeof Buffer);
                if (Count <= 0)
                    return false;
                Text.append(Buffer, static_cast<size_t>(Count));
                if (Text.find("File:") != std::string::npos)
                    return true;
            }
        }
        return false;
    }

    // Waits for dumpcap to end by itself (its packet count reached), at most Seconds;
    // then stops it.
    void Stop(int Seconds = 0)
    {
        if (Pid == -1)
            return;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
        int Status = 0;
        while (::waitpid(Pid, &Status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= Deadline) {
                ::kill(Pid, SIGTERM);
                ::waitpid(Pid, &Status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Pid = -1;
    }

    pid_t Pid = -1;
    int Output = -1;
    std::string Text;
};

// Runs tshark over a capture and returns its standard output, one line per packet.
std::vector<std::string> Tshark(const std::string& Arguments)
{
    std::vector<std::string> Lines;
    FILE* Pipe = ::popen(("tshark " + Arguments + " 2>/dev/null").c_str(), "r");
    if (!Pipe)
        return Lines;
    char Line[4096];
    while (std::fgets(Line, sizeof Line, Pipe)) {
        std::string Text(Line);
        while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
            Text.pop_back();
        Lines.push_back(Text);
    }
    ::pclose(Pipe);
    return Lines;
}

std::vector<std::string> Split(const std::string& Text, char Separator)
{
    std::vector<std::string> Parts;
    std::stringstream Stream(Text);
    for (std::string Part; std::getline(Stream, Part, Separator);)
        Parts.push_back(Part);
    if (!Text.empty() && Text.back() == Separator)
        Parts.emplace_back();
    return Parts;
}

} // namespace

TEST(TsharkDissection, PlayoutIsWellFormedRtpAndRtcp)
{
    if (::system("command -v dumpcap >/dev/null && command -v tshark >/dev/null") != 0)
        GTEST_SKIP() << "dumpcap and tshark are needed (Debian package tshark)";

    TMediaPeer Peer;
    TRTPClient Rtp(FreePortPair());
    TRTCPClient Rtcp(Rtp);
    TTempFolder Folder;
    TWave Wave;
    Wave.Data = std::string(4900, '\0'); // 10 whole frames and a short one
    for (size_t i = 0; i < Wave.Data.size(); ++i)
        Wave.Data[i] = static_cast<char>(i * 13);
    const std::string File = Folder.Write("message.wav", Wave.Bytes());
    const std::string Capture = (Folder.Path / "capture.pcapng").string();

    // The empty packet and 11 frames, the first report and the BYE.
    const int RtpPackets = 12, RtcpPackets = 2;
    const std::string Ports = "udp dst port " + std::to_string(Peer.Rtp.Port) + " or udp dst port "
        + std::to_string(Peer.Rtcp.Port);
    TCapture Dumpcap(Ports, RtpPackets + RtcpPackets, Capture);
    ASSERT_TRUE(Dumpcap.WaitUntilCapturing()) << Dumpcap.Text;

    Rtcp.Start("alice", "127.0.0.1", Peer.Rtp.Port);
    Rtcp.SendEmptyPacket();
    ASSERT_TRUE(PlayWave(File, Rtcp));
    Rtcp.SendBye();
    Dumpcap.Stop(10);

    const std::string DecodeAs = " -r " + Capture + " -d udp.port==" + std::to_string(Peer.Rtp.Port)
        + ",rtp -d udp.port==" + std::to_string(Peer.Rtcp.Port) + ",rtcp";
    EXPECT_EQ(Tshark(DecodeAs + " -Y '_ws.malformed || _ws.expert.severity == error'"),
              std::vector<std::string>());

    const std::vector<std::string> Rows
        = Tshark(DecodeAs
                 + " -T fields -E separator=/t -e udp.dstport -e rtp.p_type -e rtp.seq"
                   " -e rtp.timestamp -e rtp.ssrc -e rtcp.pt");
    ASSERT_EQ(Rows.size(), static_cast<size_t>(RtpPackets + RtcpPackets));
    std::vector<std::vector<std::string>> RtpRows;
    std::vector<std::string> RtcpTypes;
    for (const std::string& Row : Rows) {
        const std::vector<std::string> Fields = Split(Row, '\t');
        ASSERT_EQ(Fields.size(), 6u) << Row;
        if (Fields[0] == std::to_string(Peer.Rtp.Port))
            RtpRows.push_back(Fields);
        else
            RtcpTypes.push_back(Fields[5]);
    }
    ASSERT_EQ(RtpRows.size(), static_cast<size_t>(RtpPackets));
    const unsigned long FirstTime = std::stoul(RtpRows[0][3]);
    for (size_t i = 0; i < RtpRows.size(); ++i) {
        SCOPED_TRACE("RTP packet " + std::to_string(i));
        EXPECT_EQ(RtpRows[i][1], "8");
        EXPECT_EQ(RtpRows[i][2], std::to_string(i));
        // The empty first packet carries no samples: the first frame shares its time.
        const unsigned long Samples = i == 0 ? 0 : 240 * (i - 1);
        EXPECT_EQ(std::stoul(RtpRows[i][3]), (FirstTime + Samples) & 0xFFFFFFFFu);
        EXPECT_EQ(RtpRows[i][4], RtpRows[0][4]);
    }
    EXPECT_EQ(RtcpTypes, (std::vector<std::string> { "200,201,202", "200,201,202,203" }));
}

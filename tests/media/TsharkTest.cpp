// A playout dissected by a real RTP/RTCP dissector: captured on the loopback interface
// with dumpcap and read back with tshark.
#include "media/Playout.h"
#include "media/RTCP.h"
#include "media/Sound.h"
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

// Two sends, as two calls place them: the empty packet goes out when the answer's SDP
// arrives in a 183, the audio only when the 200 comes, some time later.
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

    // Each send: the empty packet and its frames, the first report and the BYE.
    const size_t Frames[] = { 11, 2 };
    const int RtpPackets = 1 + 11 + 1 + 2, RtcpPackets = 4;
    const std::string Ports = "udp dst port " + std::to_string(Peer.Rtp.Port) + " or udp dst port "
        + std::to_string(Peer.Rtcp.Port);
    TCapture Dumpcap(Ports, RtpPackets + RtcpPackets, Capture);
    ASSERT_TRUE(Dumpcap.WaitUntilCapturing()) << Dumpcap.Text;

    constexpr int RingMilliseconds = 300;
    std::chrono::steady_clock::duration Ring[2];
    for (int Send = 0; Send < 2; ++Send) {
        Rtcp.Start("alice", "127.0.0.1", Peer.Rtp.Port);
        Rtcp.SendEmptyPacket();
        const auto EmptySent = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(RingMilliseconds));
        if (Send == 0) {
            Ring[Send] = std::chrono::steady_clock::now() - EmptySent;
            ASSERT_TRUE(PlayWave(File, Rtcp));
        } else {
            TSoundMessage Short;
            Short.Data = std::string(2 * 240 * Frames[1], '\x10');
            const std::atomic<bool> Stop { false };
            Ring[Send] = std::chrono::steady_clock::now() - EmptySent;
            ASSERT_EQ(PlayMessage(Short, Rtcp, 8, Stop), Frames[1]);
        }
        Rtcp.SendBye();
    }
    Dumpcap.Stop(10);

    const std::string DecodeAs = " -r " + Capture + " -d udp.port==" + std::to_string(Peer.Rtp.Port)
        + ",rtp -d udp.port==" + std::to_string(Peer.Rtcp.Port) + ",rtcp";
    EXPECT_EQ(Tshark(DecodeAs + " -Y '_ws.malformed || _ws.expert.severity == error'"),
              std::vector<std::string>());

    const std::vector<std::string> Rows
        = Tshark(DecodeAs
                 + " -T fields -E separator=/t -e udp.dstport -e rtp.p_type -e rtp.seq"
                   " -e rtp.timestamp -e rtp.ssrc -e rtp.marker -e rtcp.pt -e rtcp.senderssrc");
    ASSERT_EQ(Rows.size(), static_cast<size_t>(RtpPackets + RtcpPackets));
    std::vector<std::vector<std::string>> RtpRows;
    std::vector<std::string> RtcpTypes, RtcpSources;
    for (const std::string& Row : Rows) {
        const std::vector<std::string> Fields = Split(Row, '\t');
        ASSERT_EQ(Fields.size(), 8u) << Row;
        if (Fields[0] == std::to_string(Peer.Rtp.Port)) {
            RtpRows.push_back(Fields);
        } else {
            RtcpTypes.push_back(Fields[6]);
            RtcpSources.push_back(Fields[7]);
        }
    }
    ASSERT_EQ(RtpRows.size(), static_cast<size_t>(RtpPackets));
    size_t Row = 0;
    std::string Sources[2], FirstNumbers[2];
    for (int Send = 0; Send < 2; ++Send) {
        const size_t First = Row;
        Sources[Send] = RtpRows[First][4];
        FirstNumbers[Send] = RtpRows[First][2];
        const unsigned long FirstNumber = std::stoul(RtpRows[First][2]);
        const unsigned long EmptyTime = std::stoul(RtpRows[First][3]);
        const unsigned long AudioTime = std::stoul(RtpRows[First + 1][3]);
        // The first audio packet steps over the ring: at least the samples of the time
        // slept, at most those of the time measured around it and 100 ms for opening the
        // file on a busy machine.
        const unsigned long Step = (AudioTime - EmptyTime) & 0xFFFFFFFFu;
        EXPECT_GE(Step, RingMilliseconds * 8ul) << "send " << Send;
        EXPECT_LE(Step,
                  std::chrono::duration_cast<std::chrono::microseconds>(Ring[Send]).count() / 125
                      + 800)
            << "send " << Send;
        for (size_t i = 0; i <= Frames[Send]; ++i, ++Row) {
            SCOPED_TRACE("send " + std::to_string(Send) + ", RTP packet " + std::to_string(i));
            const std::vector<std::string>& Fields = RtpRows[Row];
            EXPECT_EQ(Fields[1], "8");
            EXPECT_EQ(Fields[2], std::to_string((FirstNumber + i) & 0xFFFF));
            EXPECT_EQ(Fields[4], Sources[Send]);
            // The marker bit only on the first audio packet after the empty one.
            EXPECT_EQ(Fields[5], i == 1 ? "1" : "0");
            if (i >= 1) {
                EXPECT_EQ(std::stoul(Fields[3]), (AudioTime + 240 * (i - 1)) & 0xFFFFFFFFu);
            }
        }
    }
    // Random per stream: the second call is another source starting at another number
    // (a repeat of either is 1 chance in 2^32 and 2^16).
    EXPECT_NE(Sources[0], Sources[1]);
    EXPECT_NE(FirstNumbers[0], FirstNumbers[1]);
    EXPECT_EQ(RtcpTypes,
              (std::vector<std::string> { "200,201,202", "200,201,202,203", "200,201,202",
                                          "200,201,202,203" }));
    EXPECT_EQ(RtcpSources[0], Sources[0] + "," + Sources[0]); // SR and RR
    EXPECT_EQ(RtcpSources[3], Sources[1] + "," + Sources[1]);
}

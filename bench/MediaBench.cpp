// Media benchmarks, printed as one table:
// - pacing of a whole playout sent to loopback, timed on the receiving side by the
//   kernel's receive timestamps (SO_TIMESTAMPNS): the deviation of each frame from
//   its ideal 30 ms grid point, the drift of the last frame, early frames and the
//   CPU time of the playout; PlayWave against a pacer that sleeps whole milliseconds
//   measured on a rounded millisecond clock;
// - A-law encoder throughput on non-repeating input.
//
// Usage: tonecast_bench_media [--frames N]   (default 1000 frames, 30 s per pacer)
#include "MediaBenchSupport.h"
#include "WaveFile.h"
#include "media/RTCP.h"
#include "media/Waves.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace MediaBench;

namespace {

// The same seed gives the same bytes on each run, which keeps results comparable.
std::string RandomPcm(size_t Samples, uint32_t Seed)
{
    std::mt19937 Random(Seed);
    std::string Bytes(Samples * 2, '\0');
    // One random number fills two samples. With an odd count the last copy is cut short: 3 samples
    // are 6 bytes, so the second number gives only 2.
    for (size_t i = 0; i < Bytes.size(); i += 4) {
        const uint32_t Value = Random();
        std::memcpy(&Bytes[i], &Value, std::min<size_t>(4, Bytes.size() - i));
    }
    return Bytes;
}

std::string PcmWave(const std::string& Data)
{
    return WaveBytes(1, 1, 8000, 16, Data);
}

// The pacing rule with whole milliseconds: elapsed time rounded to the nearest
// millisecond, then a sleep of whole milliseconds up to the next 30 ms target.
bool PlayWaveWholeMilliseconds(const std::string& FileName, TRTCPClient& Reporter)
{
    int Format = -1;
    int32_t Remaining = 0;
    TFileStream Stream = OpenWave(FileName, Format, Remaining);
    // The value set beforehand is still there, so there is no sound to play.
    if (Format == -1)
        return false;
    // Both sizes hold 240 samples, or 30 ms: one byte each for format 6, two for format 1.
    const size_t FrameSize = Format == 6 ? 240 : 480;
    std::string Frame(FrameSize, '\0'), Encoded;
    size_t Count = FrameSize;
    int64_t Target = 0;
    const auto Start = Clock::now();
    while (Remaining > 0) {
        // The last piece may be short. With 100 bytes left of 480, 100 are read and the other 380
        // become zeros, so the frame still goes out at full size. The file made in main holds
        // whole frames and does not come here.
        if (Count > static_cast<size_t>(Remaining)) {
            Count = static_cast<size_t>(Remaining);
            std::fill(Frame.begin() + static_cast<std::ptrdiff_t>(Count), Frame.end(), '\0');
        }
        Stream.ReadBuffer(Frame.data(), Count);
        if (Format == 1)
            PcmToALaw(Frame, Encoded);
        Reporter.SendMedia(8, Format == 1 ? Encoded : Frame);
        Remaining -= static_cast<int32_t>(Count);
        // Counted from the start and not from the previous frame, so rounding errors do not add up
        // over the playout.
        Target += 30;
        const int64_t Nanoseconds
            = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Start).count();
        // Rounding to the nearest millisecond is what lets frames go early: at 29.6 ms the clock
        // reads 30, there is no sleep, and the frame leaves 0.4 ms ahead of its target. At 29.4 ms
        // it reads 29 and sleeps 1 ms.
        const int64_t Elapsed = (Nanoseconds + 500000) / 1000000;
        // When late there is no sleep at all, so the following frames go out at once until the
        // target is caught up.
        if (Target > Elapsed)
            std::this_thread::sleep_for(std::chrono::milliseconds(Target - Elapsed));
    }
    return true;
}

// NAN stands for a figure that could not be measured, and the table shows it as a dash.
struct TPacing
{
    size_t Frames = 0;
    double P50 = NAN, P99 = NAN, Max = NAN, Drift = NAN, TailDrift = NAN, Earliest = NAN; // ms
    size_t Early = 0;
    double CpuPercent = NAN;
    double Seconds = NAN; // first to last frame
};

// Plays the file through real clients to a socket in this same process, with a second thread
// receiving. The result of Play is not looked at: a playout that fails shows as missing frames.
TPacing MeasurePacing(bool (*Play)(const std::string&, TRTCPClient&), const std::string& File,
                      size_t Frames)
{
    int RtpSocket = -1, RtcpSocket = -1;
    const uint16_t Port = BindPair(RtpSocket, RtcpSocket);
    const int On = 1;
    ::setsockopt(RtpSocket, SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof On);
    const int Buffer = 4 << 20; // room for the packets of one batch, and then some
    // The first option may go beyond the system's limit but needs a privilege; without it the
    // ordinary one is used, which the kernel caps.
    if (::setsockopt(RtpSocket, SOL_SOCKET, SO_RCVBUFFORCE, &Buffer, sizeof Buffer) != 0)
        ::setsockopt(RtpSocket, SOL_SOCKET, SO_RCVBUF, &Buffer, sizeof Buffer);

    int LocalRtp = -1, LocalRtcp = -1;
    // Bound only to learn a free pair of ports, then closed so that the RTP client can take them.
    const uint16_t LocalPort = BindPair(LocalRtp, LocalRtcp);
    ::close(LocalRtp);
    ::close(LocalRtcp);

    std::vector<int64_t> Arrivals;
    // Arrivals belongs to this thread until the join below and must not be read before that.
    std::thread Receiver([&] { Arrivals = ReceiveFrames(RtpSocket, Frames); });
    TPacing Result;
    {
        TRTPClient Rtp(LocalPort);
        TRTCPClient Rtcp(Rtp);
        Rtcp.Start("bench", "127.0.0.1", Port);
        Rtcp.SendEmptyPacket();
        // CPU and wall time are read right around Play, so that setting up and the goodbye stay
        // out. Thirty seconds of playing with 0.03 s of CPU gives 0.1 %.
        const double CpuBefore = ThreadCpuSeconds();
        const auto WallBefore = Clock::now();
        Play(File, Rtcp);
        const double Wall = std::chrono::duration<double>(Clock::now() - WallBefore).count();
        Result.CpuPercent = 100.0 * (ThreadCpuSeconds() - CpuBefore) / Wall;
        Rtcp.SendBye();
    }
    Receiver.join();
    ::close(RtpSocket);
    ::close(RtcpSocket);

    Result.Frames = Arrivals.size();
    // A single arrival has no interval to measure, so everything but the count stays NAN.
    if (Arrivals.size() < 2)
        return Result;
    std::vector<double> Deviation, Magnitude;
    for (size_t k = 0; k < Arrivals.size(); ++k) {
        // Signed, unlike the magnitudes used for the percentiles: a frame at 59.8 ms with k = 2
        // gives -0.2 and counts as early. The first frame is the origin and is always 0.
        const double Ms
            = static_cast<double>(Arrivals[k] - Arrivals[0] - static_cast<int64_t>(k) * 30000000)
            / 1e6;
        Deviation.push_back(Ms);
        Magnitude.push_back(std::fabs(Ms));
        if (Ms < 0)
            ++Result.Early;
    }
    std::vector<double> Sorted = Magnitude;
    std::sort(Sorted.begin(), Sorted.end());
    // Picks an element without interpolation: of 1000 sorted values, 0.50 takes index 500. The
    // limit keeps a P of 1 inside the list.
    const auto Percentile = [&](double P) {
        return Sorted[std::min(Sorted.size() - 1,
                               static_cast<size_t>(P * static_cast<double>(Sorted.size())))];
    };
    Result.P50 = Percentile(0.50);
    Result.P99 = Percentile(0.99);
    Result.Max = Sorted.back();
    Result.Drift = Deviation.back();
    // The same, steadied against a stall that happens to hit the very last frame.
    std::vector<double> Tail(
        Deviation.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(50, Deviation.size())),
        Deviation.end());
    // Only the middle element is needed, so the tail is not fully sorted. Of 50 values this is
    // index 25, the upper of the two middle ones.
    std::nth_element(Tail.begin(), Tail.begin() + static_cast<std::ptrdiff_t>(Tail.size() / 2),
                     Tail.end());
    Result.TailDrift = Tail[Tail.size() / 2];
    Result.Earliest = *std::min_element(Deviation.begin(), Deviation.end());
    Result.Seconds = static_cast<double>(Arrivals.back() - Arrivals.front()) / 1e9;
    return Result;
}

// Samples per second of the encoder, the best of several passes over Pcm, encoded in
// blocks of BlockBytes.
double EncoderRate(const std::string& Pcm, size_t BlockBytes)
{
    std::string Encoded;
    // A-law takes one byte for each two-byte sample, so half the block is enough and the timed
    // loop need not allocate.
    Encoded.reserve(BlockBytes / 2);
    // The best pass is kept because disturbances by other programs can only make a pass slower.
    double Best = 0;
    // Using a byte of each result through a volatile keeps the compiler from dropping the encoding
    // as unused.
    volatile unsigned Sink = 0;
    for (int Pass = 0; Pass < 5; ++Pass) {
        const auto Begin = Clock::now();
        // Only whole blocks are encoded, and the rate below counts the same ones: 9,600,000 bytes
        // in blocks of 480 are 20,000 blocks, or 4,800,000 samples. BlockBytes must not be 0.
        for (size_t At = 0; At + BlockBytes <= Pcm.size(); At += BlockBytes) {
            PcmToALaw(std::string_view(Pcm).substr(At, BlockBytes), Encoded);
            Sink = Sink + static_cast<unsigned char>(Encoded[0]);
        }
        const double Seconds = std::chrono::duration<double>(Clock::now() - Begin).count();
        Best = std::max(Best,
                        static_cast<double>(Pcm.size() / BlockBytes * BlockBytes / 2) / Seconds);
    }
    return Best;
}

std::string Figure(double Value, int Decimals = 3)
{
    if (std::isnan(Value))
        return "-";
    char Text[64];
    std::snprintf(Text, sizeof Text, "%.*f", Decimals, Value);
    return Text;
}

void Row(const char* Name, const std::string& Rule, const std::string& Ours, const char* Target)
{
    std::printf("| %-43s | %13s | %13s | %-10s |\n", Name, Rule.c_str(), Ours.c_str(), Target);
}

} // namespace

int main(int argc, char** argv)
{
    size_t Frames = 1000;
    // The last --frames wins. Anything below 2, including text that is not a number, becomes 2,
    // the fewest from which pacing can be measured.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--frames") == 0)
            Frames = std::max<long>(2, std::atol(argv[i + 1]));

    // The process number keeps two runs at the same time from sharing a folder.
    const std::filesystem::path Folder
        = std::filesystem::temp_directory_path() / ("tonecast-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    const std::string File = (Folder / "message.wav").string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is played.
    std::ofstream(File, std::ios::binary) << PcmWave(RandomPcm(Frames * 240, 1));

    std::fprintf(stderr, "pacing %zu frames with the whole-millisecond rule...\n", Frames);
    // The two playouts use the same file and run one after the other, so that neither disturbs the
    // other's timing.
    const TPacing Rule = MeasurePacing(PlayWaveWholeMilliseconds, File, Frames);
    std::fprintf(stderr, "pacing %zu frames with PlayWave...\n", Frames);
    const TPacing Ours = MeasurePacing(PlayWave, File, Frames);
    std::filesystem::remove_all(Folder);

    std::fprintf(stderr, "encoding...\n");
    const std::string Pcm = RandomPcm(8000 * 600, 2); // ten minutes of sound, 9.6 MB
    const double PerFrame = EncoderRate(Pcm, 480);
    // The size is already a multiple of 160, so the whole buffer is one block and each pass is a
    // single call.
    const double Whole = EncoderRate(Pcm, Pcm.size() / 160 * 160);

    std::printf("| %-43s | %13s | %13s | %-10s |\n", "Figure", "whole-ms rule", "PlayWave",
                "target");
    std::printf("|%s|%s|%s|%s|\n", std::string(45, '-').c_str(), std::string(15, '-').c_str(),
                std::string(15, '-').c_str(), std::string(12, '-').c_str());
    Row("frames received", std::to_string(Rule.Frames), std::to_string(Ours.Frames),
        std::to_string(Frames).c_str());
    // N frames span N - 1 gaps: 1000 frames should take 29.97 s.
    Row("first to last frame (s)", Figure(Rule.Seconds, 4), Figure(Ours.Seconds, 4),
        Figure((static_cast<double>(Frames) - 1) * 0.03, 4).c_str());
    Row("|deviation| p50 (ms)", Figure(Rule.P50), Figure(Ours.P50), "<= 0.1");
    Row("|deviation| p99 (ms)", Figure(Rule.P99), Figure(Ours.P99), "report");
    Row("|deviation| max (ms)", Figure(Rule.Max), Figure(Ours.Max), "report");
    Row("drift of the last frame (ms)", Figure(Rule.Drift), Figure(Ours.Drift), "|x| <= 0.1");
    Row("drift, median of the last 50 frames (ms)", Figure(Rule.TailDrift), Figure(Ours.TailDrift),
        "|x| <= 0.1");
    Row("frames early", std::to_string(Rule.Early), std::to_string(Ours.Early), "0");
    Row("earliest deviation (ms)", Figure(Rule.Earliest), Figure(Ours.Earliest), ">= 0");
    Row("CPU of the playout (% of one core)", Figure(Rule.CpuPercent), Figure(Ours.CpuPercent),
        "< 0.5");
    Row("A-law encoder, 480-byte frames (Msamples/s)", "-", Figure(PerFrame / 1e6, 1), "report");
    Row("A-law encoder, 9.6 MB buffer (Msamples/s)", "-", Figure(Whole / 1e6, 1), "report");
    // Only PlayWave's frame count decides the exit status. The timing targets are printed for the
    // reader and do not make the run fail.
    return Ours.Frames == Frames ? 0 : 1;
}

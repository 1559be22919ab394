#include "media/RTCP.h"
#include "media/Waves.h"

#include "MediaTestSupport.h"

#include <chrono>

using namespace MediaTest;

namespace {

// Data bytes that differ from frame to frame and from silence.
std::string Ramp(size_t Size)
{
    std::string Bytes(Size, '\0');
    for (size_t i = 0; i < Size; ++i)
        Bytes[i] = static_cast<char>(i * 7 + 3);
    return Bytes;
}

std::string Encode(const std::string& Pcm)
{
    std::string Encoded;
    PcmToALaw(Pcm, Encoded);
    return Encoded;
}

struct TPlayCase
{
    const char* Name;
    TWave Wave;
    std::vector<std::string> Payloads; // expected, in order
};

void PrintTo(const TPlayCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

TWave PcmWave(size_t Size)
{
    TWave Wave;
    Wave.Data = Ramp(Size);
    return Wave;
}

TWave ALawWave(size_t Size)
{
    TWave Wave = TWave::ALaw();
    Wave.Data = Ramp(Size);
    return Wave;
}

std::vector<TPlayCase> PlayCases()
{
    const std::string Pcm = Ramp(1000);
    const std::string ALaw = Ramp(480);
    const std::string Silence(240, '\xD5');
    return {
        { "Pcm960", PcmWave(960), { Encode(Pcm.substr(0, 480)), Encode(Pcm.substr(480, 480)) } },
        { "ALaw480", ALawWave(480), { ALaw.substr(0, 240), ALaw.substr(240, 240) } },
        // The last 40 data bytes are 20 samples; the rest of the frame is silence.
        { "Pcm1000",
          PcmWave(1000),
          { Encode(Pcm.substr(0, 480)), Encode(Pcm.substr(480, 480)),
            Encode(Pcm.substr(960, 40) + std::string(440, '\0')) } },
        // An A-law file's last frame is filled with A-law silence.
        { "ALaw100", ALawWave(100), { ALaw.substr(0, 100) + Silence.substr(0, 140) } },
        // The odd byte is the low byte of a sample whose high byte is 0.
        { "Pcm481",
          PcmWave(481),
          { Encode(Pcm.substr(0, 480)), Encode(Pcm.substr(480, 1) + std::string(479, '\0')) } },
        { "Empty", PcmWave(0), {} },
    };
}

// A reporter started towards a loopback peer, as the application has it when the call
// is answered.
struct TPlayout
{
    TMediaPeer Peer;
    TRTPClient Rtp { FreePortPair() };
    TRTCPClient Rtcp { Rtp };
    TTempFolder Folder;
    TPlayout() { Rtcp.Start("alice", "127.0.0.1", Peer.Rtp.Port); }
};

} // namespace

class PlayWaveFrames : public testing::TestWithParam<TPlayCase>
{
};

TEST_P(PlayWaveFrames, AreFullPayloadType8FramesOnA30msSchedule)
{
    const TPlayCase& Case = GetParam();
    TPlayout Playout;
    const std::string File = Playout.Folder.Write("play.wav", Case.Wave.Bytes());
    const int FilesBefore = OpenFileCount();
    const auto Begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(PlayWave(File, Playout.Rtcp));
    const auto Took = std::chrono::steady_clock::now() - Begin;
    EXPECT_EQ(OpenFileCount(), FilesBefore);
    // Never early: the call returns only when the last frame's slot has ended.
    EXPECT_GE(Took, std::chrono::milliseconds(30 * Case.Payloads.size()));

    const std::vector<std::string> Packets = Playout.Peer.Rtp.Drain();
    ASSERT_EQ(Packets.size(), Case.Payloads.size());
    for (size_t i = 0; i < Packets.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(Packets[i].size(), 252u);
        EXPECT_EQ(static_cast<unsigned char>(Packets[i][1]), 8);
        EXPECT_EQ(Big16(Packets[i], 2), static_cast<uint16_t>(Big16(Packets[0], 2) + i));
        EXPECT_EQ(Big32(Packets[i], 4) - Big32(Packets[0], 4), 240 * i);
        EXPECT_EQ(Hex(Packets[i].substr(12)), Hex(Case.Payloads[i]));
    }
    EXPECT_EQ(Playout.Peer.Rtcp.Drain().size(), Packets.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayWaveFrames, testing::ValuesIn(PlayCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(PlayWave, RefusedFileSendsNothing)
{
    TPlayout Playout;
    TWave Stereo = PcmWave(960);
    Stereo.Channels = 2;
    EXPECT_FALSE(PlayWave(Playout.Folder.Write("stereo.wav", Stereo.Bytes()), Playout.Rtcp));
    EXPECT_TRUE(Playout.Peer.Rtp.Drain(50).empty());
    EXPECT_TRUE(Playout.Peer.Rtcp.Drain(50).empty());
}

TEST(PlayWave, DataSizeBeyondTheFilePlaysUpToTheEndWithThePaddedLastFrame)
{
    // 0xFFFFFFFF is what a recorder that cannot seek back leaves; a size past the end
    // is a file cut short. Either plays what the file holds, without an error.
    const std::string Pcm = Ramp(1000);
    for (uint32_t DataSize : { 4800u, 0x80000000u, 0xFFFFFFFFu }) {
        TPlayout Playout;
        TWave Wave = PcmWave(1000);
        Wave.DataSize = DataSize;
        const std::string File = Playout.Folder.Write("cut.wav", Wave.Bytes());
        const int FilesBefore = OpenFileCount();
        EXPECT_TRUE(PlayWave(File, Playout.Rtcp)) << "data size " << DataSize;
        EXPECT_EQ(OpenFileCount(), FilesBefore);
        const std::vector<std::string> Packets = Playout.Peer.Rtp.Drain();
        ASSERT_EQ(Packets.size(), 3u) << "data size " << DataSize;
        EXPECT_EQ(Hex(Packets[2].substr(12)),
                  Hex(Encode(Pcm.substr(960, 40) + std::string(440, '\0'))));
    }
}

TEST(PlayWave, FileErrorsPropagateAndNothingIsSent)
{
    TPlayout Playout;
    EXPECT_THROW(PlayWave((Playout.Folder.Path / "missing.wav").string(), Playout.Rtcp),
                 EStreamError);
    EXPECT_THROW(PlayWave(Playout.Folder.Write("short.wav", "RIFF"), Playout.Rtcp), EStreamError);
    EXPECT_TRUE(Playout.Peer.Rtp.Drain(50).empty());
}

// Sound files of every common kind, made by sox, loaded into messages and compared
// with sox's own conversion of the same file to 8 kHz mono.
#include "media/Sound.h"
#include "media/Waves.h"

#include "MediaTestSupport.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

using namespace MediaTest;

namespace {

bool HaveSox()
{
    return std::system("command -v sox >/dev/null 2>&1") == 0;
}

// Runs sox with Arguments (file names are made by the tests, no quoting needed).
void Sox(const std::string& Arguments)
{
    const std::string Command = "sox " + Arguments + " 2>/dev/null";
    ASSERT_EQ(std::system(Command.c_str()), 0) << Command;
}

std::vector<double> Samples(const TSoundMessage& Message)
{
    std::vector<double> Values(Message.Data.size() / 2);
    for (size_t i = 0; i < Values.size(); ++i)
        Values[i]
            = static_cast<int16_t>(static_cast<unsigned char>(Message.Data[2 * i])
                                   | static_cast<unsigned char>(Message.Data[2 * i + 1]) << 8);
    return Values;
}

// The normalised correlation of A and B, B shifted by Lag samples.
double Correlation(const std::vector<double>& A, const std::vector<double>& B, int Lag)
{
    double Cross = 0, EnergyA = 0, EnergyB = 0;
    for (size_t i = 0; i < A.size(); ++i) {
        const long j = static_cast<long>(i) + Lag;
        if (j < 0 || j >= static_cast<long>(B.size()))
            continue;
        Cross += A[i] * B[static_cast<size_t>(j)];
        EnergyA += A[i] * A[i];
        EnergyB += B[static_cast<size_t>(j)] * B[static_cast<size_t>(j)];
    }
    return EnergyA > 0 && EnergyB > 0 ? Cross / std::sqrt(EnergyA * EnergyB) : 0;
}

// The best correlation within 40 ms either way: MP3 decoders differ in the delay they
// trim at the start.
double BestCorrelation(const std::vector<double>& A, const std::vector<double>& B, int& BestLag)
{
    double Best = -1;
    for (int Lag = -320; Lag <= 320; ++Lag) {
        const double Value = Correlation(A, B, Lag);
        if (Value > Best) {
            Best = Value;
            BestLag = Lag;
        }
    }
    return Best;
}

struct TFileCase
{
    const char* Name;
    const char* Made; // sox options of the output file, before its name
    const char* Extension;
    const char* Container;
    const char* Encoding;
    int Rate, Channels;
    size_t Slack; // decoded length may differ from the exact one by this many samples
};

void PrintTo(const TFileCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

// Two seconds of a sweep (a different one on the right channel), below full scale.
constexpr const char* Signal = "synth 2 sine 200-3000 sine 3300-400 vol 0.5";

const TFileCase FileCases[] = {
    { "Wav44k1Stereo16", "-r 44100 -c 2 -b 16", "wav", "WAV", "16-bit PCM", 44100, 2, 0 },
    { "Wav48k24", "-r 48000 -c 1 -b 24", "wav", "WAV", "24-bit PCM", 48000, 1, 0 },
    { "WavFloat32k", "-r 32000 -c 2 -e floating-point -b 32", "wav", "WAV", "float", 32000, 2, 0 },
    { "WavMuLaw8k", "-r 8000 -c 1 -e mu-law", "wav", "WAV", "µ-law", 8000, 1, 0 },
    { "WavEightBit11k", "-r 11025 -c 1 -e unsigned -b 8", "wav", "WAV", "8-bit PCM", 11025, 1, 0 },
    { "WavALaw16k", "-r 16000 -c 1 -e a-law", "wav", "WAV", "A-law", 16000, 1, 0 },
    { "Flac44k1Stereo", "-r 44100 -c 2 -b 16", "flac", "FLAC", "16-bit PCM", 44100, 2, 0 },
    { "Mp344k1Stereo", "-r 44100 -c 2 -C 128", "mp3", "MP3", "MP3", 44100, 2, 400 },
    { "OggVorbis48kStereo", "-r 48000 -c 2", "ogg", "Ogg Vorbis", "Vorbis", 48000, 2, 40 },
    { "Aiff22k05", "-r 22050 -c 1 -b 16", "aiff", "AIFF", "16-bit PCM", 22050, 1, 0 },
};

} // namespace

class SoundFile : public testing::TestWithParam<TFileCase>
{
};

TEST_P(SoundFile, IsConvertedToEightKilohertzMonoAsSoxConvertsIt)
{
    if (!HaveSox())
        GTEST_SKIP() << "sox is needed (Debian packages sox, libsox-fmt-mp3)";
    const TFileCase& Case = GetParam();
    TTempFolder Folder;
    const std::string File = (Folder.Path / (std::string("in.") + Case.Extension)).string();
    const std::string Reference = (Folder.Path / "reference.wav").string();
    Sox(std::string("-n ") + Case.Made + " " + File + " " + Signal);
    Sox(File + " -r 8000 -c 1 -b 16 -e signed-integer " + Reference);

    const TSoundMessage Message = LoadSoundMessage(File);
    EXPECT_EQ(Message.Info.Container, Case.Container);
    EXPECT_EQ(Message.Info.Encoding, Case.Encoding);
    EXPECT_EQ(Message.Info.SampleRate, Case.Rate);
    EXPECT_EQ(Message.Info.Channels, Case.Channels);
    EXPECT_TRUE(Message.Info.Converted);
    EXPECT_EQ(Message.Encoding, snPcm16);
    EXPECT_EQ(Message.Data.size() % 2, 0u);

    // Two seconds are 16000 samples; lossy codecs add or trim part of a frame.
    const std::vector<double> Ours = Samples(Message);
    const std::vector<double> Sox = Samples(LoadSoundMessage(Reference));
    EXPECT_LE(std::abs(static_cast<long>(Ours.size()) - 16000), static_cast<long>(Case.Slack))
        << Ours.size() << " samples";
    EXPECT_NEAR(Message.Info.Seconds, Ours.size() / 8000.0, 1e-9);
    EXPECT_EQ(Message.FrameCount(), (Ours.size() + 239) / 240);
    int Lag = 0;
    const double Similar = BestCorrelation(Ours, Sox, Lag);
    EXPECT_GE(Similar, 0.98) << "at a lag of " << Lag << " samples";
    if (Case.Slack == 0) {
        EXPECT_EQ(Lag, 0) << "lossless input keeps its timing";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SoundFile, testing::ValuesIn(FileCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Full-scale sound overshoots when it is resampled, and a float file may be louder
// than full scale: the message is scaled down so that nothing clips.
TEST(SoundMessage, LoudInputIsScaledRatherThanClipped)
{
    if (!HaveSox())
        GTEST_SKIP() << "sox is needed";
    TTempFolder Folder;
    const std::string Loud = (Folder.Path / "loud.wav").string();
    Sox("-n -r 44100 -c 1 -e floating-point -b 32 " + Loud + " synth 1 square 300 vol 2");
    const std::vector<double> Values = Samples(LoadSoundMessage(Loud));
    ASSERT_FALSE(Values.empty());
    size_t AtLimit = 0;
    double Peak = 0;
    for (double Value : Values) {
        Peak = std::max(Peak, std::fabs(Value));
        AtLimit += std::fabs(Value) >= 32767;
    }
    EXPECT_LE(AtLimit, 2u) << "a clipped square wave would sit at the limit for half its samples";
    EXPECT_GT(Peak, 32000);
}

// The two forms sent as they are: read byte for byte, never converted.
TEST(SoundMessage, NativeFilesKeepTheirBytes)
{
    TTempFolder Folder;
    std::string Bytes;
    for (int i = 0; i < 1000; ++i)
        Bytes += static_cast<char>(i * 7 + 3);
    TWave Pcm;
    Pcm.Data = Bytes;
    TWave ALaw = TWave::ALaw();
    ALaw.Data = Bytes;

    const TSoundMessage FromPcm = LoadSoundMessage(Folder.Write("pcm.wav", Pcm.Bytes()));
    EXPECT_EQ(FromPcm.Encoding, snPcm16);
    EXPECT_EQ(FromPcm.Data, Bytes);
    EXPECT_FALSE(FromPcm.Info.Converted);
    EXPECT_EQ(FromPcm.Info.Encoding, "16-bit PCM");
    EXPECT_EQ(FromPcm.FrameCount(), 3u);
    EXPECT_DOUBLE_EQ(FromPcm.Seconds(), 500 / 8000.0);

    const TSoundMessage FromALaw = LoadSoundMessage(Folder.Write("alaw.wav", ALaw.Bytes()));
    EXPECT_EQ(FromALaw.Encoding, snALaw);
    EXPECT_EQ(FromALaw.Info.Encoding, "A-law");
    EXPECT_FALSE(FromALaw.Info.Converted);
    EXPECT_EQ(FromALaw.FrameCount(), 5u);
    std::string Payload;
    FromALaw.EncodeFrame(0, 8, Payload);
    EXPECT_EQ(Payload, Bytes.substr(0, 240)) << "A-law bytes go out unchanged";
    FromALaw.EncodeFrame(4, 8, Payload);
    EXPECT_EQ(Hex(Payload), Hex(Bytes.substr(960) + std::string(200, '\xD5')));
    // For a PCMU call every A-law byte is decoded and encoded again.
    FromALaw.EncodeFrame(4, 0, Payload);
    ASSERT_EQ(Payload.size(), 240u);
    EXPECT_EQ(static_cast<uint8_t>(Payload[0]),
              LinearToULaw(ALawToLinear(static_cast<uint8_t>(Bytes[960]))));
    EXPECT_EQ(static_cast<uint8_t>(Payload[239]), LinearToULaw(ALawToLinear(0xD5)));

    // A PCM frame in both laws.
    std::string Expected;
    FromPcm.EncodeFrame(2, 8, Payload);
    PcmToALaw(Bytes.substr(960) + std::string(440, '\0'), Expected);
    EXPECT_EQ(Hex(Payload), Hex(Expected));
    FromPcm.EncodeFrame(2, 0, Payload);
    PcmToULaw(Bytes.substr(960) + std::string(440, '\0'), Expected);
    EXPECT_EQ(Hex(Payload), Hex(Expected));

    EXPECT_THROW(FromPcm.EncodeFrame(3, 8, Payload), std::invalid_argument);
    EXPECT_THROW(FromPcm.EncodeFrame(0, 18, Payload), std::invalid_argument);
}

// RIFF's pad byte, and data sizes that a streaming recorder or a cut leaves behind.
TEST(SoundMessage, WaveFilesAreMended)
{
    const std::string Bytes = std::string(1000, '\x21');
    struct TCase
    {
        const char* Name;
        TWave Wave;
        size_t Size; // bytes of the message
    };
    TWave Padded;
    Padded.Before = Chunk("odd ", "xyz") + std::string(1, '\0');
    Padded.Data = Bytes;
    TWave Streamed = TWave::ALaw();
    Streamed.Data = Bytes;
    Streamed.DataSize = 0xFFFFFFFF;
    TWave Cut;
    Cut.Data = Bytes;
    Cut.DataSize = 4800;
    TWave Trailing; // a chunk after the data, as editors write
    Trailing.Data = Bytes.substr(0, 480);
    Trailing.DataSize = 480;
    const std::vector<TCase> Cases = {
        { "odd chunk with its pad byte", Padded, 1000 },
        { "data size 0xFFFFFFFF", Streamed, 1000 },
        { "data size past the end", Cut, 1000 },
        { "list chunk after the data", Trailing, 480 },
    };
    TTempFolder Folder;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string File = Case.Wave.Bytes();
        if (Case.Size == 480)
            File += Chunk("LIST", "INFOabcd");
        const int FilesBefore = OpenFileCount();
        const TSoundMessage Message = LoadSoundMessage(Folder.Write("mend.wav", File));
        EXPECT_EQ(OpenFileCount(), FilesBefore);
        EXPECT_EQ(Message.Data.size(), Case.Size);
        EXPECT_EQ(Message.Data, Bytes.substr(0, Case.Size));
        std::string Last;
        Message.EncodeFrame(Message.FrameCount() - 1, 8, Last);
        EXPECT_EQ(Last.size(), 240u) << "the last frame is padded";
    }

    // The same shapes in a file that is converted: 24-bit stereo at 16 kHz, 0.1 s.
    const std::string Audio(1600 * 6, '\x40');
    for (int64_t DataSize : { int64_t { -1 }, int64_t { 0xFFFFFFFF }, int64_t { 96000 } }) {
        SCOPED_TRACE("converted, data size " + std::to_string(DataSize));
        TWave Wave;
        Wave.Channels = 2;
        Wave.Rate = 16000;
        Wave.Bits = 24;
        Wave.Align = 6;
        Wave.ByteRate = 96000;
        Wave.Before = Padded.Before;
        Wave.Data = Audio;
        Wave.DataSize = DataSize;
        const TSoundMessage Message = LoadSoundMessage(Folder.Write("mend24.wav", Wave.Bytes()));
        EXPECT_TRUE(Message.Info.Converted);
        EXPECT_EQ(Message.Info.Encoding, "24-bit PCM");
        EXPECT_EQ(Message.Data.size(), 800u * 2) << "0.1 s at 8 kHz";
    }
}

TEST(SoundMessage, FilesThatCannotBeSentGiveTheirKindOfError)
{
    TTempFolder Folder;
    const auto Kind = [](const std::string& File, double MaxSeconds = 3600) {
        try {
            LoadSoundMessage(File, MaxSeconds);
        } catch (const ESoundError& Error) {
            EXPECT_GT(std::string(Error.what()).size(), 10u);
            return static_cast<int>(Error.Kind);
        }
        return -1;
    };
    const std::string Missing = (Folder.Path / "missing.mp3").string();
    EXPECT_EQ(Kind(Missing), seMissing);
    EXPECT_EQ(Kind((Folder.Path / "missing" / "x.wav").string()), seMissing);
    EXPECT_EQ(Kind(Folder.Path.string()), seUnreadable);
    const std::string Fifo = (Folder.Path / "fifo.wav").string();
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    EXPECT_EQ(Kind(Fifo), seUnreadable) << "neither blocks nor is read";
    EXPECT_EQ(Kind(Folder.Write("text.wav", "This is not a sound file at all.\n")), seRefused);
    EXPECT_EQ(Kind(Folder.Write("empty.mp3", "")), seRefused);
    TWave NoAudio;
    EXPECT_EQ(Kind(Folder.Write("silent.wav", NoAudio.Bytes())), seEmpty);

    // The limit, just under and just over a file's length: 0.5 s of native PCM.
    TWave Half;
    Half.Data = std::string(8000, '\0');
    const std::string HalfFile = Folder.Write("half.wav", Half.Bytes());
    EXPECT_EQ(Kind(HalfFile, 0.5), -1);
    EXPECT_EQ(Kind(HalfFile, 0.49), seTooLong);
    if (HaveSox()) {
        const std::string Flac = (Folder.Path / "long.flac").string();
        Sox("-n -r 44100 -c 2 " + Flac + " synth 3 sine 440");
        EXPECT_EQ(Kind(Flac, 3), -1);
        EXPECT_EQ(Kind(Flac, 2), seTooLong);
        const std::string Mp3 = (Folder.Path / "long.mp3").string();
        Sox("-n -r 44100 -c 2 " + Mp3 + " synth 3 sine 440");
        EXPECT_EQ(Kind(Mp3, 2), seTooLong);
    }
}

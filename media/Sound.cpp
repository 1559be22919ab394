#include "media/Sound.h"

#include "media/Waves.h"

#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int MessageRate = 8000;
// Rates outside this range are not sound recordings, and a resampler built for such a
// ratio would be enormous.
constexpr int LowestRate = 1000;
constexpr int HighestRate = 768000;
constexpr size_t ChunkSamples = 32768; // samples of all channels read at once
// The most samples (all channels) that a byte of a compressed file decodes to: Opus at
// its lowest rate gives 64, long silences a few hundred; a file far past this is built
// to cost time, not to be heard.
constexpr double MaxSamplesPerByte = 1024;
constexpr char ALawSilence = static_cast<char>(0xD5);

[[noreturn]] void Refuse(TSoundErrorKind Kind, const std::string& Text)
{
    throw ESoundError(Kind, Text);
}

// "The sound file lasts longer than 60:00, the longest message that can be sent"
[[noreturn]] void RefuseTooLong(double MaxSeconds)
{
    const auto Whole = static_cast<long long>(std::floor(std::clamp(MaxSeconds, 0.0, 1e12)));
    char Text[96];
    std::snprintf(
        Text, sizeof Text,
        "The sound file lasts longer than %lld:%02lld, the longest message that can be sent",
        Whole / 60, Whole % 60);
    throw ESoundError(seTooLong, Text);
}

std::string FormatName(int Format)
{
    SF_FORMAT_INFO Info {};
    Info.format = Format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &Info, sizeof Info) == 0 && Info.name)
        return Info.name;
    return "unknown";
}

std::string ContainerName(int Format)
{
    const int Major = Format & SF_FORMAT_TYPEMASK;
    const int Minor = Format & SF_FORMAT_SUBMASK;
    switch (Major) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
        return "WAV";
    case SF_FORMAT_AIFF:
        return "AIFF";
    case SF_FORMAT_FLAC:
        return "FLAC";
    case SF_FORMAT_OGG:
        return Minor == SF_FORMAT_OPUS ? "Opus" : Minor == SF_FORMAT_VORBIS ? "Ogg Vorbis" : "Ogg";
    case SF_FORMAT_MPEG:
        return Minor == SF_FORMAT_MPEG_LAYER_III ? "MP3"
            : Minor == SF_FORMAT_MPEG_LAYER_II   ? "MP2"
                                                 : "MPEG";
    default: {
        SF_FORMAT_INFO Info {};
        Info.format = Major;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &Info, sizeof Info) == 0 && Info.extension)
            return Info.extension;
        return "unknown";
    }
    }
}

std::string EncodingName(int Format)
{
    switch (Format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return "8-bit PCM";
    case SF_FORMAT_PCM_16:
        return "16-bit PCM";
    case SF_FORMAT_PCM_24:
        return "24-bit PCM";
    case SF_FORMAT_PCM_32:
        return "32-bit PCM";
    case SF_FORMAT_FLOAT:
        return "float";
    case SF_FORMAT_DOUBLE:
        return "double";
    case SF_FORMAT_ULAW:
        return "µ-law";
    case SF_FORMAT_ALAW:
        return "A-law";
    case SF_FORMAT_VORBIS:
        return "Vorbis";
    case SF_FORMAT_OPUS:
        return "Opus";
    case SF_FORMAT_MPEG_LAYER_III:
        return "MP3";
    default:
        return FormatName(Format & SF_FORMAT_SUBMASK);
    }
}

struct TSndfileCloser
{
    void operator()(SNDFILE* File) const { sf_close(File); }
};
using TSndfile = std::unique_ptr<SNDFILE, TSndfileCloser>;

struct TSoxrDeleter
{
    void operator()(soxr* Resampler) const { soxr_delete(Resampler); }
};
using TResampler = std::unique_ptr<soxr, TSoxrDeleter>;

// libsndfile on the open file, from its first byte. The file stays ours.
TSndfile OpenSndfile(int Descriptor, SF_INFO& Info)
{
    if (::lseek(Descriptor, 0, SEEK_SET) != 0)
        Refuse(seReadError, "The sound file cannot be read");
    Info = SF_INFO {};
    SNDFILE* File = sf_open_fd(Descriptor, SFM_READ, &Info, SF_FALSE);
    if (!File)
        Refuse(seRefused,
               std::string("Not a sound file that can be read (") + sf_strerror(nullptr) + ")");
    return TSndfile(File);
}

void PutSample(char* Into, float Value)
{
    const long Scaled = std::lrint(std::clamp(Value * 32768.0f, -32768.0f, 32767.0f));
    Into[0] = static_cast<char>(Scaled & 0xFF);
    Into[1] = static_cast<char>((Scaled >> 8) & 0xFF);
}

// One decoding of the whole file: mixed down to mono, resampled to 8 kHz, each output
// sample multiplied by Gain, appended to Data as 16-bit PCM. Returns the largest
// magnitude before the conversion to 16 bits (1.0 is full scale).
float DecodeAll(SNDFILE* File, const SF_INFO& Info, double MaxSeconds, float Gain,
                std::string& Data, double MaxSamples, const std::atomic<bool>* Cancel)
{
    const auto Channels = static_cast<size_t>(Info.channels);
    const size_t ChunkFrames = std::max<size_t>(1, ChunkSamples / Channels);
    std::vector<float> Input(ChunkFrames * Channels);
    std::vector<float> Mono(ChunkFrames);
    const double Ratio = static_cast<double>(MessageRate) / Info.samplerate;
    std::vector<float> Output(static_cast<size_t>(std::ceil(ChunkFrames * Ratio)) + 64);

    TResampler Resampler;
    if (Info.samplerate != MessageRate) {
        const soxr_io_spec_t Io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t Quality = soxr_quality_spec(SOXR_VHQ, 0);
        const soxr_runtime_spec_t Runtime = soxr_runtime_spec(1);
        soxr_error_t Error = nullptr;
        Resampler.reset(
            soxr_create(Info.samplerate, MessageRate, 1, &Error, &Io, &Quality, &Runtime));
        if (!Resampler || Error)
            Refuse(seRefused,
                   "The sample rate " + std::to_string(Info.samplerate)
                       + " Hz cannot be converted");
    }

    float Peak = 0;
    auto Emit = [&](const float* Samples, size_t Count) {
        const size_t At = Data.size();
        Data.resize(At + 2 * Count);
        for (size_t i = 0; i < Count; ++i) {
            const float Value = Samples[i] * Gain;
            Peak = std::max(Peak, std::fabs(Value));
            PutSample(&Data[At + 2 * i], Value);
        }
    };
    auto Resample = [&](const float* Samples, size_t Count) {
        size_t Done = 0;
        do {
            size_t Used = 0, Made = 0;
            const soxr_error_t Error
                = soxr_process(Resampler.get(), Samples ? Samples + Done : nullptr, Count - Done,
                               &Used, Output.data(), Output.size(), &Made);
            if (Error)
                Refuse(seReadError, std::string("The sound cannot be converted (") + Error + ")");
            Emit(Output.data(), Made);
            Done += Used;
            if (Made == 0 && (!Samples || Used == 0))
                break; // drained, or (never seen) making no progress
        } while (!Samples || Done < Count);
    };

    const double MaxFrames = MaxSeconds * Info.samplerate;
    double FramesRead = 0;
    for (;;) {
        const sf_count_t Got
            = sf_readf_float(File, Input.data(), static_cast<sf_count_t>(ChunkFrames));
        if (Got <= 0)
            break;
        FramesRead += static_cast<double>(Got);
        if (FramesRead > MaxFrames)
            RefuseTooLong(MaxSeconds);
        if (FramesRead * static_cast<double>(Channels) > MaxSamples)
            Refuse(seRefused, "The sound file decodes to far more audio than its size can hold");
        if (Cancel && Cancel->load(std::memory_order_relaxed))
            Refuse(seReadError, "The check of the sound file was interrupted");
        // Channels are averaged, so the mix never exceeds the loudest channel. A float
        // file may hold anything: what is not a number becomes silence.
        for (size_t Frame = 0; Frame < static_cast<size_t>(Got); ++Frame) {
            float Sum = 0;
            for (size_t Channel = 0; Channel < Channels; ++Channel) {
                const float Value = Input[Frame * Channels + Channel];
                Sum += std::isfinite(Value) ? std::clamp(Value, -1e6f, 1e6f) : 0.0f;
            }
            Mono[Frame] = Sum / static_cast<float>(Channels);
        }
        if (Resampler)
            Resample(Mono.data(), static_cast<size_t>(Got));
        else
            Emit(Mono.data(), static_cast<size_t>(Got));
    }
    if (FramesRead == 0) {
        if (sf_error(File) != SF_ERR_NO_ERROR)
            Refuse(seReadError,
                   std::string("The sound file cannot be read (") + sf_strerror(File) + ")");
        Refuse(seEmpty, "The sound file holds no audio");
    }
    // A file that fails part-way (a download cut short) plays as far as it goes.
    if (Resampler)
        Resample(nullptr, 0);
    return Peak;
}

TSoundMessage LoadConverted(TFileStream& Stream, double MaxSeconds, const std::atomic<bool>* Cancel)
{
    // The decoding is bounded by the file's size, not only by the length it announces.
    const double MaxSamples = static_cast<double>(Stream.Remaining()) * MaxSamplesPerByte + 65536;
    SF_INFO Info {};
    TSndfile File = OpenSndfile(Stream.Handle(), Info);
    if (Info.channels < 1)
        Refuse(seRefused, "The sound file has no channel");
    if (Info.samplerate < LowestRate || Info.samplerate > HighestRate)
        Refuse(seRefused,
               "The sample rate " + std::to_string(Info.samplerate)
                   + " Hz is not that of a sound recording");
    // A length announced well past the limit is refused at once; the rest is judged by
    // what the decoding really gives.
    if (Info.frames > 0 && Info.frames != SF_COUNT_MAX
        && static_cast<double>(Info.frames) > MaxSeconds * Info.samplerate * 1.1 + 1)
        RefuseTooLong(MaxSeconds);

    TSoundMessage Message;
    Message.Encoding = snPcm16;
    Message.Info.Container = ContainerName(Info.format);
    Message.Info.Encoding = EncodingName(Info.format);
    Message.Info.SampleRate = Info.samplerate;
    Message.Info.Channels = Info.channels;
    Message.Info.Converted = true;

    // Room for the announced length, when the file is big enough to hold it (the
    // densest codecs need about 1 byte for 20 samples of the message); otherwise the
    // message grows as it is decoded, and a header's claim allocates nothing.
    if (Info.frames > 0 && Info.frames != SF_COUNT_MAX) {
        const double Expected
            = std::min(static_cast<double>(Info.frames) * MessageRate / Info.samplerate,
                       MaxSeconds * MessageRate)
            + 64;
        if (Expected * 2 <= static_cast<double>(Stream.Remaining()) * 64 + 65536)
            Message.Data.reserve(static_cast<size_t>(Expected) * 2);
    }

    const float Peak
        = DecodeAll(File.get(), Info, MaxSeconds, 1.0f, Message.Data, MaxSamples, Cancel);
    // Resampling full-scale sound overshoots a little, and a float file may be louder
    // than full scale: such a message is decoded again at a level where no sample clips.
    constexpr float FullScale = 32767.0f / 32768.0f;
    if (Peak > FullScale) {
        const size_t Size = Message.Data.size();
        Message.Data.clear();
        Message.Data.reserve(Size);
        File.reset();
        File = OpenSndfile(Stream.Handle(), Info);
        DecodeAll(File.get(), Info, MaxSeconds, FullScale / Peak, Message.Data, MaxSamples, Cancel);
    }
    // The input was within the limit; the resampler's rounding may add a sample or two.
    const double MaxBytes = std::max(0.0, std::floor(MaxSeconds * MessageRate) * 2);
    if (static_cast<double>(Message.Data.size()) > MaxBytes)
        Message.Data.resize(static_cast<size_t>(MaxBytes));
    // A few samples at a high rate may give none at 8 kHz.
    if (Message.Data.empty())
        Refuse(seEmpty, "The sound file holds no audio");
    Message.Info.Seconds = Message.Seconds();
    return Message;
}

} // namespace

size_t TSoundMessage::FrameCount() const
{
    const size_t FrameBytes = Encoding == snALaw ? FrameSamples : 2 * FrameSamples;
    return (Data.size() + FrameBytes - 1) / FrameBytes;
}

double TSoundMessage::Seconds() const
{
    const size_t Samples = Encoding == snALaw ? Data.size() : (Data.size() + 1) / 2;
    return static_cast<double>(Samples) / MessageRate;
}

void TSoundMessage::EncodeFrame(size_t Index, uint8_t PayloadType, std::string& Payload) const
{
    if (PayloadType != 8 && PayloadType != 0)
        throw std::invalid_argument("G.711 payload type 8 or 0 expected");
    if (Index >= FrameCount())
        throw std::invalid_argument("frame index past the end of the message");
    if (Encoding == snALaw) {
        Payload.assign(Data, Index * FrameSamples, FrameSamples);
        // The last frame is filled with A-law silence.
        Payload.resize(FrameSamples, ALawSilence);
        if (PayloadType == 0)
            for (char& Byte : Payload)
                Byte = static_cast<char>(LinearToULaw(ALawToLinear(static_cast<uint8_t>(Byte))));
        return;
    }
    const size_t FrameBytes = 2 * FrameSamples;
    std::string Frame(Data, Index * FrameBytes, FrameBytes);
    Frame.resize(FrameBytes, '\0');
    if (PayloadType == 8)
        PcmToALaw(Frame, Payload);
    else
        PcmToULaw(Frame, Payload);
}

TSoundMessage LoadSoundMessage(const std::string& FileName, double MaxSeconds,
                               const std::atomic<bool>* Cancel)
{
    std::unique_ptr<TFileStream> Stream;
    try {
        Stream = std::make_unique<TFileStream>(FileName);
    } catch (const EStreamError& Error) {
        const bool Missing = Error.SystemError == ENOENT || Error.SystemError == ENOTDIR;
        throw ESoundError(Missing ? seMissing : seUnreadable, Error.what());
    }

    uint32_t DataSize = 0;
    int Format = WaveRefused;
    try {
        Format = ReadWaveHeader(*Stream, DataSize);
    } catch (const EStreamError&) {
        Format = WaveRefused; // too short for a WAV header: libsndfile judges it
    }
    if (Format == WaveRefused)
        return LoadConverted(*Stream, MaxSeconds, Cancel);

    // The two forms that go out as they are. A data size past the end of the file
    // (0xFFFFFFFF from a recorder that could not seek back) plays up to the end.
    TSoundMessage Message;
    Message.Encoding = Format == WaveALaw ? snALaw : snPcm16;
    const uint64_t Size = std::min<uint64_t>(DataSize, Stream->Remaining());
    const double Seconds
        = static_cast<double>(Format == WaveALaw ? Size : (Size + 1) / 2) / MessageRate;
    if (Size == 0)
        Refuse(seEmpty, "The sound file holds no audio");
    if (Seconds > MaxSeconds)
        RefuseTooLong(MaxSeconds);
    Message.Data.resize(static_cast<size_t>(Size));
    try {
        Stream->ReadBuffer(Message.Data.data(), Message.Data.size());
    } catch (const EStreamError& Error) {
        throw ESoundError(seReadError, Error.what());
    }
    Message.Info
        = { "WAV", Format == WaveALaw ? "A-law" : "16-bit PCM", MessageRate, 1, Message.Seconds(),
            false };
    return Message;
}

#include "media/Waves.h"

#include "media/RTCP.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

[[noreturn]] void RaiseOpenError(const std::string& FileName, int Error)
{
    std::error_code Ignored;
    std::string FullPath = FileName;
    if (!FileName.empty())
        FullPath = std::filesystem::absolute(FileName, Ignored).lexically_normal().string();
    throw EStreamError("Cannot open file \"" + FullPath + "\". "
                       + std::generic_category().message(Error));
}

[[noreturn]] void RaiseReadError()
{
    throw EStreamError("Stream read error");
}

uint16_t Little16(const unsigned char* Bytes)
{
    return static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8);
}

uint32_t Little32(const unsigned char* Bytes)
{
    return static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8
        | static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

bool HasId(const unsigned char* Bytes, const char (&Id)[5])
{
    return std::memcmp(Bytes, Id, 4) == 0;
}

constexpr int FrameMilliseconds = 30;
constexpr uint8_t PayloadPCMA = 8;
constexpr char ALawSilence = static_cast<char>(0xD5);

} // namespace

TFileStream::TFileStream(const std::string& FileName)
{
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read.
    Descriptor = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (Descriptor == -1)
        RaiseOpenError(FileName, errno);
    struct stat Status
    {
    };
    if (::fstat(Descriptor, &Status) != 0 || !S_ISREG(Status.st_mode)) {
        const int Error = S_ISDIR(Status.st_mode) ? EISDIR : EINVAL;
        ::close(Descriptor);
        Descriptor = -1;
        RaiseOpenError(FileName, Error);
    }
}

TFileStream::~TFileStream()
{
    if (Descriptor != -1)
        ::close(Descriptor);
}

TFileStream::TFileStream(TFileStream&& Other) noexcept
    : Descriptor(std::exchange(Other.Descriptor, -1))
{ }

TFileStream& TFileStream::operator=(TFileStream&& Other) noexcept
{
    if (this != &Other) {
        if (Descriptor != -1)
            ::close(Descriptor);
        Descriptor = std::exchange(Other.Descriptor, -1);
    }
    return *this;
}

void TFileStream::ReadBuffer(void* Buffer, size_t Count)
{
    auto* Into = static_cast<char*>(Buffer);
    while (Count > 0) {
        const ssize_t Got = ::read(Descriptor, Into, Count);
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got <= 0)
            RaiseReadError();
        Into += Got;
        Count -= static_cast<size_t>(Got);
    }
}

void TFileStream::Skip(uint32_t Count)
{
    if (::lseek(Descriptor, static_cast<off_t>(Count), SEEK_CUR) == -1)
        RaiseReadError();
}

TFileStream OpenWave(const std::string& FileName, int& Format, int32_t& DataSize)
{
    Format = WaveRefused;
    TFileStream Stream(FileName);
    unsigned char Header[36];
    Stream.ReadBuffer(Header, sizeof Header);

    if (!HasId(Header, "RIFF") || !HasId(Header + 8, "WAVE") || !HasId(Header + 12, "fmt "))
        return Stream;
    const uint32_t FmtSize = Little32(Header + 16);
    const uint16_t Code = Little16(Header + 20);
    const uint16_t Channels = Little16(Header + 22);
    const uint32_t SampleRate = Little32(Header + 24);
    const uint32_t ByteRate = Little32(Header + 28);
    const uint16_t BlockAlign = Little16(Header + 32);
    const uint16_t Bits = Little16(Header + 34);
    if (FmtSize < 16 || Channels != 1 || SampleRate != 8000)
        return Stream;
    const bool Pcm = Code == WavePcm16 && ByteRate == 16000 && BlockAlign == 2 && Bits == 16;
    const bool ALaw = Code == WaveALaw && ByteRate == 8000 && BlockAlign == 1 && Bits == 8;
    if (!Pcm && !ALaw)
        return Stream;
    if (FmtSize > 16)
        Stream.Skip(FmtSize - 16);

    // The chunk walk uses every size as stored: the pad byte after an odd-sized chunk
    // is not skipped, and a skip past the end shows as a failed read of the next header.
    for (;;) {
        unsigned char Chunk[8];
        Stream.ReadBuffer(Chunk, sizeof Chunk);
        const uint32_t Size = Little32(Chunk + 4);
        if (HasId(Chunk, "data")) {
            Format = Code;
            DataSize = static_cast<int32_t>(Size);
            return Stream;
        }
        Stream.Skip(Size);
    }
}

int WaveFormat(const std::string& FileName)
{
    int Format = WaveRefused;
    int32_t DataSize = 0;
    OpenWave(FileName, Format, DataSize);
    return Format;
}

void PcmToALaw(std::string_view Source, std::string& Dest)
{
    Dest.clear();
    if (Source.size() % 160 != 0)
        return;
    Dest.resize(Source.size() / 2);
    const auto* In = reinterpret_cast<const unsigned char*>(Source.data());
    for (size_t i = 0; i < Dest.size(); ++i) {
        const auto Sample = static_cast<int16_t>(In[2 * i] | In[2 * i + 1] << 8);
        unsigned Mask = 0xD5;
        int Magnitude = Sample;
        if (Sample < 0) {
            // Negative samples are offset by 8: -8 to -23 share the smallest code.
            Mask = 0x55;
            Magnitude = -Sample - 8;
            if (Magnitude < 0)
                Magnitude = 0;
        }
        const auto M = static_cast<unsigned>(Magnitude);
        // Segment 0 covers 0..255 with a shift of 4; from 256 on each segment doubles.
        const unsigned Segment = M < 256 ? 0 : static_cast<unsigned>(std::bit_width(M)) - 8;
        const unsigned Shift = Segment == 0 ? 4 : Segment + 3;
        const unsigned Code = Segment << 4 | ((M >> Shift) & 0x0F);
        Dest[i] = static_cast<char>(Mask ^ Code);
    }
}

namespace {

int64_t MonotonicNanoseconds()
{
    timespec Now {};
    ::clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<int64_t>(Now.tv_sec) * 1000000000 + Now.tv_nsec;
}

// Waits for absolute deadlines on the monotonic clock, never returning before one.
// The kernel wakes a sleeper some time after the moment asked for (about 0.15 ms on a
// virtual machine); the pacer learns that delay from recent wake-ups, asks to be woken
// that much early and reads the clock for the rest of the way, which is short.
class TDeadlinePacer
{
public:
    void WaitUntil(int64_t Deadline)
    {
        int64_t Now = MonotonicNanoseconds();
        if (Now >= Deadline)
            return; // behind: the next frame goes out at once
        const int64_t Wake = Deadline - Lead();
        if (Wake > Now) {
            timespec At {};
            At.tv_sec = static_cast<time_t>(Wake / 1000000000);
            At.tv_nsec = static_cast<long>(Wake % 1000000000);
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &At, nullptr) == EINTR) { }
            Now = MonotonicNanoseconds();
            Delays[Next++ % Delays.size()] = Now - Wake;
        }
        while (Now < Deadline)
            Now = MonotonicNanoseconds();
    }

private:
    static constexpr int64_t MaxLead = 500000; // ns

    // The lower quartile of the recent delays: most wake-ups come after it, and those
    // that come before it have only a little of the way left.
    int64_t Lead() const
    {
        const size_t Count = std::min(Next, Delays.size());
        if (Count == 0)
            return 0;
        std::array<int64_t, 16> Sorted = Delays;
        const auto End = Sorted.begin() + static_cast<std::ptrdiff_t>(Count);
        const auto Quartile = Sorted.begin() + static_cast<std::ptrdiff_t>(Count / 4);
        std::nth_element(Sorted.begin(), Quartile, End);
        return std::clamp<int64_t>(*Quartile, 0, MaxLead);
    }

    std::array<int64_t, 16> Delays {};
    size_t Next = 0;
};

} // namespace

bool PlayWave(const std::string& FileName, TRTCPClient& Reporter)
{
    int Format = WaveRefused;
    int32_t DataSize = 0;
    TFileStream Stream = OpenWave(FileName, Format, DataSize);
    if (Format == WaveRefused)
        return false;
    // The size field is unsigned in the file: a size of 2^31 or more is a long (or
    // unknown, 0xFFFFFFFF) data chunk, played up to the end of the file.
    uint32_t Remaining = static_cast<uint32_t>(DataSize);

    const size_t FrameSize = Format == WaveALaw ? 240 : 480;
    // An A-law file's short last frame is filled with A-law silence; a PCM file's
    // with zero samples, which encode as silence too.
    const char Fill = Format == WaveALaw ? ALawSilence : '\0';
    std::string Frame(FrameSize, Fill);
    std::string Encoded;
    Encoded.reserve(240);
    size_t Count = FrameSize;

    // Frame k leaves no earlier than 30 * k ms after the start reading: the deadlines
    // are absolute, so late wake-ups do not add up, and a loop that has fallen behind
    // sends the following frames back to back until it is on time again.
    TDeadlinePacer Pacer;
    const int64_t Start = MonotonicNanoseconds();
    int64_t FramesSent = 0;
    while (Remaining > 0) {
        if (Count > static_cast<size_t>(Remaining)) {
            Count = static_cast<size_t>(Remaining);
            std::fill(Frame.begin() + static_cast<std::ptrdiff_t>(Count), Frame.end(), Fill);
        }
        Stream.ReadBuffer(Frame.data(), Count);
        if (Format == WavePcm16) {
            PcmToALaw(Frame, Encoded);
            Reporter.SendMedia(PayloadPCMA, Encoded);
        } else {
            Reporter.SendMedia(PayloadPCMA, Frame);
        }
        Remaining -= static_cast<uint32_t>(Count);
        ++FramesSent;
        Pacer.WaitUntil(Start + FramesSent * FrameMilliseconds * 1000000);
    }
    return true;
}

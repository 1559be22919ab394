/*
 * Reads WAV files and converts samples between linear PCM and G.711. TFileStream owns the
 * descriptor and turns short reads into errors; ReadWaveHeader walks the chunks of a freshly
 * opened stream and stops where the audio begins, so the order is open, header, audio. OpenWave
 * and WaveFormat bundle the first two steps, while PlayWave goes on to load the audio into memory
 * and pass it to PlayMessage. The codec functions depend on their arguments alone and share no
 * state with the reader.
 */
#include "media/Waves.h"

#include "media/Playout.h"
#include "media/RTCP.h"
#include "media/Sound.h"

#include <algorithm>
#include <array>
#include <atomic>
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

// Takes the error as an argument because the path calls below may change errno.
[[noreturn]] void RaiseOpenError(const std::string& FileName, int Error)
{
    // With an error_code, absolute reports a failure there and does not throw a filesystem error
    // in place of the EStreamError.
    std::error_code Ignored;
    std::string FullPath = FileName;
    if (!FileName.empty())
        FullPath = std::filesystem::absolute(FileName, Ignored).lexically_normal().string();
    throw EStreamError(
        "Cannot open file \"" + FullPath + "\". " + std::generic_category().message(Error), Error);
}

[[noreturn]] void RaiseReadError()
{
    throw EStreamError("Stream read error");
}

// Built byte by byte, so neither the host's byte order nor the alignment of Bytes matters.
uint16_t Little16(const unsigned char* Bytes)
{
    return static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8);
}

// The bytes 40 1F 00 00 give 0x1F40, which is 8000. Widening before the shift keeps a high top
// byte out of an int's sign bit.
uint32_t Little32(const unsigned char* Bytes)
{
    return static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8
        | static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

// Id has five characters because a literal ends in a zero byte; only the four of the chunk name
// are compared.
bool HasId(const unsigned char* Bytes, const char (&Id)[5])
{
    return std::memcmp(Bytes, Id, 4) == 0;
}

constexpr uint8_t PayloadPCMA = 8;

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
        // A directory can be opened read-only, so it is caught here and not by open. The
        // descriptor is closed by hand because the destructor does not run when a constructor
        // throws.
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

// Leaves -1 in Other, so the descriptor has one owner and is closed once.
TFileStream::TFileStream(TFileStream&& Other) noexcept
    : Descriptor(std::exchange(Other.Descriptor, -1))
{ }

TFileStream& TFileStream::operator=(TFileStream&& Other) noexcept
{
    // Without this check a move onto itself would close the file it is meant to keep.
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
        // An interrupted read is repeated; a result of 0 is the end of the file and counts as an
        // error, as Count bytes were promised. A Count of 0 never touches the file.
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got <= 0)
            RaiseReadError();
        Into += Got;
        Count -= static_cast<size_t>(Got);
    }
}

void TFileStream::Skip(uint64_t Count)
{
    if (::lseek(Descriptor, static_cast<off_t>(Count), SEEK_CUR) == -1)
        RaiseReadError();
}

uint64_t TFileStream::Remaining() const
{
    struct stat Status
    {
    };
    // Seeking by 0 reports the position without moving it. A position at or past the end gives 0,
    // since the unsigned difference would otherwise wrap.
    const off_t Position = ::lseek(Descriptor, 0, SEEK_CUR);
    if (Position == -1 || ::fstat(Descriptor, &Status) != 0 || Status.st_size <= Position)
        return 0;
    return static_cast<uint64_t>(Status.st_size - Position);
}

TFileStream OpenWave(const std::string& FileName, int& Format, int32_t& DataSize)
{
    // Set before the open, so Format reads as refused even when the open or a header read throws.
    Format = WaveRefused;
    TFileStream Stream(FileName);
    uint32_t Size = 0;
    const int Code = ReadWaveHeader(Stream, Size);
    if (Code != WaveRefused) {
        Format = Code;
        // The field is unsigned but handed on as signed: 0xFFFFFFFF arrives as -1.
        DataSize = static_cast<int32_t>(Size);
    }
    return Stream;
}

int ReadWaveHeader(TFileStream& Stream, uint32_t& DataSize)
{
    // 12 bytes of RIFF header, 8 of chunk header and the 16 basic fmt fields. The fmt chunk must
    // therefore come first, and a file shorter than this throws and is not reported as refused.
    unsigned char Header[36];
    Stream.ReadBuffer(Header, sizeof Header);

    if (!HasId(Header, "RIFF") || !HasId(Header + 8, "WAVE") || !HasId(Header + 12, "fmt "))
        return WaveRefused;
    const uint32_t FmtSize = Little32(Header + 16);
    const uint16_t Code = Little16(Header + 20);
    const uint16_t Channels = Little16(Header + 22);
    const uint32_t SampleRate = Little32(Header + 24);
    const uint32_t ByteRate = Little32(Header + 28);
    const uint16_t BlockAlign = Little16(Header + 32);
    const uint16_t Bits = Little16(Header + 34);
    if (FmtSize < 16 || Channels != 1 || SampleRate != 8000)
        return WaveRefused;
    // The derived fields must agree with each other: 8000 samples of 2 bytes make a byte rate of
    // 16000.
    const bool Pcm = Code == WavePcm16 && ByteRate == 16000 && BlockAlign == 2 && Bits == 16;
    const bool ALaw = Code == WaveALaw && ByteRate == 8000 && BlockAlign == 1 && Bits == 8;
    if (!Pcm && !ALaw)
        return WaveRefused;
    // RIFF pads every chunk of odd size with one byte; the fmt chunk is one too.
    if (FmtSize > 16)
        Stream.Skip(FmtSize - 16 + (FmtSize & 1));

    // A skip past the end shows as a failed read of the next header.
    for (;;) {
        unsigned char Chunk[8];
        Stream.ReadBuffer(Chunk, sizeof Chunk);
        const uint32_t Size = Little32(Chunk + 4);
        if (HasId(Chunk, "data")) {
            DataSize = Size;
            return Code;
        }
        // A chunk of 5 bytes moves the stream by 6. The sum is made in 64 bits because 0xFFFFFFFF
        // plus its pad byte would wrap to 0.
        Stream.Skip(uint64_t { Size } + (Size & 1));
    }
}

int WaveFormat(const std::string& FileName)
{
    int Format = WaveRefused;
    int32_t DataSize = 0;
    // The returned stream is a temporary, so the file is closed at the end of this statement.
    OpenWave(FileName, Format, DataSize);
    return Format;
}

uint8_t LinearToALaw(int16_t Sample)
{
    // The mask inverts every other bit, and for samples from 0 up it also sets the sign bit, which
    // in A-law marks the positive side.
    unsigned Mask = 0xD5;
    int Magnitude = Sample;
    if (Sample < 0) {
        // Negative samples are offset by 8: -8 to -23 share the smallest code.
        Mask = 0x55;
        // Computed as int, so even -32768 has a valid magnitude, 32760.
        Magnitude = -Sample - 8;
        if (Magnitude < 0)
            Magnitude = 0;
    }
    const auto M = static_cast<unsigned>(Magnitude);
    // Segment 0 covers 0..255 with a shift of 4; from 256 on each segment doubles.
    const unsigned Segment = M < 256 ? 0 : static_cast<unsigned>(std::bit_width(M)) - 8;
    // The shift leaves the four bits below the leading one. For 1000 the width is 10, the segment
    // 2 and the shift 5; the low bits are 15, the code 0x2F, and with the mask 0xFA.
    const unsigned Shift = Segment == 0 ? 4 : Segment + 3;
    const unsigned Code = Segment << 4 | ((M >> Shift) & 0x0F);
    return static_cast<uint8_t>(Mask ^ Code);
}

void PcmToALaw(std::string_view Source, std::string& Dest)
{
    Dest.clear();
    // 160 bytes are 80 samples, or 10 ms at 8000 Hz.
    if (Source.size() % 160 != 0)
        return;
    Dest.resize(Source.size() / 2);
    // Read as unsigned so that a low byte above 0x7F does not spread its sign over the high byte;
    // the cast to int16_t then restores the sample's sign.
    const auto* In = reinterpret_cast<const unsigned char*>(Source.data());
    for (size_t i = 0; i < Dest.size(); ++i)
        Dest[i]
            = static_cast<char>(LinearToALaw(static_cast<int16_t>(In[2 * i] | In[2 * i + 1] << 8)));
}

uint8_t LinearToULaw(int16_t Sample)
{
    // G.711 works on 14 bits; the negative side is the one's complement of the
    // positive, so -1 has the magnitude of 0 (as ITU-T G.191's reference encoder).
    const int Value = Sample >> 2;
    const unsigned Mask = Value < 0 ? 0x7F : 0xFF;
    // The cap below makes the largest biased value 8191, 13 bits wide and so segment 7; an
    // uncapped 8191 + 33 would reach segment 8, which does not fit the three segment bits.
    const int Magnitude = Value < 0 ? -Value - 1 : Value;
    // Biased by 33, the segments begin at powers of two: 32, 64, ... 4096.
    const auto Biased = static_cast<unsigned>(std::min(Magnitude, 8158) + 33);
    // A sample of 1000 has the value 250, biased 283 and 9 bits wide: segment 3, low bits 1, code
    // 0x31, sent as 0xCE.
    const unsigned Segment = static_cast<unsigned>(std::bit_width(Biased)) - 6;
    const unsigned Code = Segment << 4 | ((Biased >> (Segment + 1)) & 0x0F);
    return static_cast<uint8_t>(Mask ^ Code);
}

void PcmToULaw(std::string_view Source, std::string& Dest)
{
    Dest.resize(Source.size() / 2);
    const auto* In = reinterpret_cast<const unsigned char*>(Source.data());
    for (size_t i = 0; i < Dest.size(); ++i)
        Dest[i]
            = static_cast<char>(LinearToULaw(static_cast<int16_t>(In[2 * i] | In[2 * i + 1] << 8)));
}

int16_t ALawToLinear(uint8_t Code)
{
    // Undoes the inversion of every other bit; a set top bit then means positive. 0xFA becomes
    // 0xAF: segment 2 and low bits 15 give 248, then (248 + 256) << 1 = 1008, the middle of the
    // step from 992 to 1023.
    const unsigned Value = Code ^ 0x55u;
    const unsigned Segment = (Value >> 4) & 0x07;
    // The middle of the quantisation step, on the 16-bit scale.
    int Magnitude = static_cast<int>(((Value & 0x0F) << 4) + 8);
    if (Segment > 0)
        Magnitude = (Magnitude + 0x100) << (Segment - 1);
    return static_cast<int16_t>((Value & 0x80) ? Magnitude : -Magnitude);
}

bool PlayWave(const std::string& FileName, TRTCPClient& Reporter)
{
    TFileStream Stream(FileName);
    uint32_t DataSize = 0;
    const int Format = ReadWaveHeader(Stream, DataSize);
    if (Format == WaveRefused)
        return false;
    TSoundMessage Message;
    // Only the encoding differs between the two formats; the payload type passed to PlayMessage is
    // the same for both.
    Message.Encoding = Format == WaveALaw ? snALaw : snPcm16;
    // The size field is unsigned and may run past the end of the file (0xFFFFFFFF is
    // what a writer that cannot seek back leaves): the audio is what the file holds.
    Message.Data.resize(static_cast<size_t>(std::min<uint64_t>(DataSize, Stream.Remaining())));
    // The size was cut to what the file holds, so this exact read does not run into its end; with
    // no audio it reads nothing.
    Stream.ReadBuffer(Message.Data.data(), Message.Data.size());
    // This flag stays false throughout, so it never asks PlayMessage to stop.
    const std::atomic<bool> Never { false };
    PlayMessage(Message, Reporter, PayloadPCMA, Never, {});
    return true;
}

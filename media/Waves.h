// Sound files to media: the WAV reader, the G.711 A-law and µ-law codecs and the playout
// of a whole file into a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

class TRTCPClient;

// A file error: "Cannot open file \"<full path>\". <cause>" or "Stream read error".
class EStreamError : public std::runtime_error
{
public:
    explicit EStreamError(const std::string& Text, int Error = 0)
        : std::runtime_error(Text)
        , SystemError(Error)
    { }
    int SystemError; // errno of a failed open, 0 otherwise
};

// A read-only file with exact reads and forward skips. It closes its file when it is
// destroyed, so a file is never left open on any path.
class TFileStream
{
public:
    // Opens an existing regular file; anything else fails with "Cannot open file".
    explicit TFileStream(const std::string& FileName);
    ~TFileStream();
    TFileStream(TFileStream&& Other) noexcept;
    TFileStream& operator=(TFileStream&& Other) noexcept;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // Reads exactly Count bytes, or fails with "Stream read error".
    void ReadBuffer(void* Buffer, size_t Count);
    // Moves forward by Count bytes; past the end is allowed (the next read fails).
    void Skip(uint64_t Count);
    // Bytes from the current position to the end of the file.
    uint64_t Remaining() const;
    int Handle() const { return Descriptor; }

private:
    int Descriptor = -1;
};

// WAV format codes.
inline constexpr int WaveRefused = -1;
inline constexpr int WavePcm16 = 1; // 16-bit signed linear PCM, 8000 Hz, mono
inline constexpr int WaveALaw = 6; // 8-bit G.711 A-law, 8000 Hz, mono

// Checks the header of an open file (see OpenWave): the format code, and for an
// accepted file the data chunk's size field, with the stream at the first audio byte.
int ReadWaveHeader(TFileStream& Stream, uint32_t& DataSize);
// Opens FileName and checks its header. Format is -1 for a refused file; for an accepted
// one it is 1 or 6, DataSize holds the data chunk's size field (written only then) and
// the stream stands at the first audio byte. The stream is returned either way.
TFileStream OpenWave(const std::string& FileName, int& Format, int32_t& DataSize);
// The format code of a file (1, 6 or -1); the file is closed again.
int WaveFormat(const std::string& FileName);

// One 16-bit sample as G.711 A-law, in the transmitted form.
uint8_t LinearToALaw(int16_t Sample);
// Encodes 16-bit little-endian PCM samples as G.711 A-law, one byte per sample. A
// Source whose length is not a multiple of 160 bytes gives an empty Dest.
void PcmToALaw(std::string_view Source, std::string& Dest);

// G.711 µ-law of 16-bit PCM samples, one byte per sample, in the transmitted form (bits
// inverted). Source of any even length; an odd last byte is ignored.
void PcmToULaw(std::string_view Source, std::string& Dest);
// One sample each way.
uint8_t LinearToULaw(int16_t Sample);
int16_t ALawToLinear(uint8_t Code);

// Plays a whole file into the call that Reporter has started: 30 ms frames of A-law
// sent as RTP payload type 8, on an absolute schedule. False when the file is refused
// (nothing is sent); open errors and a header cut short propagate as EStreamError. A data
// size past the end of the file (0xFFFFFFFF from a recorder that could not seek back) plays
// up to the end of the file.
bool PlayWave(const std::string& FileName, TRTCPClient& Reporter);

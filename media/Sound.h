// Sound files of any common kind turned into a message held in memory: 8 kHz mono, ready
// to be cut into 30 ms frames of G.711.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// Why a sound file was not taken. Front ends word each kind in their own language.
enum TSoundErrorKind : uint8_t {
    seMissing, // no such file
    seUnreadable, // not a regular file, or no right to read it
    seRefused, // not a sound file that can be read
    seEmpty, // no audio at all
    seTooLong, // longer than the limit
    seReadError, // the file failed while it was being decoded
};

// A sound file that cannot be delivered; what() is an English sentence.
class ESoundError : public std::runtime_error
{
public:
    ESoundError(TSoundErrorKind ErrorKind, const std::string& Text)
        : std::runtime_error(Text)
        , Kind(ErrorKind)
    { }
    TSoundErrorKind Kind;
};

// What the file is, as a user would describe it.
struct TSoundInfo
{
    std::string Container; // "WAV", "MP3", "FLAC", "Ogg Vorbis", "Opus", "AIFF", ...
    std::string Encoding; // "16-bit PCM", "A-law", "µ-law", "24-bit PCM", "float", ...
    int SampleRate = 0; // of the file, in Hz
    int Channels = 0; // of the file
    double Seconds = 0; // length of the message
    bool Converted = false; // false only for 8 kHz mono 16-bit PCM and A-law WAV files
};

// How the message's samples are held.
enum TSoundEncoding : uint8_t {
    snPcm16, // 16-bit signed samples, little-endian
    snALaw, // G.711 A-law bytes, as an A-law WAV file holds them
};

// A whole message at 8000 samples per second, one channel, cut into frames of 240
// samples (30 ms); the last frame is padded with silence.
class TSoundMessage
{
public:
    static constexpr size_t FrameSamples = 240;

    TSoundInfo Info;
    TSoundEncoding Encoding = snPcm16;
    // The samples. A PCM message of an odd number of bytes (a file cut short) keeps its
    // last byte, which becomes the low byte of a sample whose high byte is 0.
    std::string Data;

    size_t FrameCount() const;
    double Seconds() const;
    // The RTP payload of frame Index (0-based) for payload type 8 (PCMA) or 0 (PCMU):
    // 240 bytes. An A-law message is sent as its bytes for PCMA. Throws
    // std::invalid_argument for any other payload type or an index past the end.
    void EncodeFrame(size_t Index, uint8_t PayloadType, std::string& Payload) const;
};

// Reads a whole sound file into memory. 8 kHz mono 16-bit PCM and A-law WAV files are
// taken as they are; anything libsndfile reads (WAV of every encoding, AIFF, FLAC, Ogg
// Vorbis, Opus, MP3) is mixed down to one channel and resampled to 8 kHz. A message
// longer than MaxSeconds is refused, and so is a file that decodes to far more samples
// than its size can hold. The check ends (seReadError) once *Cancel holds, when given.
// Throws ESoundError.
TSoundMessage LoadSoundMessage(const std::string& FileName, double MaxSeconds = 3600,
                               const std::atomic<bool>* Cancel = nullptr);

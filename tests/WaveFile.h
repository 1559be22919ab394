// WAV files made in code, for the tests and benchmarks: every field of the header can
// be set, so that refused and odd files are as easy to make as valid ones.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

inline void AppendLittle(std::string& Bytes, uint32_t Value, int Size)
{
    for (int i = 0; i < Size; ++i)
        Bytes += static_cast<char>((Value >> (8 * i)) & 0xFF);
}

// The pieces of a WAV file, in file order. The defaults make a valid 16-bit PCM file.
struct TWave
{
    std::string Riff = "RIFF";
    std::string Form = "WAVE";
    std::string Junk; // chunks before "fmt "
    std::string FmtId = "fmt ";
    uint32_t FmtSize = 16;
    uint16_t Code = 1;
    uint16_t Channels = 1;
    uint32_t Rate = 8000;
    uint32_t ByteRate = 16000;
    uint16_t Align = 2;
    uint16_t Bits = 16;
    std::string FmtExtra; // bytes after the 16 standard ones
    std::string Before; // chunks between "fmt " and "data"
    std::string Data;
    int64_t DataSize = -1; // the data chunk's size field; -1: the length of Data
    bool WithData = true;

    static TWave ALaw()
    {
        TWave Wave;
        Wave.Code = 6;
        Wave.ByteRate = 8000;
        Wave.Align = 1;
        Wave.Bits = 8;
        return Wave;
    }

    std::string Bytes() const
    {
        std::string Body = Form + Junk + FmtId;
        AppendLittle(Body, FmtSize, 4);
        AppendLittle(Body, Code, 2);
        AppendLittle(Body, Channels, 2);
        AppendLittle(Body, Rate, 4);
        AppendLittle(Body, ByteRate, 4);
        AppendLittle(Body, Align, 2);
        AppendLittle(Body, Bits, 2);
        Body += FmtExtra + Before;
        if (WithData) {
            Body += "data";
            AppendLittle(Body, static_cast<uint32_t>(DataSize < 0 ? Data.size() : DataSize), 4);
            Body += Data;
        }
        std::string File = Riff;
        AppendLittle(File, static_cast<uint32_t>(Body.size()), 4);
        return File + Body;
    }
};

// A plain file of the given format code, channels, rate and bits, with consistent
// byte rate and block alignment.
inline std::string WaveBytes(uint16_t Code, uint16_t Channels, uint32_t Rate, uint16_t Bits,
                             const std::string& Data)
{
    TWave Wave;
    Wave.Code = Code;
    Wave.Channels = Channels;
    Wave.Rate = Rate;
    Wave.Bits = Bits;
    Wave.ByteRate = Rate * Channels * Bits / 8;
    Wave.Align = static_cast<uint16_t>(Channels * Bits / 8);
    Wave.Data = Data;
    return Wave.Bytes();
}

// A 16-bit PCM file at 8 kHz of Seconds seconds: a quiet 440 Hz tone.
inline std::string ToneWave(double Seconds)
{
    TWave Wave;
    const size_t Samples = static_cast<size_t>(Seconds * 8000);
    for (size_t Index = 0; Index < Samples; ++Index)
        AppendLittle(Wave.Data,
                     static_cast<uint16_t>(static_cast<int16_t>(
                         3000 * std::sin(2 * 3.14159265358979 * 440 * Index / 8000.0))),
                     2);
    return Wave.Bytes();
}

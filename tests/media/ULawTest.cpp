#include "media/Sound.h"
#include "media/Waves.h"

#include "MediaTestSupport.h"

#include <cmath>

namespace {

// G.711 µ-law written out from its table of decision values rather than from bits:
// the 14-bit magnitude scale is cut into 8 segments ending at 31, 95, 223, 479, 991,
// 2015, 4063 and 8159, each of 16 intervals (the very first one is 1 wide, the rest of
// segment 0 are 2 wide, each later segment twice as wide as the one before); magnitudes
// past the last decision value fall into the last interval. Interval n (counted from 0)
// is sent as 0xFF - n for a positive sample and 0x7F - n for a negative one. A 16-bit
// sample is scaled to 14 bits by flooring division by 4, and a negative 14-bit value v
// has the magnitude -v - 1 (ITU-T G.191's reference encoder).
unsigned char ReferenceULaw(int Sample)
{
    static const std::vector<int> Upper = [] {
        std::vector<int> Bounds;
        const int Ends[] = { 31, 95, 223, 479, 991, 2015, 4063, 8159 };
        int Start = -1;
        for (int Segment = 0; Segment < 8; ++Segment) {
            const int Width = (Ends[Segment] - Start) / 16;
            for (int k = 1; k <= 16; ++k)
                Bounds.push_back(Start + Width * k);
            Start = Ends[Segment];
        }
        return Bounds;
    }();
    const int Value = static_cast<int>(std::floor(Sample / 4.0));
    const int Magnitude = Value < 0 ? -Value - 1 : Value;
    size_t Interval = 0;
    while (Interval + 1 < Upper.size() && Magnitude >= Upper[Interval])
        ++Interval;
    return static_cast<unsigned char>((Value < 0 ? 0x7F : 0xFF) - Interval);
}

} // namespace

TEST(ULawEncoder, EverySampleValueMatchesTheDecisionTable)
{
    // The table itself, at its corners.
    EXPECT_EQ(ReferenceULaw(0), 0xFF);
    EXPECT_EQ(ReferenceULaw(4), 0xFE);
    EXPECT_EQ(ReferenceULaw(-1), 0x7F);
    EXPECT_EQ(ReferenceULaw(32767), 0x80);
    EXPECT_EQ(ReferenceULaw(-32768), 0x00);

    int Mismatches = 0;
    for (int Sample = -32768; Sample <= 32767; ++Sample) {
        const unsigned Ours = LinearToULaw(static_cast<int16_t>(Sample));
        if (Ours != ReferenceULaw(Sample) && ++Mismatches <= 10)
            ADD_FAILURE() << "sample " << Sample << ": 0x" << std::hex << Ours << ", expected 0x"
                          << unsigned { ReferenceULaw(Sample) };
    }
    EXPECT_EQ(Mismatches, 0);

    // The buffer form: little-endian samples, one byte each.
    std::string Pcm, Expected;
    for (int Sample : { 0, 1000, -1000, 32767, -32768, 2048 }) {
        MediaTest::AppendLittle(Pcm, static_cast<uint16_t>(Sample), 2);
        Expected += static_cast<char>(ReferenceULaw(Sample));
    }
    std::string Encoded;
    PcmToULaw(Pcm, Encoded);
    EXPECT_EQ(MediaTest::Hex(Encoded), MediaTest::Hex(Expected));
}

TEST(ALawDecoder, EveryCodeDecodesToAValueThatEncodesBackToIt)
{
    for (int Code = 0; Code < 256; ++Code) {
        const int16_t Linear = ALawToLinear(static_cast<uint8_t>(Code));
        EXPECT_EQ(LinearToALaw(Linear), Code) << "code " << Code << " decodes as " << Linear;
        // Codes differing only in the sign bit decode to opposite values.
        EXPECT_EQ(ALawToLinear(static_cast<uint8_t>(Code ^ 0x80)), -Linear) << "code " << Code;
    }
    EXPECT_EQ(ALawToLinear(0xD5), 8); // the smallest positive step's middle
    EXPECT_EQ(ALawToLinear(0xAA), 32256); // the largest
}

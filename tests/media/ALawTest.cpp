/*
 * Checks PcmToALaw against three sources: hand-picked codes, a second encoder written from the
 * rule, and the sizes of its output. Samples travel as ints, are packed into little-endian 16-bit
 * bytes and come back as one code byte per sample. Since the encoder takes input in blocks of 160
 * bytes, the tests feed it multiples of 80 samples, except where other sizes are the point.
 */
#include "media/Waves.h"

#include "MediaTestSupport.h"

namespace {

// The cast keeps the two's complement bits, so -8 is packed as 0xFFF8. A sample takes two bytes,
// so 80 of them fill one block.
std::string SampleBytes(const std::vector<int>& Samples)
{
    std::string Bytes;
    for (int Sample : Samples)
        MediaTest::AppendLittle(Bytes, static_cast<uint16_t>(Sample), 2);
    return Bytes;
}

// The encoding rule, written out from its definition: sign and magnitude (negative
// samples offset by 8), the first segment row whose bound exceeds the magnitude, four
// mantissa bits, and the even-bit inversion folded into the sign mask.
unsigned char ReferenceALaw(int Sample)
{
    struct TRow
    {
        int Bound;
        int Segment;
        int Shift;
    };
    // The first row that fits wins, so the bounds must stay in rising order. 2048 is not below
    // 2048 and falls to the 4096 row: 2048 >> 7 is 16, its low four bits are 0, and 0x40 ^ 0xD5
    // gives 0x95.
    static const TRow Rows[]
        = { { 256, 0x00, 4 },  { 512, 0x10, 4 },  { 1024, 0x20, 5 },  { 2048, 0x30, 6 },
            { 4096, 0x40, 7 }, { 8192, 0x50, 8 }, { 16384, 0x60, 9 }, { 32768, 0x70, 10 } };
    const int Mask = Sample < 0 ? 0x55 : 0xD5;
    int Magnitude = Sample < 0 ? -Sample - 8 : Sample;
    // Samples from -1 to -7 come out negative after the offset and share the code of magnitude 0,
    // which is 0x55.
    if (Magnitude < 0)
        Magnitude = 0;
    for (const TRow& Row : Rows)
        if (Magnitude < Row.Bound)
            return static_cast<unsigned char>(Mask
                                              ^ (Row.Segment | ((Magnitude >> Row.Shift) & 0x0F)));
    ADD_FAILURE() << "sample " << Sample << " fits no segment";
    return 0;
}

} // namespace

TEST(ALawEncoder, KnownSamplesEncodeAsGiven)
{
    // The values sit on both sides of a step: 15 and 16, 255 and 256, -23 and -24. For -24 the
    // magnitude is 16, so 0x55 ^ 0x01 gives 0x54.
    const std::vector<std::pair<int, unsigned char>> Cases = {
        { 0, 0xD5 },    { 15, 0xD5 },    { 16, 0xD4 },     { 255, 0xDA }, { 256, 0xC5 },
        { 2048, 0x95 }, { 32767, 0xAA }, { -1, 0x55 },     { -7, 0x55 },  { -8, 0x55 },
        { -23, 0x55 },  { -24, 0x54 },   { -32768, 0x2A },
    };
    for (const auto& [Sample, Code] : Cases) {
        std::string Encoded;
        PcmToALaw(SampleBytes(std::vector<int>(80, Sample)), Encoded);
        ASSERT_EQ(Encoded.size(), 80u);
        EXPECT_EQ(static_cast<unsigned char>(Encoded[0]), Code) << "sample " << Sample;
        EXPECT_EQ(Encoded, std::string(80, static_cast<char>(Code)));
    }
}

TEST(ALawEncoder, EverySampleValueMatchesTheReferenceRule)
{
    std::vector<int> All;
    for (int Sample = -32768; Sample <= 32767; ++Sample)
        All.push_back(Sample);
    // 65536 is not a multiple of 80; 65600 is 820 blocks. Without the extra zeros the encoder
    // would return nothing.
    All.resize(65600, 0); // whole blocks of 80 samples
    std::string Encoded;
    PcmToALaw(SampleBytes(All), Encoded);
    ASSERT_EQ(Encoded.size(), All.size());
    int Wrong = 0;
    for (size_t i = 0; i < All.size(); ++i) {
        const unsigned char Expected = ReferenceALaw(All[i]);
        // The count goes up for any mismatch, while only the first ten are printed.
        if (static_cast<unsigned char>(Encoded[i]) != Expected && ++Wrong <= 10)
            ADD_FAILURE() << "sample " << All[i] << ": got 0x" << std::hex
                          << static_cast<int>(static_cast<unsigned char>(Encoded[i]))
                          << ", expected 0x" << static_cast<int>(Expected);
    }
    EXPECT_EQ(Wrong, 0);
}

TEST(ALawEncoder, SamplesAreLittleEndian)
{
    // With the bytes read the wrong way round, 2048 and 8 would change places and so would the two
    // codes.
    std::string Source(160, '\0');
    Source[0] = '\x00';
    Source[1] = '\x08'; // 2048
    Source[2] = '\x08';
    Source[3] = '\x00'; // 8
    std::string Encoded;
    PcmToALaw(Source, Encoded);
    ASSERT_EQ(Encoded.size(), 80u);
    EXPECT_EQ(static_cast<unsigned char>(Encoded[0]), 0x95);
    EXPECT_EQ(static_cast<unsigned char>(Encoded[1]), 0xD5);
}

TEST(ALawEncoder, OnlyWholeBlocksOf160BytesAreEncoded)
{
    // A size that is not a multiple of 160 gives no output at all, not the blocks that would fit:
    // 479 yields 0, not 160.
    const std::vector<std::pair<size_t, size_t>> Cases
        = { { 480, 240 }, { 160, 80 }, { 0, 0 }, { 100, 0 }, { 479, 0 }, { 481, 0 } };
    for (const auto& [In, Out] : Cases) {
        // Text left in the output shows that it is replaced, even when nothing is encoded.
        std::string Encoded = "left over";
        PcmToALaw(std::string(In, '\0'), Encoded);
        EXPECT_EQ(Encoded.size(), Out) << In << " input bytes";
    }
}

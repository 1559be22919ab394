/*
 * Builds WAV files byte by byte from a TWave description, writes them to a temporary folder and
 * checks what OpenWave and WaveFormat make of them. A table of header variants runs through one
 * parameterized test, which expects either a format number or a refusal. Two further tests cover
 * files that end too early and paths that cannot be opened, where an EStreamError with an exact
 * text is expected. Each check also compares the number of open files before and after, so a
 * descriptor left open on any of these paths fails the test.
 */
#include "media/Waves.h"

#include "MediaTestSupport.h"

#include <sys/stat.h>

using namespace MediaTest;

namespace {

struct THeaderCase
{
    // Doubles as the test's name in gtest, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* Name;
    TWave Wave;
    // The value both OpenWave and WaveFormat must give: 1 for PCM, 6 for A-law, -1 for a refused
    // header.
    int Format;
};

// Test names show the case's name, not the bytes of the object.
void PrintTo(const THeaderCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

// Wave comes in by value, so the base a case starts from stays unchanged for the next one. Change
// is a plain function pointer, which means the lambdas passed here cannot capture anything.
TWave With(TWave Wave, void (*Change)(TWave&))
{
    Change(Wave);
    return Wave;
}

// The accepted cases rely on these bytes: four of them give the expected DataSize of 4, and 0x11
// must be the first byte read from the stream.
const std::string Samples = std::string("\x11\x22\x33\x44", 4);

std::vector<THeaderCase> HeaderCases()
{
    TWave Pcm;
    Pcm.Data = Samples;
    TWave ALaw = TWave::ALaw();
    ALaw.Data = Samples;
    return {
        { "ValidPcm", Pcm, 1 },
        { "ValidALaw", ALaw, 6 },
        { "ALawWithExtraFmtBytesAndFact",
          With(ALaw,
               [](TWave& W) {
                   // 18 is the 16 bytes of the basic fmt fields plus the 2 in FmtExtra; size and
                   // extra bytes have to be changed together or the chunk walk loses its place.
                   W.FmtSize = 18;
                   W.FmtExtra = std::string(2, '\0');
                   W.Before = Chunk("fact", std::string("\x04\x00\x00\x00", 4));
               }),
          6 },
        { "PcmWithListChunk",
          With(Pcm,
               [](TWave& W) {
                   // The length is given because the text contains zero bytes: 8 for INFOISFT, 4
                   // for the little-endian size 4, and 4 for abcd make 16.
                   W.Before = Chunk("LIST", std::string("INFOISFT\x04\0\0\0abcd", 16));
               }),
          1 },
        // RIFF pads a chunk of odd size with one byte, which the walk skips.
        { "PaddedOddChunkBeforeData",
          With(Pcm, [](TWave& W) { W.Before = Chunk("odd ", "xyz") + std::string(1, '\0'); }), 1 },
        { "PaddedOddFmtChunk",
          With(ALaw,
               [](TWave& W) {
                   // The size says 17 but two bytes follow the basic 16: one belongs to the chunk
                   // and the other is its pad byte.
                   W.FmtSize = 17;
                   W.FmtExtra = std::string(2, '\0');
               }),
          6 },
        { "JunkBeforeValidFmt",
          With(Pcm, [](TWave& W) { W.Junk = Chunk("JUNK", std::string(4, '\0')); }), -1 },
        { "LowerCaseRiff", With(Pcm, [](TWave& W) { W.Riff = "riff"; }), -1 },
        { "NotWave", With(Pcm, [](TWave& W) { W.Form = "AVI "; }), -1 },
        { "FmtSize14", With(Pcm, [](TWave& W) { W.FmtSize = 14; }), -1 },
        { "TwoChannels", With(Pcm, [](TWave& W) { W.Channels = 2; }), -1 },
        { "Rate16000", With(Pcm, [](TWave& W) { W.Rate = 16000; }), -1 },
        { "EightBitPcm",
          With(Pcm,
               [](TWave& W) {
                   // Align and ByteRate follow the new sample width, 1 byte x 8000 = 8000, so the
                   // header does not contradict itself and the refusal is due to the width.
                   W.Bits = 8;
                   W.Align = 1;
                   W.ByteRate = 8000;
               }),
          -1 },
        { "SixteenBitALaw",
          With(ALaw,
               [](TWave& W) {
                   // Again consistent with itself, 2 bytes x 8000 = 16000, which leaves the sample
                   // width for A-law as the reason to refuse.
                   W.Bits = 16;
                   W.Align = 2;
                   W.ByteRate = 16000;
               }),
          -1 },
        { "PcmWrongByteRate", With(Pcm, [](TWave& W) { W.ByteRate = 8000; }), -1 },
        { "MuLaw", With(ALaw, [](TWave& W) { W.Code = 7; }), -1 },
        { "Extensible", With(Pcm, [](TWave& W) { W.Code = 65534; }), -1 },
    };
}

} // namespace

class WaveHeader : public testing::TestWithParam<THeaderCase>
{
};

TEST_P(WaveHeader, IsAcceptedOrRefusedAndTheFileIsClosed)
{
    const THeaderCase& Case = GetParam();
    TTempFolder Folder;
    const std::string File = Folder.Write("case.wav", Case.Wave.Bytes());
    // Counted after the file is written and before it is opened, so only what OpenWave and
    // WaveFormat leave open can change it.
    const int FilesBefore = OpenFileCount();
    {
        // 99 and -7 are results no case expects from a read, so they show whether OpenWave wrote
        // to its output parameters.
        int Format = 99;
        int32_t DataSize = -7;
        // The stream lives only in this inner block; its file must be closed by the time the files
        // are counted again below.
        TFileStream Stream = OpenWave(File, Format, DataSize);
        EXPECT_EQ(Format, Case.Format);
        if (Case.Format != -1) {
            EXPECT_EQ(DataSize, 4);
            char First = 0;
            Stream.ReadBuffer(&First, 1);
            EXPECT_EQ(First, '\x11') << "the stream stands at the first data byte";
        } else {
            EXPECT_EQ(DataSize, -7) << "DataSize is written only for an accepted file";
        }
    }
    EXPECT_EQ(WaveFormat(File), Case.Format);
    EXPECT_EQ(OpenFileCount(), FilesBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaveHeader, testing::ValuesIn(HeaderCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Files whose header or chunk walk runs out of bytes.
TEST(WaveReader, ShortFilesAndLostChunkWalksRaiseTheReadErrorAndCloseTheFile)
{
    TWave NoData;
    NoData.WithData = false;
    TWave Huge; // a chunk size of 2^31 and more is still a forward skip
    // The third argument replaces the size written in the chunk header while the body stays empty.
    // As a signed 32-bit number, 0x80000000 would be negative and send the walk backwards.
    Huge.Before = Chunk("big ", "", 0x80000000u);
    Huge.Data = Samples;
    TWave HugeFmt;
    // As a signed 32-bit number this is -1, and as an odd size it would wrap to 0 if a pad byte
    // were added in 32 bits.
    HugeFmt.FmtSize = 0xFFFFFFFFu;
    // A writer that left out the pad byte after an odd chunk: the walk reads the next
    // header one byte late, and that misread size points far beyond the end.
    TWave Unpadded;
    // Skipping 3 bytes plus a pad eats the d of "data". The next id is then "ata" and 0x04, and
    // its size is read from 00 00 00 11, which is 0x11000000 or about 285 million.
    Unpadded.Before = Chunk("odd ", "xyz");
    Unpadded.Data = Samples;
    // The cuts fall at field borders: 20 bytes end right after the fmt chunk's 8-byte header (12 +
    // 8), and 35 is one byte short of a complete 16-byte fmt chunk (12 + 8 + 16 = 36).
    const std::vector<std::pair<const char*, std::string>> Cases = {
        { "twenty bytes", TWave().Bytes().substr(0, 20) },
        { "35 bytes", TWave().Bytes().substr(0, 35) },
        { "empty", "" },
        { "no data chunk", NoData.Bytes() },
        { "chunk header cut", NoData.Bytes() + "dat" },
        { "huge chunk size", Huge.Bytes() },
        { "huge fmt size", HugeFmt.Bytes() },
        { "unpadded odd chunk", Unpadded.Bytes() },
    };
    TTempFolder Folder;
    for (const auto& [Name, Bytes] : Cases) {
        SCOPED_TRACE(Name);
        const std::string File = Folder.Write("short.wav", Bytes);
        const int FilesBefore = OpenFileCount();
        int Format = 99;
        int32_t DataSize = 0;
        try {
            OpenWave(File, Format, DataSize);
            ADD_FAILURE() << "no error";
        } catch (const EStreamError& Error) {
            EXPECT_STREQ(Error.what(), "Stream read error");
        }
        // Format must have changed from 99 to -1 although the call threw, so a caller that catches
        // the error does not see a stale format.
        EXPECT_EQ(Format, -1);
        EXPECT_THROW(WaveFormat(File), EStreamError);
        EXPECT_EQ(OpenFileCount(), FilesBefore);
    }
}

TEST(WaveReader, FilesThatCannotBeOpenedNameTheirFullPathAndTheCause)
{
    TTempFolder Folder;
    const auto Expect = [](const std::string& Name, const std::string& Text) {
        SCOPED_TRACE(Name);
        const int FilesBefore = OpenFileCount();
        try {
            WaveFormat(Name);
            ADD_FAILURE() << "no error";
        } catch (const EStreamError& Error) {
            EXPECT_EQ(Error.what(), Text);
        }
        EXPECT_EQ(OpenFileCount(), FilesBefore);
    };
    const std::string Missing = (Folder.Path / "missing.wav").string();
    Expect(Missing, "Cannot open file \"" + Missing + "\". No such file or directory");
    Expect(Folder.Path.string(),
           "Cannot open file \"" + Folder.Path.string() + "\". Is a directory");

    // A relative name is shown as the full path.
    const auto Here = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back below before the
    // remaining checks.
    std::filesystem::current_path(Folder.Path);
    Expect("sub/../nothing.wav",
           "Cannot open file \"" + (Folder.Path / "nothing.wav").string()
               + "\". No such file or directory");
    std::filesystem::current_path(Here);

    // A FIFO must neither block the open nor be read.
    const std::string Fifo = (Folder.Path / "fifo.wav").string();
    // With no writer at the other end, an ordinary blocking open for reading would wait here for
    // ever.
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    Expect(Fifo, "Cannot open file \"" + Fifo + "\". Invalid argument");

    if (::geteuid() != 0) { // root reads every file
        // The content is a valid wave file, so only the missing permission can make it fail.
        const std::string Locked = Folder.Write("locked.wav", TWave().Bytes());
        ::chmod(Locked.c_str(), 0);
        Expect(Locked, "Cannot open file \"" + Locked + "\". Permission denied");
    }
}

// Fuzz target: OpenWave and WaveFormat over a file of any content. A file must end in
// acceptance, refusal or the read error, never a crash, a hang or a large allocation,
// and the file must be closed afterwards.
#include "media/Waves.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The input lives in an in-memory file, reached through its /proc name.
struct TMemoryFile
{
    int Descriptor = ::memfd_create("wave", MFD_CLOEXEC);
    std::string Name = "/proc/self/fd/" + std::to_string(Descriptor);

    void Fill(const uint8_t* Data, size_t Size) const
    {
        if (::ftruncate(Descriptor, 0) != 0
            || ::pwrite(Descriptor, Data, Size, 0) != static_cast<ssize_t>(Size))
            std::abort();
    }
};

bool IsOpen(int Descriptor)
{
    return Descriptor != -1 && ::fcntl(Descriptor, F_GETFD) != -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static const TMemoryFile File;
    File.Fill(Data, Size);

    int StreamHandle = -1;
    bool Failed = false;
    int Format = 99;
    int32_t DataSize = 0;
    try {
        TFileStream Stream = OpenWave(File.Name, Format, DataSize);
        StreamHandle = Stream.Handle();
        if (Format != -1 && Format != 1 && Format != 6)
            std::abort();
        if (Format != -1) {
            // The stream stands inside or at the end of the data that was read: a
            // small read either succeeds or fails cleanly.
            char Sample[4];
            try {
                Stream.ReadBuffer(Sample, sizeof Sample);
            } catch (const EStreamError&) { }
        }
    } catch (const EStreamError& Error) {
        if (std::strcmp(Error.what(), "Stream read error") != 0)
            std::abort();
        if (Format != -1)
            std::abort();
        Failed = true;
    }
    if (IsOpen(StreamHandle))
        std::abort(); // the stream has closed its file

    // WaveFormat comes to the same verdict.
    try {
        if (WaveFormat(File.Name) != Format || Failed)
            std::abort();
    } catch (const EStreamError&) {
        if (!Failed)
            std::abort();
    }
    return 0;
}

// Fuzz target: LoadSoundMessage over a file of any content. Every file ends in a
// message or an ESoundError, never a crash, a hang or an allocation of the size that a
// header announces (libFuzzer's -malloc_limit_mb catches that), and no file is left open.
#include "media/Sound.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A short limit keeps each input quick: a tiny compressed file may decode to hours.
constexpr double MaxSeconds = 5;

struct TMemoryFile
{
    int Descriptor = ::memfd_create("sound", MFD_CLOEXEC);
    std::string Name = "/proc/self/fd/" + std::to_string(Descriptor);

    void Fill(const uint8_t* Data, size_t Size) const
    {
        if (::ftruncate(Descriptor, 0) != 0
            || ::pwrite(Descriptor, Data, Size, 0) != static_cast<ssize_t>(Size)) {
            perror("fill");
            std::abort();
        }
    }
};

int OpenFiles()
{
    int Count = 0;
    if (DIR* Folder = ::opendir("/proc/self/fd")) {
        while (::readdir(Folder))
            ++Count;
        ::closedir(Folder);
    }
    return Count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static const TMemoryFile File;
    File.Fill(Data, Size);
    const int Before = OpenFiles();
    try {
        const TSoundMessage Message = LoadSoundMessage(File.Name, MaxSeconds);
        const size_t Frames = Message.FrameCount();
        if (Message.Data.empty() || Frames == 0 || Message.Seconds() > MaxSeconds + 0.001)
            std::abort();
        std::string Payload;
        Message.EncodeFrame(Frames - 1, 8, Payload);
        Message.EncodeFrame(0, 0, Payload);
        if (Payload.size() != TSoundMessage::FrameSamples)
            std::abort();
    } catch (const ESoundError& Error) {
        if (Error.Kind > seReadError || Error.what()[0] == '\0')
            std::abort();
    }
    if (OpenFiles() != Before)
        std::abort();
    return 0;
}

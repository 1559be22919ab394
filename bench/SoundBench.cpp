// Conversion of a long sound file into a message: a 10-minute 48 kHz stereo file, as
// 16-bit WAV and as 128 kbit/s MP3 (made with sox), loaded by LoadSoundMessage in a
// fresh child process each, so that its peak resident memory is the load's own.
// Reports the speed as multiples of real time and the peak memory against the size of
// the converted message (8 kHz mono 16-bit).
//
// Usage: tonecast_bench_sound [--minutes N]   (default 10; needs sox and libsox-fmt-mp3)
#include "media/Sound.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A field of /proc/self/status in KiB.
long StatusKiB(const char* Field)
{
    std::ifstream Status("/proc/self/status");
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind(Field, 0) == 0)
            return std::atol(Line.c_str() + std::strlen(Field));
    return -1;
}

struct TLoad
{
    double Seconds = -1; // wall time of the load
    double AudioSeconds = -1; // length of the message
    long PeakKiB = -1; // resident memory added at the peak
    size_t MessageBytes = 0;
    bool Converted = false;
};

// Loads File in a child process and returns its figures.
TLoad LoadInChild(const std::string& File)
{
    int Pipe[2];
    if (::pipe(Pipe) != 0)
        return {};
    const pid_t Child = ::fork();
    if (Child == 0) {
        ::close(Pipe[0]);
        TLoad Load;
        const long Before = StatusKiB("VmRSS:");
        const auto Begin = std::chrono::steady_clock::now();
        try {
            const TSoundMessage Message = LoadSoundMessage(File);
            Load.Seconds
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin).count();
            Load.PeakKiB = StatusKiB("VmHWM:") - Before;
            Load.AudioSeconds = Message.Seconds();
            Load.MessageBytes = Message.Data.size();
            Load.Converted = Message.Info.Converted;
        } catch (const ESoundError& Error) {
            std::fprintf(stderr, "%s: %s\n", File.c_str(), Error.what());
        }
        const ssize_t Written = ::write(Pipe[1], &Load, sizeof Load);
        ::_exit(Written == sizeof Load ? 0 : 1);
    }
    ::close(Pipe[1]);
    TLoad Load;
    if (::read(Pipe[0], &Load, sizeof Load) != sizeof Load)
        Load = {};
    ::close(Pipe[0]);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    return Load;
}

} // namespace

int main(int argc, char** argv)
{
    int Minutes = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--minutes") == 0)
            Minutes = std::max(1, std::atoi(argv[i + 1]));
    if (std::system("command -v sox >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "sox is needed\n");
        return 1;
    }
    const std::filesystem::path Folder
        = std::filesystem::temp_directory_path() / ("tonecast-sound-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    const std::string Wav = (Folder / "long.wav").string();
    const std::string Mp3 = (Folder / "long.mp3").string();
    std::fprintf(stderr, "making %d minutes of 48 kHz stereo with sox...\n", Minutes);
    const std::string Make = "sox -n -r 48000 -c 2 -b 16 " + Wav + " synth "
        + std::to_string(Minutes * 60) + " sine 300-3000 pinknoise vol 0.4 2>/dev/null && sox "
        + Wav + " -C 128 " + Mp3 + " 2>/dev/null";
    if (std::system(Make.c_str()) != 0) {
        std::fprintf(stderr, "sox failed\n");
        std::filesystem::remove_all(Folder);
        return 1;
    }

    std::printf("| %-34s | %12s | %12s | %-12s |\n", "Figure", "WAV", "MP3", "target");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(14, '-').c_str());
    TLoad Loads[2];
    const std::string Files[2] = { Wav, Mp3 };
    for (int i = 0; i < 2; ++i) {
        std::fprintf(stderr, "loading %s...\n", Files[i].c_str());
        Loads[i] = LoadInChild(Files[i]);
    }
    const auto Row = [](const char* Name, double A, double B, const char* Target) {
        std::printf("| %-34s | %12.2f | %12.2f | %-12s |\n", Name, A, B, Target);
    };
    Row("file size (MiB)", std::filesystem::file_size(Wav) / 1048576.0,
        std::filesystem::file_size(Mp3) / 1048576.0, "");
    Row("message length (s)", Loads[0].AudioSeconds, Loads[1].AudioSeconds, "");
    Row("load time (s)", Loads[0].Seconds, Loads[1].Seconds, "");
    Row("speed (x real time)", Loads[0].AudioSeconds / Loads[0].Seconds,
        Loads[1].AudioSeconds / Loads[1].Seconds, ">= 200");
    Row("message (MiB)", Loads[0].MessageBytes / 1048576.0, Loads[1].MessageBytes / 1048576.0, "");
    Row("peak resident memory added (MiB)", Loads[0].PeakKiB / 1024.0, Loads[1].PeakKiB / 1024.0,
        "");
    Row("peak / message", Loads[0].PeakKiB * 1024.0 / static_cast<double>(Loads[0].MessageBytes),
        Loads[1].PeakKiB * 1024.0 / static_cast<double>(Loads[1].MessageBytes), "< 2");
    std::filesystem::remove_all(Folder);
    return Loads[0].Seconds > 0 && Loads[1].Seconds > 0 ? 0 : 1;
}

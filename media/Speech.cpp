/*
 * Runs a speech program or a shell command, feeds it the text and collects the sound it prints,
 * all from one thread. RenderSpeechTo connects a socket and two pipes to the child, then serves
 * all three in one poll loop until both outputs have closed, and only then asks for the exit
 * status. A single deadline, taken once the child has started, covers the loop and that wait. The
 * small owner types do the cleanup when an exception leaves partway. RenderSpeech aims the same
 * path at a file in memory and hands that to the sound loader.
 */
#include "media/Speech.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr size_t MaxErrorText = 4096; // of the program's standard error kept for the message

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class TDescriptor
{
public:
    explicit TDescriptor(int NewValue = -1)
        : Value(NewValue)
    { }
    ~TDescriptor() { Close(); }
    // A copy would close the same number twice, and by then it could belong to another file.
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    void Close()
    {
        if (Value != -1)
            ::close(Value);
        // With -1 a second Close does nothing, and the poll loop reads it as "this end is
        // finished".
        Value = -1;
    }
    int Value;
};

std::string SystemText(int Error)
{
    return std::system_category().message(Error);
}

// The program's standard error as one line: its last non-empty line, which is where
// programs put the reason they stopped.
std::string LastLine(std::string Text)
{
    // The trailing line ends go first, so "a\nb\n" gives "b" and not an empty line.
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' '))
        Text.pop_back();
    const size_t Start = Text.find_last_of('\n');
    return Start == std::string::npos ? Text : Text.substr(Start + 1);
}

// The running program: its process group is killed, and the process reaped, unless it
// has been waited for.
class TChild
{
public:
    pid_t Pid = -1;
    ~TChild()
    {
        if (Pid > 0)
            Kill();
    }
    // The negative number addresses the whole group; its id equals Pid because the child is
    // spawned as the leader of a new group. Called with Pid at -1 it would signal process 1, hence
    // the test in the destructor.
    void Kill()
    {
        ::kill(-Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
        Pid = -1;
    }
};

// A write may take only part of the data, so the rest is offered again until nothing is left or an
// error comes.
void WriteWhole(int Output, const char* Data, size_t Size)
{
    while (Size > 0) {
        const ssize_t Count = ::write(Output, Data, Size);
        if (Count < 0 && errno == EINTR)
            continue;
        if (Count <= 0)
            throw ESpeechError("the speech could not be stored: " + SystemText(errno));
        Data += Count;
        Size -= static_cast<size_t>(Count);
    }
}

} // namespace

// The size is tested before the third character is looked at. "en_GB" gives "en", while "eng", "C"
// and "de_DE" give "fr".
std::string DefaultVoiceFor(std::string_view Locale)
{
    // "en", "en_GB", "en_US.UTF-8", "en@euro"
    const bool English = Locale.starts_with("en")
        && (Locale.size() == 2 || Locale[2] == '_' || Locale[2] == '.' || Locale[2] == '@');
    return English ? "en" : "fr";
}

std::string DefaultVoice()
{
    for (const char* Name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        // A variable that is set but empty counts as unset, and the next one is tried.
        const char* Value = std::getenv(Name);
        if (Value && *Value)
            return DefaultVoiceFor(Value);
    }
    return DefaultVoiceFor("");
}

// Output stays open and belongs to the caller. It may already hold part of the sound when an
// exception is thrown, since each chunk is stored as it arrives.
void RenderSpeechTo(const TSpeechSettings& Settings, int Output)
{
    const bool OwnCommand = !Settings.Command.empty();
    const std::string Voice = Settings.Voice.empty() ? DefaultVoice() : Settings.Voice;
    const std::string Name = OwnCommand ? "the speech command" : Settings.Program;
    // The text goes only through the standard input: a stream socket, so that a program
    // that stops reading fails our send (MSG_NOSIGNAL) rather than raising SIGPIPE.
    int Input[2], Out[2], Err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Input) != 0)
        throw ESpeechError("cannot run " + Name + ": " + SystemText(errno));
    // Each pair gets its owners before the next call that can fail, so a throw below leaks
    // nothing.
    TDescriptor InputOurs(Input[0]), InputTheirs(Input[1]);
    if (::pipe2(Out, O_CLOEXEC) != 0)
        throw ESpeechError("cannot run " + Name + ": " + SystemText(errno));
    TDescriptor OutOurs(Out[0]), OutTheirs(Out[1]);
    if (::pipe2(Err, O_CLOEXEC) != 0)
        throw ESpeechError("cannot run " + Name + ": " + SystemText(errno));
    TDescriptor ErrOurs(Err[0]), ErrTheirs(Err[1]);

    std::vector<std::string> Arguments;
    if (OwnCommand)
        Arguments = { "/bin/sh", "-c", Settings.Command };
    else
        Arguments = { Settings.Program, "-v", Voice, "--stdout" };
    // These pointers lead into the strings of Arguments, which must stay unchanged until the
    // spawn.
    std::vector<char*> Argv;
    for (std::string& Argument : Arguments)
        Argv.push_back(Argument.data());
    Argv.push_back(nullptr);

    posix_spawn_file_actions_t Actions;
    posix_spawnattr_t Attributes;
    posix_spawn_file_actions_init(&Actions);
    // The copies made by dup2 lose the close-on-exec flag, so the program keeps just 0, 1 and 2 of
    // these descriptors.
    posix_spawn_file_actions_adddup2(&Actions, InputTheirs.Value, 0);
    posix_spawn_file_actions_adddup2(&Actions, OutTheirs.Value, 1);
    posix_spawn_file_actions_adddup2(&Actions, ErrTheirs.Value, 2);
    posix_spawnattr_init(&Attributes);
    // A group of its own, so that a timeout ends whatever the command started too; the
    // signals that we ignore are not ignored there.
    sigset_t Defaults;
    sigemptyset(&Defaults);
    sigaddset(&Defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&Attributes, &Defaults);
    posix_spawnattr_setpgroup(&Attributes, 0);
    posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    TChild Child;
    const int Spawned = OwnCommand
        ? ::posix_spawn(&Child.Pid, Argv[0], &Actions, &Attributes, Argv.data(), environ)
        : ::posix_spawnp(&Child.Pid, Argv[0], &Actions, &Attributes, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attributes);
    if (Spawned != 0) {
        // Pid is unspecified after a failed spawn; -1 keeps the destructor from killing some other
        // process.
        Child.Pid = -1;
        throw ESpeechError("cannot run " + Name + ": " + SystemText(Spawned));
    }
    // While our copies of the program's ends stayed open, the reads below would never see the end
    // of its output.
    InputTheirs.Close();
    OutTheirs.Close();
    ErrTheirs.Close();

    const auto Deadline = Clock::now() + Settings.Timeout;
    const auto TimedOut = [&] {
        return ESpeechError(Name + " did not finish within "
                            + std::to_string(Settings.Timeout.count()) + " ms");
    };
    std::string_view Text = Settings.Text;
    if (Text.empty())
        InputOurs.Close();
    std::string ErrorText;
    size_t Total = 0;
    std::vector<char> Buffer(65536);
    // Unsent text does not keep the loop going, but any process still holding one of the outputs
    // does, up to the deadline.
    while (OutOurs.Value != -1 || ErrOurs.Value != -1) {
        const auto Left
            = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
        if (Left.count() <= 0)
            throw TimedOut();
        // A closed end is -1 here, which poll skips with revents at 0, so its block below is not
        // entered.
        pollfd Waits[3] = { { OutOurs.Value, POLLIN, 0 },
                            { ErrOurs.Value, POLLIN, 0 },
                            { InputOurs.Value, POLLOUT, 0 } };
        const int Ready = ::poll(Waits, 3, static_cast<int>(std::min<int64_t>(Left.count(), 1000)));
        if (Ready < 0 && errno != EINTR)
            throw ESpeechError("cannot run " + Name + ": " + SystemText(errno));
        if (Ready <= 0)
            continue;
        if (Waits[2].revents) {
            // A blocking send could hang both sides: the program stuck on a full output pipe, and
            // us waiting for it to read.
            const ssize_t Sent
                = ::send(InputOurs.Value, Text.data(), Text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (Sent > 0)
                Text.remove_prefix(static_cast<size_t>(Sent));
            // All of it written, or a program that reads no more: the end of its input.
            if (Text.empty() || (Sent < 0 && errno != EAGAIN && errno != EINTR))
                InputOurs.Close();
        }
        // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
        // then returns 0.
        if (Waits[0].revents) {
            const ssize_t Count = ::read(OutOurs.Value, Buffer.data(), Buffer.size());
            if (Count > 0) {
                Total += static_cast<size_t>(Count);
                // Checked before the write, so Output never gets more than MaxBytes. With a limit
                // of 100000, two reads of 65536 make 131072 and the second is not stored.
                if (Total > Settings.MaxBytes)
                    throw ESpeechError(Name + " printed more than "
                                       + std::to_string(Settings.MaxBytes) + " bytes of sound");
                WriteWhole(Output, Buffer.data(), static_cast<size_t>(Count));
            } else if (Count == 0 || errno != EINTR) {
                OutOurs.Close();
            }
        }
        if (Waits[1].revents) {
            const ssize_t Count = ::read(ErrOurs.Value, Buffer.data(), Buffer.size());
            // Past the limit the text is still read, but dropped, so the program cannot block on a
            // full pipe. With 4000 bytes held and 500 read, 96 are added.
            if (Count > 0)
                ErrorText.append(Buffer.data(),
                                 std::min(static_cast<size_t>(Count),
                                          MaxErrorText - std::min(MaxErrorText, ErrorText.size())));
            else if (Count == 0 || errno != EINTR)
                ErrOurs.Close();
        }
    }

    int Status = 0;
    // A program can close its outputs and keep running, so the wait polls and watches the deadline
    // instead of blocking.
    for (;;) {
        const pid_t Done = ::waitpid(Child.Pid, &Status, WNOHANG);
        if (Done == Child.Pid)
            break;
        if (Done < 0 && errno != EINTR)
            throw ESpeechError("cannot run " + Name + ": " + SystemText(errno));
        if (Clock::now() >= Deadline)
            throw TimedOut();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the number may be given to a new process, so the destructor must not signal it.
    Child.Pid = -1;
    const std::string Said = LastLine(ErrorText);
    if (WIFSIGNALED(Status))
        throw ESpeechError(Name + " was ended by signal " + std::to_string(WTERMSIG(Status))
                           + (Said.empty() ? "" : ": " + Said));
    if (WEXITSTATUS(Status) != 0)
        throw ESpeechError(Name + " failed (exit status " + std::to_string(WEXITSTATUS(Status))
                           + ")" + (Said.empty() ? "" : ": " + Said));
    if (Total == 0)
        throw ESpeechError(Name + " gave no sound" + (Said.empty() ? "" : ": " + Said));
}

TSoundMessage RenderSpeech(const TSpeechSettings& Settings)
{
    // The sound is kept in memory and read back through its /proc name, as a file.
    TDescriptor Sound(::memfd_create("tonecast-speech", MFD_CLOEXEC));
    if (Sound.Value == -1)
        throw ESpeechError("the speech could not be stored: " + SystemText(errno));
    RenderSpeechTo(Settings, Sound.Value);
    // Opening the /proc name gives a new file position at 0, although the writing left Sound's own
    // at the end. Sound must stay open until the loader returns.
    return LoadSoundMessage("/proc/self/fd/" + std::to_string(Sound.Value), Settings.MaxSeconds);
}

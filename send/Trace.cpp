#include "send/Trace.h"

#include "send/Report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TTraceWriter::~TTraceWriter()
{
    if (Owned)
        std::fclose(File);
}

bool TTraceWriter::Open(const std::string& Name, bool JsonOnStdout, std::string& Error)
{
    if (Name.empty())
        return true;
    if (Name == "-") {
        // The far end's text never mixes into the JSON lines.
        File = JsonOnStdout ? stderr : stdout;
        return true;
    }
    const std::string Prefix = "--trace \"" + Name + "\": ";
    // The trace holds Call-IDs and digest answers: readable by its owner only. A symlink
    // is never followed (its target would be overwritten), and a FIFO never waited on.
    const int Descriptor = ::open(
        Name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (Descriptor == -1) {
        // ENXIO: a FIFO that nobody reads.
        const int Code = errno;
        Error = Prefix
            + (Code == ELOOP       ? std::string("is a symbolic link")
                   : Code == ENXIO ? std::string("not a regular file")
                                   : std::string(std::strerror(Code)));
        return false;
    }
    struct stat Status
    {
    };
    const char* Refused = nullptr;
    if (::fstat(Descriptor, &Status) != 0)
        Refused = std::strerror(errno);
    else if (!S_ISREG(Status.st_mode))
        Refused = "not a regular file";
    else if (Status.st_uid != ::geteuid())
        Refused = "owned by another user";
    // An existing file of ours: emptied, and readable by us only from now on.
    else if (::fchmod(Descriptor, 0600) != 0 || ::ftruncate(Descriptor, 0) != 0
             || ::fcntl(Descriptor, F_SETFL, 0) != 0 || !(File = ::fdopen(Descriptor, "w")))
        Refused = std::strerror(errno);
    if (Refused) {
        Error = Prefix + Refused;
        ::close(Descriptor);
        return false;
    }
    Owned = true;
    return true;
}

void TTraceWriter::Write(const std::string& Destination, const TTraceRecord& Record)
{
    std::string Text;
    Text.reserve(Record.Text.size());
    for (size_t At = 0; At < Record.Text.size(); ++At)
        if (!(Record.Text[At] == '\r' && At + 1 < Record.Text.size()
              && Record.Text[At + 1] == '\n'))
            Text += Record.Text[At];
    if (Text.empty() || Text.back() != '\n')
        Text += '\n';
    std::fprintf(File, "%s %s %s %s %s [%s]\n%s\n", UtcText(Record.Time).c_str(),
                 Record.Sent ? "sent" : "received", Record.Local.c_str(), Record.Sent ? "->" : "<-",
                 Record.Remote.c_str(), Destination.c_str(), Text.c_str());
    std::fflush(File);
}

#include "send/Trace.h"

#include "send/Report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TTraceWriter::~TTraceWriter()
{
    if (Owned)
        std::fclose(File);
}

bool TTraceWriter::Open(const std::string& Name, std::string& Error)
{
    if (Name.empty())
        return true;
    if (Name == "-") {
        File = stdout;
        return true;
    }
    // The trace holds Call-IDs and digest answers: readable by its owner only.
    const int Descriptor = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (Descriptor == -1 || !(File = ::fdopen(Descriptor, "w"))) {
        Error = "--trace: cannot create \"" + Name + "\": " + std::strerror(errno);
        if (Descriptor != -1)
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

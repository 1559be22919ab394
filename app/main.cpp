// Tonecast: delivers a recorded sound message to a telephone number over SIP.

#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/Dialogs.h"
#include "app/Language.h"
#include "app/TonecastForm.h"
#include "net/UDP.h"

#include <QIcon>
#include <QLocale>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool Set(const char* Name)
{
    const char* Value = std::getenv(Name);
    return Value && *Value;
}

} // namespace

int main(int argc, char** argv)
{
    // The values are the user's own: Qt sees none of them, so that a value such as
    // "-style" is never taken as one of Qt's options.
    const std::vector<std::string> Arguments(argv + 1, argv + argc);
    TCommandLine CommandLine = ParseCommandLine(Arguments);
    if (!CommandLine.Error.empty()) {
        std::fprintf(stderr, "tonecast: %s\n%s", CommandLine.Error.c_str(),
                     CommandLineShortUsage().c_str());
        return 2;
    }
    // The third value is the account's password (or its digest, which opens the account
    // as well). It has been copied: the process's own argument area is cleared, so that
    // other local users no longer read it through ps or /proc/PID/cmdline.
    if (CommandLine.PasswordArgument >= 0) {
        char* Secret = argv[CommandLine.PasswordArgument + 1];
        std::memset(Secret, 0, std::strlen(Secret));
    }
    // The password from the environment is taken once and not passed on.
    if (const char* Password = std::getenv(PasswordVariable)) {
        CommandLine.EnvironmentPassword = Password;
        ::unsetenv(PasswordVariable);
    }
    if (CommandLine.Help || CommandLine.Version) {
        std::fputs((CommandLine.Help ? CommandLineUsage() : VersionText()).c_str(), stdout);
        return 0;
    }
    // Qt would abort without a display; say what to use instead.
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
        std::fputs("tonecast: no graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                   "To send a message without a window, use tonecast-send "
                   "(see 'man tonecast-send').\n",
                   stderr);
        return 2;
    }
    NetworkStartup();

    int QtArgc = 1;
    char* QtArgv[] = { argv[0], nullptr };
    TApplication Application(QtArgc, QtArgv);
    TApplication::setApplicationName(QStringLiteral("Tonecast"));
    TApplication::setApplicationVersion(QStringLiteral(TONECAST_VERSION));
    TApplication::setDesktopFileName(QStringLiteral(TONECAST_APP_ID));
    TApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tonecast")));
    InstallTranslations(WindowLanguage(QLocale::system()), TranslationDirectories());
    if (TraceEnabled())
        Trace(CurrentLanguage() == TLanguage::English ? QStringLiteral("language: English")
                                                      : QStringLiteral("language: French"));
    TMainForm MainForm(std::move(CommandLine));
    MainForm.show();
    return TApplication::exec();
}

/*
 * Keeps exceptions out of Qt's event loop: notify catches whatever a receiver throws, and
 * HandleException rethrows it to sort it by type, ending at most in a message box.
 */
#include "app/Application.h"

#include "app/Dialogs.h"
#include "net/UDP.h"

#include <stdexcept>

void HandleException(std::exception_ptr Error)
{
    try {
        // Error must hold an exception, since rethrowing a null pointer is undefined.
        std::rethrow_exception(std::move(Error));
    } catch (const EAbort&) {
        // The silent abort: the error code has been recorded where it happened.
    } catch (const std::exception& Other) {
        ShowMessage(QString::fromUtf8(Other.what()));
    } catch (...) {
        ShowMessage(QStringLiteral("Unknown error"));
    }
}

TApplication::TApplication(int& Argc, char** Argv)
    : QApplication(Argc, Argv)
{ }

bool TApplication::notify(QObject* Receiver, QEvent* Event)
{
    try {
        return QApplication::notify(Receiver, Event);
    } catch (...) {
        HandleException(std::current_exception());
        return false;
    }
}

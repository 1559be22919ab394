// The program's application object: the outermost handler of every event.
#pragma once

#include <QApplication>

#include <exception>
#include <utility>

// Handles an exception that ended an event or a hand-over: the silent abort is
// discarded, any other error shows its text in a message box.
void HandleException(std::exception_ptr Error);

// Runs Work and hands whatever it throws to HandleException, so that no exception
// crosses Qt's event loop.
template <typename TWork> void RunGuarded(TWork&& Work)
{
    try {
        std::forward<TWork>(Work)();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

// The application object; its notify is the last place where an error is caught.
class TApplication : public QApplication
{
public:
    TApplication(int& Argc, char** Argv);
    bool notify(QObject* Receiver, QEvent* Event) override;
};

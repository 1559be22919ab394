// The window's modal boxes and file dialogs, which tests and the trace mode replace.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// A file open or save dialog: its settings, kept between its uses, and its last choice.
struct TFileDialog
{
    QString Filter; // pairs "description|pattern|description|pattern"
    QString DefaultExt; // added to a name typed without an extension
    QString InitialDir; // empty: the platform's choice
    bool Save = false; // a save dialog asks before replacing; an open one wants an existing file
    QString FileName; // the full name chosen last

    // Shows the dialog; true when a file was chosen (then in FileName).
    bool Execute(QWidget* Parent);
};

// The filter in Qt's form: "description (patterns)" entries joined by ";;", with the
// all-files pattern "*.*" as "*".
QString QtFileFilter(const QString& Filter);

// Stand-ins for the real boxes and dialogs, used instead of them when set.
struct TDialogHooks
{
    std::function<void(const QString& Text)> Message;
    std::function<bool(const QString& Text)> Question;
    std::function<bool(TFileDialog& Dialog)> FileDialog;
};
extern TDialogHooks DialogHooks;

// A modal message box with the text and an OK button.
void ShowMessage(const QString& Text);
// A modal confirmation box with Yes (the default) and No (also Escape); true for Yes.
bool AskYesNo(const QString& Text);

// Trace mode, for tests and benchmarks of the whole program (TONECAST_TRACE set and not
// empty): message texts are written to stderr instead of being shown in a box, questions
// are answered No, and the window reports when it is first shown.
bool TraceEnabled();
void Trace(const QString& Text);

/*
 * Shows messages, questions and file dialogs, with ways to do without the screen. ShowMessage and
 * AskYesNo try their hook first, then trace mode, and only then open a modal Qt box. The file
 * dialog has a hook but no trace branch, so it opens even in trace mode.
 */
#include "app/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

TDialogHooks DialogHooks;

bool TFileDialog::Execute(QWidget* Parent)
{
    // The hook takes over the whole result: it has to set FileName itself when it returns true.
    if (DialogHooks.FileDialog)
        return DialogHooks.FileDialog(*this);
    QFileDialog Dialog(Parent, QString(), InitialDir, QtFileFilter(Filter));
    Dialog.setAcceptMode(Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    Dialog.setFileMode(Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    Dialog.setDefaultSuffix(DefaultExt);
    Dialog.setSizeGripEnabled(true);
    if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty())
        return false;
    FileName = Dialog.selectedFiles().constFirst();
    return true;
}

QString QtFileFilter(const QString& Filter)
{
    const QStringList Parts = Filter.split(u'|');
    QStringList Entries;
    // Parts are taken in pairs, and a last description without a pattern is dropped.
    // "Sound|*.wav;*.au|All|*.*" becomes "Sound (*.wav *.au);;All (*)".
    for (qsizetype Index = 0; Index + 1 < Parts.size(); Index += 2) {
        QString Description = Parts[Index];
        QStringList Patterns = Parts[Index + 1].split(u';', Qt::SkipEmptyParts);
        for (QString& Pattern : Patterns) {
            if (Pattern == u"*.*")
                Pattern = QStringLiteral("*");
        }
        QString Joined = Patterns.join(u' ');
        // Qt reads the patterns from the parentheses at the end of the description.
        if (!Description.endsWith(QLatin1Char('(') + Joined + QLatin1Char(')')))
            Description += QStringLiteral(" (") + Joined + QLatin1Char(')');
        Entries << Description;
    }
    return Entries.join(QStringLiteral(";;"));
}

void ShowMessage(const QString& Text)
{
    if (DialogHooks.Message) {
        DialogHooks.Message(Text);
        return;
    }
    if (TraceEnabled()) {
        Trace(QStringLiteral("message: ") + Text);
        return;
    }
    QMessageBox::information(QApplication::activeWindow(), QApplication::applicationName(), Text);
}

bool AskYesNo(const QString& Text)
{
    if (DialogHooks.Question)
        return DialogHooks.Question(Text);
    if (TraceEnabled()) {
        Trace(QStringLiteral("question: ") + Text);
        return false;
    }
    QMessageBox Box(QMessageBox::Question, QStringLiteral("Confirmation"), Text,
                    QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
    Box.setDefaultButton(QMessageBox::Yes);
    Box.setEscapeButton(QMessageBox::No);
    return Box.exec() == QMessageBox::Yes;
}

bool TraceEnabled()
{
    // The environment is read once, on the first call; a later change of the variable has no
    // effect.
    static const bool Enabled = [] {
        const char* Value = std::getenv("TONECAST_TRACE");
        return Value && *Value;
    }();
    return Enabled;
}

void Trace(const QString& Text)
{
    std::fprintf(stderr, "tonecast: %s\n", Text.toUtf8().constData());
    std::fflush(stderr);
}

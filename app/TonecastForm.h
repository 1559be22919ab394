// The main window: the account, destination and sound file fields, the buttons that send,
// stop and save, and the one area that shows how a send goes and how it ended.
#pragma once

#include "app/CommandLine.h"
#include "app/Dialogs.h"
#include "app/ExButtons.h"
#include "app/QtDeliveryHost.h"
#include "delivery/Delivery.h"
#include "media/Sound.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A single-line edit field with an integer tag beside its text.
class TEdit : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;
    int Tag = 0;
};

// The window's texts for the sound file check and the send.
QString SoundErrorText(TSoundErrorKind Kind);
// "MP3 44,1 kHz stéréo, 0:42 → converti en 8 kHz"
QString SoundFormatText(const TSoundInfo& Info);
// "Connexion au serveur…", "Appel en cours…", "Lecture 12 s / 30 s"
QString ProgressText(const TProgress& Progress);

// How a send ended, as the outcome area shows it: the outcome with its figures
// ("Appel refusé (603)"), what happened and where ("Le serveur sip.example.net:5060 n'a
// pas répondu."), and what to try.
struct TOutcomeView
{
    QString Text;
    QString Detail;
    QString Hint;
};
TOutcomeView OutcomeView(const TDeliveryResult& Result, const TDeliverySettings& Settings);

// The program's one window. Each send is a delivery (delivery/Delivery.h) that runs on
// the window's thread through the window's host (app/QtDeliveryHost.h), which takes the
// SIP hand-overs, runs the SIP timers and takes the delivery's posted work; the message
// plays on a media thread of its own, so the window stays responsive.
class TMainForm : public QWidget
{
    Q_OBJECT

public:
    // Builds the window and runs FormCreate with the command line.
    explicit TMainForm(TCommandLine CommandLine, QWidget* Parent = nullptr);
    ~TMainForm() override;

    // What the outcome area shows: nothing yet, a send on its way, its success or a failure.
    enum class TOutcomeKind { None, Progress, Success, Failure };

    QWidget* Banner;
    QLabel* ProductLabel;
    QLabel* VersionLabel;
    QLabel* Label4;
    QLabel* Label11;
    TEdit* Username;
    QLabel* Label5;
    TEdit* UserID;
    QLabel* Label6;
    TEdit* Password;
    QLabel* Label7;
    TEdit* Domain;
    QLabel* Label8;
    TEdit* Target;
    QLabel* Label2;
    TEdit* FileName;
    TButton* btBrowse;
    // The file's format, or why it cannot be sent.
    QLabel* lbWave;
    // A text to speak in place of the file, when it is filled in.
    QLabel* LabelSay;
    TEdit* SayText;
    QFrame* OutcomeArea;
    QLabel* OutcomeIcon;
    QLabel* OutcomeText; // the outcome or the step, in the kind's colour
    QLabel* OutcomeDetail; // what happened and where
    QLabel* OutcomeHint; // what to try
    TOutcomeKind OutcomeKind = TOutcomeKind::None;
    TButton* btCall;
    TButton* btStop;
    TButton* btSave;
    TFileDialog OpenDialog1;
    TFileDialog SaveDialog1;

    // Made before the delivery and gone after it: the delivery runs on it.
    std::unique_ptr<TQtDeliveryHost> DeliveryHost;
    // The send under way, or the last one (kept until the next send or the window's end).
    std::unique_ptr<TDelivery> Delivery;
    bool Busy = false;
    // A close request waits for the end of the send, then closes the window.
    bool CloseRequested = false;
    // The message read from the file field's text by the last check (FileName->Tag > 0).
    std::shared_ptr<const TSoundMessage> CheckedMessage;

    // The command line this window was started with; its ports also go into command files.
    TCommandLine CommandLine;
    // The running program's full path, written at the head of command files.
    QString ProgramPath;

    void FormCreate();
    void btCallClick();
    // Ends the send under way: CANCEL while it rings, BYE in the call, then the
    // un-REGISTER; the window stays open with the outcome.
    void btStopClick();
    void FormCloseQuery(bool& CanClose);

    // The delivery's events.
    void DeliveryProgress(const TProgress& Progress);
    void DeliveryFinished(const TDeliveryResult& Result);

    void btSaveClick();

    void FileNameChange();
    void btBrowseClick();
    void CheckSoundFile();

    // The outcome area's text and detail, a line break between them.
    QString OutcomeShown() const;

    // The fields that SEND needs and that are empty, by their names.
    QStringList MissingFields() const;

    // The host of this window's deliveries.
    TQtDeliveryHost& Host() { return *DeliveryHost; }

    // Whether the sound file check or the send started by ENVOYER is still reading the
    // file (off the window's thread).
    bool Checking() const { return CheckRunning; }
    // Whether a text to speak stands in for the file.
    bool Speaking() const { return !SayText->text().trimmed().isEmpty(); }

protected:
    void closeEvent(QCloseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

private:
    void CreateControls();
    void ApplyCommandLine();
    void SetBusy(bool NewBusy);
    void ShowOutcome(TOutcomeKind Kind, const QString& Text, const QString& Detail = {},
                     const QString& Hint = {});
    void ShowFileState(const QString& Text, bool Error);
    TDeliverySettings CurrentSettings() const;
    // Reads FileName off the window's thread; Done runs on it with the message or the error.
    void
    LoadSound(std::function<void(std::shared_ptr<const TSoundMessage>, const ESoundError*)> Done);
    void StartDelivery(std::shared_ptr<const TSoundMessage> Message);

    bool ShownOnce = false;
    bool CheckRunning = false;
    uint64_t CheckGeneration = 0;
};

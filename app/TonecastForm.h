// The main window: the account, destination and sound file fields, and the send that
// ties the SIP client to the media sender.
#pragma once

#include "app/CommandLine.h"
#include "app/Dialogs.h"
#include "app/ExButtons.h"
#include "app/QtDeliveryHost.h"
#include "delivery/Delivery.h"
#include "media/Sound.h"
#include "sip/SIP.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The window message number of the SIP hand-over.
inline constexpr uint32_t SipMessageNumber = DeliveryMessageNumber;

// A single-line edit field with an integer tag beside its text.
class TEdit : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;
    int Tag = 0;
};

// The text of an error code of the SIP client.
QString SipErrorText(int32_t ErrorCode, std::string_view DomainName, std::string_view Head);

// The window's texts for the sound file check and the send.
QString SoundErrorText(TSoundErrorKind Kind);
// "MP3 44,1 kHz stéréo, 0:42 → converti en 8 kHz"
QString SoundFormatText(const TSoundInfo& Info);
// "Appel en cours…", "Lecture 12 s / 30 s"
QString ProgressText(const TProgress& Progress);
// "Message remis (30 s)", "Occupé", "Appel refusé (603)", "Domain introuvable : …"
QString OutcomeText(const TDeliveryResult& Result, std::string_view Domain);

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

    QLabel* Label1;
    QLabel* Talvexine;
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
    QLabel* lbWave;
    TButton* btCall;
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
    void FormCloseQuery(bool& CanClose);

    // The delivery's events.
    void DeliveryProgress(const TProgress& Progress);
    void DeliveryFinished(const TDeliveryResult& Result);

    void btSaveClick();

    void FileNameChange();
    void btBrowseClick();
    void CheckSoundFile();

    // The host of this window's deliveries.
    TQtDeliveryHost& Host() { return *DeliveryHost; }

    // Whether the sound file check or the send started by ENVOYER is still reading the
    // file (off the window's thread).
    bool Checking() const { return CheckRunning; }

protected:
    void closeEvent(QCloseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

private:
    void CreateControls();
    void ApplyCommandLine();
    void ShowState(const QString& Text, bool Error);
    // Reads FileName off the window's thread; Done runs on it with the message or the error.
    void
    LoadSound(std::function<void(std::shared_ptr<const TSoundMessage>, const ESoundError*)> Done);
    void StartDelivery(std::shared_ptr<const TSoundMessage> Message);

    bool ShownOnce = false;
    bool CheckRunning = false;
    uint64_t CheckGeneration = 0;
};

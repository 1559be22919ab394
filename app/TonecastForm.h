// The main window: the account, destination and sound file fields, and the send that
// ties the SIP client to the media sender.
#pragma once

#include "app/CommandLine.h"
#include "app/Dialogs.h"
#include "app/ExButtons.h"
#include "media/RTCP.h"
#include "media/RTP.h"
#include "sip/SIP.h"

#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The window message number of the SIP hand-over.
inline constexpr uint32_t SipMessageNumber = 1024;

// A single-line edit field with an integer tag beside its text.
class TEdit : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;
    int Tag = 0;
};

// The far end's audio address and port read from an SDP answer: the number after the
// first "m=audio " (blanks skipped, low 16 bits) and the text after the first
// "c=IN IP4 " up to the next CR (empty when no CR follows). False when either line is
// missing; nothing is set up then.
bool ReadSdpAnswer(std::string_view Sdp, std::string& Address, uint16_t& Port);

// The text that ShowSipError shows for an error code of the SIP client.
QString SipErrorText(int32_t ErrorCode, std::string_view DomainName, std::string_view Head);

// The program's one window. It owns the SIP client, the RTP sender and the RTCP reporter
// for the life of the program and runs every send as a chain of the client's events.
class TMainForm : public QWidget, public TOwnerWindow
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

    std::unique_ptr<TSIPClient> SIPClient;
    std::unique_ptr<TRTPClient> RTPClient;
    std::unique_ptr<TRTCPClient> RTCPClient;
    bool Busy = false;

    // The command line this window was started with; its ports also go into command files.
    TCommandLine CommandLine;
    // The running program's full path, written at the head of command files.
    QString ProgramPath;

    void FormCreate();
    void btCallClick();
    void FormCloseQuery(bool& CanClose);

    void SipRegistered(TSIPClient* Sender);
    void SipRemoteSdp(TSIPClient* Sender);
    void SipStateChange(TSIPClient* Sender);
    void SipCallEnded(TSIPClient* Sender);
    void ShowSipError(TSIPClient* Sender);

    void btSaveClick();

    void FileNameChange();
    void btBrowseClick();
    void CheckSoundFile();

    // The hand-over of a received SIP message from the client's receive thread.
    void SendMessage(std::function<void()> Work) override;

protected:
    void closeEvent(QCloseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void showEvent(QShowEvent* Event) override;

private:
    void CreateControls();
    void ApplyCommandLine();
    bool ShownOnce = false;
};

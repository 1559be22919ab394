/*
 * Drives the real main window through its widgets and reads back what it shows, while a scripted
 * SIP peer on loopback plays the server and the callee. A typical test opens a window, fills its
 * fields, clicks a button, then alternates between taking the peer's next request and answering
 * it, and runs Qt's events until the window settles. The order of the requests is what the send
 * and stop tests mostly assert. File dialogs, questions and message boxes go to a recorder, so
 * nothing waits for a user. The remaining tests call the text and filter functions directly,
 * without a window.
 */
#include "AppTestSupport.h"
#include "app/TonecastForm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QKeyEvent>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

using namespace AppTest;

namespace {

// A window on free ports, talking to a scripted peer on loopback when it sends.
struct FormTest : testing::Test
{
    // Records the dialogs, questions and boxes the window asks for, and supplies the answers
    // through Choice and Answer. While Choice is not set, a file dialog counts as cancelled.
    TDialogRecorder Dialogs;
    TSipPeer Peer;
    TTempDir Files;
    // Any free pair, as by default: a pair chosen here could be taken by another test
    // before the send binds it.
    uint16_t RtpPort = 0;
    // Declared last, so it is destroyed first: a window still busy at the end of a test goes away
    // while the peer, the recorder and the temporary files it uses still exist.
    std::unique_ptr<TMainForm> Form;

    // Qt needs its application object before the first widget. Form is still null while the
    // members are built, so creating the application in the constructor's body is early enough.
    FormTest() { EnsureApplication(); }

    // Builds the window as the program would from its command line. The reference holds until Form
    // is reset or Open is called again. Assigning to Form builds the new window before it destroys
    // the old one, so a test that needs the old one gone first, for example to free its ports,
    // calls Form.reset() itself.
    TMainForm& Open(std::vector<std::string> Values = {}, TPortSettings Ports = {})
    {
        TCommandLine Line;
        Line.Ports = Ports;
        // Ports left at their defaults mean the usual set: the peer as server, any local SIP port,
        // any RTP pair. A caller that sets even one port must give all three, the peer's included,
        // because its value is then taken as it stands.
        if (Ports == TPortSettings {})
            Line.Ports = { Peer.Port, 0, RtpPort };
        Line.Values = std::move(Values);
        Form = std::make_unique<TMainForm>(Line);
        return *Form;
    }

    // Sets the fields for a send to the peer, with a message of Frames frames of A-law.
    void FillForPeer(const std::string& Target = "0612345678", size_t Frames = 100)
    {
        // The display name stays empty on purpose, being the one optional field; everything SEND
        // insists on is set below.
        Form->UserID->setText(QStringLiteral("095"));
        Form->Domain->setText(QStringLiteral("127.0.0.1"));
        Form->Password->setText(QStringLiteral("secret"));
        Form->Target->setText(QString::fromStdString(Target));
        // Format 6 is A-law: one channel at 8000 Hz and 8 bits makes 8000 bytes a second. A frame
        // of 240 bytes is therefore 30 ms, so the default 100 frames last 3 s and 1000 frames last
        // 30 s. Tests that interrupt the playing need the long one.
        WriteFile(Files / "message.wav",
                  WaveBytes(6, 1, 8000, 8, std::string(240 * Frames, '\x55')));
        Form->FileName->setText(QString::fromStdString(Files / "message.wav"));
    }

    // Runs Qt's events until Done holds, at most Milliseconds.
    bool PumpUntil(const std::function<bool()>& Done, int Milliseconds = 3000)
    {
        // The steady clock keeps the limit right even if the system time is changed during the
        // wait.
        auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        while (!Done()) {
            // The deadline is looked at after Done, so a condition that already holds returns true
            // at once, without running an event, and one that comes true in the last round still
            // counts.
            if (std::chrono::steady_clock::now() >= End)
                return false;
            // The window changes its state from events, so sleeping here instead would keep Done
            // false to the end.
            PumpEvents(5);
        }
        return true;
    }

    // A free port pair for a media receiver.
    uint16_t OtherPortPair() { return FreePortPair(); }

    // Takes the registration through to the INVITE, which it returns.
    std::string RegisterAndInvite()
    {
        // EXPECT rather than ASSERT throughout: GoogleTest's fatal assertions return without a
        // value and so do not compile in a function that returns a string. After a mismatch the
        // test goes on with whatever request came.
        std::string Register = Peer.Next();
        EXPECT_EQ(Method(Register), "REGISTER");
        Peer.Answer(Register, "200 OK");
        std::string Invite = Peer.Next();
        EXPECT_EQ(Method(Invite), "INVITE");
        return Invite;
    }
};

// Gives the field as UTF-8 bytes, so that it compares directly with the std::string values put on
// the command line.
std::string Text(const QLineEdit* Edit)
{
    return Edit->text().toStdString();
}

} // namespace

// A fresh window: every field empty with a hint in its place, the product and its version
// in the title and the banner, a layout that follows the window's size.
TEST_F(FormTest, FreshWindowShowsHintsNotValues)
{
    TMainForm& F = Open();
    EXPECT_EQ(F.windowTitle(),
              QStringLiteral("Tonecast " TONECAST_VERSION " – Envoyer un fichier son via SIP"));
    EXPECT_EQ(F.ProductLabel->text(), QStringLiteral("Tonecast"));
    EXPECT_EQ(F.VersionLabel->text(), QStringLiteral("version " TONECAST_VERSION));
    EXPECT_EQ(F.Banner->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(F.palette().color(QPalette::Window), QColor(205, 214, 223));
    EXPECT_EQ(F.font().pixelSize(), 12);

    // One row per field, tying the label to its edit so that a caption swapped between two fields
    // is caught as well as a wrong one.
    struct TField
    {
        QLabel* Label;
        TEdit* Edit;
        const char* Caption;
        const char* Hint;
    };
    const TField Fields[] = {
        { F.Label11, F.Username, "Nom affiché :", "facultatif" },
        { F.Label5, F.UserID, "Identifiant (n° téléphone) :", "ex. 0951234567" },
        { F.Label6, F.Password, "Mot de passe SIP :", "mot de passe du compte SIP" },
        { F.Label7, F.Domain, "Domaine :", "ex. " TONECAST_DEFAULT_DOMAIN },
        { F.Label8, F.Target, "Destinataire :", "n° à appeler, ex. 0612345678" },
        { F.Label2, F.FileName,
          "Fichier à faire entendre :", "fichier WAV, MP3, FLAC, Ogg, Opus ou AIFF" },
    };
    for (const TField& Field : Fields) {
        SCOPED_TRACE(Field.Caption);
        EXPECT_EQ(Field.Label->text().toStdString(), Field.Caption);
        EXPECT_EQ(Field.Label->buddy(), Field.Edit);
        // The hint is a placeholder, which text() does not return. An empty text() together with
        // the right placeholder shows that the example would not be sent as a value.
        EXPECT_TRUE(Field.Edit->text().isEmpty());
        EXPECT_EQ(Field.Edit->placeholderText().toStdString(), Field.Hint);
        EXPECT_FALSE(Field.Edit->isReadOnly());
    }
    EXPECT_TRUE(F.lbWave->text().isEmpty());
    EXPECT_EQ(F.OutcomeKind, TMainForm::TOutcomeKind::None);
    EXPECT_TRUE(F.OutcomeShown().isEmpty());

    // displayText() gives what is drawn, text() what was typed: the three characters appear as
    // three stars, while the field still holds "abc".
    F.Password->setText(QStringLiteral("abc"));
    EXPECT_EQ(F.Password->displayText(), QStringLiteral("***"));
    EXPECT_EQ(F.btSave->toolTip(),
              QStringLiteral("Enregistrer les paramètres dans un fichier de commande"));
    EXPECT_TRUE(F.btCall->isDefault());
    EXPECT_TRUE(F.btCall->isEnabled());
    EXPECT_FALSE(F.btStop->isEnabled());
    EXPECT_EQ(F.btStop->text(), QStringLiteral("ARRÊTER"));
    for (QWidget* W : { F.btCall, F.btStop, F.btSave })
        EXPECT_EQ(W->font().pixelSize(), 11);

    // Resizable: the fields and the outcome area take what the window gains.
    F.show();
    // A fixed-size window would have equal minimum and maximum sizes.
    EXPECT_LT(F.minimumWidth(), F.maximumWidth());
    EXPECT_LT(F.minimumHeight(), F.maximumHeight());
    // Measuring starts from the smallest size, so the gains checked below are exactly the 200 and
    // 100 pixels added. The events must run after a resize before the widths are read, since the
    // layout is applied from them.
    F.resize(F.minimumSize());
    PumpEvents(20);
    const int NarrowTarget = F.Target->width();
    const int LowArea = F.OutcomeArea->height();
    F.resize(F.minimumWidth() + 200, F.minimumHeight() + 100);
    PumpEvents(20);
    // The target field takes the whole 200 pixels of added width. Of the 100 added in height the
    // outcome area must take more than 50, which leaves some room for other rows to grow.
    EXPECT_EQ(F.Target->width(), NarrowTarget + 200);
    EXPECT_GT(F.OutcomeArea->height(), LowArea + 50);
    // Nothing overlaps at the smallest size either.
    F.resize(F.minimumSize());
    PumpEvents(20);
    // From top to bottom the window has the sound file's label, the outcome area, then the
    // buttons; each must end before the next begins.
    EXPECT_LE(F.lbWave->geometry().bottom(), F.OutcomeArea->geometry().top());
    EXPECT_LE(F.OutcomeArea->geometry().bottom(), F.btCall->geometry().top());

    // Tab order from the first field to the last button, and round again (STOP shows
    // only during a send).
    const QWidget* Order[] = { F.Username, F.UserID,  F.Password, F.Domain, F.Target,  F.FileName,
                               F.btBrowse, F.SayText, F.btCall,   F.btSave, F.Username };
    // Eleven entries make ten steps, the last one from the save button back to the first field,
    // which is why Username stands at both ends.
    for (size_t Index = 0; Index + 1 < std::size(Order); ++Index) {
        // Qt's focus chain also holds labels, hidden widgets and others that Tab passes over.
        // Skipping them gives the widget Tab would reach: after SEND, the hidden STOP is passed
        // and the save button is found.
        QWidget* Next = Order[Index]->nextInFocusChain();
        while (!(Next->focusPolicy() & Qt::TabFocus) || !Next->isVisible())
            Next = Next->nextInFocusChain();
        EXPECT_EQ(Next, Order[Index + 1]) << Index;
    }

    // Nothing was sent.
    EXPECT_TRUE(Peer.Next(100).empty());
    EXPECT_FALSE(F.Busy);
}

// SEND names every field still empty, at once, and sends nothing.
TEST_F(FormTest, SendListsEveryMissingField)
{
    TMainForm& F = Open();
    F.show();
    // click() runs the handler before it returns, so the outcome can be read on the next line
    // without running events.
    F.btCall->click();
    EXPECT_FALSE(F.Busy);
    EXPECT_EQ(F.OutcomeKind, TMainForm::TOutcomeKind::Failure);
    EXPECT_EQ(F.OutcomeShown(),
              QStringLiteral("À remplir : Identifiant (n° téléphone), Mot de passe SIP, Domaine, "
                             "Destinataire, Fichier à faire entendre"));
    EXPECT_EQ(F.OutcomeHint->text(),
              QStringLiteral("Remplissez ces champs, puis cliquez sur ENVOYER."));
    // An empty string from the peer means that no request came within the wait, here 200 ms. Each
    // check that nothing was sent costs its full wait when it passes.
    EXPECT_TRUE(Peer.Next(200).empty());

    // Blanks count as empty; the display name may stay empty.
    F.UserID->setText(QStringLiteral("095"));
    // The domain holds two blanks and must still be listed, while the user id and the file, now
    // filled, leave the list. The file need not exist, as the field check stops the send first.
    F.Domain->setText(QStringLiteral("  "));
    F.FileName->setText(QStringLiteral("/m.wav"));
    F.btCall->click();
    EXPECT_EQ(F.OutcomeShown(),
              QStringLiteral("À remplir : Mot de passe SIP, Domaine, Destinataire"));
    EXPECT_FALSE(F.Busy);
    EXPECT_TRUE(Peer.Next(200).empty());

    // A line break in a field (from the command line) is named too, and nothing is sent.
    F.Password->setText(QStringLiteral("secret"));
    // With this every required field is filled, so the line breaks are the one thing left to stop
    // the send. SIP headers end at a line break, so such a value would run on into a header of its
    // own. The break at the end of the target is reported too, not trimmed, and the optional
    // display name is checked like the rest.
    F.Domain->setText(QStringLiteral("127.0.0.1"));
    F.Target->setText(QStringLiteral("0612345678\r\n"));
    F.Username->setText(QStringLiteral("a\nb"));
    F.btCall->click();
    EXPECT_EQ(F.OutcomeShown(), QStringLiteral("Saut de ligne dans : Nom affiché, Destinataire"));
    EXPECT_FALSE(F.Busy);
    EXPECT_TRUE(Peer.Next(200).empty());
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

// A text to speak stands in for the file: rendered before anything is sent, then called.
TEST_F(FormTest, TextToSpeakInPlaceOfTheFile)
{
    TMainForm& F = Open();
    // Fills everything, then empties the file name, so that the text to speak is the one source of
    // sound and SEND accepts it in place of the file.
    FillForPeer();
    F.FileName->clear();
    F.SayText->setText(QStringLiteral("Alerte au niveau deux"));
    F.show();
    F.btCall->click();
    const std::string Invite = RegisterAndInvite();
    // No key is awaited from the window by default: no telephone events offered.
    EXPECT_EQ(Invite.find("telephone-event"), std::string::npos);
    Peer.Answer(Invite, "486 Busy Here");
    // A refused INVITE is followed by an ACK, which needs no answer and is passed over; the
    // un-REGISTER is answered, or the send would stay busy waiting for it. Silence for 3 s ends
    // the loop as well.
    for (std::string Request; (Request = Peer.Next(3000)).size();) {
        if (Method(Request) == "REGISTER") {
            Peer.Answer(Request, "200 OK");
            break;
        }
    }
    EXPECT_TRUE(PumpUntil([&] { return !F.Busy; }));
    // The first 12 characters are the outcome with its status code; the detail naming the callee
    // follows after a line break.
    EXPECT_EQ(F.OutcomeShown().left(12), QStringLiteral("Occupé (486)"));
}

// The values are positional: the first six fill the fields in the order name, user id, password,
// domain, target and file, and a seventh that is exactly "/call" starts the send at once. Missing
// values leave their fields empty.
TEST_F(FormTest, CommandLinePositions)
{
    struct TCase
    {
        const char* Name;
        std::vector<std::string> Values;
        // Used when the third value is missing or empty; a password given in its place wins.
        std::string EnvironmentPassword;
        std::array<std::string, 6> Fields;
        bool Sends;
    };
    // Upper and lower case digits are mixed so that any change of case on the way to the field
    // shows.
    const std::string HA1 = "{0123456789ABCDEF0123456789abcdef}";
    // The rows go round the edges of the "/call" rule: another case, no slash, a shortened word,
    // the sixth place instead of the seventh, and extra values after it. As the sixth value
    // "/call" is simply a file name, and what follows the seventh is ignored.
    const TCase Cases[] = {
        { "no arguments", {}, "", { "", "", "", "", "", "" }, false },
        { "three", { "Jean", "0123", "pw" }, "", { "Jean", "0123", "pw", "", "", "" }, false },
        { "seven with /call, the password in place (older command files)",
          { "Jean", "0123", HA1, "127.0.0.1", "0612", "m.wav", "/call" },
          "",
          { "Jean", "0123", HA1, "127.0.0.1", "0612", "m.wav" },
          true },
        { "the password from the environment",
          { "Jean", "0123", "", "127.0.0.1", "0612", "m.wav", "/call" },
          HA1,
          { "Jean", "0123", HA1, "127.0.0.1", "0612", "m.wav" },
          true },
        { "a password value wins over the environment",
          { "J", "1", "p" },
          HA1,
          { "J", "1", "p", "", "", "" },
          false },
        { "/CALL differs in case",
          { "J", "1", "p", "127.0.0.1", "t", "f", "/CALL" },
          "",
          { "J", "1", "p", "127.0.0.1", "t", "f" },
          false },
        { "no slash",
          { "J", "1", "p", "127.0.0.1", "t", "f", "call" },
          "",
          { "J", "1", "p", "127.0.0.1", "t", "f" },
          false },
        { "/call as sixth",
          { "J", "1", "p", "127.0.0.1", "t", "/call" },
          "",
          { "J", "1", "p", "127.0.0.1", "t", "/call" },
          false },
        { "empty values keep their places",
          { "J", "", "p", "", "", "f", "/cal" },
          "",
          { "J", "", "p", "", "", "f" },
          false },
        { "more than seven",
          { "J", "1", "p", "127.0.0.1", "t", "f", "/call", "x", "y" },
          "",
          { "J", "1", "p", "127.0.0.1", "t", "f" },
          true },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TCommandLine Line;
        Line.Ports = { Peer.Port, 0, RtpPort };
        Line.Values = Case.Values;
        Line.EnvironmentPassword = Case.EnvironmentPassword;
        // Built here rather than through Open, which has no parameter for the password from the
        // environment.
        Form = std::make_unique<TMainForm>(Line);
        TMainForm& F = *Form;
        const TEdit* Fields[]
            = { F.Username, F.UserID, F.Password, F.Domain, F.Target, F.FileName };
        for (size_t Index = 0; Index < 6; ++Index)
            EXPECT_EQ(Text(Fields[Index]), Case.Fields[Index]) << Index;
        // No event has been run since the window was built, so a send asked for by "/call" must
        // already have begun in the constructor.
        EXPECT_EQ(F.Busy, Case.Sends);
        // A file name from the command line is checked at once; these do not exist, so
        // no call is placed.
        EXPECT_TRUE(PumpUntil([&] { return !F.Busy && !F.Checking(); }));
        EXPECT_EQ(F.lbWave->text().isEmpty(), F.FileName->text().isEmpty());
        if (!F.FileName->text().isEmpty()) {
            EXPECT_EQ(F.lbWave->text(), QStringLiteral("Fichier introuvable"));
        }
        // Tag is 1 for a sound file that was accepted, -1 for one that was refused or not checked
        // since the name changed, and 0 while no name was ever set. Six values or more set the
        // file name, hence -1 for these files that do not exist.
        EXPECT_EQ(F.FileName->Tag, Case.Values.size() >= 6 ? -1 : 0);
        EXPECT_TRUE(Peer.Next(100).empty());
        // The missing file shows in the label in both cases, but it becomes an outcome only when a
        // send was asked for.
        EXPECT_EQ(F.OutcomeShown(),
                  Case.Sends ? QStringLiteral("Fichier son invalide : Fichier introuvable")
                             : QString());
        EXPECT_TRUE(Dialogs.Messages.isEmpty());
        Form.reset();
    }
}

// Values reach the fields without being cut, trimmed or read as options. The first is longer than
// the 32767 characters a QLineEdit takes by default, so this also holds the window to a raised
// limit; "-style" is an option of Qt itself and "--" the usual end of options.
TEST_F(FormTest, AnyValueArrivesWhole)
{
    const std::vector<std::string> Values = {
        std::string(100000, 'u'), "line one\nline two", "\"q\" 'q' $(id) `id`", "-style", "--", ""
    };
    TMainForm& F = Open(Values);
    const TEdit* Fields[] = { F.Username, F.UserID, F.Password, F.Domain, F.Target, F.FileName };
    // Comparing inside EXPECT_TRUE keeps a failure from printing the 100000 characters; the index
    // tells which value differs.
    for (size_t Index = 0; Index < Values.size(); ++Index)
        EXPECT_TRUE(Text(Fields[Index]) == Values[Index]) << Index;
    EXPECT_FALSE(F.Busy);
}

TEST_F(FormTest, EnterClicksEnvoyerAndTheFocusedButton)
{
    TMainForm& F = Open();
    FillForPeer();
    F.show();
    // The target field does not use up Return, so the event passes on to the window, which clicks
    // its default button, SEND.
    QKeyEvent Enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(F.Target, &Enter);
    EXPECT_TRUE(F.Busy);
    EXPECT_EQ(Method(Peer.Next()), "REGISTER");

    // The send is still running here, and saving stays available during it. With the focus on a
    // button, Enter clicks that button instead of the default one; this time it is the keypad's
    // Enter, which has a key code of its own.
    F.btSave->setFocus();
    QKeyEvent EnterOnSave(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier);
    QApplication::sendEvent(F.btSave, &EnterOnSave);
    EXPECT_EQ(Dialogs.Dialogs.size(), 1u); // the save dialog was shown, and cancelled
}

TEST_F(FormTest, EnvoyerDuringASendDoesNothing)
{
    TMainForm& F = Open();
    FillForPeer();
    F.btCall->click();
    std::string First = Peer.Next();
    EXPECT_EQ(Method(First), "REGISTER");
    // SEND is disabled and the fields read-only; STOP shows.
    EXPECT_FALSE(F.btCall->isEnabled());
    EXPECT_TRUE(F.btStop->isEnabled());
    // This window is never shown, so isVisible() would be false for every widget in it. isHidden()
    // tells whether the widget itself is set to be hidden, which is what is wanted here.
    EXPECT_FALSE(F.btStop->isHidden());
    for (const TEdit* Edit : { F.Username, F.UserID, F.Password, F.Domain, F.Target, F.FileName })
        EXPECT_TRUE(Edit->isReadOnly());
    EXPECT_FALSE(F.btBrowse->isEnabled());
    // A disabled button ignores click(), so this alone would prove little. The handler is then
    // called directly, to check that it also turns away a second send by itself.
    F.btCall->click();
    F.btCallClick();
    EXPECT_TRUE(Peer.Next(300).empty());
    EXPECT_TRUE(F.Busy);
    EXPECT_EQ(F.OutcomeKind, TMainForm::TOutcomeKind::Progress);
    EXPECT_EQ(F.OutcomeShown(), QStringLiteral("Connexion au serveur…"));
    EXPECT_TRUE(F.Delivery->SIPClient()->AcceptCalls == false);
    // The offer names this send's own RTP port.
    ASSERT_NE(F.Delivery->RtpPort(), 0);
    // The setting was 0, meaning any pair, so a non-zero port is the one really chosen, and the
    // offer must carry it. The space after the number matters: without it port 4000 would also be
    // found in "m=audio 40001".
    EXPECT_NE(F.Delivery->SIPClient()->LocalSdp.find("m=audio "
                                                     + std::to_string(F.Delivery->RtpPort()) + " "),
              std::string::npos);
}

// A close while the callee rings sends CANCEL; its 487 is ACKed, the registration goes,
// and the window then closes by itself, with no box.
TEST_F(FormTest, CloseWhileRingingCancelsThenUnregistersThenCloses)
{
    TMainForm& F = Open();
    FillForPeer();
    F.show();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    Peer.Answer(Invite, "180 Ringing");
    PumpEvents(50);
    EXPECT_EQ(F.OutcomeShown(), QStringLiteral("Sonnerie…"));

    // The window refuses this close because a send is running, and remembers it: it starts the
    // stop and closes itself once the send has ended. Closing at once would leave the callee
    // ringing and the account registered.
    EXPECT_FALSE(F.close());
    EXPECT_TRUE(F.isVisible());
    std::string Cancel = Peer.Next();
    ASSERT_EQ(Method(Cancel), "CANCEL");
    // The Call-ID ties the CANCEL to the call that is ringing.
    EXPECT_EQ(Header(Cancel, "Call-ID"), Header(Invite, "Call-ID"));
    // The CANCEL and the INVITE are separate transactions, so each gets its own final answer: 200
    // for the CANCEL, 487 for the INVITE it ended. It is the 487 that is ACKed.
    Peer.Answer(Cancel, "200 OK");
    Peer.Answer(Invite, "487 Request Terminated");
    EXPECT_EQ(Method(Peer.Next()), "ACK");
    std::string Unregister = Peer.Next();
    ASSERT_EQ(Method(Unregister), "REGISTER");
    // In SIP a REGISTER with Expires 0 removes the registration.
    EXPECT_EQ(Header(Unregister, "Expires"), "0");
    Peer.Answer(Unregister, "200 OK");
    EXPECT_TRUE(PumpUntil([&] { return !F.isVisible(); }));
    EXPECT_FALSE(F.Busy);
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

// A close during the message stops it: RTCP BYE, BYE, un-REGISTER, then the window closes.
TEST_F(FormTest, CloseDuringTheMessageSendsByeThenUnregistersThenCloses)
{
    TLoopbackSocket Rtp(OtherPortPair());
    // RTCP goes to the port after the RTP port. The check below stops the test if that port could
    // not be taken, since the reports read at the end would then be missing.
    TLoopbackSocket Rtcp(static_cast<uint16_t>(Rtp.Port + 1));
    ASSERT_NE(Rtcp.Port, 0);
    TMainForm& F = Open();
    FillForPeer("0612345678", 1000); // 30 s
    F.show();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    Peer.Answer(Invite, "200 OK", SdpAnswer(Rtp.Port));
    EXPECT_EQ(Method(Peer.Next()), "ACK");
    // The message plays while the window goes on handling its events.
    EXPECT_TRUE(PumpUntil([&] {
        // The text counts whole seconds, so this prefix holds from 1.0 to just under 2.0 s of
        // playing. The blank and the "s" keep it from matching "Lecture 12 s".
        return F.OutcomeShown().startsWith(QStringLiteral("Lecture 1 s"));
    })) << F.OutcomeShown().toStdString();

    EXPECT_FALSE(F.close());
    std::string Bye = Peer.Next();
    ASSERT_EQ(Method(Bye), "BYE");
    Peer.Answer(Bye, "200 OK");
    std::string Unregister = Peer.Next();
    ASSERT_EQ(Method(Unregister), "REGISTER");
    EXPECT_EQ(Header(Unregister, "Expires"), "0");
    Peer.Answer(Unregister, "200 OK");
    EXPECT_TRUE(PumpUntil([&] { return !F.isVisible(); }));

    // The RTCP BYE went before the SIP BYE: it is the last report of the stream.
    std::string Last, Packet;
    // The reports have been waiting in the socket since the call, so reading until nothing comes
    // leaves the last one in Last.
    while ((Packet = Rtcp.Receive(100)).size())
        Last = Packet;
    // An RTCP BYE may end with a reason, written as a length byte and its text: 3, then "BYE". The
    // literal is in two pieces because in one the hex escape would take the letter B as a further
    // digit.
    EXPECT_EQ(Last.substr(Last.size() - 4),
              "\x03"
              "BYE");
    size_t Packets = 0;
    while (Rtp.Receive(20).size())
        ++Packets;
    // With 30 ms in a packet, the 1 s awaited above gives about 33 packets and the whole message
    // would give 1000. Fewer than 200, or 6 s, shows that closing really cut it short, with room
    // for a slow machine.
    EXPECT_GT(Packets, 30u);
    EXPECT_LT(Packets, 200u);
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

// STOP while the callee rings: CANCEL, the 487 ACKed, the un-REGISTER; the window stays
// open with the outcome, ready for the next send.
TEST_F(FormTest, StopWhileRingingCancelsUnregistersAndKeepsTheWindow)
{
    TMainForm& F = Open();
    FillForPeer();
    F.show();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    Peer.Answer(Invite, "180 Ringing");
    EXPECT_TRUE(PumpUntil([&] { return F.OutcomeShown() == QStringLiteral("Sonnerie…"); }));

    F.btStop->click();
    // STOP is disabled as soon as it is clicked, before the peer has answered anything, so it
    // cannot be pressed twice for one send.
    EXPECT_FALSE(F.btStop->isEnabled());
    EXPECT_EQ(F.OutcomeShown(), QStringLiteral("Arrêt en cours…"));
    std::string Cancel = Peer.Next();
    ASSERT_EQ(Method(Cancel), "CANCEL");
    Peer.Answer(Cancel, "200 OK");
    Peer.Answer(Invite, "487 Request Terminated");
    EXPECT_EQ(Method(Peer.Next()), "ACK");
    std::string Unregister = Peer.Next();
    ASSERT_EQ(Method(Unregister), "REGISTER");
    EXPECT_EQ(Header(Unregister, "Expires"), "0");
    Peer.Answer(Unregister, "200 OK");
    EXPECT_TRUE(PumpUntil([&] { return !F.Busy; }));
    EXPECT_TRUE(F.isVisible());
    EXPECT_EQ(F.OutcomeKind, TMainForm::TOutcomeKind::Failure);
    // The outcome and its detail are shown as two lines, joined by a line break.
    EXPECT_EQ(F.OutcomeShown(), QStringLiteral("Envoi interrompu\nArrêté à votre demande."));
    EXPECT_TRUE(F.btCall->isEnabled());
    // The window is back as it was before the send: SEND enabled, STOP hidden, the fields open to
    // changes.
    EXPECT_TRUE(F.btStop->isHidden());
    EXPECT_FALSE(F.Target->isReadOnly());
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

// Escape is STOP during the message: BYE after the media, then the un-REGISTER.
TEST_F(FormTest, StopDuringTheMessageSendsByeThenUnregisters)
{
    TLoopbackSocket Rtp(OtherPortPair());
    TMainForm& F = Open();
    FillForPeer("0612345678", 1000); // 30 s
    F.show();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    Peer.Answer(Invite, "200 OK", SdpAnswer(Rtp.Port));
    EXPECT_EQ(Method(Peer.Next()), "ACK");
    EXPECT_TRUE(PumpUntil([&] {
        return F.OutcomeShown().startsWith(QStringLiteral("Lecture 1 s"));
    })) << F.OutcomeShown().toStdString();

    // Sent to a text field, where the focus would usually be: the field leaves Escape to the
    // window, which takes it as STOP and not as a wish to close, as the checks below confirm.
    QKeyEvent Escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(F.Target, &Escape);
    std::string Bye = Peer.Next();
    ASSERT_EQ(Method(Bye), "BYE");
    Peer.Answer(Bye, "200 OK");
    std::string Unregister = Peer.Next();
    ASSERT_EQ(Method(Unregister), "REGISTER");
    EXPECT_EQ(Header(Unregister, "Expires"), "0");
    Peer.Answer(Unregister, "200 OK");
    EXPECT_TRUE(PumpUntil([&] { return !F.Busy; }));
    EXPECT_TRUE(F.isVisible());
    EXPECT_TRUE(F.OutcomeShown().startsWith(QStringLiteral("Envoi interrompu")));
    EXPECT_TRUE(Peer.Next(200).empty());
}

TEST_F(FormTest, CloseBeforeTheRegistrationSendsNothingMoreAndCloses)
{
    TMainForm& F = Open();
    FillForPeer();
    F.show();
    F.btCall->click();
    EXPECT_EQ(Method(Peer.Next()), "REGISTER");
    // The REGISTER is deliberately left unanswered. The close is still put off, since the send is
    // running, but it must not wait for the server: the send is dropped and the window goes.
    EXPECT_FALSE(F.close());
    EXPECT_TRUE(PumpUntil([&] { return !F.isVisible(); }));
    EXPECT_TRUE(Peer.Next(200).empty()); // not registered: no un-REGISTER
}

// A whole send: registration, call, media, then the call's BYE and the un-REGISTER; the
// label says the message was delivered, no box is shown, and the window closes at once.
TEST_F(FormTest, CompletedSendShowsItsOutcomeAndNoBox)
{
    TTempDir Dir;
    // 480 bytes at 8000 a second play for 60 ms, so the test runs through to the end of the
    // message quickly.
    const std::string Audio(480, '\x55'); // two frames of A-law
    WriteFile(Dir / "m.wav", WaveBytes(6, 1, 8000, 8, Audio));
    TLoopbackSocket Rtp(OtherPortPair());
    TLoopbackSocket Rtcp(static_cast<uint16_t>(Rtp.Port + 1));
    TMainForm& F = Open();
    FillForPeer();
    // Replaces the 3 s message that FillForPeer has just set with the short one.
    F.FileName->setText(QString::fromStdString(Dir / "m.wav"));
    F.show();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    // The callee's side gives its media address already in the 183, then again in the 200 that
    // answers the call. The payload check further down requires the audio to arrive exactly once
    // in spite of the two.
    Peer.Answer(Invite, "183 Session Progress", SdpAnswer(Rtp.Port));
    Peer.Answer(Invite, "200 OK", SdpAnswer(Rtp.Port));

    std::vector<std::string> Requests;
    // Notes each request in order and answers those that need it; the ACK takes no answer. The
    // un-REGISTER is the last step of a send, so the loop ends there, or after 3 s of silence.
    for (std::string Request; (Request = Peer.Next(3000)).size();) {
        Requests.push_back(Method(Request));
        if (Method(Request) == "BYE")
            Peer.Answer(Request, "200 OK");
        if (Method(Request) == "REGISTER") {
            EXPECT_EQ(Header(Request, "Expires"), "0");
            Peer.Answer(Request, "200 OK");
            break;
        }
    }
    EXPECT_EQ(Requests, (std::vector<std::string> { "ACK", "BYE", "REGISTER" }));
    EXPECT_TRUE(PumpUntil([&] { return !F.Busy; }));
    // The peer sent neither a report nor RTP back.
    EXPECT_EQ(F.OutcomeShown(), QStringLiteral("Message remis, sans retour du correspondant"));
    EXPECT_EQ(F.OutcomeKind, TMainForm::TOutcomeKind::Success);
    EXPECT_EQ(F.OutcomeText->palette().color(QPalette::WindowText), QColor(0, 115, 45));

    std::string Payload;
    std::string Packet;
    // An RTP header without extras is 12 bytes; what follows is audio. Joined in order of arrival,
    // the payloads must equal the file's samples byte for byte: A-law goes out without being
    // converted.
    while ((Packet = Rtp.Receive(200)).size())
        Payload += Packet.substr(12);
    EXPECT_EQ(Payload, Audio);

    // No send is running any more, so this close is accepted at once, unlike the ones made during
    // a call, and sends nothing further.
    EXPECT_TRUE(F.close());
    EXPECT_TRUE(Peer.Next(100).empty());
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

// A failure shows in the outcome area, in red, with what happened and where; no box.
TEST_F(FormTest, EachFailedSendShowsItsOutcomeAndNoBox)
{
    struct TCase
    {
        const char* Name;
        std::function<void(FormTest&)> Peer; // what the peer does after the REGISTER came
        // "%1" stands for the server's port, which is known only when the test runs; it is filled
        // in where the text is compared. A text without it is left as it is.
        QString Text;
    };
    // Writes the 401 by hand. Via, From, Call-ID and CSeq are copied from the request so that the
    // client can match the answer to what it sent; the To header gets the tag that an answer adds.
    auto Challenge = [](FormTest& T, const std::string& Request) {
        T.Peer.SendTo(T.Peer.Client,
                      "SIP/2.0 401 Unauthorized\r\nVia: " + Header(Request, "Via") + "\r\nFrom: "
                          + Header(Request, "From") + "\r\nTo: " + Header(Request, "To")
                          + ";tag=p\r\nCall-ID: " + Header(Request, "Call-ID")
                          + "\r\nCSeq: " + Header(Request, "CSeq")
                          + "\r\nWWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n1\"\r\n"
                            "Content-Length: 0\r\n\r\n");
    };
    const TCase Cases[] = {
        { "refused credentials",
          [&](FormTest& T) {
              // The first 401 is the normal way of asking for credentials and makes the client
              // send its REGISTER again with a digest. The second refuses that digest, and this is
              // what counts as a refusal.
              Challenge(T, T.Peer.LastRequest);
              Challenge(T, T.Peer.Next());
          },
          QStringLiteral("Accès refusé\nLe serveur 127.0.0.1:%1 a refusé l'identifiant ou le mot "
                         "de passe.") },
        { "registration refused",
          [](FormTest& T) { T.Peer.Answer(T.Peer.LastRequest, "403 Forbidden"); },
          QStringLiteral("Accès refusé\nLe serveur 127.0.0.1:%1 a refusé l'identifiant ou le mot "
                         "de passe.") },
        { "busy",
          [](FormTest& T) {
              // The loop below has already taken the REGISTER from the peer to check it, so the
              // script answers it as LastRequest; Next() would wait for another.
              T.Peer.Answer(T.Peer.LastRequest, "200 OK");
              T.Peer.Answer(T.Peer.Next(), "486 Busy Here");
          },
          QStringLiteral("Occupé (486)\nLa ligne de 0612345678 est occupée.") },
        { "declined",
          [](FormTest& T) {
              T.Peer.Answer(T.Peer.LastRequest, "200 OK");
              T.Peer.Answer(T.Peer.Next(), "603 Decline");
          },
          QStringLiteral("Appel refusé (603)\nL'appel vers 0612345678 a été refusé.") },
        { "no media",
          [](FormTest& T) {
              T.Peer.Answer(T.Peer.LastRequest, "200 OK");
              // The call is answered, but the session description has no audio line, so there is
              // nowhere to send the message. The loop below then answers the BYE that ends the
              // call.
              T.Peer.Answer(T.Peer.Next(), "200 OK", "v=0\r\nc=IN IP4 127.0.0.1\r\n");
          },
          QStringLiteral("Pas de média utilisable\n0612345678 a répondu sans audio que Tonecast "
                         "puisse envoyer (G.711).") },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Dialogs.Messages.clear();
        TMainForm& F = Open();
        FillForPeer();
        F.btCall->click();
        ASSERT_EQ(Method(Peer.Next()), "REGISTER");
        Case.Peer(*this);
        // Whatever else comes (ACK, BYE, un-REGISTER) is answered.
        for (std::string Request; F.Busy && (Request = Peer.Next(500)).size();)
            if (Method(Request) == "REGISTER" || Method(Request) == "BYE")
                Peer.Answer(Request, "200 OK");
        EXPECT_TRUE(PumpUntil([&] { return !F.Busy; }));
        EXPECT_EQ(F.OutcomeShown(), Case.Text.arg(Peer.Port));
        EXPECT_EQ(F.OutcomeKind, TMainForm::TOutcomeKind::Failure);
        EXPECT_EQ(F.OutcomeText->palette().color(QPalette::WindowText), QColor(185, 0, 20));
        // The window stays open, SEND ready again, the fields editable.
        EXPECT_TRUE(F.btCall->isEnabled());
        EXPECT_FALSE(F.Target->isReadOnly());
        EXPECT_TRUE(Dialogs.Messages.isEmpty());
        // The window goes before the next case opens its own.
        Form.reset();
    }

    // A local SIP port in use names the port, in plain words.
    TLoopbackSocket Taken;
    // The ports are given in the order server, own SIP port, RTP port. They differ from the
    // defaults, so Open uses them unchanged. Taken keeps its port bound to the end of the test,
    // which makes the window's own bind fail.
    TMainForm& G = Open({}, { Peer.Port, Taken.Port, RtpPort });
    FillForPeer();
    G.btCall->click();
    EXPECT_TRUE(PumpUntil([&] { return !G.Busy; }));
    EXPECT_EQ(G.OutcomeShown(),
              QStringLiteral("Erreur locale\nLe port SIP %1 de cet ordinateur est déjà utilisé par "
                             "un autre programme.")
                  .arg(Taken.Port));
    // So does a local RTP port in use.
    Form.reset();
    // A set RTP port needs the next one too, for RTCP, which is why the message speaks of both.
    TMainForm& R = Open({}, { Peer.Port, 0, Taken.Port });
    FillForPeer();
    R.btCall->click();
    EXPECT_TRUE(PumpUntil([&] { return !R.Busy; }));
    EXPECT_EQ(R.OutcomeShown(),
              QStringLiteral("Erreur locale\nLe port audio %1 de cet ordinateur, ou le suivant, "
                             "est déjà utilisé par un autre programme.")
                  .arg(Taken.Port));

    // A file that is not a sound file places no call.
    Dialogs.Messages.clear();
    Form.reset();
    TMainForm& H = Open();
    FillForPeer();
    // Overwrites the good message at the same path, so the name in the field stays valid and the
    // contents alone stop the send.
    WriteFile(Files / "message.wav", "not a sound file");
    H.btCall->click();
    EXPECT_TRUE(PumpUntil([&] { return !H.Busy; }));
    EXPECT_TRUE(Peer.Next(200).empty());
    EXPECT_EQ(H.OutcomeShown(),
              QStringLiteral("Fichier son invalide : Format de fichier invalide"));
    EXPECT_EQ(H.lbWave->text(), QStringLiteral("Format de fichier invalide"));
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

TEST_F(FormTest, SaveWritesTheCommandFile)
{
    TTempDir Dir;
    TMainForm& F = Open();
    // The blank in the path shows that the command file quotes the program's name.
    F.ProgramPath = QStringLiteral("/opt/tone cast/tonecast");
    F.UserID->setText(QStringLiteral("095"));
    F.Password->setText(QStringLiteral("secret"));
    F.Domain->setText(QStringLiteral(TONECAST_DEFAULT_DOMAIN));
    F.Target->setText(QStringLiteral("0612345678"));
    F.FileName->setText(QStringLiteral("/m.wav"));

    // Cancelled: nothing is asked and no file is written.
    F.btSave->click();
    ASSERT_EQ(Dialogs.Dialogs.size(), 1u);
    // The filter is in pairs of label and pattern separated by bars, recorded as the window gives
    // it; QtFileFilter turns it into Qt's form.
    EXPECT_EQ(Dialogs.Dialogs[0].Filter,
              QStringLiteral("Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*"));
    EXPECT_EQ(Dialogs.Dialogs[0].DefaultExt, QStringLiteral("sh"));
    EXPECT_TRUE(Dialogs.Dialogs[0].Save);
    EXPECT_TRUE(Dialogs.Questions.isEmpty());

    // From here on the dialog returns this path, and the question about calling without
    // confirmation is answered yes, which adds "/call" as the last value.
    Dialogs.Choice = QString::fromStdString(Dir / "send.sh");
    Dialogs.Answer = true;
    F.btSave->click();
    EXPECT_EQ(Dialogs.Questions,
              QStringList {
                  QStringLiteral("Voulez-vous que le numéro soit appelé sans confirmation ?") });
    // The digest goes through the environment, never among the program's arguments.
    const std::string Expected
        = "#!/bin/sh\nTONECAST_PASSWORD='{dbfbd04a34b20dc9cf2ae17eee87bf1a}' exec "
          "'/opt/tone cast/tonecast' --server-port "
        + std::to_string(Peer.Port) + " --sip-port 0"
        + " -- '' '095' '' '" TONECAST_DEFAULT_DOMAIN "' '0612345678' '/m.wav' /call\n";
    // The values stand in the positions the window reads them from. The third is left empty, so
    // that the started window takes the password from the environment instead, and "--" keeps a
    // value that begins with a dash from being read as an option. The digest belongs to the user
    // id, domain and password set above: changing one of them means a new digest here.
    EXPECT_EQ(ReadFile(Dir / "send.sh"), Expected);
    EXPECT_EQ(F.OutcomeKind, TMainForm::TOutcomeKind::Success);
    // The keyword "struct" is needed because stat is also the name of the function. The empty
    // braces set every field to zero, so a failed stat() gives mode 0 and the check below fails
    // instead of reading leftovers.
    struct stat Status
    {
    };
    ::stat((Dir / "send.sh").c_str(), &Status);
    // The mask keeps the permission bits and drops the file type. The owner may read, write and
    // run the file and nobody else may do anything, since the digest in it is enough to use the
    // account.
    EXPECT_EQ(Status.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadFile(Dir / "send.sh").find("secret"), std::string::npos);

    // A braced HA1 (a window started from a command file) is written again unchanged,
    // whatever the user id and domain now hold; No leaves out "/call".
    F.Password->setText(QStringLiteral("{dbfbd04a34b20dc9cf2ae17eee87bf1a}"));
    // A second hashing, or one with this new user id, would change the digest looked for below.
    F.UserID->setText(QStringLiteral("other"));
    Dialogs.Answer = false;
    F.btSave->click();
    std::string Saved = ReadFile(Dir / "send.sh");
    EXPECT_NE(Saved.find("TONECAST_PASSWORD='{dbfbd04a34b20dc9cf2ae17eee87bf1a}'"),
              std::string::npos);
    EXPECT_NE(Saved.find("'other' ''"), std::string::npos);
    // The file name is now the last value, so the started window fills its fields and waits for a
    // click on SEND.
    EXPECT_TRUE(Saved.ends_with("'/m.wav'\n"));

    // A relative sound file is written in full: the command file may run from anywhere.
    F.FileName->setText(QStringLiteral("sounds/m.wav"));
    F.btSave->click();
    EXPECT_TRUE(ReadFile(Dir / "send.sh")
                    .ends_with("'" + QDir::current().absoluteFilePath("sounds/m.wav").toStdString()
                               + "'\n"));

    // An empty password still gives a 32-digit HA1.
    F.Password->clear();
    // The digest covers the user id as well, so the first one is put back for the value expected
    // below.
    F.UserID->setText(QStringLiteral("095"));
    F.btSave->click();
    EXPECT_NE(ReadFile(Dir / "send.sh").find("'{13026ac335d1809c16960abcd3ace120}'"),
              std::string::npos);

    // A file that cannot be created: said in the outcome area, no box.
    Dialogs.Choice = QString::fromStdString(Dir / "no/such/dir/x.sh");
    F.btSave->click();
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
    EXPECT_EQ(F.OutcomeKind, TMainForm::TOutcomeKind::Failure);
    EXPECT_EQ(F.OutcomeShown(),
              QStringLiteral("Le fichier de commande %1 n'a pas pu être écrit.")
                  .arg(QString::fromStdString(Dir / "no/such/dir/x.sh")));
}

TEST_F(FormTest, SoundFileCheck)
{
    TTempDir Dir;
    const std::string Pcm = Dir / "pcm.wav";
    // The sizes set the lengths shown: 16000 bytes a second for 16-bit mono at 8 kHz, times 42;
    // 8000 for A-law, times 5; and 44100 × 4 for 16-bit stereo, times 3. The headers of empty.wav
    // are in order but it has no samples, which gets a message different from a broken file's.
    WriteFile(Pcm, WaveBytes(1, 1, 8000, 16, std::string(16000 * 42, '\0')));
    WriteFile(Dir / "alaw.wav", WaveBytes(6, 1, 8000, 8, std::string(8000 * 5, '\xD5')));
    WriteFile(Dir / "stereo.wav", WaveBytes(1, 2, 44100, 16, std::string(44100 * 4 * 3, '\0')));
    WriteFile(Dir / "short.wav", "RIFF\x10\0\0\0WAVE");
    WriteFile(Dir / "empty.wav", WaveBytes(1, 1, 8000, 16, ""));
    TMainForm& F = Open();

    struct TCase
    {
        const char* File;
        QString Text;
        QColor Colour;
        int Tag;
    };
    const QColor Black(0, 0, 0), Red(255, 0, 0);
    const TCase Cases[] = {
        { "pcm.wav", QStringLiteral("WAV 8 kHz mono, 0:42"), Black, 1 },
        { "alaw.wav", QStringLiteral("WAV 8 kHz mono, 0:05"), Black, 1 },
        { "stereo.wav", QStringLiteral("WAV 44,1 kHz stéréo, 0:03 → converti en 8 kHz"), Black, 1 },
        { "short.wav", QStringLiteral("Format de fichier invalide"), Red, -1 },
        { "empty.wav", QStringLiteral("Fichier vide"), Red, -1 },
        { "missing.wav", QStringLiteral("Fichier introuvable"), Red, -1 },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.File);
        Dialogs.Choice = QString::fromStdString(Dir / Case.File);
        // The recorder answers the file dialog with Choice, so one click both sets the name and
        // starts the check.
        F.btBrowse->click();
        // The file is read off the window's thread; its result comes back as an event.
        EXPECT_TRUE(PumpUntil([&] { return !F.Checking(); }));
        EXPECT_EQ(Text(F.FileName), Dir / Case.File);
        EXPECT_EQ(F.lbWave->text(), Case.Text);
        EXPECT_EQ(F.lbWave->palette().color(QPalette::WindowText), Case.Colour);
        EXPECT_EQ(F.FileName->Tag, Case.Tag);
        // The folder of the last file chosen is where the next dialog opens. It is kept with its
        // final slash, and a file that turns out bad or missing sets it too.
        EXPECT_EQ(F.OpenDialog1.InitialDir.toStdString(), Dir.Path.string() + "/");
    }
    EXPECT_EQ(QtFileFilter(Dialogs.Dialogs[0].Filter),
              QStringLiteral("Fichiers sons (*.wav *.mp3 *.flac *.ogg *.opus *.aif *.aiff);;"
                             "Tous les fichiers (*)"));
    EXPECT_FALSE(Dialogs.Dialogs[0].Save);

    // The same accepted file again is not read again, even when it changed meanwhile.
    Dialogs.Choice = QString::fromStdString(Pcm);
    // The loop ended on a missing file, so this choice is a new one and the file is read. The
    // choice after the overwriting is the repeat: had the file been read again, the label would
    // say that the format is invalid.
    F.btBrowse->click();
    EXPECT_TRUE(PumpUntil([&] { return !F.Checking(); }));
    WriteFile(Pcm, "garbage");
    F.btBrowse->click();
    EXPECT_FALSE(F.Checking());
    EXPECT_EQ(F.FileName->Tag, 1);
    EXPECT_EQ(F.lbWave->text(), QStringLiteral("WAV 8 kHz mono, 0:42"));

    // Typing changes the tag but not the label.
    F.FileName->setText(QStringLiteral("typed"));
    EXPECT_EQ(F.FileName->Tag, -1);
    EXPECT_EQ(F.lbWave->text(), QStringLiteral("WAV 8 kHz mono, 0:42"));
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

TEST(WindowTexts, FormatProgressAndOutcome)
{
    TSoundInfo Mp3 { "MP3", "MPEG layer III", 44100, 2, 42, true };
    EXPECT_EQ(SoundFormatText(Mp3),
              QStringLiteral("MP3 44,1 kHz stéréo, 0:42 → converti en 8 kHz"));
    // 3601.5 s is rounded to 3602, shown as 60 minutes and 2 seconds: minutes go on past 59, with
    // no hours. The rate gets a decimal comma only when it needs one (44,1 but 48), and more than
    // two channels are given as a number.
    TSoundInfo Flac { "FLAC", "16-bit PCM", 48000, 6, 3601.5, true };
    EXPECT_EQ(SoundFormatText(Flac),
              QStringLiteral("FLAC 48 kHz 6 canaux, 60:02 → converti en 8 kHz"));

    EXPECT_EQ(ProgressText({ TStep::Calling, 0, 30 }), QStringLiteral("Appel en cours…"));
    // Progress is cut down to whole seconds, unlike a file's length: 12.9 s played still reads 12,
    // so the count does not run ahead of the sound.
    EXPECT_EQ(ProgressText({ TStep::Playing, 12.9, 30 }), QStringLiteral("Lecture 12 s / 30 s"));

    EXPECT_EQ(ProgressText({ TStep::Registering, 0, 30 }), QStringLiteral("Connexion au serveur…"));
}

// What the outcome area says of each ending: the outcome, then what happened and where.
TEST(WindowTexts, OutcomesNameWhatAndWhere)
{
    // Each port has a different value, so a text that names the wrong one fails.
    TDeliverySettings Settings;
    Settings.Domain = "sip.example.org";
    Settings.ServerPort = 5080;
    Settings.SipPort = 5062;
    Settings.RtpPort = 7000;
    Settings.Destination = "0612345678";
    struct TCase
    {
        const char* Name;
        TOutcome Outcome;
        int SipStatus;
        // Socket errors are the system's errno plus 10000, which is taken off again for display:
        // EPERM is 1, arrives as 10001 and is shown as "erreur système 1". EADDRINUSE has a text
        // of its own that names the port.
        int32_t ErrorCode;
        std::string Detail;
        double Played;
        const char* Text;
        const char* Detailed;
    };
    // One outcome can have several texts. Unreachable depends on the error code, on the detail and
    // on how much was played: with all 30 s played the message was heard and the server fell
    // silent afterwards. An English detail is used to choose a text but is not itself shown.
    const TCase Cases[] = {
        { "delivered", TOutcome::Delivered, 200, 0, "", 30, "Message remis (30 s)", "" },
        { "hung up early", TOutcome::HungUpEarly, 200, 0, "", 12, "Raccroché avant la fin (12 s)",
          "0612345678 a raccroché après 12 s sur 30 s." },
        { "busy", TOutcome::Busy, 600, 0, "", 0, "Occupé (600)",
          "La ligne de 0612345678 est occupée." },
        { "rejected", TOutcome::Rejected, 404, 0, "", 0, "Appel refusé (404)",
          "L'appel vers 0612345678 a été refusé." },
        { "no answer", TOutcome::NoAnswer, 487, 0, "", 0, "Pas de réponse",
          "Personne n'a répondu à l'appel vers 0612345678." },
        { "silent server", TOutcome::Unreachable, 0, 0, "", 0, "Pas de réponse du serveur",
          "Le serveur sip.example.org:5080 n'a pas répondu." },
        { "refused port", TOutcome::Unreachable, 0, 0, "connection refused by 192.0.2.1:5080", 0,
          "Pas de réponse du serveur",
          "Le serveur sip.example.org:5080 a refusé la connexion : aucun service SIP ne répond "
          "sur ce port." },
        { "silent after the message", TOutcome::Unreachable, 0, 0, "", 30,
          "Pas de réponse du serveur",
          "Le message a été lu en entier, puis le serveur sip.example.org:5080 a cessé de "
          "répondre." },
        { "unknown domain", TOutcome::Unreachable, 0, 1, "domain not found", 0,
          "Domaine introuvable : sip.example.org",
          "Ce nom de domaine n'existe pas, ou le DNS ne répond pas." },
        { "SIP port in use", TOutcome::LocalError, 0, 10000 + EADDRINUSE, "", 0, "Erreur locale",
          "Le port SIP 5062 de cet ordinateur est déjà utilisé par un autre programme." },
        { "RTP port in use", TOutcome::LocalError, 0, 0, "RTP port 7000 or the next one is in use",
          0, "Erreur locale",
          "Le port audio 7000 de cet ordinateur, ou le suivant, est déjà utilisé par un autre "
          "programme." },
        { "no address", TOutcome::LocalError, 0, 0, "no own IPv4 address", 0, "Erreur locale",
          "Cet ordinateur n'a pas d'adresse réseau IPv4 (réseau non connecté ?)." },
        { "other socket error, no English in French", TOutcome::LocalError, 0, 10000 + EPERM,
          "SIP socket error 10001", 0, "Erreur locale",
          "Le réseau de cet ordinateur a refusé l'envoi (erreur système 1)." },
        { "an English detail stays out of the French window", TOutcome::InternalError, 0, 0,
          "something English", 0, "Erreur interne", "" },
        { "interrupted", TOutcome::Interrupted, 0, 0, "", 3, "Envoi interrompu",
          "Arrêté à votre demande." },
        { "not acknowledged", TOutcome::NotAcknowledged, 200, 0, "", 30, "Message non confirmé",
          "0612345678 a entendu le message 3 fois sans appuyer sur la touche 1." },
        { "unconfirmed", TOutcome::Unconfirmed, 200, 0, "", 30, "Remise non confirmée",
          "Le message a été lu en entier, mais rien n'est revenu de 0612345678." },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDeliveryResult Result;
        Result.Outcome = Case.Outcome;
        Result.SipStatus = Case.SipStatus;
        Result.ErrorCode = Case.ErrorCode;
        Result.Detail = Case.Detail;
        Result.SecondsPlayed = Case.Played;
        // The same for every row: 12 s played thus reads as 12 of 30. The key and the three
        // repetitions are set throughout but appear only in the row for a message that was not
        // acknowledged.
        Result.MessageSeconds = 30;
        Result.RepetitionsPlayed = 3;
        Result.AckDigit = '1';
        const TOutcomeView View = OutcomeView(Result, Settings);
        EXPECT_EQ(View.Text.toStdString(), Case.Text);
        EXPECT_EQ(View.Detail.toStdString(), Case.Detailed);
    }
    // A delivery confirmed by the key, or with nothing back from the far end.
    TDeliveryResult Heard;
    Heard.Outcome = TOutcome::Delivered;
    Heard.Acknowledged = true;
    Heard.AckDigit = '1';
    Heard.Evidence = "callee-media";
    // A confirmation by key outranks the other evidence and the seconds played.
    EXPECT_EQ(OutcomeView(Heard, Settings).Text,
              QStringLiteral("Message remis, confirmé par la touche 1"));
    // Reset leaves no value at all, which differs from false: no key was awaited. The text then
    // depends on the evidence: "none" says that nothing came back, while a receiver report gives
    // the plain text with its seconds.
    Heard.Acknowledged.reset();
    Heard.Evidence = "none";
    EXPECT_EQ(OutcomeView(Heard, Settings).Text,
              QStringLiteral("Message remis, sans retour du correspondant"));
    Heard.Evidence = "receiver-report";
    Heard.SecondsPlayed = 30;
    EXPECT_EQ(OutcomeView(Heard, Settings).Text, QStringLiteral("Message remis (30 s)"));
    // SRTP required and refused: said so, not taken for a codec missing.
    TDeliveryResult Refused;
    // The same outcome as a missing codec, so the SrtpRefused flag is what selects this text.
    Refused.Outcome = TOutcome::NoMedia;
    Refused.SipStatus = 488;
    Refused.SrtpRefused = true;
    EXPECT_EQ(OutcomeView(Refused, Settings).Detail.toStdString(),
              "0612345678 n'accepte pas le chiffrement SRTP exigé : aucun audio n'est parti.");
}

TEST_F(FormTest, HandOverRunsOnTheWindowsThreadAndReturnsAfterIt)
{
    TMainForm& F = Open();
    // Needs no atomic: the message writes it on this thread, which also reads it. Returned is
    // written by the other thread and polled here, so it does.
    std::thread::id RanOn;
    std::atomic<bool> Returned = false;
    std::thread Receiver([&] {
        // Blocks the calling thread until the window's thread has run the function.
        F.Host().SendMessage([&] { RanOn = std::this_thread::get_id(); });
        // An error of a handed-over message is shown, and the thread goes on.
        F.Host().SendMessage([] { throw std::runtime_error("Stream read error"); });
        F.Host().SendMessage([] { throw EAbort(); });
        Returned = true;
    });
    // The events must run here before the join: the receiver waits for this thread to carry out
    // its messages, so joining first would leave both waiting for ever.
    while (!Returned)
        PumpEvents(5);
    Receiver.join();
    EXPECT_EQ(RanOn, std::this_thread::get_id());
    // One box for the three messages: the ordinary exception is shown with its text, and EAbort
    // ends its message silently.
    EXPECT_EQ(Dialogs.Messages, QStringList { QStringLiteral("Stream read error") });
}

TEST_F(FormTest, ClosingTheWindowWithAHandOverPendingRunsNothingAndEndsTheThread)
{
    TMainForm& F = Open();
    FillForPeer();
    F.btCall->click();
    std::string Register = Peer.Next();
    ASSERT_EQ(Method(Register), "REGISTER");
    std::atomic<bool> Received = false;
    // Set while the peer has not yet answered, so that the answer's delivery to the window is what
    // would set the flag.
    F.Delivery->SIPClient()->OnReceive = [&](TSIPClient*) { Received = true; };
    // The answer reaches the receive thread, which then waits for the window's thread:
    // no event is run here until the window is gone.
    Peer.Answer(Register, "200 OK");
    // Sleeping instead of pumping gives the answer time to arrive and keeps its hand-over waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The receive thread is blocked in its hand-over at this point. Destroying the window has to
    // release it without running the message; otherwise waiting for the thread to end would hang
    // here.
    Form.reset();
    EXPECT_FALSE(Received);
    // Runs the events once more, in case the dropped message was still queued and would run after
    // the window is gone.
    PumpEvents(50);
    EXPECT_FALSE(Received);
}

TEST_F(FormTest, OutermostHandlerShowsErrorsAndDiscardsTheSilentAbort)
{
    // Both exceptions leave a handler called from the event loop. Qt does not support exceptions
    // passing through that loop, so they have to be caught before they reach it. The second timer
    // also shows that events go on being handled after the first exception.
    QTimer::singleShot(0, [] { throw EAbort(); });
    QTimer::singleShot(0, [] { throw std::runtime_error("Cannot open file \"x\". y"); });
    PumpEvents(50);
    EXPECT_EQ(Dialogs.Messages, QStringList { QStringLiteral("Cannot open file \"x\". y") });
}

TEST(Dialogs, FiltersInQtsForm)
{
    // The patterns in brackets come from the pattern part and replace those already in the label,
    // so they are not doubled. "*.*" becomes "*", which also matches names without a dot.
    EXPECT_EQ(
        QtFileFilter(QStringLiteral("Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*")),
        QStringLiteral("Fichier de commandes (*.sh);;Tous les fichiers (*)"));
    // The case of a pattern is kept, as it can matter to the file system.
    EXPECT_EQ(QtFileFilter(QStringLiteral("Fichiers sons (*.WAV)|*.WAV|Tous les fichiers|*.*")),
              QStringLiteral("Fichiers sons (*.WAV);;Tous les fichiers (*)"));
    // A label without brackets gets them added, and patterns separated by semicolons are separated
    // by blanks in Qt's form.
    EXPECT_EQ(QtFileFilter(QStringLiteral("Sons|*.wav;*.WAV")),
              QStringLiteral("Sons (*.wav *.WAV)"));
}

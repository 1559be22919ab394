#include "AppTestSupport.h"
#include "app/TonecastForm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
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
    TDialogRecorder Dialogs;
    TSipPeer Peer;
    TTempDir Files;
    uint16_t RtpPort = FreePortPair();
    std::unique_ptr<TMainForm> Form;

    FormTest() { EnsureApplication(); }

    TMainForm& Open(std::vector<std::string> Values = {}, TPortSettings Ports = {})
    {
        TCommandLine Line;
        Line.Ports = Ports;
        if (Ports == TPortSettings {})
            Line.Ports = { Peer.Port, 0, RtpPort };
        Line.Values = std::move(Values);
        Form = std::make_unique<TMainForm>(Line);
        return *Form;
    }

    // Sets the fields for a send to the peer, with a message of Frames frames of A-law.
    void FillForPeer(const std::string& Target = "0612345678", size_t Frames = 100)
    {
        Form->Domain->setText(QStringLiteral("127.0.0.1"));
        Form->Password->setText(QStringLiteral("secret"));
        Form->Target->setText(QString::fromStdString(Target));
        WriteFile(Files / "message.wav",
                  WaveBytes(6, 1, 8000, 8, std::string(240 * Frames, '\x55')));
        Form->FileName->setText(QString::fromStdString(Files / "message.wav"));
    }

    // Runs Qt's events until Done holds, at most Milliseconds.
    bool PumpUntil(const std::function<bool()>& Done, int Milliseconds = 3000)
    {
        auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
        while (!Done()) {
            if (std::chrono::steady_clock::now() >= End)
                return false;
            PumpEvents(5);
        }
        return true;
    }

    // A free port pair for a media receiver, apart from the window's own.
    uint16_t OtherPortPair()
    {
        uint16_t Port;
        do
            Port = FreePortPair();
        while (Port >= RtpPort - 1 && Port <= RtpPort + 1);
        return Port;
    }

    // Takes the registration through to the INVITE, which it returns.
    std::string RegisterAndInvite()
    {
        std::string Register = Peer.Next();
        EXPECT_EQ(Method(Register), "REGISTER");
        Peer.Answer(Register, "200 OK");
        std::string Invite = Peer.Next();
        EXPECT_EQ(Method(Invite), "INVITE");
        return Invite;
    }
};

std::string Text(const QLineEdit* Edit)
{
    return Edit->text().toStdString();
}

} // namespace

TEST_F(FormTest, WindowControlsAndTheirSettings)
{
    TMainForm& F = Open();
    EXPECT_EQ(F.windowTitle(), QStringLiteral("Envoyer un fichier son via SIP"));
    EXPECT_EQ(F.size(), QSize(338, 311));
    EXPECT_EQ(F.minimumSize(), F.maximumSize());
    EXPECT_FALSE(F.windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_EQ(F.palette().color(QPalette::Window), QColor(205, 214, 223));
    EXPECT_EQ(F.font().pixelSize(), 12);

    struct TPlace
    {
        QWidget* Widget;
        QRect Geometry; // width or height 0: sized to its content
        QString Text;
    };
    auto Caption = [](QWidget* W) {
        if (auto* L = qobject_cast<QLabel*>(W))
            return L->text();
        if (auto* E = qobject_cast<QLineEdit*>(W))
            return E->text();
        return static_cast<QPushButton*>(W)->text();
    };
    const TPlace Places[] = {
        { F.Label1, { 0, 0, 338, 33 }, QStringLiteral("Tonecast ") },
        { F.Talvexine, { 3, 11, 115, 25 }, QStringLiteral("Talvexine") },
        { F.Label4, { 8, 48, 244, 14 }, QStringLiteral("Merci de remplir les champs suivants") },
        { F.Label11, { 8, 75, 0, 0 }, QStringLiteral("Utilisateur :") },
        { F.Username, { 213, 72, 118, 22 }, QStringLiteral("Anonymous") },
        { F.Label5, { 8, 99, 0, 0 }, QStringLiteral("Identifiant (n° téléphone) :") },
        { F.UserID, { 213, 96, 118, 22 }, QStringLiteral("095") },
        { F.Label6, { 8, 123, 0, 0 }, QStringLiteral("Mot de passe SIP :") },
        { F.Password, { 213, 120, 118, 22 }, QString() },
        { F.Label7, { 8, 147, 0, 0 }, QStringLiteral("Domaine :") },
        { F.Domain, { 213, 144, 118, 22 }, QStringLiteral(TONECAST_DEFAULT_DOMAIN) },
        { F.Label8, { 8, 171, 0, 0 }, QStringLiteral("Destinataire :") },
        { F.Target, { 212, 168, 118, 22 }, QString() },
        { F.Label2, { 8, 200, 0, 0 }, QStringLiteral("Fichier à faire entendre :") },
        { F.FileName, { 8, 216, 289, 22 }, QString() },
        { F.btBrowse, { 304, 216, 25, 22 }, QStringLiteral("...") },
        { F.lbWave, { 8, 240, 0, 0 }, QString() },
        { F.btCall, { 216, 254, 113, 20 }, QStringLiteral("ENVOYER") },
        { F.btSave, { 216, 278, 113, 20 }, QStringLiteral("ENREGISTRER") },
    };
    for (const TPlace& Place : Places) {
        SCOPED_TRACE(Caption(Place.Widget).toStdString());
        const QRect G = Place.Widget->geometry();
        EXPECT_EQ(G.topLeft(), Place.Geometry.topLeft());
        // Label4 grows where the stand-in font runs wider than its 244 pixels.
        if (Place.Widget == F.Label4) {
            EXPECT_GE(G.width(), Place.Geometry.width());
        } else if (Place.Geometry.width()) {
            EXPECT_EQ(G.width(), Place.Geometry.width());
        }
        if (Place.Geometry.height()) {
            EXPECT_EQ(G.height(), Place.Geometry.height());
        }
        EXPECT_EQ(Caption(Place.Widget), Place.Text);
    }
    // Self-sizing labels are as large as their captions.
    for (QLabel* Label : { F.Label11, F.Label5, F.Label6, F.Label7, F.Label8, F.Label2 })
        EXPECT_EQ(Label->size(), Label->sizeHint());

    struct TLook
    {
        QWidget* Widget;
        int PixelSize;
        bool Bold;
        QColor Text;
    };
    const QColor WindowText = QApplication::palette().color(QPalette::WindowText);
    const TLook Looks[] = {
        { F.Label1, 24, true, QColor(203, 214, 223) },
        { F.Talvexine, 21, true, QColor(36, 51, 64) },
        { F.Label4, 12, true, WindowText },
        { F.Label11, 12, false, WindowText },
        { F.lbWave, 11, false, WindowText },
        { F.btCall, 11, true, WindowText },
        { F.btSave, 11, true, WindowText },
        { F.btBrowse, 12, false, WindowText },
    };
    for (const TLook& Look : Looks) {
        SCOPED_TRACE(Caption(Look.Widget).toStdString());
        EXPECT_EQ(Look.Widget->font().pixelSize(), Look.PixelSize);
        EXPECT_EQ(Look.Widget->font().bold(), Look.Bold);
        EXPECT_TRUE(Look.Widget->font().families().contains(QStringLiteral("Verdana")));
        EXPECT_EQ(Look.Widget->palette().color(QPalette::WindowText), Look.Text);
    }
    EXPECT_EQ(F.Label1->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_TRUE(F.Label1->autoFillBackground());
    EXPECT_EQ(F.Label1->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_FALSE(F.Talvexine->autoFillBackground());

    F.Password->setText(QStringLiteral("abc"));
    EXPECT_EQ(F.Password->displayText(), QStringLiteral("***"));
    EXPECT_EQ(F.btSave->toolTip(),
              QStringLiteral("Enregistrer les paramètres dans un fichier de commande"));
    EXPECT_TRUE(F.btCall->isDefault());
    EXPECT_FALSE(F.btSave->isDefault());

    // Tab order from the first field to the last button, and round again.
    const QWidget* Order[] = { F.Username, F.UserID,   F.Password, F.Domain, F.Target,
                               F.FileName, F.btBrowse, F.btCall,   F.btSave, F.Username };
    for (size_t Index = 0; Index + 1 < std::size(Order); ++Index) {
        QWidget* Next = Order[Index]->nextInFocusChain();
        while (!(Next->focusPolicy() & Qt::TabFocus))
            Next = Next->nextInFocusChain();
        EXPECT_EQ(Next, Order[Index + 1]) << Index;
    }

    // Nothing was sent.
    EXPECT_TRUE(Peer.Next(100).empty());
    EXPECT_FALSE(F.Busy);
}

TEST_F(FormTest, CommandLinePositions)
{
    struct TCase
    {
        const char* Name;
        std::vector<std::string> Values;
        std::array<std::string, 6> Fields;
        bool Sends;
    };
    const std::string Domain = TONECAST_DEFAULT_DOMAIN;
    const std::string HA1 = "{0123456789ABCDEF0123456789abcdef}";
    const TCase Cases[] = {
        { "no arguments", {}, { "Anonymous", "095", "", Domain, "", "" }, false },
        { "three", { "Jean", "0123", "pw" }, { "Jean", "0123", "pw", Domain, "", "" }, false },
        { "seven with /call",
          { "Jean", "0123", HA1, "127.0.0.1", "0612", "m.wav", "/call" },
          { "Jean", "0123", HA1, "127.0.0.1", "0612", "m.wav" },
          true },
        { "/CALL differs in case",
          { "J", "1", "p", "127.0.0.1", "t", "f", "/CALL" },
          { "J", "1", "p", "127.0.0.1", "t", "f" },
          false },
        { "no slash",
          { "J", "1", "p", "127.0.0.1", "t", "f", "call" },
          { "J", "1", "p", "127.0.0.1", "t", "f" },
          false },
        { "/call as sixth",
          { "J", "1", "p", "127.0.0.1", "t", "/call" },
          { "J", "1", "p", "127.0.0.1", "t", "/call" },
          false },
        { "empty values keep their places",
          { "J", "", "p", "", "", "f", "/cal" },
          { "J", "", "p", "", "", "f" },
          false },
        { "more than seven",
          { "J", "1", "p", "127.0.0.1", "t", "f", "/call", "x", "y" },
          { "J", "1", "p", "127.0.0.1", "t", "f" },
          true },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TMainForm& F = Open(Case.Values);
        const TEdit* Fields[]
            = { F.Username, F.UserID, F.Password, F.Domain, F.Target, F.FileName };
        for (size_t Index = 0; Index < 6; ++Index)
            EXPECT_EQ(Text(Fields[Index]), Case.Fields[Index]) << Index;
        EXPECT_EQ(F.Busy, Case.Sends);
        // A file name from the command line is checked only by a send.
        EXPECT_EQ(F.lbWave->text().isEmpty(), !Case.Sends);
        EXPECT_EQ(F.FileName->Tag, Case.Values.size() >= 6 ? -1 : 0);
        // The send checks its file first: these do not exist, so no call is placed.
        EXPECT_TRUE(PumpUntil([&] { return !F.Busy; }));
        EXPECT_TRUE(Peer.Next(100).empty());
        EXPECT_EQ(Dialogs.Messages,
                  Case.Sends
                      ? QStringList { QStringLiteral("Fichier son invalide : Fichier introuvable") }
                      : QStringList {});
        Dialogs.Messages.clear();
        Form.reset();
    }
}

TEST_F(FormTest, AnyValueArrivesWhole)
{
    const std::vector<std::string> Values = {
        std::string(100000, 'u'), "line one\nline two", "\"q\" 'q' $(id) `id`", "-style", "--", ""
    };
    TMainForm& F = Open(Values);
    const TEdit* Fields[] = { F.Username, F.UserID, F.Password, F.Domain, F.Target, F.FileName };
    for (size_t Index = 0; Index < Values.size(); ++Index)
        EXPECT_TRUE(Text(Fields[Index]) == Values[Index]) << Index;
    EXPECT_FALSE(F.Busy);
}

TEST_F(FormTest, EnterClicksEnvoyerAndTheFocusedButton)
{
    TMainForm& F = Open();
    FillForPeer();
    F.show();
    QKeyEvent Enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(F.Target, &Enter);
    EXPECT_TRUE(F.Busy);
    EXPECT_EQ(Method(Peer.Next()), "REGISTER");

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
    F.btCall->click();
    EXPECT_TRUE(Peer.Next(300).empty());
    EXPECT_TRUE(F.Busy);
    EXPECT_TRUE(F.Delivery->SIPClient()->AcceptCalls == false);
    // The offer names this send's own RTP port.
    EXPECT_NE(F.Delivery->SIPClient()->LocalSdp.find("m=audio " + std::to_string(RtpPort) + " "),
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
    EXPECT_EQ(F.lbWave->text(), QStringLiteral("Sonnerie…"));

    EXPECT_FALSE(F.close());
    EXPECT_TRUE(F.isVisible());
    std::string Cancel = Peer.Next();
    ASSERT_EQ(Method(Cancel), "CANCEL");
    EXPECT_EQ(Header(Cancel, "Call-ID"), Header(Invite, "Call-ID"));
    Peer.Answer(Cancel, "200 OK");
    Peer.Answer(Invite, "487 Request Terminated");
    EXPECT_EQ(Method(Peer.Next()), "ACK");
    std::string Unregister = Peer.Next();
    ASSERT_EQ(Method(Unregister), "REGISTER");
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
        return F.lbWave->text().startsWith(QStringLiteral("Lecture 1 s"));
    })) << F.lbWave->text().toStdString();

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
    while ((Packet = Rtcp.Receive(100)).size())
        Last = Packet;
    EXPECT_EQ(Last.substr(Last.size() - 4),
              "\x03"
              "BYE");
    size_t Packets = 0;
    while (Rtp.Receive(20).size())
        ++Packets;
    EXPECT_GT(Packets, 30u);
    EXPECT_LT(Packets, 200u);
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

TEST_F(FormTest, CloseBeforeTheRegistrationSendsNothingMoreAndCloses)
{
    TMainForm& F = Open();
    FillForPeer();
    F.show();
    F.btCall->click();
    EXPECT_EQ(Method(Peer.Next()), "REGISTER");
    EXPECT_FALSE(F.close());
    EXPECT_TRUE(PumpUntil([&] { return !F.isVisible(); }));
    EXPECT_TRUE(Peer.Next(200).empty()); // not registered: no un-REGISTER
}

// A whole send: registration, call, media, then the call's BYE and the un-REGISTER; the
// label says the message was delivered, no box is shown, and the window closes at once.
TEST_F(FormTest, CompletedSendShowsItsOutcomeAndNoBox)
{
    TTempDir Dir;
    const std::string Audio(480, '\x55'); // two frames of A-law
    WriteFile(Dir / "m.wav", WaveBytes(6, 1, 8000, 8, Audio));
    TLoopbackSocket Rtp(OtherPortPair());
    TLoopbackSocket Rtcp(static_cast<uint16_t>(Rtp.Port + 1));
    TMainForm& F = Open();
    FillForPeer();
    F.FileName->setText(QString::fromStdString(Dir / "m.wav"));
    F.show();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    Peer.Answer(Invite, "183 Session Progress", SdpAnswer(Rtp.Port));
    Peer.Answer(Invite, "200 OK", SdpAnswer(Rtp.Port));

    std::vector<std::string> Requests;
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
    EXPECT_EQ(F.lbWave->text(), QStringLiteral("Message remis (0 s)"));
    EXPECT_EQ(F.lbWave->palette().color(QPalette::WindowText), QColor(Qt::black));

    std::string Payload;
    std::string Packet;
    while ((Packet = Rtp.Receive(200)).size())
        Payload += Packet.substr(12);
    EXPECT_EQ(Payload, Audio);

    EXPECT_TRUE(F.close());
    EXPECT_TRUE(Peer.Next(100).empty());
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

// An error ends in one box with one text, which the label shows too.
TEST_F(FormTest, EachFailedSendShowsOneBox)
{
    struct TCase
    {
        const char* Name;
        std::function<void(FormTest&)> Peer; // what the peer does after the REGISTER came
        QString Text;
    };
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
              Challenge(T, T.Peer.LastRequest);
              Challenge(T, T.Peer.Next());
          },
          QStringLiteral("Accès refusé") },
        { "registration refused",
          [](FormTest& T) { T.Peer.Answer(T.Peer.LastRequest, "403 Forbidden"); },
          QStringLiteral("Accès refusé") },
        { "busy",
          [](FormTest& T) {
              T.Peer.Answer(T.Peer.LastRequest, "200 OK");
              T.Peer.Answer(T.Peer.Next(), "486 Busy Here");
          },
          QStringLiteral("Occupé") },
        { "declined",
          [](FormTest& T) {
              T.Peer.Answer(T.Peer.LastRequest, "200 OK");
              T.Peer.Answer(T.Peer.Next(), "603 Decline");
          },
          QStringLiteral("Appel refusé (603)") },
        { "no media",
          [](FormTest& T) {
              T.Peer.Answer(T.Peer.LastRequest, "200 OK");
              T.Peer.Answer(T.Peer.Next(), "200 OK", "v=0\r\nc=IN IP4 127.0.0.1\r\n");
          },
          QStringLiteral("Pas de média utilisable") },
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
        EXPECT_EQ(Dialogs.Messages, QStringList { Case.Text });
        EXPECT_EQ(F.lbWave->text(), Case.Text);
        EXPECT_EQ(F.lbWave->palette().color(QPalette::WindowText), QColor(Qt::red));
        Form.reset();
    }

    // A local SIP port in use.
    Dialogs.Messages.clear();
    TLoopbackSocket Taken;
    TMainForm& G = Open({}, { Peer.Port, Taken.Port, RtpPort });
    FillForPeer();
    G.btCall->click();
    EXPECT_TRUE(PumpUntil([&] { return !G.Busy; }));
    EXPECT_EQ(Dialogs.Messages,
              QStringList { QStringLiteral("Erreur locale : SIP Error #")
                            + QString::number(10000 + EADDRINUSE) });

    // A file that is not a sound file places no call.
    Dialogs.Messages.clear();
    Form.reset();
    TMainForm& H = Open();
    FillForPeer();
    WriteFile(Files / "message.wav", "not a sound file");
    H.btCall->click();
    EXPECT_TRUE(PumpUntil([&] { return !H.Busy; }));
    EXPECT_TRUE(Peer.Next(200).empty());
    EXPECT_EQ(Dialogs.Messages,
              QStringList { QStringLiteral("Fichier son invalide : Format de fichier invalide") });
}

TEST(SipErrors, TextsByCode)
{
    struct TCase
    {
        int32_t Code;
        QString Text;
    };
    const TCase Cases[] = {
        { 1, QStringLiteral("Domain introuvable : nowhere.invalid") },
        { 2, QStringLiteral("Problème d'ouverture de socket") },
        { 3, QStringLiteral("Erreur d'écriture") },
        { 4, QStringLiteral("Erreur de lecture") },
        { 5, QStringLiteral("Réponse invalide\rSIP/2.0 99 X\r\n") },
        { 6, QStringLiteral("Accès refusé") },
        { 7, QStringLiteral("Opération hors contexte") },
        { 0, QStringLiteral("SIP Error #0") },
        { -3, QStringLiteral("SIP Error #-3") },
        { 8, QStringLiteral("SIP Error #8") },
        { 10098, QStringLiteral("SIP Error #10098") },
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(SipErrorText(Case.Code, "nowhere.invalid", "SIP/2.0 99 X\r\n"), Case.Text)
            << Case.Code;
}

TEST_F(FormTest, SaveWritesTheCommandFile)
{
    TTempDir Dir;
    TMainForm& F = Open();
    F.ProgramPath = QStringLiteral("/opt/tone cast/tonecast");
    F.Password->setText(QStringLiteral("secret"));
    F.Target->setText(QStringLiteral("0612345678"));
    F.FileName->setText(QStringLiteral("/m.wav"));

    // Cancelled: nothing is asked and no file is written.
    F.btSave->click();
    ASSERT_EQ(Dialogs.Dialogs.size(), 1u);
    EXPECT_EQ(Dialogs.Dialogs[0].Filter,
              QStringLiteral("Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*"));
    EXPECT_EQ(Dialogs.Dialogs[0].DefaultExt, QStringLiteral("sh"));
    EXPECT_TRUE(Dialogs.Dialogs[0].Save);
    EXPECT_TRUE(Dialogs.Questions.isEmpty());

    Dialogs.Choice = QString::fromStdString(Dir / "send.sh");
    Dialogs.Answer = true;
    F.btSave->click();
    EXPECT_EQ(Dialogs.Questions,
              QStringList {
                  QStringLiteral("Voulez-vous que le numéro soit appelé sans confirmation ?") });
    const std::string Expected = "#!/bin/sh\n'/opt/tone cast/tonecast' --server-port "
        + std::to_string(Peer.Port) + " --sip-port 0 --rtp-port " + std::to_string(RtpPort)
        + " 'Anonymous' '095' '{dbfbd04a34b20dc9cf2ae17eee87bf1a}' '" TONECAST_DEFAULT_DOMAIN
          "' '0612345678' '/m.wav' /call\n";
    EXPECT_EQ(ReadFile(Dir / "send.sh"), Expected);
    struct stat Status
    {
    };
    ::stat((Dir / "send.sh").c_str(), &Status);
    EXPECT_EQ(Status.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadFile(Dir / "send.sh").find("secret"), std::string::npos);

    // A braced HA1 (a window started from a command file) is written again unchanged,
    // whatever the user id and domain now hold; No leaves out "/call".
    F.Password->setText(QStringLiteral("{dbfbd04a34b20dc9cf2ae17eee87bf1a}"));
    F.UserID->setText(QStringLiteral("other"));
    Dialogs.Answer = false;
    F.btSave->click();
    std::string Saved = ReadFile(Dir / "send.sh");
    EXPECT_NE(Saved.find("'other' '{dbfbd04a34b20dc9cf2ae17eee87bf1a}'"), std::string::npos);
    EXPECT_TRUE(Saved.ends_with("'/m.wav'\n"));

    // An empty password still gives a 32-digit HA1.
    F.Password->clear();
    F.UserID->setText(QStringLiteral("095"));
    F.btSave->click();
    EXPECT_NE(ReadFile(Dir / "send.sh").find("'{13026ac335d1809c16960abcd3ace120}'"),
              std::string::npos);

    // A file that cannot be created: the file layer's text, shown by the outer handler.
    Dialogs.Choice = QString::fromStdString(Dir / "no/such/dir/x.sh");
    F.btSave->click();
    ASSERT_EQ(Dialogs.Messages.size(), 1);
    EXPECT_TRUE(Dialogs.Messages[0].startsWith(QStringLiteral("Cannot create file \"")));
}

TEST_F(FormTest, SoundFileCheck)
{
    TTempDir Dir;
    const std::string Pcm = Dir / "pcm.wav";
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
        F.btBrowse->click();
        // The file is read off the window's thread; its result comes back as an event.
        EXPECT_TRUE(PumpUntil([&] { return !F.Checking(); }));
        EXPECT_EQ(Text(F.FileName), Dir / Case.File);
        EXPECT_EQ(F.lbWave->text(), Case.Text);
        EXPECT_EQ(F.lbWave->palette().color(QPalette::WindowText), Case.Colour);
        EXPECT_EQ(F.FileName->Tag, Case.Tag);
        EXPECT_EQ(F.OpenDialog1.InitialDir.toStdString(), Dir.Path.string() + "/");
    }
    EXPECT_EQ(QtFileFilter(Dialogs.Dialogs[0].Filter),
              QStringLiteral("Fichiers sons (*.wav *.mp3 *.flac *.ogg *.opus *.aif *.aiff);;"
                             "Tous les fichiers (*)"));
    EXPECT_FALSE(Dialogs.Dialogs[0].Save);

    // The same accepted file again is not read again, even when it changed meanwhile.
    Dialogs.Choice = QString::fromStdString(Pcm);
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
    TSoundInfo Flac { "FLAC", "16-bit PCM", 48000, 6, 3601.5, true };
    EXPECT_EQ(SoundFormatText(Flac),
              QStringLiteral("FLAC 48 kHz 6 canaux, 60:02 → converti en 8 kHz"));

    EXPECT_EQ(ProgressText({ TStep::Calling, 0, 30 }), QStringLiteral("Appel en cours…"));
    EXPECT_EQ(ProgressText({ TStep::Playing, 12.9, 30 }), QStringLiteral("Lecture 12 s / 30 s"));

    TDeliveryResult Result;
    Result.Outcome = TOutcome::Delivered;
    Result.SecondsPlayed = 30;
    EXPECT_EQ(OutcomeText(Result, "d"), QStringLiteral("Message remis (30 s)"));
    Result.Outcome = TOutcome::Busy;
    EXPECT_EQ(OutcomeText(Result, "d"), QStringLiteral("Occupé"));
    Result.Outcome = TOutcome::HungUpEarly;
    Result.SecondsPlayed = 12;
    EXPECT_EQ(OutcomeText(Result, "d"), QStringLiteral("Raccroché avant la fin (12 s)"));
    Result.Outcome = TOutcome::Unreachable;
    EXPECT_EQ(OutcomeText(Result, "d"), QStringLiteral("Pas de réponse du serveur"));
    Result.ErrorCode = 1;
    EXPECT_EQ(OutcomeText(Result, "nowhere.invalid"),
              QStringLiteral("Domain introuvable : nowhere.invalid"));
}

TEST_F(FormTest, HandOverRunsOnTheWindowsThreadAndReturnsAfterIt)
{
    TMainForm& F = Open();
    std::thread::id RanOn;
    std::atomic<bool> Returned = false;
    std::thread Receiver([&] {
        F.Host().SendMessage([&] { RanOn = std::this_thread::get_id(); });
        // An error of a handed-over message is shown, and the thread goes on.
        F.Host().SendMessage([] { throw std::runtime_error("Stream read error"); });
        F.Host().SendMessage([] { throw EAbort(); });
        Returned = true;
    });
    while (!Returned)
        PumpEvents(5);
    Receiver.join();
    EXPECT_EQ(RanOn, std::this_thread::get_id());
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
    F.Delivery->SIPClient()->OnReceive = [&](TSIPClient*) { Received = true; };
    // The answer reaches the receive thread, which then waits for the window's thread:
    // no event is run here until the window is gone.
    Peer.Answer(Register, "200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Form.reset();
    EXPECT_FALSE(Received);
    PumpEvents(50);
    EXPECT_FALSE(Received);
}

TEST_F(FormTest, OutermostHandlerShowsErrorsAndDiscardsTheSilentAbort)
{
    QTimer::singleShot(0, [] { throw EAbort(); });
    QTimer::singleShot(0, [] { throw std::runtime_error("Cannot open file \"x\". y"); });
    PumpEvents(50);
    EXPECT_EQ(Dialogs.Messages, QStringList { QStringLiteral("Cannot open file \"x\". y") });
}

TEST(Dialogs, FiltersInQtsForm)
{
    EXPECT_EQ(
        QtFileFilter(QStringLiteral("Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*")),
        QStringLiteral("Fichier de commandes (*.sh);;Tous les fichiers (*)"));
    EXPECT_EQ(QtFileFilter(QStringLiteral("Fichiers sons (*.WAV)|*.WAV|Tous les fichiers|*.*")),
              QStringLiteral("Fichiers sons (*.WAV);;Tous les fichiers (*)"));
    EXPECT_EQ(QtFileFilter(QStringLiteral("Sons|*.wav;*.WAV")),
              QStringLiteral("Sons (*.wav *.WAV)"));
}

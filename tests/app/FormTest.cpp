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

    // Sets the fields for a send to the peer.
    void FillForPeer(const std::string& Target = "0612345678")
    {
        Form->Domain->setText(QStringLiteral("127.0.0.1"));
        Form->Password->setText(QStringLiteral("secret"));
        Form->Target->setText(QString::fromStdString(Target));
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

    // The window works also without the protocol objects' sends: nothing was sent.
    EXPECT_TRUE(Peer.Next(100).empty());
    EXPECT_FALSE(F.Busy);
    EXPECT_FALSE(F.SIPClient->AcceptCalls);
    EXPECT_NE(F.SIPClient->LocalSdp.find("m=audio " + std::to_string(RtpPort) + " "),
              std::string::npos);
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
        // A file name from the command line is not checked.
        EXPECT_TRUE(F.lbWave->text().isEmpty());
        EXPECT_EQ(F.FileName->Tag, Case.Values.size() >= 6 ? -1 : 0);
        std::string Register = Peer.Next(Case.Sends ? 3000 : 100);
        EXPECT_EQ(Method(Register), Case.Sends ? "REGISTER" : "");
        Form.reset();
    }
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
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

TEST_F(FormTest, EnvoyerTwiceStartsTheRegistrationAgain)
{
    TMainForm& F = Open();
    FillForPeer();
    F.btCall->click();
    std::string First = Peer.Next();
    F.btCall->click();
    std::string Second = Peer.Next();
    EXPECT_EQ(Method(First), "REGISTER");
    EXPECT_EQ(Method(Second), "REGISTER");
    EXPECT_NE(Header(First, "Call-ID"), Header(Second, "Call-ID"));
    EXPECT_TRUE(F.Busy);
    EXPECT_EQ(F.SIPClient->State, ssRegistering);
    // The answer to the first registration no longer counts: it is a stray response.
    Peer.Answer(First, "200 OK");
    std::string Stray = Peer.Next(300);
    EXPECT_TRUE(Stray.empty() || Stray.starts_with("SIP/2.0 481 ")) << Stray;
    EXPECT_EQ(F.SIPClient->State, ssRegistering);
    Peer.Answer(Second, "200 OK");
    EXPECT_EQ(Method(Peer.Next()), "INVITE");
}

TEST_F(FormTest, CloseDuringASendEndsTheMediaAndTheRegistrationThenCloses)
{
    TLoopbackSocket Rtp(OtherPortPair());
    TLoopbackSocket Rtcp(static_cast<uint16_t>(Rtp.Port + 1));
    ASSERT_NE(Rtcp.Port, 0);
    TMainForm& F = Open();
    FillForPeer();
    F.show();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    Peer.Answer(Invite, "183 Session Progress", SdpAnswer(Rtp.Port));
    std::string Report = Rtcp.Receive(3000);
    ASSERT_FALSE(Report.empty());
    EXPECT_EQ(static_cast<uint8_t>(Report[1]), 200); // the first sender report
    EXPECT_EQ(Rtp.Receive(1000).size(), 12u); // the empty RTP packet

    EXPECT_FALSE(F.close());
    EXPECT_TRUE(F.isVisible());
    EXPECT_FALSE(F.Busy);
    std::string Bye = Rtcp.Receive(1000);
    ASSERT_GE(Bye.size(), 12u);
    EXPECT_EQ(Bye.substr(Bye.size() - 12, 2), "\x81\xCB");
    EXPECT_EQ(Bye.substr(Bye.size() - 4),
              "\x03"
              "BYE");
    // The unanswered call is cancelled, then the registration removed.
    std::string Cancel = Peer.Next();
    EXPECT_EQ(Method(Cancel), "CANCEL");
    const std::string InviteCSeq = Header(Invite, "CSeq");
    EXPECT_EQ(Header(Cancel, "CSeq"), InviteCSeq.substr(0, InviteCSeq.find(' ')) + " CANCEL");
    std::string Unregister = Peer.Next();
    EXPECT_EQ(Method(Unregister), "REGISTER");
    EXPECT_EQ(Header(Unregister, "Expires"), "0");
    EXPECT_TRUE(Peer.Next(200).empty());

    EXPECT_TRUE(F.close());
    EXPECT_TRUE(Peer.Next(100).empty());
    EXPECT_TRUE(Rtcp.Receive(100).empty());
}

TEST_F(FormTest, CloseBeforeAnyAnswerIsRefusedOnceAndSendsNothing)
{
    TMainForm& F = Open();
    FillForPeer();
    F.show();
    F.btCall->click();
    EXPECT_EQ(Method(Peer.Next()), "REGISTER");
    EXPECT_FALSE(F.close());
    EXPECT_TRUE(Peer.Next(200).empty()); // not registered: no un-REGISTER
    EXPECT_TRUE(F.close());
}

// A whole send: registration, call, media, then the call's BYE and the un-REGISTER;
// the window closes at the first request afterwards.
TEST_F(FormTest, CompletedSendEndsTheCallAndTheRegistrationAndTheWindowThenCloses)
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
    PumpEvents(100);
    EXPECT_EQ(F.SIPClient->State, ssIdle);
    EXPECT_FALSE(F.Busy);

    std::string Payload;
    std::string Packet;
    while ((Packet = Rtp.Receive(200)).size())
        Payload += Packet.substr(12);
    EXPECT_EQ(Payload, Audio);
    std::string Last;
    while ((Packet = Rtcp.Receive(200)).size())
        Last = Packet;
    EXPECT_EQ(Last.substr(Last.size() - 4),
              "\x03"
              "BYE");

    EXPECT_TRUE(F.close());
    EXPECT_TRUE(Peer.Next(100).empty());
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

TEST_F(FormTest, ErrorsOfASendAreShownOnce)
{
    // A local SIP port in use.
    TLoopbackSocket Taken;
    TMainForm& F = Open({}, { Peer.Port, Taken.Port, RtpPort });
    FillForPeer();
    F.btCall->click();
    ASSERT_EQ(Dialogs.Messages.size(), 1);
    EXPECT_EQ(Dialogs.Messages[0],
              QStringLiteral("SIP Error #") + QString::number(10000 + EADDRINUSE));
    EXPECT_TRUE(F.Busy);
    Form.reset();

    // Refused credentials: the second challenge is answered by nothing, and told once.
    Dialogs.Messages.clear();
    TMainForm& G = Open();
    FillForPeer();
    G.btCall->click();
    const std::string Challenge = "WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n1\"";
    std::string Register = Peer.Next();
    auto AnswerWithChallenge = [&](const std::string& Request) {
        std::string Text = "SIP/2.0 401 Unauthorized\r\nVia: " + Header(Request, "Via")
            + "\r\nFrom: " + Header(Request, "From") + "\r\nTo: " + Header(Request, "To")
            + ";tag=p\r\nCall-ID: " + Header(Request, "Call-ID") + "\r\nCSeq: "
            + Header(Request, "CSeq") + "\r\n" + Challenge + "\r\nContent-Length: 0\r\n\r\n";
        Peer.SendTo(Peer.Client, Text);
    };
    AnswerWithChallenge(Register);
    std::string Again = Peer.Next();
    EXPECT_NE(Header(Again, "Authorization").find("Digest username=\"095\""), std::string::npos);
    AnswerWithChallenge(Again);
    AnswerWithChallenge(Again);
    EXPECT_TRUE(Peer.Next(300).empty());
    ASSERT_EQ(Dialogs.Messages.size(), 1);
    EXPECT_EQ(Dialogs.Messages[0], QStringLiteral("Accès refusé"));
    Form.reset();

    // A registration refused outright is told too, and ends the send.
    Dialogs.Messages.clear();
    TMainForm& H = Open();
    FillForPeer();
    H.btCall->click();
    Peer.Answer(Peer.Next(), "403 Forbidden");
    EXPECT_TRUE(Peer.Next(200).empty()); // a response to a REGISTER is not acknowledged
    EXPECT_EQ(Dialogs.Messages, QStringList { QStringLiteral("Accès refusé") });
    EXPECT_FALSE(H.Busy);
}

TEST_F(FormTest, NoAnswerIsToldAndEndsTheSend)
{
    TMainForm& F = Open();
    FillForPeer();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    Peer.Answer(Invite, "100 Trying");
    Peer.Answer(Invite, "487 Request Terminated");
    EXPECT_EQ(Method(Peer.Next()), "ACK");
    EXPECT_EQ(Dialogs.Messages, QStringList { QStringLiteral("Pas de réponse du serveur") });
    EXPECT_FALSE(F.Busy);
}

TEST(SdpAnswer, ReadingOfTheAudioPortAndAddress)
{
    struct TCase
    {
        const char* Name;
        std::string Sdp;
        bool Found;
        std::string Address;
        uint16_t Port;
    };
    const TCase Cases[] = {
        { "typical", "v=0\r\nc=IN IP4 192.0.2.7\r\nm=audio 49170 RTP/AVP 8\r\n", true, "192.0.2.7",
          49170 },
        { "connection after the media line", "m=audio 4000 RTP/AVP 8\r\nc=IN IP4 10.0.0.1\r\n",
          true, "10.0.0.1", 4000 },
        { "first connection line counts",
          "c=IN IP4 1.1.1.1\r\nm=audio 5 RTP\r\nc=IN IP4 2.2.2.2\r\n", true, "1.1.1.1", 5 },
        { "no media line", "v=0\r\nc=IN IP4 192.0.2.7\r\n", false, "", 0 },
        { "no connection line", "m=audio 49170 RTP/AVP 8\r\n", false, "", 0 },
        { "connection without CR", "m=audio 49170 RTP/AVP 8\r\nc=IN IP4 192.0.2.7", true, "",
          49170 },
        { "LF only", "m=audio 49170 RTP/AVP 8\nc=IN IP4 192.0.2.7\n", true, "", 49170 },
        { "tab after m=audio", "m=audio\t49170 RTP/AVP 8\r\nc=IN IP4 192.0.2.7\r\n", false, "", 0 },
        { "blanks before the port", "m=audio    7078 RTP\r\nc=IN IP4 a b \r\n", true, "a b ",
          7078 },
        { "no digits", "m=audio RTP/AVP\r\nc=IN IP4 x\r\n", true, "x", 0 },
        { "low 16 bits of a long number", "m=audio 4295032837 RTP\r\nc=IN IP4 x\r\n", true, "x",
          5 },
        { "video only", "m=video 5000 RTP\r\nc=IN IP4 x\r\n", false, "", 0 },
        { "empty", "", false, "", 0 },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string Address = "unchanged";
        uint16_t Port = 1;
        EXPECT_EQ(ReadSdpAnswer(Case.Sdp, Address, Port), Case.Found);
        if (!Case.Found)
            continue;
        EXPECT_EQ(Address, Case.Address);
        EXPECT_EQ(Port, Case.Port);
    }
}

TEST_F(FormTest, AnAnswerWithoutMediaSetsUpNothing)
{
    TLoopbackSocket Rtp(OtherPortPair());
    TMainForm& F = Open();
    FillForPeer();
    F.btCall->click();
    std::string Invite = RegisterAndInvite();
    Peer.Answer(Invite, "183 Session Progress", "v=0\r\nc=IN IP4 127.0.0.1\r\n");
    EXPECT_TRUE(Rtp.Receive(200).empty());
    EXPECT_TRUE(F.RTCPClient->ReportTemplate.empty());
    (void)F;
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
    const std::string ALaw = Dir / "alaw.wav";
    WriteFile(Pcm, WaveBytes(1, 1, 8000, 16, std::string(960, '\0')));
    WriteFile(ALaw, WaveBytes(6, 1, 8000, 8, std::string(240, '\xD5')));
    WriteFile(Dir / "ulaw.wav", WaveBytes(7, 1, 8000, 8, std::string(240, '\xFF')));
    WriteFile(Dir / "stereo.wav", WaveBytes(1, 2, 8000, 16, std::string(960, '\0')));
    WriteFile(Dir / "cd.wav", WaveBytes(1, 1, 44100, 16, std::string(960, '\0')));
    WriteFile(Dir / "short.wav", "RIFF\x10\0\0\0WAVE");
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
        { "pcm.wav", QStringLiteral("PCM 8,000 kHz; 16 bits; Mono"), Black, 1 },
        { "alaw.wav", QStringLiteral("CCITT A-Law 8,000 kHz; 8 bits; Momo"), Black, 6 },
        { "ulaw.wav", QStringLiteral("Format de fichier invalide"), Red, -1 },
        { "stereo.wav", QStringLiteral("Format de fichier invalide"), Red, -1 },
        { "cd.wav", QStringLiteral("Format de fichier invalide"), Red, -1 },
        { "short.wav", QStringLiteral("Stream read error"), Red, -1 },
        { "missing.wav",
          QStringLiteral("Cannot open file \"%1\". No such file or directory")
              .arg(QString::fromStdString(Dir / "missing.wav")),
          Red, -1 },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.File);
        Dialogs.Choice = QString::fromStdString(Dir / Case.File);
        F.btBrowse->click();
        EXPECT_EQ(Text(F.FileName), Dir / Case.File);
        EXPECT_EQ(F.lbWave->text(), Case.Text);
        EXPECT_EQ(F.lbWave->palette().color(QPalette::WindowText), Case.Colour);
        EXPECT_EQ(F.lbWave->size(), F.lbWave->sizeHint());
        EXPECT_EQ(F.FileName->Tag, Case.Tag);
        EXPECT_EQ(F.OpenDialog1.InitialDir.toStdString(), Dir.Path.string() + "/");
    }
    EXPECT_EQ(Dialogs.Dialogs[0].Filter,
              QStringLiteral("Fichiers sons (*.WAV)|*.WAV|Tous les fichiers|*.*"));
    EXPECT_EQ(Dialogs.Dialogs[0].DefaultExt, QStringLiteral("WAV"));
    EXPECT_FALSE(Dialogs.Dialogs[0].Save);
    EXPECT_TRUE(Dialogs.Dialogs[0].InitialDir.isEmpty());
    EXPECT_EQ(Dialogs.Dialogs[1].InitialDir.toStdString(), Dir.Path.string() + "/");

    // The same accepted file again is not read again, even when it changed meanwhile.
    Dialogs.Choice = QString::fromStdString(Pcm);
    F.btBrowse->click();
    WriteFile(Pcm, "garbage");
    F.btBrowse->click();
    EXPECT_EQ(F.FileName->Tag, 1);
    EXPECT_EQ(F.lbWave->text(), QStringLiteral("PCM 8,000 kHz; 16 bits; Mono"));

    // Typing changes the tag but not the label; the same refused file is checked again.
    F.FileName->setText(QStringLiteral("typed"));
    EXPECT_EQ(F.FileName->Tag, -1);
    EXPECT_EQ(F.lbWave->text(), QStringLiteral("PCM 8,000 kHz; 16 bits; Mono"));
    Dialogs.Choice = QString::fromStdString(Dir / "ulaw.wav");
    F.btBrowse->click();
    WriteFile(Dir / "ulaw.wav", WaveBytes(6, 1, 8000, 8, "x"));
    F.btBrowse->click();
    EXPECT_EQ(F.lbWave->text(), QStringLiteral("CCITT A-Law 8,000 kHz; 8 bits; Momo"));

    // A cancelled dialog changes nothing.
    Dialogs.Choice.reset();
    F.btBrowse->click();
    EXPECT_EQ(F.lbWave->text(), QStringLiteral("CCITT A-Law 8,000 kHz; 8 bits; Momo"));
    EXPECT_TRUE(Dialogs.Messages.isEmpty());
}

TEST_F(FormTest, HandOverRunsOnTheWindowsThreadAndReturnsAfterIt)
{
    TMainForm& F = Open();
    std::thread::id RanOn;
    std::atomic<bool> Returned = false;
    std::thread Receiver([&] {
        F.SendMessage([&] { RanOn = std::this_thread::get_id(); });
        // An error of a handed-over message is shown, and the thread goes on.
        F.SendMessage([] { throw std::runtime_error("Stream read error"); });
        F.SendMessage([] { throw EAbort(); });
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
    F.SIPClient->OnReceive = [&](TSIPClient*) { Received = true; };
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

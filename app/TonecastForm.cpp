#include "app/TonecastForm.h"

#include "app/Application.h"
#include "media/Waves.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QKeyEvent>
#include <QPalette>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace {

const QColor WindowColour(205, 214, 223);
const QColor TitleColour(203, 214, 223);
const QColor TalvexineColour(36, 51, 64);

QFont VerdanaFont(int PixelHeight, bool Bold = false)
{
    QFont Font;
    // DejaVu Sans stands in where Verdana is missing.
    Font.setFamilies({ QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans") });
    Font.setPixelSize(PixelHeight);
    Font.setBold(Bold);
    return Font;
}

void SetTextColour(QWidget* Widget, const QColor& Colour)
{
    QPalette Palette = Widget->palette();
    Palette.setColor(QPalette::WindowText, Colour);
    Widget->setPalette(Palette);
}

// A label that sizes itself to its caption, at its place in the client area.
QLabel* NewLabel(QWidget* Parent, const QString& Caption, int Left, int Top)
{
    auto* Label = new QLabel(Caption, Parent);
    Label->move(Left, Top);
    Label->adjustSize();
    return Label;
}

TEdit* NewEdit(QWidget* Parent, const QString& Text, int Left, int Top, int Width, int Height)
{
    auto* Edit = new TEdit(Text, Parent);
    Edit->setGeometry(Left, Top, Width, Height);
    // No length limit: a long value from the command line stays whole.
    Edit->setMaxLength(std::numeric_limits<int>::max());
    return Edit;
}

// The window's texts and file names as the protocol and file layers take them.
std::string Text8(const QLineEdit* Edit)
{
    return Edit->text().toStdString();
}

std::string FileName8(const QString& Name)
{
    return QFile::encodeName(Name).toStdString();
}

} // namespace

bool ReadSdpAnswer(std::string_view Sdp, std::string& Address, uint16_t& Port)
{
    constexpr std::string_view MediaLine = "m=audio ";
    constexpr std::string_view ConnectionLine = "c=IN IP4 ";
    size_t Media = Sdp.find(MediaLine);
    if (Media == std::string_view::npos)
        return false;
    size_t Position = Media + MediaLine.size();
    while (Position < Sdp.size() && Sdp[Position] == ' ')
        ++Position;
    // Only the low 16 bits of the number are used, however long it is.
    uint16_t Number = 0;
    while (Position < Sdp.size() && Sdp[Position] >= '0' && Sdp[Position] <= '9') {
        Number = static_cast<uint16_t>(Number * 10 + (Sdp[Position] - '0'));
        ++Position;
    }
    size_t Connection = Sdp.find(ConnectionLine);
    if (Connection == std::string_view::npos)
        return false;
    size_t Start = Connection + ConnectionLine.size();
    size_t End = Sdp.find('\r', Start);
    // A connection line that ends the text without a CR gives no address at all.
    Address = End == std::string_view::npos ? std::string()
                                            : std::string(Sdp.substr(Start, End - Start));
    Port = Number;
    return true;
}

QString SipErrorText(int32_t ErrorCode, std::string_view DomainName, std::string_view Head)
{
    switch (ErrorCode) {
    case 1:
        return QStringLiteral("Domain introuvable : ")
            + QString::fromUtf8(DomainName.data(), static_cast<qsizetype>(DomainName.size()));
    case 2:
        return QStringLiteral("Problème d'ouverture de socket");
    case 3:
        return QStringLiteral("Erreur d'écriture");
    case 4:
        return QStringLiteral("Erreur de lecture");
    case 5:
        return QStringLiteral("Réponse invalide\r")
            + QString::fromUtf8(Head.data(), static_cast<qsizetype>(Head.size()));
    case 6:
        return QStringLiteral("Accès refusé");
    case 7:
        return QStringLiteral("Opération hors contexte");
    default:
        return QStringLiteral("SIP Error #") + QString::number(ErrorCode);
    }
}

TMainForm::TMainForm(TCommandLine NewCommandLine, QWidget* Parent)
    : QWidget(Parent)
    , CommandLine(std::move(NewCommandLine))
    , ProgramPath(QCoreApplication::applicationFilePath())
{
    CreateControls();
    FormCreate();
}

TMainForm::~TMainForm()
{
    if (SIPClient) {
        // Nothing is sent when the program ends: the client is released without its
        // un-REGISTER, and no event reaches the window any more.
        SIPClient->OnError = nullptr;
        SIPClient->OnRegistered = nullptr;
        SIPClient->OnRemoteSdp = nullptr;
        SIPClient->OnCallEnded = nullptr;
        SIPClient->OnStateChange = nullptr;
        SIPClient->Registered = false;
        SIPClient->Close();
        const std::shared_ptr<TThreadExit> Receiver = SIPClient->ReceiverExit;
        SIPClient.reset();
        // A receive thread that was left to finish alone may still be about to hand a
        // message over: pending hand-overs are dropped (which releases the thread) until
        // it has ended, so that none can reach this window once it is gone.
        while (Receiver && !Receiver->WaitFor(1))
            QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    }
    RTCPClient.reset();
    RTPClient.reset();
}

void TMainForm::CreateControls()
{
    setWindowTitle(QStringLiteral("Envoyer un fichier son via SIP"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(338, 311);
    QPalette Palette = palette();
    Palette.setColor(QPalette::Window, WindowColour);
    setPalette(Palette);
    setAutoFillBackground(true);
    setFont(VerdanaFont(12));

    Label1 = new QLabel(QStringLiteral("Tonecast "), this);
    Label1->setGeometry(0, 0, width(), 33);
    Label1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Label1->setFont(VerdanaFont(24, true));
    QPalette TitlePalette = Label1->palette();
    TitlePalette.setColor(QPalette::Window, Qt::white);
    TitlePalette.setColor(QPalette::WindowText, TitleColour);
    Label1->setPalette(TitlePalette);
    Label1->setAutoFillBackground(true);

    Talvexine = new QLabel(QStringLiteral("Talvexine"), this);
    Talvexine->setGeometry(3, 11, 115, 25);
    Talvexine->setFont(VerdanaFont(21, true));
    SetTextColour(Talvexine, TalvexineColour);
    Talvexine->raise(); // drawn over the white strip

    Label4 = new QLabel(QStringLiteral("Merci de remplir les champs suivants"), this);
    Label4->setFont(VerdanaFont(12, true));
    // 244 wide, or as wide as its caption where the stand-in font runs wider.
    Label4->setGeometry(8, 48, std::max(244, Label4->sizeHint().width()), 14);

    Label11 = NewLabel(this, QStringLiteral("Utilisateur :"), 8, 75);
    Username = NewEdit(this, QStringLiteral("Anonymous"), 213, 72, 118, 22);
    Label5 = NewLabel(this, QStringLiteral("Identifiant (n° téléphone) :"), 8, 99);
    UserID = NewEdit(this, QStringLiteral("095"), 213, 96, 118, 22);
    Label6 = NewLabel(this, QStringLiteral("Mot de passe SIP :"), 8, 123);
    Password = NewEdit(this, QString(), 213, 120, 118, 22);
    Password->setEchoMode(QLineEdit::Password);
    // Every character of the password shows as "*".
    Password->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    Label7 = NewLabel(this, QStringLiteral("Domaine :"), 8, 147);
    Domain = NewEdit(this, QStringLiteral(TONECAST_DEFAULT_DOMAIN), 213, 144, 118, 22);
    Label8 = NewLabel(this, QStringLiteral("Destinataire :"), 8, 171);
    Target = NewEdit(this, QString(), 212, 168, 118, 22);
    Label2 = NewLabel(this, QStringLiteral("Fichier à faire entendre :"), 8, 200);
    FileName = NewEdit(this, QString(), 8, 216, 289, 22);

    btBrowse = new TButton(QStringLiteral("..."), this);
    btBrowse->setGeometry(304, 216, 25, 22);

    lbWave = new QLabel(this);
    lbWave->move(8, 240);
    lbWave->setFont(VerdanaFont(11));
    lbWave->adjustSize();

    btCall = new TButton(QStringLiteral("ENVOYER"), this);
    btCall->setGeometry(216, 254, 113, 20);
    btCall->setFont(VerdanaFont(11, true));
    btCall->setDefault(true);

    btSave = new TButton(QStringLiteral("ENREGISTRER"), this);
    btSave->setGeometry(216, 278, 113, 20);
    btSave->setFont(VerdanaFont(11, true));
    btSave->setToolTip(QStringLiteral("Enregistrer les paramètres dans un fichier de commande"));

    QWidget* TabOrder[]
        = { Username, UserID, Password, Domain, Target, FileName, btBrowse, btCall, btSave };
    for (size_t Index = 0; Index + 1 < std::size(TabOrder); ++Index)
        setTabOrder(TabOrder[Index], TabOrder[Index + 1]);
    Username->setFocus();

    OpenDialog1.Filter = QStringLiteral("Fichiers sons (*.WAV)|*.WAV|Tous les fichiers|*.*");
    OpenDialog1.DefaultExt = QStringLiteral("WAV");
    SaveDialog1.Filter = QStringLiteral("Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*");
    SaveDialog1.DefaultExt = QStringLiteral("sh");
    SaveDialog1.Save = true;

    connect(FileName, &QLineEdit::textChanged, this, [this] { FileNameChange(); });
    connect(btBrowse, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { btBrowseClick(); }); });
    connect(btCall, &QPushButton::clicked, this, [this] { RunGuarded([this] { btCallClick(); }); });
    connect(btSave, &QPushButton::clicked, this, [this] { RunGuarded([this] { btSaveClick(); }); });

    if (const QScreen* Screen = screen())
        move(Screen->availableGeometry().center() - rect().center());
}

void TMainForm::FormCreate()
{
    // A failure ends the rest of the creation; the window opens all the same.
    RunGuarded([this] {
        SIPClient = std::make_unique<TSIPClient>(this, SipMessageNumber);
        SIPClient->ServerPort = CommandLine.Ports.ServerPort;
        SIPClient->LocalPort = CommandLine.Ports.SipPort;
        SIPClient->AcceptCalls = false;
        SIPClient->OnError = [this](TSIPClient* Sender) { ShowSipError(Sender); };
        SIPClient->OnRegistered = [this](TSIPClient* Sender) { SipRegistered(Sender); };
        SIPClient->OnRemoteSdp = [this](TSIPClient* Sender) { SipRemoteSdp(Sender); };
        SIPClient->OnCallEnded = [this](TSIPClient* Sender) { SipCallEnded(Sender); };
        SIPClient->OnStateChange = [this](TSIPClient* Sender) { SipStateChange(Sender); };
        RTPClient = std::make_unique<TRTPClient>(CommandLine.Ports.RtpPort);
        RTCPClient = std::make_unique<TRTCPClient>(*RTPClient);
        SIPClient->BuildSdpOffer(RTPClient->LocalAddress, RTPClient->LocalPort);
        ApplyCommandLine();
    });
}

void TMainForm::ApplyCommandLine()
{
    const std::vector<std::string>& Values = CommandLine.Values;
    if (Values.empty())
        return;
    TEdit* const Fields[FieldValueCount] = { Username, UserID, Password, Domain, Target, FileName };
    for (size_t Index = 0; Index < FieldValueCount && Index < Values.size(); ++Index)
        Fields[Index]->setText(QString::fromStdString(Values[Index]));
    if (Values.size() > FieldValueCount && Values[FieldValueCount] == CallArgument)
        btCall->click();
}

void TMainForm::btCallClick()
{
    // Without its media sender (no own address when the window was created) the window
    // cannot deliver a message, so it places no call.
    if (!SIPClient || !RTCPClient)
        return;
    Busy = true;
    SIPClient->Start(Text8(Username), Text8(Domain), Text8(UserID), Text8(Password));
}

void TMainForm::FormCloseQuery(bool& CanClose)
{
    CanClose = !Busy;
    if (!Busy)
        return;
    // The first request during a send ends the media stream and the registration.
    if (RTCPClient)
        RTCPClient->SendBye();
    if (SIPClient)
        SIPClient->Unregister();
    Busy = false;
}

void TMainForm::SipRegistered(TSIPClient*)
{
    SIPClient->Call(Text8(Target));
}

void TMainForm::SipRemoteSdp(TSIPClient*)
{
    std::string Address;
    uint16_t Port = 0;
    if (!RTCPClient || !ReadSdpAnswer(SIPClient->RemoteSdp, Address, Port))
        return;
    // A media set-up that fails (a port in use, an address that does not resolve) ends
    // only the set-up: the call goes on.
    try {
        RTCPClient->Start(SIPClient->AccountId, Address, Port);
        RTCPClient->SendEmptyPacket();
    } catch (const EAbort&) { }
}

void TMainForm::SipStateChange(TSIPClient*)
{
    if (SIPClient->State == ssNoAnswer)
        ShowMessage(QStringLiteral("Pas de réponse du serveur"));
    if (SIPClient->State == ssConnected) {
        if (RTCPClient) {
            PlayWave(FileName8(FileName->text()), *RTCPClient);
            RTCPClient->SendBye();
        }
        // The message has been delivered: end the call, then the registration.
        SIPClient->HangUp();
        SIPClient->Unregister();
        Busy = false;
    }
}

void TMainForm::SipCallEnded(TSIPClient*)
{
    Busy = false;
}

void TMainForm::ShowSipError(TSIPClient*)
{
    ShowMessage(SipErrorText(SIPClient->ErrorCode, SIPClient->DomainName, SIPClient->Head));
}

void TMainForm::btSaveClick()
{
    if (!SaveDialog1.Execute(this))
        return;
    const std::string Name = FileName8(SaveDialog1.FileName);
    const std::string HA1 = SIPClient
        ? SIPClient->DigestHA1(Text8(UserID), Text8(Domain), Text8(Password))
        : TSIPClient(nullptr, SipMessageNumber)
              .DigestHA1(Text8(UserID), Text8(Domain), Text8(Password));
    const bool CallAtOnce
        = AskYesNo(QStringLiteral("Voulez-vous que le numéro soit appelé sans confirmation ?"));
    const std::array<std::string, FieldValueCount> Values
        = { Text8(Username), Text8(UserID), "{" + HA1 + "}",
            Text8(Domain),   Text8(Target), Text8(FileName) };
    WriteCommandFile(
        Name, CommandFileText(FileName8(ProgramPath), CommandLine.Ports, Values, CallAtOnce));
}

void TMainForm::FileNameChange()
{
    FileName->Tag = -1;
}

void TMainForm::btBrowseClick()
{
    if (!OpenDialog1.Execute(this))
        return;
    const QString Chosen = OpenDialog1.FileName;
    FileName->setText(Chosen);
    OpenDialog1.InitialDir = Chosen.left(Chosen.lastIndexOf(u'/') + 1);
    CheckSoundFile();
}

void TMainForm::CheckSoundFile()
{
    if (FileName->Tag > 0)
        return;
    QString Text;
    QColor Colour = Qt::black;
    try {
        const int Code = WaveFormat(FileName8(FileName->text()));
        FileName->Tag = Code;
        if (Code == WavePcm16)
            Text = QStringLiteral("PCM 8,000 kHz; 16 bits; Mono");
        else if (Code == WaveALaw)
            Text = QStringLiteral("CCITT A-Law 8,000 kHz; 8 bits; Momo");
        else
            throw std::runtime_error("Format de fichier invalide");
    } catch (const std::exception& Error) {
        Text = QString::fromUtf8(Error.what());
        Colour = Qt::red;
    }
    lbWave->setText(Text);
    SetTextColour(lbWave, Colour);
    lbWave->adjustSize();
}

void TMainForm::SendMessage(std::function<void()> Work)
{
    // Runs on the window's thread while the receive thread waits; nested event loops
    // (message boxes, file dialogs) handle it too. A call from the window's own thread
    // would wait for itself, so it runs at once.
    if (QThread::currentThread() == thread()) {
        RunGuarded(Work);
        return;
    }
    QMetaObject::invokeMethod(
        this, [&Work] { RunGuarded(Work); }, Qt::BlockingQueuedConnection);
}

void TMainForm::closeEvent(QCloseEvent* Event)
{
    bool CanClose = true;
    RunGuarded([this, &CanClose] { FormCloseQuery(CanClose); });
    if (CanClose)
        Event->accept();
    else
        Event->ignore();
}

void TMainForm::keyPressEvent(QKeyEvent* Event)
{
    if (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) {
        // Enter clicks the focused button, and the default button from anywhere else.
        auto* Focused = dynamic_cast<TButton*>(focusWidget());
        (Focused ? Focused : btCall)->click();
        Event->accept();
        return;
    }
    QWidget::keyPressEvent(Event);
}

void TMainForm::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    if (!ShownOnce) {
        ShownOnce = true;
        if (TraceEnabled())
            QTimer::singleShot(0, this, [this] {
                Trace(QStringLiteral("window shown 0x") + QString::number(winId(), 16));
            });
    }
}

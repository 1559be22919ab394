#include "app/TonecastForm.h"

#include "app/Application.h"
#include "app/Language.h"
#include "delivery/Outcome.h"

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
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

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

QString SipErrorText(int32_t ErrorCode, std::string_view DomainName, std::string_view Head)
{
    switch (ErrorCode) {
    case 1:
        return QCoreApplication::translate("TMainForm", "Domain introuvable : %1")
            .arg(QString::fromUtf8(DomainName.data(), static_cast<qsizetype>(DomainName.size())));
    case 2:
        return QCoreApplication::translate("TMainForm", "Problème d'ouverture de socket");
    case 3:
        return QCoreApplication::translate("TMainForm", "Erreur d'écriture");
    case 4:
        return QCoreApplication::translate("TMainForm", "Erreur de lecture");
    case 5:
        return QCoreApplication::translate("TMainForm", "Réponse invalide\r%1")
            .arg(QString::fromUtf8(Head.data(), static_cast<qsizetype>(Head.size())));
    case 6:
        return QCoreApplication::translate("TMainForm", "Accès refusé");
    case 7:
        return QCoreApplication::translate("TMainForm", "Opération hors contexte");
    default:
        return QCoreApplication::translate("TMainForm", "SIP Error #%1").arg(ErrorCode);
    }
}

// The window's own texts for the delivery, in one place.
QString SoundErrorText(TSoundErrorKind Kind)
{
    switch (Kind) {
    case seMissing:
        return QCoreApplication::translate("TMainForm", "Fichier introuvable");
    case seUnreadable:
        return QCoreApplication::translate("TMainForm", "Fichier illisible");
    case seRefused:
        break;
    case seEmpty:
        return QCoreApplication::translate("TMainForm", "Fichier vide");
    case seTooLong:
        return QCoreApplication::translate("TMainForm", "Fichier trop long");
    case seReadError:
        return QCoreApplication::translate("TMainForm", "Erreur de lecture du fichier");
    }
    return QCoreApplication::translate("TMainForm", "Format de fichier invalide");
}

QString SoundFormatText(const TSoundInfo& Info)
{
    // 44100 Hz reads "44,1 kHz", 8000 Hz "8 kHz".
    QString Rate = QString::number(Info.SampleRate / 1000.0, 'f', 3);
    while (Rate.endsWith(u'0'))
        Rate.chop(1);
    if (Rate.endsWith(u'.'))
        Rate.chop(1);
    if (CurrentLanguage() == TLanguage::French)
        Rate.replace(u'.', u',');
    const QString Channels = Info.Channels == 1 ? QCoreApplication::translate("TMainForm", "mono")
        : Info.Channels == 2
        ? QCoreApplication::translate("TMainForm", "stéréo")
        : QCoreApplication::translate("TMainForm", "%1 canaux").arg(Info.Channels);
    const long Seconds = std::lround(std::ceil(Info.Seconds));
    QString Text = QString::fromStdString(Info.Container) + u' ' + Rate + QStringLiteral(" kHz ")
        + Channels + QStringLiteral(", ") + QString::number(Seconds / 60) + u':'
        + QStringLiteral("%1").arg(Seconds % 60, 2, 10, QLatin1Char('0'));
    if (Info.Converted)
        Text += QCoreApplication::translate("TMainForm", " → converti en 8 kHz");
    return Text;
}

QString ProgressText(const TProgress& Progress)
{
    if (Progress.Step == TStep::Playing)
        return QCoreApplication::translate("TMainForm", "Lecture %1 s / %2 s")
            .arg(static_cast<long>(std::floor(Progress.SecondsPlayed)))
            .arg(std::lround(Progress.MessageSeconds));
    return LanguageText(StepInfo(Progress.Step).French, StepInfo(Progress.Step).English);
}

QString OutcomeText(const TDeliveryResult& Result, std::string_view Domain)
{
    const TOutcomeInfo& Info = OutcomeInfo(Result.Outcome);
    QString Text = LanguageText(Info.French, Info.English);
    // The outcome and what caused it, with the punctuation of the window's language.
    auto Detailed = [&Text](const QString& Detail) {
        return QCoreApplication::translate("TMainForm", "%1 : %2").arg(Text, Detail);
    };
    switch (Result.Outcome) {
    case TOutcome::Delivered:
    case TOutcome::HungUpEarly:
        Text += QStringLiteral(" (%1 s)").arg(std::lround(Result.SecondsPlayed));
        break;
    case TOutcome::Rejected:
        Text += QStringLiteral(" (%1)").arg(Result.SipStatus);
        break;
    case TOutcome::Unreachable:
        if (Result.ErrorCode == 1)
            Text = SipErrorText(1, Domain, {});
        break;
    case TOutcome::BadFile:
        if (Result.SoundErrorKind)
            Text = Detailed(SoundErrorText(*Result.SoundErrorKind));
        break;
    case TOutcome::LocalError:
        if (Result.ErrorCode != 0)
            Text = Detailed(SipErrorText(Result.ErrorCode, Domain, {}));
        break;
    default:
        break;
    }
    return Text;
}

TMainForm::TMainForm(TCommandLine NewCommandLine, QWidget* Parent)
    : QWidget(Parent)
    , DeliveryHost(std::make_unique<TQtDeliveryHost>())
    , CommandLine(std::move(NewCommandLine))
    , ProgramPath(QCoreApplication::applicationFilePath())
{
    CreateControls();
    FormCreate();
}

TMainForm::~TMainForm()
{
    // Nothing is sent when the program ends: a send still under way is dropped without
    // its un-REGISTER, and no event reaches the window any more. The host goes after the
    // delivery and waits for the receive threads left to finish alone.
    DeliveryHost->Close();
    if (Delivery) {
        Delivery->OnProgress = nullptr;
        Delivery->OnFinished = nullptr;
        DeliveryHost->KeepUntilEnded(Delivery->ReceiverExit());
        Delivery.reset();
    }
}

void TMainForm::CreateControls()
{
    setWindowTitle(tr("Envoyer un fichier son via SIP"));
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

    Label4 = new QLabel(tr("Merci de remplir les champs suivants"), this);
    Label4->setFont(VerdanaFont(12, true));
    // 244 wide, or as wide as its caption where the stand-in font runs wider.
    Label4->setGeometry(8, 48, std::max(244, Label4->sizeHint().width()), 14);

    Label11 = NewLabel(this, tr("Utilisateur :"), 8, 75);
    Username = NewEdit(this, QStringLiteral("Anonymous"), 213, 72, 118, 22);
    Label5 = NewLabel(this, tr("Identifiant (n° téléphone) :"), 8, 99);
    UserID = NewEdit(this, QStringLiteral("095"), 213, 96, 118, 22);
    Label6 = NewLabel(this, tr("Mot de passe SIP :"), 8, 123);
    Password = NewEdit(this, QString(), 213, 120, 118, 22);
    Password->setEchoMode(QLineEdit::Password);
    // Every character of the password shows as "*".
    Password->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    Label7 = NewLabel(this, tr("Domaine :"), 8, 147);
    Domain = NewEdit(this, QStringLiteral(TONECAST_DEFAULT_DOMAIN), 213, 144, 118, 22);
    Label8 = NewLabel(this, tr("Destinataire :"), 8, 171);
    Target = NewEdit(this, QString(), 212, 168, 118, 22);
    Label2 = NewLabel(this, tr("Fichier à faire entendre :"), 8, 200);
    FileName = NewEdit(this, QString(), 8, 216, 289, 22);

    btBrowse = new TButton(QStringLiteral("..."), this);
    btBrowse->setGeometry(304, 216, 25, 22);

    lbWave = new QLabel(this);
    lbWave->move(8, 240);
    lbWave->setFont(VerdanaFont(11));
    lbWave->adjustSize();

    btCall = new TButton(tr("ENVOYER"), this);
    btCall->setGeometry(216, 254, 113, 20);
    btCall->setFont(VerdanaFont(11, true));
    btCall->setDefault(true);

    btSave = new TButton(tr("ENREGISTRER"), this);
    btSave->setGeometry(216, 278, 113, 20);
    btSave->setFont(VerdanaFont(11, true));
    btSave->setToolTip(tr("Enregistrer les paramètres dans un fichier de commande"));

    QWidget* TabOrder[]
        = { Username, UserID, Password, Domain, Target, FileName, btBrowse, btCall, btSave };
    for (size_t Index = 0; Index + 1 < std::size(TabOrder); ++Index)
        setTabOrder(TabOrder[Index], TabOrder[Index + 1]);
    Username->setFocus();

    OpenDialog1.Filter = tr("Fichiers sons (*.wav *.mp3 *.flac *.ogg *.opus *.aif *.aiff)|"
                            "*.wav;*.mp3;*.flac;*.ogg;*.opus;*.aif;*.aiff|Tous les fichiers|*.*");
    OpenDialog1.DefaultExt = QStringLiteral("wav");
    SaveDialog1.Filter = tr("Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*");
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
    RunGuarded([this] { ApplyCommandLine(); });
}

void TMainForm::ApplyCommandLine()
{
    // A sound file opened from the desktop; a sixth value takes its place.
    if (!CommandLine.SoundFile.empty())
        FileName->setText(QString::fromStdString(CommandLine.SoundFile));
    const std::vector<std::string>& Values = CommandLine.Values;
    if (Values.empty())
        return;
    TEdit* const Fields[FieldValueCount] = { Username, UserID, Password, Domain, Target, FileName };
    for (size_t Index = 0; Index < FieldValueCount && Index < Values.size(); ++Index)
        Fields[Index]->setText(QString::fromStdString(Values[Index]));
    if (Values.size() > FieldValueCount && Values[FieldValueCount] == CallArgument)
        btCall->click();
}

void TMainForm::ShowState(const QString& Text, bool Error)
{
    lbWave->setText(Text);
    SetTextColour(lbWave, Error ? Qt::red : Qt::black);
    lbWave->adjustSize();
    if (TraceEnabled())
        Trace(QStringLiteral("state ") + Text);
}

void TMainForm::btCallClick()
{
    // One send at a time: ENVOYER during a send does nothing.
    if (Busy)
        return;
    Busy = true;
    CloseRequested = false;
    if (FileName->Tag > 0 && CheckedMessage) {
        StartDelivery(CheckedMessage);
        return;
    }
    // The file is read and checked before anything is sent, off the window's thread.
    ShowState(LanguageText(StepInfo(TStep::Checking).French, StepInfo(TStep::Checking).English),
              false);
    LoadSound([this](std::shared_ptr<const TSoundMessage> Message, const ESoundError* Error) {
        if (CloseRequested) {
            Busy = false;
            close();
            return;
        }
        if (!Message) {
            TDeliveryResult Result;
            Result.Outcome = TOutcome::BadFile;
            if (Error)
                Result.SoundErrorKind = Error->Kind;
            DeliveryFinished(Result);
            return;
        }
        StartDelivery(std::move(Message));
    });
}

void TMainForm::StartDelivery(std::shared_ptr<const TSoundMessage> Message)
{
    if (Delivery)
        DeliveryHost->KeepUntilEnded(Delivery->ReceiverExit());
    Delivery.reset();
    TDeliverySettings Settings;
    Settings.DisplayName = Text8(Username);
    Settings.AccountId = Text8(UserID);
    Settings.Password = Text8(Password);
    Settings.Domain = Text8(Domain);
    Settings.Destination = Text8(Target);
    Settings.SoundFile = FileName8(FileName->text());
    Settings.Message = std::move(Message);
    Settings.ServerPort = CommandLine.Ports.ServerPort;
    Settings.SipPort = CommandLine.Ports.SipPort;
    Settings.RtpPort = CommandLine.Ports.RtpPort;
    Settings.RingTimeout = std::chrono::seconds(CommandLine.Ports.RingTimeout);
    Delivery = std::make_unique<TDelivery>(*DeliveryHost, std::move(Settings));
    Delivery->OnProgress = [this](const TProgress& Progress) { DeliveryProgress(Progress); };
    Delivery->OnFinished = [this](const TDeliveryResult& Result) { DeliveryFinished(Result); };
    Delivery->Start();
}

void TMainForm::FormCloseQuery(bool& CanClose)
{
    CanClose = !Busy;
    if (!Busy)
        return;
    // A close during a send ends it first: CANCEL while it rings, BYE in the call, then
    // the un-REGISTER; the window closes once the delivery has ended.
    CloseRequested = true;
    if (Delivery && !Delivery->Finished())
        Delivery->Stop();
}

void TMainForm::DeliveryProgress(const TProgress& Progress)
{
    ShowState(ProgressText(Progress), false);
}

void TMainForm::DeliveryFinished(const TDeliveryResult& Result)
{
    Busy = false;
    if (Delivery)
        DeliveryHost->KeepUntilEnded(Delivery->ReceiverExit());
    if (CloseRequested) {
        close();
        return;
    }
    const QString Text = OutcomeText(Result, Text8(Domain));
    const bool Error = Result.Outcome != TOutcome::Delivered;
    ShowState(Text, Error);
    if (TraceEnabled())
        Trace(QStringLiteral("outcome ")
              + QString::fromUtf8(
                  OutcomeInfo(Result.Outcome).JsonName.data(),
                  static_cast<qsizetype>(OutcomeInfo(Result.Outcome).JsonName.size())));
    // A delivered message shows no box; anything else one box, with one text.
    if (Error)
        ShowMessage(Text);
}

void TMainForm::btSaveClick()
{
    if (!SaveDialog1.Execute(this))
        return;
    const std::string Name = FileName8(SaveDialog1.FileName);
    const std::string HA1 = TSIPClient(nullptr, SipMessageNumber)
                                .DigestHA1(Text8(UserID), Text8(Domain), Text8(Password));
    const bool CallAtOnce
        = AskYesNo(tr("Voulez-vous que le numéro soit appelé sans confirmation ?"));
    const std::array<std::string, FieldValueCount> Values
        = { Text8(Username), Text8(UserID), "{" + HA1 + "}",
            Text8(Domain),   Text8(Target), Text8(FileName) };
    WriteCommandFile(
        Name, CommandFileText(FileName8(ProgramPath), CommandLine.Ports, Values, CallAtOnce));
}

void TMainForm::FileNameChange()
{
    FileName->Tag = -1;
    CheckedMessage.reset();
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
    if (FileName->Tag > 0 || Busy)
        return;
    ShowState(LanguageText(StepInfo(TStep::Checking).French, StepInfo(TStep::Checking).English),
              false);
    LoadSound([this](std::shared_ptr<const TSoundMessage> Message, const ESoundError* Error) {
        if (!Message) {
            ShowState(Error ? SoundErrorText(Error->Kind) : SoundErrorText(seRefused), true);
            return;
        }
        FileName->Tag = 1;
        CheckedMessage = Message;
        ShowState(SoundFormatText(Message->Info), false);
    });
}

void TMainForm::LoadSound(
    std::function<void(std::shared_ptr<const TSoundMessage>, const ESoundError*)> Done)
{
    const uint64_t Generation = ++CheckGeneration;
    CheckRunning = true;
    std::thread([Poster = DeliveryHost->Poster(), Form = this, Name = FileName8(FileName->text()),
                 Generation, Done = std::move(Done)]() mutable {
        std::shared_ptr<const TSoundMessage> Message;
        std::optional<ESoundError> Error;
        try {
            Message = std::make_shared<const TSoundMessage>(LoadSoundMessage(Name));
        } catch (const ESoundError& Failure) {
            Error = Failure;
        } catch (const std::exception& Failure) {
            Error = ESoundError(seReadError, Failure.what());
        }
        // The host lives as long as the window: work that reaches it finds the window.
        Poster.Post([Form, Generation, Message, Error, Done = std::move(Done)] {
            // Only the last check counts: a newer one (another file) replaced it.
            if (Generation != Form->CheckGeneration)
                return;
            Form->CheckRunning = false;
            Done(Message, Error ? &*Error : nullptr);
        });
    }).detach();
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

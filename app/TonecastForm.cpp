/*
 * Builds the window of a SIP send, runs one send at a time through TDelivery, and turns its steps
 * and outcome into the window's texts. A click on btCall goes through the field checks to
 * LoadSound, or straight on with CheckedMessage, then to StartDelivery, whose callbacks lead to
 * DeliveryProgress and DeliveryFinished. Busy locks the fields for the length of a send, and
 * CheckGeneration voids the result of a load that was overtaken. CloseRequested makes the end of a
 * send close the window. The loading thread works on copies and comes back through the host's
 * poster, so widgets are touched on the window's thread only.
 */
#include "app/TonecastForm.h"

#include "app/Application.h"
#include "app/Language.h"
#include "delivery/Outcome.h"
#include "net/UDP.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace {

const QColor WindowColour(205, 214, 223);
const QColor ProductColour(36, 51, 64);
const QColor VersionColour(96, 112, 128);
const QColor FileErrorColour(Qt::red);

// The outcome area's colour for each kind: blue on its way, green for success, red for
// failure.
QColor KindColour(TMainForm::TOutcomeKind Kind)
{
    // Progress and None both take the default colour.
    switch (Kind) {
    case TMainForm::TOutcomeKind::Success:
        return { 0, 115, 45 };
    case TMainForm::TOutcomeKind::Failure:
        return { 185, 0, 20 };
    default:
        return { 0, 75, 150 };
    }
}

// The display name sent when the field is left empty, as tonecast-send does.
constexpr const char* DefaultDisplayName = "Anonymous";

// The SIP client's error code for a domain that does not resolve.
constexpr int32_t DomainNotFoundCode = 1;

QFont VerdanaFont(int PixelHeight, bool Bold = false)
{
    QFont Font;
    // DejaVu Sans stands in where Verdana is missing.
    Font.setFamilies({ QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans") });
    // The size is in pixels, not points, so the text keeps its proportion to the pixel sizes of
    // the layout whatever the screen's resolution setting.
    Font.setPixelSize(PixelHeight);
    Font.setBold(Bold);
    return Font;
}

// Works on a copy of the widget's palette and changes only the WindowText role, which a QLabel
// draws its text with; the background set elsewhere stays.
void SetTextColour(QWidget* Widget, const QColor& Colour)
{
    QPalette Palette = Widget->palette();
    Palette.setColor(QPalette::WindowText, Colour);
    Widget->setPalette(Palette);
}

TEdit* NewEdit(QWidget* Parent, const QString& Hint)
{
    auto* Edit = new TEdit(Parent);
    Edit->setPlaceholderText(Hint);
    // Screen readers read the hint, which the field does not show once it holds text.
    Edit->setAccessibleDescription(Hint);
    // No length limit: a long value from the command line stays whole.
    Edit->setMaxLength(std::numeric_limits<int>::max());
    Edit->setMinimumWidth(150);
    return Edit;
}

// The outcome area's icon: a disc in the kind's colour with a white mark (a tick, a
// cross, or three dots for a send on its way).
QPixmap KindIcon(TMainForm::TOutcomeKind Kind, int Size)
{
    // The pixmap starts fully transparent, because a new QPixmap holds undefined pixels. For None
    // it is returned that way, so the icon's place stays empty but keeps its size.
    QPixmap Icon(Size, Size);
    Icon.fill(Qt::transparent);
    if (Kind == TMainForm::TOutcomeKind::None)
        return Icon;
    QPainter Painter(&Icon);
    Painter.setRenderHint(QPainter::Antialiasing);
    Painter.setPen(Qt::NoPen);
    Painter.setBrush(KindColour(Kind));
    // The half pixel of margin keeps the smoothed edge inside the pixmap: at a size of 22 the disc
    // runs from 0.5 to 21.5.
    Painter.drawEllipse(QRectF(0.5, 0.5, Size - 1, Size - 1));
    const double S = Size;
    // The pen and the points below are fractions of the size, so the mark scales with the disc: at
    // 22 the stroke is 2.75 pixels wide.
    QPen Mark(Qt::white, S / 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    Painter.setPen(Mark);
    Painter.setBrush(Qt::NoBrush);
    if (Kind == TMainForm::TOutcomeKind::Success) {
        QPainterPath Tick;
        Tick.moveTo(S * 0.27, S * 0.52);
        Tick.lineTo(S * 0.44, S * 0.69);
        Tick.lineTo(S * 0.74, S * 0.33);
        Painter.drawPath(Tick);
    } else if (Kind == TMainForm::TOutcomeKind::Failure) {
        Painter.drawLine(QPointF(S * 0.32, S * 0.32), QPointF(S * 0.68, S * 0.68));
        Painter.drawLine(QPointF(S * 0.68, S * 0.32), QPointF(S * 0.32, S * 0.68));
    } else {
        // The dots are filled discs without an outline; the thick pen of the other marks would
        // make them run together. At a size of 22 their centres lie 4.84 pixels apart and their
        // radius is about 1.6.
        Painter.setPen(Qt::NoPen);
        Painter.setBrush(Qt::white);
        for (double X : { 0.28, 0.5, 0.72 })
            Painter.drawEllipse(QPointF(S * X, S * 0.5), S / 14, S / 14);
    }
    return Icon;
}

// The window's texts and file names as the protocol and file layers take them.
std::string Text8(const QLineEdit* Edit)
{
    return Edit->text().trimmed().toStdString();
}

std::string FileName8(const QString& Name)
{
    // encodeName gives the bytes that the system's file calls expect, which need not be those of
    // toStdString on every platform.
    return QFile::encodeName(Name).toStdString();
}

QString FromUtf8(std::string_view Text)
{
    // The length is passed along because a string_view need not end in a NUL.
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

// A label's caption without its colon, as a field's name in a sentence.
QString FieldName(const QLabel* Label)
{
    QString Name = Label->text().trimmed();
    if (Name.endsWith(u':'))
        Name.chop(1);
    // The second trim takes the space that French puts before the colon: "Domaine :" loses the
    // colon, then the space, and reads "Domaine".
    return Name.trimmed();
}

} // namespace

// The window's own texts for the delivery, in one place.
QString SoundErrorText(TSoundErrorKind Kind)
{
    switch (Kind) {
    case seMissing:
        return TMainForm::tr("Fichier introuvable");
    case seUnreadable:
        return TMainForm::tr("Fichier illisible");
    // Leaves the switch for the last return, which also serves a value without a case of its own.
    // Callers that have no error at hand pass seRefused to get this text.
    case seRefused:
        break;
    case seEmpty:
        return TMainForm::tr("Fichier vide");
    case seTooLong:
        return TMainForm::tr("Fichier trop long");
    case seReadError:
        return TMainForm::tr("Erreur de lecture du fichier");
    }
    return TMainForm::tr("Format de fichier invalide");
}

// Puts container, rate, channels and length on one line. A stereo file at 44100 Hz lasting 61.2 s,
// with "WAV" as its container, reads "WAV 44,1 kHz stéréo, 1:02" in French.
QString SoundFormatText(const TSoundInfo& Info)
{
    // 44100 Hz reads "44,1 kHz", 8000 Hz "8 kHz".
    QString Rate = QString::number(Info.SampleRate / 1000.0, 'f', 3);
    // The three fixed decimals guarantee a point, at which this loop stops, so zeros of the whole
    // part survive: "10.000" becomes "10." and then "10", never "1".
    while (Rate.endsWith(u'0'))
        Rate.chop(1);
    if (Rate.endsWith(u'.'))
        Rate.chop(1);
    if (CurrentLanguage() == TLanguage::French)
        Rate.replace(u'.', u',');
    const QString Channels = Info.Channels == 1 ? TMainForm::tr("mono")
        : Info.Channels == 2                    ? TMainForm::tr("stéréo")
                                                : TMainForm::tr("%1 canaux").arg(Info.Channels);
    // Rounded up, so that a sound of 0.3 s reads 0:01 and not 0:00. Minutes and seconds are both
    // taken from this whole number, which keeps the seconds below 60.
    const long Seconds = std::lround(std::ceil(Info.Seconds));
    QString Text = QString::fromStdString(Info.Container) + u' ' + Rate + QStringLiteral(" kHz ")
        + Channels + QStringLiteral(", ") + QString::number(Seconds / 60) + u':'
        + QStringLiteral("%1").arg(Seconds % 60, 2, 10, QLatin1Char('0'));
    if (Info.Converted)
        Text += TMainForm::tr(" → converti en 8 kHz");
    return Text;
}

QString ProgressText(const TProgress& Progress)
{
    switch (Progress.Step) {
    case TStep::Playing:
        // The played time is cut down and the total is rounded, so a second counts once it has
        // been played in full: 9.8 s of 10.2 s reads "9 s / 10 s".
        return TMainForm::tr("Lecture %1 s / %2 s")
            .arg(static_cast<long>(std::floor(Progress.SecondsPlayed)))
            .arg(std::lround(Progress.MessageSeconds));
    case TStep::Registering:
        // The step's own name would read like the ENREGISTRER (save) button.
        return TMainForm::tr("Connexion au serveur…");
    default:
        return LanguageText(StepInfo(Progress.Step).French, StepInfo(Progress.Step).English);
    }
}

namespace {

// What happened on this machine when a local port or socket failed.
QString LocalErrorDetail(const TDeliveryResult& Result, const TDeliverySettings& Settings)
{
    // Codes from SocketErrorBase upwards carry the system's errno added to that base; taking the
    // base off gives back a value to compare with EADDRINUSE and the others.
    if (Result.ErrorCode >= SocketErrorBase) {
        const int Error = Result.ErrorCode - SocketErrorBase;
        const QString Port = Settings.SipPort ? QString::number(Settings.SipPort) : QString();
        if (Error == EADDRINUSE)
            return TMainForm::tr(
                       "Le port SIP %1 de cet ordinateur est déjà utilisé par un autre programme.")
                .arg(Port);
        if (Error == EACCES)
            return TMainForm::tr("Le port SIP %1 de cet ordinateur est réservé à l'administrateur.")
                .arg(Port);
        if (Error == ENETUNREACH || Error == EHOSTUNREACH)
            return TMainForm::tr("Aucun réseau ne mène au serveur (réseau non connecté ?).");
        return TMainForm::tr("Le réseau de cet ordinateur a refusé l'envoi (erreur système %1).")
            .arg(Error);
    }
    // The remaining causes are told apart by how the English detail begins. These beginnings have
    // to stay in step with the texts that the delivery writes, or the window loses its own wording
    // for them.
    const std::string_view Detail = Result.Detail;
    if (Detail.starts_with("RTP port"))
        return TMainForm::tr(
                   "Le port audio %1 de cet ordinateur, ou le suivant, est déjà utilisé par un "
                   "autre programme.")
            .arg(Settings.RtpPort);
    if (Detail.starts_with("no free RTP port"))
        return TMainForm::tr("Aucun port audio n'est libre sur cet ordinateur.");
    if (Detail.starts_with("no own IPv4 address"))
        return TMainForm::tr(
            "Cet ordinateur n'a pas d'adresse réseau IPv4 (réseau non connecté ?).");
    // An empty detail is a valid answer: OutcomeView then falls back on Result.Detail in an
    // English window, and a French one shows the outcome alone.
    return {};
}

} // namespace

// Starts from the general name of the outcome, which a case may replace or extend, and adds a
// detail and sometimes a hint. Settings supply the names the user typed. It touches no widget, so
// the result depends only on the arguments and the current language.
TOutcomeView OutcomeView(const TDeliveryResult& Result, const TDeliverySettings& Settings)
{
    const TOutcomeInfo& Info = OutcomeInfo(Result.Outcome);
    TOutcomeView View;
    View.Text = LanguageText(Info.French, Info.English);
    // The server as the user named it, with its port unless the domain gives one or
    // none was given.
    QString Server = FromUtf8(Settings.Domain);
    if (!Server.contains(u':') && Settings.ServerPort != 0)
        Server += u':' + QString::number(Settings.ServerPort);
    const QString Destination = FromUtf8(Settings.Destination);
    // The outcome and what caused it, with the punctuation of the window's language.
    auto Detailed = [&View](const QString& Detail) {
        // View is captured by reference and its text is read at the moment of the call, so a case
        // has to build its line from the general name before anything else replaces it.
        return TMainForm::tr("%1 : %2").arg(View.Text, Detail);
    };
    switch (Result.Outcome) {
    case TOutcome::Delivered:
        // Confirmed by the key, or heard of nothing from the far end.
        if (Result.Acknowledged == true) {
            View.Text = TMainForm::tr("Message remis, confirmé par la touche %1")
                            .arg(QChar::fromLatin1(Result.AckDigit));
            break;
        }
        if (Result.Evidence == "none") {
            View.Text = TMainForm::tr("Message remis, sans retour du correspondant");
            break;
        }
        [[fallthrough]];
    case TOutcome::HungUpEarly:
        // Reached by a call hung up early and, through the fallthrough, by a delivered message
        // that was neither confirmed by key nor without evidence. Both get the seconds played,
        // 11.6 s as " (12 s)"; the test below keeps the detail to the first of them.
        View.Text += QStringLiteral(" (%1 s)").arg(std::lround(Result.SecondsPlayed));
        if (Result.Outcome == TOutcome::HungUpEarly)
            View.Detail = TMainForm::tr("%1 a raccroché après %2 s sur %3 s.")
                              .arg(Destination)
                              .arg(std::lround(Result.SecondsPlayed))
                              .arg(std::lround(Result.MessageSeconds));
        break;
    case TOutcome::Busy:
    case TOutcome::Rejected:
    case TOutcome::NoAnswer:
        // The status is added only when there is one, as in " (486)" for a busy line. NoAnswer
        // goes without it, since its text already says that nobody picked up.
        if (Result.SipStatus > 0 && Result.Outcome != TOutcome::NoAnswer)
            View.Text += QStringLiteral(" (%1)").arg(Result.SipStatus);
        View.Detail = Result.Outcome == TOutcome::Busy
            ? TMainForm::tr("La ligne de %1 est occupée.")
            : Result.Outcome == TOutcome::Rejected
            ? TMainForm::tr("L'appel vers %1 a été refusé.")
            : TMainForm::tr("Personne n'a répondu à l'appel vers %1.");
        // The three texts share one placeholder, filled here once for whichever was chosen.
        View.Detail = View.Detail.arg(Destination);
        break;
    case TOutcome::AuthFailed:
        if (Result.SipStatus > 0)
            View.Text += QStringLiteral(" (%1)").arg(Result.SipStatus);
        View.Detail
            = TMainForm::tr("Le serveur %1 a refusé l'identifiant ou le mot de passe.").arg(Server);
        break;
    case TOutcome::Unreachable:
        // The causes are tried from the most specific to the most general. A domain that does not
        // resolve also changes the headline, and names the domain without a port, since no port
        // was ever tried.
        if (Result.ErrorCode == DomainNotFoundCode) {
            View.Text = TMainForm::tr("Domaine introuvable : %1").arg(FromUtf8(Settings.Domain));
            View.Detail = TMainForm::tr("Ce nom de domaine n'existe pas, ou le DNS ne répond pas.");
        } else if (Result.Detail.find("refused") != std::string::npos) {
            View.Detail
                = TMainForm::tr("Le serveur %1 a refusé la connexion : aucun service SIP ne répond "
                                "sur ce port.")
                      .arg(Server);
        } else if (Result.MessageSeconds > 0 && Result.SecondsPlayed >= Result.MessageSeconds) {
            // The test asks for a message length above zero because a result with both times at 0
            // would otherwise count as read in full, 0 being no less than 0.
            View.Detail
                = TMainForm::tr("Le message a été lu en entier, puis le serveur %1 a cessé de "
                                "répondre.")
                      .arg(Server);
        } else {
            View.Detail = TMainForm::tr("Le serveur %1 n'a pas répondu.").arg(Server);
        }
        break;
    case TOutcome::BadFile:
        // A text to speak comes first, since no sound file was involved then. With neither a text
        // nor an error kind the general name stands alone.
        if (!Settings.Speech.Text.empty())
            View.Text = Detailed(TMainForm::tr("la synthèse vocale n'a pas pu dire le texte"));
        else if (Result.SoundErrorKind)
            View.Text = Detailed(SoundErrorText(*Result.SoundErrorKind));
        break;
    case TOutcome::LocalError:
        View.Detail = LocalErrorDetail(Result, Settings);
        break;
    case TOutcome::NoMedia:
        // Tried in order: refused encryption wins over failed packets, and failed packets are
        // named as the cause only when not a single one was sent.
        View.Detail = Result.SrtpRefused
            ? TMainForm::tr("%1 n'accepte pas le chiffrement SRTP exigé : aucun audio n'est parti.")
            : Result.FramesFailed > 0 && Result.FramesSent == 0
            ? TMainForm::tr("Aucun paquet audio n'a pu partir vers %1 : son adresse audio est "
                            "inutilisable.")
            : TMainForm::tr("%1 a répondu sans audio que Tonecast puisse envoyer (G.711).");
        View.Detail = View.Detail.arg(Destination);
        break;
    case TOutcome::Unconfirmed:
        View.Detail = TMainForm::tr("Le message a été lu en entier, mais rien n'est revenu de %1.")
                          .arg(Destination);
        // Only this outcome and NotAcknowledged take a hint from the outcome table; elsewhere the
        // hint stays empty and its label hidden.
        View.Hint = LanguageText(Info.HintFrench, Info.HintEnglish);
        break;
    case TOutcome::NotAcknowledged:
        View.Detail
            = TMainForm::tr("%1 a entendu le message %2 fois sans appuyer sur la touche %3.")
                  .arg(Destination)
                  .arg(Result.RepetitionsPlayed)
                  .arg(QChar::fromLatin1(Result.AckDigit));
        View.Hint = LanguageText(Info.HintFrench, Info.HintEnglish);
        break;
    case TOutcome::Skipped:
        break;
    case TOutcome::Interrupted:
        View.Detail = TMainForm::tr("Arrêté à votre demande.");
        break;
    case TOutcome::Usage:
        View.Text = TMainForm::tr("Saisie incorrecte");
        View.Detail = TMainForm::tr("Un champ contient un saut de ligne.");
        break;
    case TOutcome::InternalError:
        break;
    }
    // The far end's or this machine's own words, where the window has none of its own.
    if (View.Detail.isEmpty() && CurrentLanguage() == TLanguage::English && !Result.Detail.empty()
        && Result.Outcome != TOutcome::BadFile)
        View.Detail = FromUtf8(Result.Detail);
    // The step above may just have filled the detail with the delivery's own words; a delivered
    // message shows its single line only.
    if (Result.Outcome == TOutcome::Delivered)
        View.Detail.clear();
    return View;
}

TMainForm::TMainForm(TCommandLine NewCommandLine, QWidget* Parent)
    : QWidget(Parent)
    , DeliveryHost(std::make_unique<TQtDeliveryHost>())
    , CommandLine(std::move(NewCommandLine))
    , ProgramPath(QCoreApplication::applicationFilePath())
{
    // The controls have to exist first: FormCreate writes the command line's values into them and
    // may click btCall at once.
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
        // The callbacks hold a pointer to this window, so they are emptied before the delivery is
        // taken down. ReceiverExit has to be fetched while the delivery still exists; the host, a
        // member, is destroyed after this body and does the waiting.
        Delivery->OnProgress = nullptr;
        Delivery->OnFinished = nullptr;
        DeliveryHost->KeepUntilEnded(Delivery->ReceiverExit());
        Delivery.reset();
    }
}

// Creates the widgets, then the layouts, then the connections, and works out the window's size
// last, since size hints need finished layouts. Every widget has a parent and every layout ends up
// in a widget or in another layout, so Qt deletes them all.
void TMainForm::CreateControls()
{
    setWindowTitle(
        tr("Tonecast %1 – Envoyer un fichier son via SIP").arg(QStringLiteral(TONECAST_VERSION)));
    QPalette Palette = palette();
    Palette.setColor(QPalette::Window, WindowColour);
    setPalette(Palette);
    setAutoFillBackground(true);
    setFont(VerdanaFont(12));

    // The white banner: the product and its version.
    Banner = new QWidget(this);
    QPalette BannerPalette = Banner->palette();
    BannerPalette.setColor(QPalette::Window, Qt::white);
    Banner->setPalette(BannerPalette);
    // A child widget lets its parent's background show through unless it is told to fill its own;
    // without this the white would not appear.
    Banner->setAutoFillBackground(true);
    Banner->setFixedHeight(36);
    ProductLabel = new QLabel(QStringLiteral("Tonecast"), Banner);
    ProductLabel->setFont(VerdanaFont(21, true));
    SetTextColour(ProductLabel, ProductColour);
    VersionLabel = new QLabel(tr("version %1").arg(QStringLiteral(TONECAST_VERSION)), Banner);
    VersionLabel->setFont(VerdanaFont(11));
    SetTextColour(VersionLabel, VersionColour);
    auto* BannerLayout = new QHBoxLayout(Banner);
    BannerLayout->setContentsMargins(8, 2, 10, 2);
    BannerLayout->addWidget(ProductLabel);
    BannerLayout->addStretch();
    BannerLayout->addWidget(VersionLabel, 0, Qt::AlignBottom);

    Label4 = new QLabel(tr("Merci de remplir les champs suivants"), this);
    Label4->setFont(VerdanaFont(12, true));

    Label11 = new QLabel(tr("Nom affiché :"), this);
    Username = NewEdit(this, tr("facultatif"));
    Label5 = new QLabel(tr("Identifiant (n° téléphone) :"), this);
    UserID = NewEdit(this, tr("ex. 0951234567"));
    Label6 = new QLabel(tr("Mot de passe SIP :"), this);
    Password = NewEdit(this, tr("mot de passe du compte SIP"));
    Password->setEchoMode(QLineEdit::Password);
    // Every character of the password shows as "*".
    Password->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    Label7 = new QLabel(tr("Domaine :"), this);
    Domain = NewEdit(this, tr("ex. %1").arg(QStringLiteral(TONECAST_DEFAULT_DOMAIN)));
    Label8 = new QLabel(tr("Destinataire :"), this);
    Target = NewEdit(this, tr("n° à appeler, ex. 0612345678"));
    Label2 = new QLabel(tr("Fichier à faire entendre :"), this);
    FileName = NewEdit(this, tr("fichier WAV, MP3, FLAC, Ogg, Opus ou AIFF"));
    btBrowse = new TButton(QStringLiteral("..."), this);
    btBrowse->setFixedWidth(28);
    btBrowse->setToolTip(tr("Choisir le fichier son"));
    btBrowse->setAccessibleName(tr("Choisir le fichier son"));
    const std::pair<QLabel*, TEdit*> Rows[]
        = { { Label11, Username }, { Label5, UserID }, { Label6, Password },
            { Label7, Domain },    { Label8, Target }, { Label2, FileName } };
    // Ties the label to its edit, which lets accessibility tools read the label as the field's
    // name.
    for (const auto& [Label, Edit] : Rows)
        Label->setBuddy(Edit);

    lbWave = new QLabel(this);
    lbWave->setFont(VerdanaFont(11));
    lbWave->setWordWrap(true);
    LabelSay = new QLabel(tr("Texte à dire :"), this);
    SayText = NewEdit(this, tr("à la place du fichier : lu par la synthèse vocale"));
    LabelSay->setBuddy(SayText);

    // The one place where a send shows how it goes and how it ended.
    OutcomeArea = new QFrame(this);
    OutcomeArea->setFrameShape(QFrame::StyledPanel);
    OutcomeArea->setAccessibleName(tr("Résultat de l'envoi"));
    QPalette AreaPalette = OutcomeArea->palette();
    AreaPalette.setColor(QPalette::Window, QColor(240, 244, 248));
    OutcomeArea->setPalette(AreaPalette);
    OutcomeArea->setAutoFillBackground(true);
    OutcomeIcon = new QLabel(OutcomeArea);
    // ShowOutcome draws the icon at the width of this label, so the size is set in this one place.
    OutcomeIcon->setFixedSize(22, 22);
    OutcomeText = new QLabel(OutcomeArea);
    OutcomeText->setWordWrap(true);
    // The outcome labels show what the user typed and words from the far end. As plain text these
    // stay literal; by default a QLabel would render anything that looks like markup.
    OutcomeText->setTextFormat(Qt::PlainText);
    OutcomeText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    OutcomeDetail = new QLabel(OutcomeArea);
    OutcomeDetail->setWordWrap(true);
    OutcomeDetail->setTextFormat(Qt::PlainText);
    OutcomeDetail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    OutcomeHint = new QLabel(OutcomeArea);
    OutcomeHint->setWordWrap(true);
    OutcomeHint->setTextFormat(Qt::PlainText);
    OutcomeHint->setFont(VerdanaFont(11));
    OutcomeHint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* AreaLayout = new QGridLayout(OutcomeArea);
    AreaLayout->setContentsMargins(8, 6, 8, 6);
    AreaLayout->setHorizontalSpacing(8);
    AreaLayout->addWidget(OutcomeIcon, 0, 0, Qt::AlignTop);
    AreaLayout->addWidget(OutcomeText, 0, 1);
    AreaLayout->addWidget(OutcomeDetail, 1, 1);
    AreaLayout->addWidget(OutcomeHint, 2, 1);
    AreaLayout->setColumnStretch(1, 1);
    OutcomeArea->setMinimumHeight(60);
    // Hidden until ShowOutcome has something for them, so that empty lines take no height.
    OutcomeDetail->hide();
    OutcomeHint->hide();

    btCall = new TButton(tr("ENVOYER"), this);
    btCall->setFont(VerdanaFont(11, true));
    // Qt passes Enter to a default button in a QDialog only. This window is a plain QWidget, so
    // keyPressEvent does that work.
    btCall->setDefault(true);
    btStop = new TButton(tr("ARRÊTER"), this);
    btStop->setFont(VerdanaFont(11, true));
    btStop->setToolTip(tr("Arrêter l'envoi : raccrocher et se déconnecter du serveur"));
    btSave = new TButton(tr("ENREGISTRER"), this);
    btSave->setFont(VerdanaFont(11, true));
    btSave->setToolTip(tr("Enregistrer les paramètres dans un fichier de commande"));
    for (TButton* Button : { btCall, btStop, btSave })
        Button->setMinimumSize(113, 24);

    // The layout: the banner over the full width, then the fields, whose edits take the
    // width that the window gains; the outcome area takes the height.
    auto* Fields = new QGridLayout;
    Fields->setHorizontalSpacing(10);
    Fields->setVerticalSpacing(4);
    // Only the first five pairs of Rows go into the grid. The sixth, Label2 with FileName, is laid
    // out below over the full width, with btBrowse at its side.
    for (int Row = 0; Row < 5; ++Row) {
        Fields->addWidget(Rows[Row].first, Row, 0);
        Fields->addWidget(Rows[Row].second, Row, 1);
    }
    Fields->setColumnStretch(1, 1);
    auto* FileRow = new QHBoxLayout;
    FileRow->addWidget(FileName, 1);
    FileRow->addWidget(btBrowse);
    auto* Buttons = new QHBoxLayout;
    Buttons->addStretch();
    Buttons->addWidget(btCall);
    Buttons->addWidget(btStop);
    Buttons->addWidget(btSave);

    auto* Content = new QVBoxLayout;
    Content->setContentsMargins(8, 8, 8, 8);
    Content->setSpacing(6);
    Content->addWidget(Label4);
    Content->addLayout(Fields);
    Content->addSpacing(4);
    Content->addWidget(Label2);
    Content->addLayout(FileRow);
    Content->addWidget(lbWave);
    Content->addWidget(LabelSay);
    Content->addWidget(SayText);
    Content->addWidget(OutcomeArea, 1);
    Content->addLayout(Buttons);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);
    Root->setSpacing(0);
    Root->addWidget(Banner);
    Root->addLayout(Content);

    QWidget* TabOrder[] = { Username, UserID,  Password, Domain, Target, FileName,
                            btBrowse, SayText, btCall,   btStop, btSave };
    // setTabOrder links two neighbours at a time, so the pairs are set from first to last: the 11
    // widgets make 10 calls. A widget added to the window needs its place in the array.
    for (size_t Index = 0; Index + 1 < std::size(TabOrder); ++Index)
        setTabOrder(TabOrder[Index], TabOrder[Index + 1]);
    Username->setFocus();

    // The filter alternates a caption and its patterns, parted by bars; several patterns of one
    // caption are parted by semicolons.
    OpenDialog1.Filter = tr("Fichiers sons (*.wav *.mp3 *.flac *.ogg *.opus *.aif *.aiff)|"
                            "*.wav;*.mp3;*.flac;*.ogg;*.opus;*.aif;*.aiff|Tous les fichiers|*.*");
    OpenDialog1.DefaultExt = QStringLiteral("wav");
    SaveDialog1.Filter = tr("Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*");
    SaveDialog1.DefaultExt = QStringLiteral("sh");
    SaveDialog1.Save = true;

    // textChanged also fires when the program sets the text, so values from the command line and
    // from the file dialog void the earlier check just as typing does.
    connect(FileName, &QLineEdit::textChanged, this, [this] { FileNameChange(); });
    // Checked when the field is left or Enter is pressed, not at each keystroke, which would start
    // a load for every half-typed name. RunGuarded stands round the handlers because an exception
    // must not pass through Qt's event loop.
    connect(FileName, &QLineEdit::editingFinished, this,
            [this] { RunGuarded([this] { CheckSoundFile(); }); });
    connect(btBrowse, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { btBrowseClick(); }); });
    connect(btCall, &QPushButton::clicked, this, [this] { RunGuarded([this] { btCallClick(); }); });
    connect(btStop, &QPushButton::clicked, this, [this] { RunGuarded([this] { btStopClick(); }); });
    connect(btSave, &QPushButton::clicked, this, [this] { RunGuarded([this] { btSaveClick(); }); });

    // Hides btStop before the sizes are worked out, so that they are those of the window at rest.
    SetBusy(false);
    setMinimumSize(minimumSizeHint().expandedTo(QSize(380, 0)));
    // Room for an outcome of three lines without squeezing the fields.
    resize(sizeHint().expandedTo(QSize(440, 0)) + QSize(0, 30));
    // Centred in the area that panels and docks leave free. With 1920 by 1040 available and a
    // window of 440 by 500, the centres (959, 519) and (219, 249) put the corner at (740, 270).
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
    SayText->setText(QString::fromStdString(CommandLine.Call.SayText));
    const std::vector<std::string>& Values = CommandLine.Values;
    // The order of the values on the command line. btSaveClick writes its values in this same
    // order, so a change here has to be made there too, or saved command files fill the wrong
    // fields.
    TEdit* const Fields[FieldValueCount] = { Username, UserID, Password, Domain, Target, FileName };
    // Fewer values leave the remaining fields alone: three fill the name, the account and the
    // password. A value that is present but empty does clear its field.
    for (size_t Index = 0; Index < FieldValueCount && Index < Values.size(); ++Index)
        Fields[Index]->setText(QString::fromStdString(Values[Index]));
    // A command file passes the password through the environment, its third value empty.
    if (Password->text().isEmpty() && !CommandLine.EnvironmentPassword.empty())
        Password->setText(QString::fromStdString(CommandLine.EnvironmentPassword));
    // CallArgument in the place after the six field values starts the send as a click would, with
    // the same checks. Otherwise a file name set above is checked here, because setText does not
    // fire editingFinished.
    if (Values.size() > FieldValueCount && Values[FieldValueCount] == CallArgument)
        btCall->click();
    else if (!FileName->text().isEmpty())
        CheckSoundFile();
}

// Switches the window between rest and a send. An enabled btStop also means that no stop has been
// asked for yet, which DeliveryProgress relies on.
void TMainForm::SetBusy(bool NewBusy)
{
    Busy = NewBusy;
    btCall->setEnabled(!Busy);
    btStop->setEnabled(Busy);
    btStop->setVisible(Busy);
    // btBrowse has to be disabled as well, since a read-only edit still accepts text set by the
    // program.
    btBrowse->setEnabled(!Busy);
    // Read-only rather than disabled, so that the values can still be selected and copied. It also
    // keeps what btCallClick checked the same until StartDelivery reads the fields.
    for (TEdit* Edit : { Username, UserID, Password, Domain, Target, FileName, SayText })
        Edit->setReadOnly(Busy);
}

void TMainForm::ShowOutcome(TOutcomeKind Kind, const QString& Text, const QString& Detail,
                            const QString& Hint)
{
    OutcomeKind = Kind;
    OutcomeIcon->setPixmap(KindIcon(Kind, OutcomeIcon->width()));
    OutcomeText->setText(Text);
    SetTextColour(OutcomeText, KindColour(Kind));
    // Bold marks an outcome that is final; a step on the way stays in normal weight.
    OutcomeText->setFont(VerdanaFont(12, Kind != TOutcomeKind::Progress));
    OutcomeDetail->setText(Detail);
    OutcomeDetail->setVisible(!Detail.isEmpty());
    OutcomeHint->setText(Hint);
    OutcomeHint->setVisible(!Hint.isEmpty());
    // Indexed by the value of TOutcomeKind, so the order here has to follow the enumeration. The
    // word gives screen readers what the icon's colour and mark show.
    const QString Kinds[] = { QString(), tr("En cours"), tr("Réussi"), tr("Échec") };
    OutcomeIcon->setAccessibleName(Kinds[static_cast<int>(Kind)]);
    if (TraceEnabled())
        Trace(QStringLiteral("state ") + OutcomeShown());
}

// Read back from the labels, so a trace holds exactly what is displayed; that is why ShowOutcome
// traces after it has set them. The hint is left out.
QString TMainForm::OutcomeShown() const
{
    if (OutcomeDetail->text().isEmpty())
        return OutcomeText->text();
    return OutcomeText->text() + u'\n' + OutcomeDetail->text();
}

void TMainForm::ShowFileState(const QString& Text, bool Error)
{
    lbWave->setText(Text);
    SetTextColour(lbWave, Error ? FileErrorColour : QColor(Qt::black));
    if (TraceEnabled())
        Trace(QStringLiteral("file ") + Text);
}

// Names every field that still has to be filled, blanks counting as empty. Username is not among
// them, because CurrentSettings has a default for it.
QStringList TMainForm::MissingFields() const
{
    QStringList Missing;
    for (const auto& [Label, Edit] : { std::pair { Label5, UserID }, std::pair { Label6, Password },
                                       std::pair { Label7, Domain }, std::pair { Label8, Target },
                                       std::pair { Label2, FileName } })
        // A text to speak stands in for the file.
        if (Edit->text().trimmed().isEmpty() && (Edit != FileName || !Speaking()))
            Missing << FieldName(Label);
    return Missing;
}

// Joins the fields with the options of the command line, which have no widget. The sound itself is
// not part of it; StartDelivery adds the loaded message.
TDeliverySettings TMainForm::CurrentSettings() const
{
    TDeliverySettings Settings;
    Settings.DisplayName = Text8(Username);
    if (Settings.DisplayName.empty())
        Settings.DisplayName = DefaultDisplayName;
    Settings.AccountId = Text8(UserID);
    // Taken as typed, without the trimming of Text8, because a blank may belong to a password.
    // btSaveClick reads it the same way.
    Settings.Password = Password->text().toStdString();
    Settings.Domain = Text8(Domain);
    Settings.Destination = Text8(Target);
    Settings.SoundFile = FileName8(FileName->text().trimmed());
    Settings.ServerPort = CommandLine.Ports.ServerPort;
    Settings.Proxy = CommandLine.Proxy;
    Settings.Transport = CommandLine.Provider.Transport;
    Settings.CaFile = CommandLine.Provider.CaFile;
    Settings.Expires = CommandLine.Provider.Expires;
    Settings.NoNat = CommandLine.Provider.NoNat;
    Settings.Stun = CommandLine.Provider.Stun;
    Settings.Headers = CommandLine.Provider.Headers;
    Settings.SipPort = CommandLine.Ports.SipPort;
    Settings.RtpPort = CommandLine.Ports.RtpPort;
    Settings.RingTimeout = std::chrono::seconds(CommandLine.Ports.RingTimeout);
    // Any IP version other than 4 or 6 gives AF_UNSPEC, which leaves the address family open.
    Settings.Family = CommandLine.Ports.IpVersion == 4 ? AF_INET
        : CommandLine.Ports.IpVersion == 6             ? AF_INET6
                                                       : AF_UNSPEC;
    // A text to speak wins when both fields are filled; the file name is cleared so that the
    // settings name one source only.
    if (Speaking()) {
        Settings.SoundFile.clear();
        Settings.Speech.Text = SayText->text().trimmed().toStdString();
    }
    Settings.AckDigit = CommandLine.Call.AckDigit;
    Settings.Srtp = CommandLine.Call.Srtp;
    return Settings;
}

void TMainForm::btCallClick()
{
    // One send at a time: ENVOYER during a send does nothing.
    if (Busy)
        return;
    // Every empty field is named at once; nothing is sent.
    const QStringList Missing = MissingFields();
    if (!Missing.isEmpty()) {
        ShowOutcome(TOutcomeKind::Failure,
                    tr("À remplir : %1").arg(Missing.join(QStringLiteral(", "))), {},
                    tr("Remplissez ces champs, puis cliquez sur ENVOYER."));
        // The cursor goes to the first empty field in the order of the window. FileName comes
        // last, so when a spoken text stands in for it, the field that is really missing is found
        // before it.
        for (TEdit* Edit : { UserID, Password, Domain, Target, FileName })
            if (Edit->text().trimmed().isEmpty()) {
                Edit->setFocus();
                break;
            }
        return;
    }
    // A line break or a NUL would end a header line of the request: refused here, before
    // anything is sent.
    QStringList Broken;
    // Username may be empty but is sent as well, so it is tested here although MissingFields
    // passes over it.
    for (const auto& [Label, Edit] : { std::pair { Label11, Username },
                                       std::pair { Label5, UserID }, std::pair { Label6, Password },
                                       std::pair { Label7, Domain }, std::pair { Label8, Target } })
        if (Edit->text().contains(u'\n') || Edit->text().contains(u'\r')
            || Edit->text().contains(QChar(0)))
            Broken << FieldName(Label);
    if (!Broken.isEmpty()) {
        ShowOutcome(TOutcomeKind::Failure,
                    tr("Saut de ligne dans : %1").arg(Broken.join(QStringLiteral(", "))), {},
                    tr("Retirez les sauts de ligne de ces champs, puis cliquez sur ENVOYER."));
        return;
    }
    // From here on the fields are locked, and every way out has to reach SetBusy(false), either
    // through DeliveryFinished or in the closing branch below.
    SetBusy(true);
    // A request to close belongs to the send during which it was made; left standing, it would
    // close the window at the end of this one.
    CloseRequested = false;
    const bool FromFile = !Speaking();
    // A file that has already been checked goes out without a second reading. Testing FromFile
    // keeps a remembered file from being sent in place of the text to speak.
    if (FromFile && FileName->Tag > 0 && CheckedMessage) {
        StartDelivery(CheckedMessage);
        return;
    }
    // The file is read and checked, or the text rendered, off the window's thread before
    // anything is sent. What is found about a file is shown beside it.
    ShowOutcome(TOutcomeKind::Progress, ProgressText({ TStep::Checking, 0, 0 }));
    // A check begun when FileName lost the focus may still be running; this load takes a new
    // generation, so that check's result is dropped and only this one counts.
    LoadSound(
        [this, FromFile](std::shared_ptr<const TSoundMessage> Message, const ESoundError* Error) {
            // A close asked for during the load had no delivery to stop, so it is honoured here.
            // Busy has to be false first, or FormCloseQuery would refuse this close too.
            if (CloseRequested) {
                SetBusy(false);
                close();
                return;
            }
            if (!Message) {
                // Without a message no delivery is started. A result made up here takes the usual
                // way through DeliveryFinished, so the fields are unlocked and the outcome shown
                // as after a real send.
                TDeliveryResult Result;
                Result.Outcome = TOutcome::BadFile;
                if (FromFile) {
                    if (Error)
                        Result.SoundErrorKind = Error->Kind;
                    ShowFileState(Error ? SoundErrorText(Error->Kind) : SoundErrorText(seRefused),
                                  true);
                }
                DeliveryFinished(Result);
                return;
            }
            if (FromFile) {
                // Remembered for files only; a spoken text is rendered anew for each send.
                FileName->Tag = 1;
                // Shared, not copied: the delivery uses the same constant message while
                // CheckedMessage keeps it for the next send of this file.
                CheckedMessage = Message;
                ShowFileState(SoundFormatText(Message->Info), false);
            }
            StartDelivery(std::move(Message));
        });
}

void TMainForm::StartDelivery(std::shared_ptr<const TSoundMessage> Message)
{
    // A finished delivery is kept until this point. Its receive thread may outlast it, so the host
    // takes over the wait before the delivery is dropped; KeepUntilEnded ignores a thread it
    // already holds.
    if (Delivery)
        DeliveryHost->KeepUntilEnded(Delivery->ReceiverExit());
    Delivery.reset();
    TDeliverySettings Settings = CurrentSettings();
    Settings.Message = std::move(Message);
    Delivery = std::make_unique<TDelivery>(*DeliveryHost, std::move(Settings));
    // Both callbacks are set before Start, so that no step reported early is lost.
    Delivery->OnProgress = [this](const TProgress& Progress) { DeliveryProgress(Progress); };
    Delivery->OnFinished = [this](const TDeliveryResult& Result) { DeliveryFinished(Result); };
    Delivery->Start();
}

void TMainForm::btStopClick()
{
    if (!Busy)
        return;
    // Stops a second request, and tells DeliveryProgress to leave the stopping message in place.
    // SetBusy enables the button again for the next send.
    btStop->setEnabled(false);
    // Finished is asked because Delivery may still hold the previous send while the new one is
    // only loading. For a running one, Stop merely begins the end; the outcome arrives through
    // OnFinished.
    if (Delivery && !Delivery->Finished()) {
        ShowOutcome(TOutcomeKind::Progress, tr("Arrêt en cours…"));
        Delivery->Stop();
        return;
    }
    // Still reading the file: nothing was sent, the check's result is dropped.
    ++CheckGeneration;
    CheckRunning = false;
    TDeliveryResult Result;
    Result.Outcome = TOutcome::Interrupted;
    DeliveryFinished(Result);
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
    // Once asked to stop, the window says so until the outcome.
    if (Busy && !btStop->isEnabled())
        return;
    // Also replaces the checking message shown during the load, since both use the same outcome
    // area.
    ShowOutcome(TOutcomeKind::Progress, ProgressText(Progress));
}

void TMainForm::DeliveryFinished(const TDeliveryResult& Result)
{
    // Comes before close, which FormCloseQuery would refuse while Busy is set.
    SetBusy(false);
    // The delivery is not dropped here, because this may be running inside its own OnFinished.
    // Only its receive thread is handed to the host; StartDelivery or the destructor drops the
    // rest.
    if (Delivery)
        DeliveryHost->KeepUntilEnded(Delivery->ReceiverExit());
    if (CloseRequested) {
        close();
        return;
    }
    const TOutcomeView View
        = OutcomeView(Result, Delivery ? Delivery->Settings() : CurrentSettings());
    ShowOutcome(Result.Outcome == TOutcome::Delivered ? TOutcomeKind::Success
                                                      : TOutcomeKind::Failure,
                View.Text, View.Detail, View.Hint);
    // JsonName does not vary with the window's language, unlike the text shown, so traces read the
    // same in both.
    if (TraceEnabled())
        Trace(QStringLiteral("outcome ") + FromUtf8(OutcomeInfo(Result.Outcome).JsonName));
}

void TMainForm::btSaveClick()
{
    if (!SaveDialog1.Execute(this))
        return;
    // The name for the file calls is in system bytes; the messages below use the dialog's own
    // text.
    const std::string Name = FileName8(SaveDialog1.FileName);
    // The command file carries the digest's HA1 in place of the password. The hash is made from
    // account, domain and password together, so it fits only the account and domain it was saved
    // with. The client built here has no window and serves for this calculation alone.
    const std::string HA1
        = TSIPClient(nullptr, DeliveryMessageNumber)
              .DigestHA1(Text8(UserID), Text8(Domain), Password->text().toStdString());
    const bool CallAtOnce
        = AskYesNo(tr("Voulez-vous que le numéro soit appelé sans confirmation ?"));
    // The command file may run from any folder: the sound file is named in full.
    const QString Sound = FileName->text().trimmed();
    // An empty name stays empty, as when a text is spoken, and is not turned into a path.
    const QString AbsoluteSound = Sound.isEmpty() ? Sound : QFileInfo(Sound).absoluteFilePath();
    // In the order in which ApplyCommandLine hands values to the fields; the hash, in braces,
    // takes the password's third place.
    const std::array<std::string, FieldValueCount> Values = { Username->text().toStdString(),
                                                              Text8(UserID),
                                                              "{" + HA1 + "}",
                                                              Text8(Domain),
                                                              Text8(Target),
                                                              FileName8(AbsoluteSound) };
    // A runtime_error from composing or writing the file is told in the outcome area, with advice;
    // other exceptions go on to the RunGuarded round this handler.
    try {
        // A copy, so that the text now in the window goes into the file without changing the
        // options this program was started with.
        TCallOptions Call = CommandLine.Call;
        Call.SayText = SayText->text().trimmed().toStdString();
        WriteCommandFile(Name,
                         CommandFileText(FileName8(ProgramPath), CommandLine.Ports, Values,
                                         CallAtOnce, Call, CommandLine.Proxy,
                                         CommandLine.Provider));
    } catch (const std::runtime_error&) {
        ShowOutcome(
            TOutcomeKind::Failure,
            tr("Le fichier de commande %1 n'a pas pu être écrit.").arg(SaveDialog1.FileName), {},
            tr("Choisissez un dossier où vous pouvez écrire."));
        return;
    }
    ShowOutcome(TOutcomeKind::Success,
                tr("Fichier de commande enregistré : %1").arg(SaveDialog1.FileName));
}

void TMainForm::FileNameChange()
{
    // Minus one stands for not checked and 1 is set once a check succeeds. The tests ask for a
    // value above zero, so any other value leads to a reading.
    FileName->Tag = -1;
    CheckedMessage.reset();
}

void TMainForm::btBrowseClick()
{
    if (!OpenDialog1.Execute(this))
        return;
    const QString Chosen = OpenDialog1.FileName;
    // A changed name runs FileNameChange before this call returns, so the check below does read
    // the new file.
    FileName->setText(Chosen);
    // Keeps the folder with its slash, "/sons/a.wav" giving "/sons/", so the next dialog opens
    // there. Without a slash, lastIndexOf gives -1 and the folder becomes empty.
    OpenDialog1.InitialDir = Chosen.left(Chosen.lastIndexOf(u'/') + 1);
    CheckSoundFile();
}

void TMainForm::CheckSoundFile()
{
    // A file that passed is not read again each time the field loses the focus. One that failed
    // keeps its tag below zero and is tried again, so a file put right on disk is noticed.
    if (FileName->Tag > 0 || Busy)
        return;
    // Clears what was said about an earlier file instead of reporting an empty field as an error.
    if (FileName->text().trimmed().isEmpty()) {
        ShowFileState(QString(), false);
        return;
    }
    ShowFileState(ProgressText({ TStep::Checking, 0, 0 }), false);
    LoadSound([this](std::shared_ptr<const TSoundMessage> Message, const ESoundError* Error) {
        if (!Message) {
            // The tag is left alone on failure, so a later send reads the file again.
            ShowFileState(Error ? SoundErrorText(Error->Kind) : SoundErrorText(seRefused), true);
            return;
        }
        FileName->Tag = 1;
        CheckedMessage = Message;
        ShowFileState(SoundFormatText(Message->Info), false);
    });
}

// Loads on a thread of its own and calls Done on the window's thread with a message, or with null
// and the error. Done is not called at all when a newer load or a stop has raised CheckGeneration,
// or when the host has closed in the meantime.
void TMainForm::LoadSound(
    std::function<void(std::shared_ptr<const TSoundMessage>, const ESoundError*)> Done)
{
    // Written and compared on the window's thread only, so the counter needs no lock.
    const uint64_t Generation = ++CheckGeneration;
    CheckRunning = true;
    // The text to speak, when there is one, is rendered by the speech program instead.
    TSpeechSettings Speech;
    if (Speaking())
        Speech.Text = SayText->text().trimmed().toStdString();
    // The file name and the text are copied here because widgets may not be read from another
    // thread; Form is carried along but used only in the posted work. The thread is detached, so
    // closing the window does not wait for a long reading.
    std::thread([Poster = DeliveryHost->Poster(), Form = this,
                 Name = FileName8(FileName->text().trimmed()), Speech = std::move(Speech),
                 Generation, Done = std::move(Done)]() mutable {
        std::shared_ptr<const TSoundMessage> Message;
        // Holds a copy of the error, since the exception itself ends with its catch block while
        // the report is made later on another thread.
        std::optional<ESoundError> Error;
        try {
            Message = std::make_shared<const TSoundMessage>(
                Speech.Text.empty() ? LoadSoundMessage(Name) : RenderSpeech(Speech));
        } catch (const ESoundError& Failure) {
            Error = Failure;
        } catch (const std::exception& Failure) {
            // Other standard exceptions are turned into a read error too; one that left the
            // thread's function would end the whole program.
            Error = ESoundError(seReadError, Failure.what());
        }
        // The host lives as long as the window: work that reaches it finds the window.
        Poster.Post([Form, Generation, Message, Error, Done = std::move(Done)] {
            // Only the last check counts: a newer one (another file) replaced it.
            if (Generation != Form->CheckGeneration)
                return;
            Form->CheckRunning = false;
            // The pointer leads into this call's own copy of the error and is valid only while
            // Done runs; Done must not keep it.
            Done(Message, Error ? &*Error : nullptr);
        });
    }).detach();
}

void TMainForm::closeEvent(QCloseEvent* Event)
{
    bool CanClose = true;
    // An ignored event leaves the window open. The later close from DeliveryFinished, or from the
    // end of a load, comes through here again and is then accepted.
    RunGuarded([this, &CanClose] { FormCloseQuery(CanClose); });
    if (CanClose)
        Event->accept();
    else
        Event->ignore();
}

void TMainForm::keyPressEvent(QKeyEvent* Event)
{
    // A line edit passes Enter on after its editingFinished, so the key arrives here from the
    // fields too. Clicking a disabled button does nothing, so Enter in a field during a send has
    // no effect.
    if (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) {
        // Enter clicks the focused button, and the default button from anywhere else.
        auto* Focused = dynamic_cast<TButton*>(focusWidget());
        (Focused ? Focused : btCall)->click();
        Event->accept();
        return;
    }
    // Goes through the button, which is disabled once a stop is under way, so a second Escape
    // changes nothing. At rest the key takes Qt's usual way.
    if (Event->key() == Qt::Key_Escape && Busy) {
        btStop->click();
        Event->accept();
        return;
    }
    QWidget::keyPressEvent(Event);
}

void TMainForm::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    // Show events come again when the window is restored or shown anew; the trace is wanted once.
    // The timer of 0 ms puts it off until the event loop turns again, after the present showing
    // has been dealt with.
    if (!ShownOnce) {
        ShownOnce = true;
        if (TraceEnabled())
            QTimer::singleShot(0, this, [this] {
                Trace(QStringLiteral("window shown 0x") + QString::number(winId(), 16));
            });
    }
}

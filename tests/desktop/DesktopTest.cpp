// The window on a desktop: English beside French, Qt's own dialogs in the window's
// language, a command file that does not depend on it, and the command line's
// conventions (--help, --version, --sound-file).

#include "AppTestSupport.h"
#include "Process.h"
#include "app/CommandLine.h"
#include "app/Language.h"
#include "app/TonecastForm.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

using namespace AppTest;

namespace {

// Checks the texts and settings a user meets, mostly by tables of inputs and expected strings.
// Most tests run inside this process: they install a language, then build a TMainForm or call a
// text function, and compare the result with both the French and the English wording. The
// installed language is shared by the whole process, so a test must install it before it produces
// any text, and the Language fixture puts French back afterwards. Command-line tests call the
// parser directly, and the last test starts the real program as a child process and judges it by
// its exit code and standard error.
const QStringList CatalogueDirs = { QStringLiteral(TONECAST_CATALOGUE_DIR) };

// Builds the window as the program would from a parsed command line. The default argument is
// evaluated at each call, so every window opened without an explicit RtpPort asks for its own free
// pair. Pass the port only when two windows must share it.
std::unique_ptr<TMainForm> OpenWindow(std::vector<std::string> Values = {},
                                      uint16_t RtpPort = FreePortPair())
{
    TCommandLine Line;
    Line.Ports = { 5060, 0, RtpPort };
    Line.Values = std::move(Values);
    return std::make_unique<TMainForm>(Line);
}

// Returns the whole file byte for byte. A missing or unreadable file gives an empty string rather
// than an error, so a check that some text is absent means little unless another check shows that
// the file had content.
std::string ReadFile(const std::string& Name)
{
    std::ifstream File(Name, std::ios::binary);
    std::stringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

// Every test leaves the window in French, its own language.
struct Language : testing::Test
{
    Language() { EnsureApplication(); }
    // Runs even when an ASSERT ends the test early, so a test that fails while English is
    // installed does not pass English on to the next one.
    ~Language() override { InstallTranslations(TLanguage::French, CatalogueDirs); }
};

// Only English locales give English, whatever the country. Any other language in the table, German
// and the neutral C locale included, falls back to French.
TEST_F(Language, FromTheLocale)
{
    struct TRow
    {
        const char* Locale;
        TLanguage Expected;
    };
    const TRow Rows[] = {
        { "en_US", TLanguage::English }, { "en_GB", TLanguage::English },
        { "en", TLanguage::English },    { "fr_FR", TLanguage::French },
        { "fr_CA", TLanguage::French },  { "de_DE", TLanguage::French },
        { "C", TLanguage::French },
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Locale);
        EXPECT_EQ(WindowLanguage(QLocale(QString::fromLatin1(Row.Locale))), Row.Expected);
    }
}

// Qt's built-in button texts are English, so the French row can pass only if Qt's own catalogue
// was loaded too. The English row comes second and shows that the French texts are gone after a
// switch.
TEST_F(Language, QtDialogsSpeakTheWindowsLanguage)
{
    struct TRow
    {
        TLanguage Language;
        const char* Yes;
        const char* No;
    };
    for (const TRow& Row : { TRow { TLanguage::French, "&Oui", "&Non" },
                             TRow { TLanguage::English, "&Yes", "&No" } }) {
        // Installed before the box is built, because the button texts are looked up in the
        // language of that moment.
        ASSERT_TRUE(InstallTranslations(Row.Language, CatalogueDirs));
        EXPECT_EQ(CurrentLanguage(), Row.Language);
        QMessageBox Box(QMessageBox::Question, QString(), QString(),
                        QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(Box.button(QMessageBox::Yes)->text(), QString::fromUtf8(Row.Yes));
        EXPECT_EQ(Box.button(QMessageBox::No)->text(), QString::fromUtf8(Row.No));
    }
    // The file chooser's own labels.
    InstallTranslations(TLanguage::French, CatalogueDirs);
    QFileDialog Dialog;
    // A native dialog belongs to the desktop and has no Qt child widgets to inspect. Qt's own
    // version has the label searched for by object name below.
    Dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* LookIn = Dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"));
    // Stops here if Qt has no such label, since the next line dereferences the pointer. That line
    // only rules out Qt's English wording and leaves the exact French to Qt's catalogue.
    ASSERT_NE(LookIn, nullptr);
    EXPECT_NE(LookIn->text(), QStringLiteral("Look in:"));
}

// The French text is itself the key of the lookup: it comes back unchanged in French and is
// replaced in English. The second argument, "busy", appears in neither result.
TEST_F(Language, TablesTextInTheWindowsLanguage)
{
    ASSERT_TRUE(InstallTranslations(TLanguage::French, CatalogueDirs));
    EXPECT_EQ(LanguageText("Occupé", "busy"), QStringLiteral("Occupé"));
    ASSERT_TRUE(InstallTranslations(TLanguage::English, CatalogueDirs));
    EXPECT_EQ(LanguageText("Occupé", "busy"), QStringLiteral("Busy"));
    EXPECT_EQ(LanguageText("", ""), QString());
}

// A failed installation has two effects to keep: the caller gets false, and the language in force
// is French for the window and for Qt's own buttons alike, not English for one and French for the
// other.
TEST_F(Language, MissingCatalogueLeavesTheWindowFrench)
{
    EXPECT_FALSE(InstallTranslations(TLanguage::English, { QStringLiteral("/nonexistent") }));
    EXPECT_EQ(CurrentLanguage(), TLanguage::French);
    QMessageBox Box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes);
    EXPECT_EQ(Box.button(QMessageBox::Yes)->text(), QStringLiteral("&Oui"));
}

// The window's texts: French as written, byte for byte, and their English translations.
TEST_F(Language, WindowTexts)
{
    using TText = std::function<QString(const TMainForm&)>;
    // Text is a function of the window, not a string, so one table built before any window exists
    // can be read against the French window and then the English one.
    struct TRow
    {
        const char* Name;
        TText Text;
        const char* French;
        const char* English;
    };
    // The French column is compared as UTF-8 bytes, so accents, the long dash and the space before
    // a colon all count. A changed label must be changed here and in the English catalogue
    // together.
    const TRow Rows[] = {
        { "caption", [](const TMainForm& F) { return F.windowTitle(); },
          "Tonecast " TONECAST_VERSION " – Envoyer un fichier son via SIP",
          "Tonecast " TONECAST_VERSION " – Send a sound file over SIP" },
        { "product", [](const TMainForm& F) { return F.ProductLabel->text(); }, "Tonecast",
          "Tonecast" },
        { "version", [](const TMainForm& F) { return F.VersionLabel->text(); },
          "version " TONECAST_VERSION, "version " TONECAST_VERSION },
        { "Label4", [](const TMainForm& F) { return F.Label4->text(); },
          "Merci de remplir les champs suivants", "Please fill in the following fields" },
        { "Label11", [](const TMainForm& F) { return F.Label11->text(); },
          "Nom affiché :", "Display name:" },
        { "Label5", [](const TMainForm& F) { return F.Label5->text(); },
          "Identifiant (n° téléphone) :", "Account id (phone no.):" },
        { "Label6", [](const TMainForm& F) { return F.Label6->text(); },
          "Mot de passe SIP :", "SIP password:" },
        { "Label7", [](const TMainForm& F) { return F.Label7->text(); }, "Domaine :", "Domain:" },
        { "Label8", [](const TMainForm& F) { return F.Label8->text(); },
          "Destinataire :", "Destination:" },
        { "Label2", [](const TMainForm& F) { return F.Label2->text(); },
          "Fichier à faire entendre :", "File to play:" },
        { "btBrowse", [](const TMainForm& F) { return F.btBrowse->text(); }, "...", "..." },
        { "btCall", [](const TMainForm& F) { return F.btCall->text(); }, "ENVOYER", "SEND" },
        { "btSave", [](const TMainForm& F) { return F.btSave->text(); }, "ENREGISTRER", "SAVE" },
        { "btStop", [](const TMainForm& F) { return F.btStop->text(); }, "ARRÊTER", "STOP" },
        { "btStop tooltip", [](const TMainForm& F) { return F.btStop->toolTip(); },
          "Arrêter l'envoi : raccrocher et se déconnecter du serveur",
          "Stop the send: hang up and disconnect from the server" },
        { "Username hint", [](const TMainForm& F) { return F.Username->placeholderText(); },
          "facultatif", "optional" },
        { "UserID hint", [](const TMainForm& F) { return F.UserID->placeholderText(); },
          "ex. 0951234567", "e.g. 0951234567" },
        { "Password hint", [](const TMainForm& F) { return F.Password->placeholderText(); },
          "mot de passe du compte SIP", "the SIP account's password" },
        { "Domain hint", [](const TMainForm& F) { return F.Domain->placeholderText(); },
          "ex. " TONECAST_DEFAULT_DOMAIN, "e.g. " TONECAST_DEFAULT_DOMAIN },
        { "Target hint", [](const TMainForm& F) { return F.Target->placeholderText(); },
          "n° à appeler, ex. 0612345678", "number to call, e.g. 0612345678" },
        { "FileName hint", [](const TMainForm& F) { return F.FileName->placeholderText(); },
          "fichier WAV, MP3, FLAC, Ogg, Opus ou AIFF", "WAV, MP3, FLAC, Ogg, Opus or AIFF file" },
        { "btSave tooltip", [](const TMainForm& F) { return F.btSave->toolTip(); },
          "Enregistrer les paramètres dans un fichier de commande",
          "Save the settings in a command file" },
        { "OpenDialog1", [](const TMainForm& F) { return F.OpenDialog1.Filter; },
          "Fichiers sons (*.wav *.mp3 *.flac *.ogg *.opus *.aif *.aiff)|"
          "*.wav;*.mp3;*.flac;*.ogg;*.opus;*.aif;*.aiff|Tous les fichiers|*.*",
          "Sound files (*.wav *.mp3 *.flac *.ogg *.opus *.aif *.aiff)|"
          "*.wav;*.mp3;*.flac;*.ogg;*.opus;*.aif;*.aiff|All files|*.*" },
        { "SaveDialog1", [](const TMainForm& F) { return F.SaveDialog1.Filter; },
          "Fichier de commandes (*.sh)|*.sh|Tous les fichiers|*.*",
          "Command files (*.sh)|*.sh|All files|*.*" },
        { "Username", [](const TMainForm& F) { return F.Username->text(); }, "", "" },
    };
    // Each pass installs the language first and then opens a new window, so this covers windows
    // built in a language, not a window that is open while the language changes.
    for (TLanguage Chosen : { TLanguage::French, TLanguage::English }) {
        ASSERT_TRUE(InstallTranslations(Chosen, CatalogueDirs));
        auto Form = OpenWindow();
        for (const TRow& Row : Rows) {
            SCOPED_TRACE(Row.Name);
            const char* Expected = Chosen == TLanguage::French ? Row.French : Row.English;
            EXPECT_EQ(Row.Text(*Form).toUtf8().toStdString(), Expected);
        }
        // The question of ENREGISTRER.
        TDialogRecorder Dialogs;
        TTempDir Dir;
        // Set before the click: btSaveClick asks for the file and puts its question before it
        // returns, and the recorder has to hold its reply by then.
        Dialogs.Choice = QString::fromStdString(Dir / "send.sh");
        Form->btSaveClick();
        // Exactly one question is expected, and the test stops otherwise, so that Questions[0] is
        // not read from an empty list.
        ASSERT_EQ(Dialogs.Questions.size(), 1);
        EXPECT_EQ(Dialogs.Questions[0].toStdString(),
                  Chosen == TLanguage::French
                      ? "Voulez-vous que le numéro soit appelé sans confirmation ?"
                      : "Call the number without asking for confirmation?");
        // SEND on the fresh window names the missing fields.
        Form->btCallClick();
        // The missing fields are listed in window order under their label texts without the final
        // colon: "Domaine :" becomes "Domaine". The display name is left out because it is
        // optional. The domain is listed although its hint shows a default, so a placeholder does
        // not count as a value.
        EXPECT_EQ(Form->OutcomeShown().toStdString(),
                  Chosen == TLanguage::French
                      ? "À remplir : Identifiant (n° téléphone), Mot de passe SIP, Domaine, "
                        "Destinataire, Fichier à faire entendre"
                      : "Please fill in: Account id (phone no.), SIP password, Domain, "
                        "Destination, File to play");
    }
}

// What the window shows under the file name during and after a send.
TEST_F(Language, StateAndOutcomeTexts)
{
    // Gives every outcome the same numbers, so that a row shows which of them its text uses: 29.6
    // seconds appears as "30 s" when delivered, and status 603 appears for busy and rejected but
    // not for interrupted.
    auto Result = [](TOutcome Outcome) {
        TDeliveryResult R;
        R.Outcome = Outcome;
        R.SecondsPlayed = 29.6;
        R.SipStatus = 603;
        return R;
    };
    // 44100 Hz must read as 44,1 kHz in French and 44.1 kHz in English, and 62.2 seconds as 1:03,
    // which is rounded up, since the nearest second would give 1:02.
    TSoundInfo Stereo;
    Stereo.Container = "WAV";
    Stereo.SampleRate = 44100;
    Stereo.Channels = 2;
    Stereo.Seconds = 62.2;
    Stereo.Converted = true;
    // Same file length at 8000 Hz mono and not converted: the rate loses its decimals ("8 kHz")
    // and the arrow with the conversion note disappears. Both languages then give the same text.
    TSoundInfo Native = Stereo;
    Native.SampleRate = 8000;
    Native.Channels = 1;
    Native.Converted = false;
    TDeliveryResult BadFile = Result(TOutcome::BadFile);
    BadFile.SoundErrorKind = seMissing;
    // Two results share the outcome Unreachable and still need different messages. ErrorCode sets
    // this one apart, while Refused below differs from a plain Unreachable only by its Detail
    // string.
    TDeliveryResult NoDomain = Result(TOutcome::Unreachable);
    NoDomain.ErrorCode = 1;
    TDeliveryResult Refused = Result(TOutcome::Unreachable);
    Refused.Detail = "connection refused by 127.0.0.1:5099";
    TDeliveryResult PortInUse = Result(TOutcome::LocalError);
    // A system error number is carried in ErrorCode raised by 10000. It is computed from
    // EADDRINUSE because that value differs between platforms.
    PortInUse.ErrorCode = 10000 + EADDRINUSE;
    // The messages take their names and ports from these settings, not from the result: the
    // refused connection is reported with Domain and ServerPort, and the port in use with SipPort,
    // 5062.
    TDeliverySettings Settings;
    Settings.Domain = "x.invalid";
    Settings.ServerPort = 5099;
    Settings.SipPort = 5062;
    Settings.Destination = "0612345678";
    // Text is the short line and Detail the longer explanation of the same OutcomeView. Both
    // lambdas hold Settings by reference, so it must outlive them.
    auto Text = [&Settings](const TDeliveryResult& R) { return OutcomeView(R, Settings).Text; };
    auto Detail = [&Settings](const TDeliveryResult& R) { return OutcomeView(R, Settings).Detail; };

    struct TRow
    {
        const char* Name;
        // Called in the loop below, after the language is installed. A ready-made string here
        // would be fixed in whichever language was in force when the table was built.
        std::function<QString()> Text;
        const char* French;
        const char* English;
    };
    const TRow Rows[] = {
        { "delivered", [&] { return Text(Result(TOutcome::Delivered)); }, "Message remis (30 s)",
          "Delivered (30 s)" },
        { "busy", [&] { return Text(Result(TOutcome::Busy)); }, "Occupé (603)", "Busy (603)" },
        { "rejected", [&] { return Text(Result(TOutcome::Rejected)); }, "Appel refusé (603)",
          "Rejected (603)" },
        { "rejected, detail", [&] { return Detail(Result(TOutcome::Rejected)); },
          "L'appel vers 0612345678 a été refusé.", "The call to 0612345678 was refused." },
        { "bad file", [&] { return Text(BadFile); }, "Fichier son invalide : Fichier introuvable",
          "Bad sound file: File not found" },
        { "unknown domain", [&] { return Text(NoDomain); }, "Domaine introuvable : x.invalid",
          "Domain not found: x.invalid" },
        { "refused port", [&] { return Detail(Refused); },
          "Le serveur x.invalid:5099 a refusé la connexion : aucun service SIP ne répond sur ce "
          "port.",
          "The server x.invalid:5099 refused the connection: no SIP service answers on that "
          "port." },
        { "port in use", [&] { return Detail(PortInUse); },
          "Le port SIP 5062 de cet ordinateur est déjà utilisé par un autre programme.",
          "SIP port 5062 of this computer is already used by another program." },
        { "interrupted", [&] { return Text(Result(TOutcome::Interrupted)); }, "Envoi interrompu",
          "Interrupted" },
        { "registering",
          [] {
              // The two numbers are the seconds played and the total. They are zero before playing
              // starts and do not appear in the text of this step or the next.
              return ProgressText({ TStep::Registering, 0, 0 });
          },
          "Connexion au serveur…", "Connecting to the server…" },
        { "calling",
          [] {
              return ProgressText({ TStep::Calling, 0, 0 });
          },
          "Appel en cours…", "Calling" },
        { "playing",
          [] {
              // Elapsed time is cut, not rounded: 12.7 seconds shows as 12, so the count does not
              // run ahead of the sound. The total of 30.2 shows as 30.
              return ProgressText({ TStep::Playing, 12.7, 30.2 });
          },
          "Lecture 12 s / 30 s", "Playing 12 s / 30 s" },
        { "converted format", [&] { return SoundFormatText(Stereo); },
          "WAV 44,1 kHz stéréo, 1:03 → converti en 8 kHz",
          "WAV 44.1 kHz stereo, 1:03 → converted to 8 kHz" },
        { "native format", [&] { return SoundFormatText(Native); }, "WAV 8 kHz mono, 1:03",
          "WAV 8 kHz mono, 1:03" },
    };
    for (TLanguage Chosen : { TLanguage::French, TLanguage::English }) {
        ASSERT_TRUE(InstallTranslations(Chosen, CatalogueDirs));
        for (const TRow& Row : Rows) {
            SCOPED_TRACE(Row.Name);
            EXPECT_EQ(Row.Text().toStdString(),
                      Chosen == TLanguage::French ? Row.French : Row.English);
        }
    }
}

TEST_F(Language, CommandFileDoesNotDependOnTheLanguage)
{
    std::string Files[2];
    int Index = 0;
    // Drawn once for both windows. With the default argument each would get its own pair, and the
    // two files could then differ by a port instead of by language. The first window is destroyed
    // at the end of its pass, before the second one opens.
    const uint16_t RtpPort = FreePortPair();
    for (TLanguage Chosen : { TLanguage::French, TLanguage::English }) {
        ASSERT_TRUE(InstallTranslations(Chosen, CatalogueDirs));
        auto Form = OpenWindow(
            { "Jean", "0951234567", "secret", "sip.example.org", "0612345678", "/m.wav" }, RtpPort);
        TDialogRecorder Dialogs;
        Dialogs.Answer = true;
        TTempDir Dir;
        Dialogs.Choice = QString::fromStdString(Dir / "send.sh");
        Form->btSaveClick();
        // Read inside the pass, while Dir still exists.
        Files[Index++] = ReadFile(Dir / "send.sh");
    }
    // These two checks show that the first file has real content, without which two empty files
    // would pass as equal below. They also fix where the password goes: into TONECAST_PASSWORD,
    // with an empty string left in its place among the values.
    EXPECT_NE(Files[0].find("TONECAST_PASSWORD='{"), std::string::npos) << Files[0];
    EXPECT_NE(Files[0].find("'Jean' '0951234567' ''"), std::string::npos) << Files[0];
    EXPECT_EQ(Files[0], Files[1]);
}

// The file name can come from the option or from the sixth value, and the value wins when both are
// given. With only two values the sixth is absent, so the option stays.
TEST(Window, SoundFileOption)
{
    EnsureApplication();
    struct TRow
    {
        const char* Name;
        std::string SoundFile;
        std::vector<std::string> Values;
        const char* Expected;
    };
    const TRow Rows[] = {
        { "option alone", "/m/a b.wav", {}, "/m/a b.wav" },
        { "sixth value wins", "/m/a.wav", { "u", "1", "", "d", "t", "/m/b.wav" }, "/m/b.wav" },
        { "fewer values keep it", "/m/a.wav", { "u", "1" }, "/m/a.wav" },
        { "none", "", {}, "" },
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        TCommandLine Line;
        Line.Ports = { 5060, 0, FreePortPair() };
        Line.SoundFile = Row.SoundFile;
        Line.Values = Row.Values;
        TMainForm Form(Line);
        EXPECT_EQ(Form.FileName->text().toStdString(), Row.Expected);
        // Filling in the file name must not start a send by itself.
        EXPECT_FALSE(Form.Busy);
    }
}

// The manual page lists the options of --help, in the same order.
TEST(CommandLine, ManualPageListsTheUsagesOptions)
{
    // Collects the first capture group of every match, in text order and with duplicates kept.
    // Backslashes are removed because the manual page escapes its hyphens: \-\-sip\-port becomes
    // --sip-port, the form used by the usage text.
    auto Options = [](const std::string& Text, const std::regex& Pattern) {
        std::vector<std::string> Found;
        for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Pattern);
             It != std::sregex_iterator(); ++It) {
            std::string Name = (*It)[1];
            Name.erase(std::remove(Name.begin(), Name.end(), '\\'), Name.end());
            Found.push_back(Name);
        }
        return Found;
    };
    const std::string Page = ReadFile(TONECAST_SOURCE_DIR "/app/tonecast.1");
    // If the heading is missing, find returns npos and substr throws, which fails the test. A
    // missing ".SH VALUES" is milder: the section then runs to the end of the page.
    const std::string Options1 = Page.substr(Page.find(".SH OPTIONS"));
    // An option counts only as the tag of a .TP entry, written with .B or .BI on the next line.
    // Options mentioned in running text are not picked up.
    const std::vector<std::string> InPage
        = Options(Options1.substr(0, Options1.find(".SH VALUES")),
                  std::regex(R"(\.TP\n\.BI? ((?:\\-)+[a-z0-9\\-]+))"));
    // Takes only options that open a line after exactly two spaces, so the layout of the usage
    // text matters: an option indented otherwise would be missed here and reported as a
    // difference.
    std::vector<std::string> InUsage
        = Options(CommandLineUsage(), std::regex(R"(\n  (--[a-z0-9-]+))"));
    InUsage.push_back("--"); // the end of the options, described in the page only
    EXPECT_EQ(InPage, InUsage);
    // Equal lists could still both have lost the same entries. The minimum of 8 stands for seven
    // options from the usage text plus the "--" added above.
    EXPECT_GE(InUsage.size(), 8u); // --server-port ... --version, then --
}

// Run by ctest once per row of locale variables (LANG, LC_ALL, LC_MESSAGES, LANGUAGE),
// with the language expected in TONECAST_EXPECT_LANGUAGE.
TEST(Environment, WindowFollowsTheLocaleVariables)
{
    const char* Expected = std::getenv("TONECAST_EXPECT_LANGUAGE");
    // Without the variable there is nothing to compare with, so a plain run of the test program
    // skips this test instead of failing it.
    if (!Expected)
        GTEST_SKIP() << "run by ctest with the locale variables set";
    EnsureApplication();
    ASSERT_TRUE(InstallTranslations(WindowLanguage(QLocale::system()), CatalogueDirs));
    // Any value other than exactly "English" is read as French.
    const bool English = std::string(Expected) == "English";
    EXPECT_EQ(CurrentLanguage(), English ? TLanguage::English : TLanguage::French);
    auto Form = OpenWindow();
    EXPECT_EQ(Form->btCall->text().toStdString(), English ? "SEND" : "ENVOYER");
}

// Options are recognised before and after values until "--", which is dropped; everything behind
// it is a value, even "--help". An option that takes a value consumes the next word, so the "0"
// after --sip-port does not end up in Values.
TEST(CommandLine, Conventions)
{
    struct TRow
    {
        const char* Name;
        std::vector<std::string> Arguments;
        bool Help;
        bool Version;
        std::string SoundFile;
        std::vector<std::string> Values;
        bool Refused;
    };
    const TRow Rows[] = {
        { "help", { "--help" }, true, false, "", {}, false },
        { "version", { "--version" }, false, true, "", {}, false },
        { "help after a port", { "--sip-port", "0", "--help" }, true, false, "", {}, false },
        { "a user named --help", { "--", "--help" }, false, false, "", { "--help" }, false },
        { "--help after a value", { "u", "--help" }, true, false, "", { "u" }, false },
        { "--help as a value after --",
          { "u", "--", "--help" },
          false,
          false,
          "",
          { "u", "--help" },
          false },
        { "sound file", { "--sound-file", "/m.wav", "u" }, false, false, "/m.wav", { "u" }, false },
        { "sound file attached", { "--sound-file=/a b.wav" }, false, false, "/a b.wav", {}, false },
        // A menu entry opened without a file drops %f from "--sound-file=%f".
        { "sound file emptied", { "--sound-file=" }, false, false, "", {}, false },
        { "sound file missing", { "--sound-file" }, false, false, "", {}, true },
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        const TCommandLine Line = ParseCommandLine(Row.Arguments);
        // A refusal is signalled by a non-empty Error. The other fields are then not compared, so
        // nothing is promised about what they hold after an error.
        EXPECT_EQ(!Line.Error.empty(), Row.Refused) << Line.Error;
        if (Row.Refused)
            continue;
        EXPECT_EQ(Line.Help, Row.Help);
        EXPECT_EQ(Line.Version, Row.Version);
        EXPECT_EQ(Line.SoundFile, Row.SoundFile);
        EXPECT_EQ(Line.Values, Row.Values);
    }
    EXPECT_NE(CommandLineUsage().find("--help"), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // "tonecast ".
    EXPECT_EQ(VersionText().rfind("tonecast ", 0), 0u);
}

// The program refuses a command line it cannot read, and a session without a display,
// before any window: exit 2 and one clear text on standard error.
TEST(Program, RefusesWithoutAWindow)
{
    struct TRow
    {
        const char* Name;
        std::vector<std::string> Arguments;
        const char* Says;
    };
    // The first row is a complete command line apart from one misspelt option, which must still be
    // refused. A row whose first word is "env" is a launcher: the program's path is added at its
    // end, and the -u options remove the display variables before the program starts.
    const TRow Rows[] = {
        { "misspelt option",
          { "--sip-prt", "0", "J", "095", "secret", "127.0.0.1", "0612", "m.wav", "/call" },
          "tonecast: unknown option --sip-prt\nusage: tonecast " },
        { "misspelt option after the values",
          { "J", "095", "--verbose" },
          "unknown option --verbose" },
        { "option without its value", { "J", "--rtp-port" }, "option --rtp-port needs a number" },
        { "no display",
          { "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM" },
          "no graphical display" },
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        AppTest::TTempDir Dir;
        std::vector<std::string> Command;
        std::vector<std::string> Environment = { "TONECAST_TRACE=1" };
        // front() needs at least one argument, so a row must not have an empty list.
        if (Row.Arguments.front() == "env") {
            Command = Row.Arguments;
            Command.emplace_back(TONECAST_PROGRAM);
        } else {
            Command = { TONECAST_PROGRAM };
            Command.insert(Command.end(), Row.Arguments.begin(), Row.Arguments.end());
            // The offscreen platform lets these rows run on a machine without a display, so that
            // their refusal comes from the command line. The "env" row must not get it, as it
            // would hide the missing display.
            Environment.emplace_back("QT_QPA_PLATFORM=offscreen");
        }
        TestProcess::TProcess Program(Command, Dir / "tonecast", Environment);
        ASSERT_TRUE(Program.Started());
        // Waiting comes before reading the error file, so the text is complete by then. The
        // argument limits the wait, so a program that opened a window and stayed there fails here
        // instead of blocking the run.
        EXPECT_EQ(Program.Wait(20000), 2);
        const std::string Err = ReadFile(Dir / "tonecast.err");
        // This check also shows that standard error was captured. The two absence checks that
        // follow would pass on an empty file.
        EXPECT_NE(Err.find(Row.Says), std::string::npos) << Err;
        EXPECT_EQ(Err.find("window shown"), std::string::npos) << Err;
        // The first row passes "secret" as its password value, and the refusal must not repeat it
        // when it reports the bad option.
        EXPECT_EQ(Err.find("secret"), std::string::npos) << Err;
        // The hint depends on the cause: without a display the user is pointed to tonecast-send,
        // and after a bad command line to the help option.
        if (std::string(Row.Name) == "no display") {
            EXPECT_NE(Err.find("tonecast-send"), std::string::npos) << Err;
        } else {
            EXPECT_NE(Err.find("tonecast --help"), std::string::npos) << Err;
        }
    }
}

} // namespace

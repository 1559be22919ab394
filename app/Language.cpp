/*
 * Chooses French or English for the window and installs the matching catalogues.
 * InstallTranslations records in Installed the language really in force, which CurrentLanguage and
 * LanguageText then follow. French needs no window catalogue; only English loads one.
 */
#include "app/Language.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace {

TLanguage Installed = TLanguage::French;
std::unique_ptr<QTranslator> WindowCatalogue;
std::unique_ptr<QTranslator> QtCatalogue;

} // namespace

TLanguage WindowLanguage(const QLocale& Locale)
{
    const QStringList Languages = Locale.uiLanguages();
    if (Languages.isEmpty())
        return TLanguage::French;
    // Only the first preferred language counts: German followed by English gives French.
    return QLocale(Languages.constFirst()).language() == QLocale::English ? TLanguage::English
                                                                          : TLanguage::French;
}

QStringList TranslationDirectories()
{
    const QString ProgramDir = QCoreApplication::applicationDirPath();
    return { QDir::cleanPath(ProgramDir + QStringLiteral("/" TONECAST_TRANSLATIONS_RELATIVE)),
             ProgramDir };
}

bool InstallTranslations(TLanguage Language, const QStringList& Directories)
{
    // The old catalogues go first, or English would stay installed after a change to French. The
    // reset also lets the test of WindowCatalogue below show whether this call loaded one.
    for (std::unique_ptr<QTranslator>* Catalogue : { &WindowCatalogue, &QtCatalogue }) {
        if (*Catalogue) {
            QCoreApplication::removeTranslator(Catalogue->get());
            Catalogue->reset();
        }
    }
    bool Complete = true;
    if (Language == TLanguage::English) {
        auto Window = std::make_unique<QTranslator>();
        // The first directory that holds the catalogue wins.
        for (const QString& Directory : Directories) {
            if (Window->load(QStringLiteral("tonecast_en"), Directory)) {
                QCoreApplication::installTranslator(Window.get());
                WindowCatalogue = std::move(Window);
                break;
            }
        }
        // Without its catalogue the window speaks French, and so do Qt's dialogs.
        if (!WindowCatalogue) {
            Language = TLanguage::French;
            Complete = false;
        }
    }
    Installed = Language;

    // Language may have fallen back to French above, and Qt's own catalogue follows it. If that
    // one is missing, the language stays and only the result becomes false.
    auto Qt = std::make_unique<QTranslator>();
    const QString QtName = Language == TLanguage::English ? QStringLiteral("qtbase_en")
                                                          : QStringLiteral("qtbase_fr");
    if (Qt->load(QtName, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(Qt.get());
        QtCatalogue = std::move(Qt);
    } else {
        Complete = false;
    }
    return Complete;
}

TLanguage CurrentLanguage()
{
    return Installed;
}

QString LanguageText(std::string_view French, std::string_view English)
{
    if (Installed == TLanguage::French)
        return QString::fromUtf8(French.data(), static_cast<qsizetype>(French.size()));
    QString Text = QString::fromUtf8(English.data(), static_cast<qsizetype>(English.size()));
    // English texts get a capital first letter, "sending" becoming "Sending"; French ones are
    // returned as given.
    if (!Text.isEmpty())
        Text[0] = Text[0].toUpper();
    return Text;
}

// The window's language: French, in which its texts are written, or English from the
// catalogue installed beside the program. Qt's own dialogs follow the same language.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <string_view>

enum class TLanguage { French, English };

// English when the first language of the user's interface (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG, as Qt reads them) is English, French otherwise.
TLanguage WindowLanguage(const QLocale& Locale);

// Where the window's catalogues are looked for: the installed folder relative to the
// program, then the program's own folder (the build tree).
QStringList TranslationDirectories();

// Installs into the application the window's catalogue for Language (none for French)
// and Qt's own, replacing catalogues installed before. False when a catalogue is missing;
// the texts then stay in the source language.
bool InstallTranslations(TLanguage Language, const QStringList& Directories);

// The language last installed; French until then.
TLanguage CurrentLanguage();

// A text of a table that gives it in both languages (the outcomes and steps of a
// delivery), in the window's language; the English one begins with a capital, as the
// window's other texts do.
QString LanguageText(std::string_view French, std::string_view English);

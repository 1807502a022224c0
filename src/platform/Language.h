#pragma once
// Which of its two languages a window speaks, and its translation loaded.
// The desktop window's texts are Chinese and the trend window's English; each
// carries a translation into the other language.

#include "platform/Expected.h"

#include <QStringList>
#include <optional>

namespace platform {

enum class Language { Chinese, English };

// Chinese for a Chinese first UI language, and for none, C or POSIX (a machine
// without a locale then behaves as the original did); English for any other.
Language LanguageOf(const QStringList &uiLanguages);
// From QLocale::system(): LANGUAGE, LC_ALL, LC_MESSAGES, LANG.
Language SystemLanguage();

// "zh" or "en", as --lang takes them.
std::optional<Language> ParseLanguage(const QString &word);
QString LanguageWord(Language language);

// The language a program starts in: the one given (--lang, then remembered
// in its settings as "Language"), else the one remembered, else the system's.
// A given one that cannot be remembered is still used; *why says so.
Language ChooseLanguage(std::optional<Language> given, QString *why);

// Installs the translation :/i18n/<base>_<word>.qm into the application,
// unless the language is the one the texts are written in. Qt's own texts
// (dialog buttons) follow where Qt ships them. The reason when the
// translation is missing: the texts then stay in their written language.
Expected<> InstallTranslation(const QString &base, Language written, Language wanted);

} // namespace platform

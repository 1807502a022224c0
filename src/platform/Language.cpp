#include "platform/Language.h"

#include "platform/Platform.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>

namespace platform {

Language LanguageOf(const QStringList &uiLanguages)
{
    const QString first = uiLanguages.value(0);
    if (first.isEmpty() || first == u"C" || first == u"POSIX" || first.startsWith(u"zh"))
        return Language::Chinese;
    return Language::English;
}

Language SystemLanguage()
{
    return LanguageOf(QLocale::system().uiLanguages());
}

std::optional<Language> ParseLanguage(const QString &word)
{
    if (word == u"zh")
        return Language::Chinese;
    if (word == u"en")
        return Language::English;
    return std::nullopt;
}

QString LanguageWord(Language language)
{
    return language == Language::Chinese ? QStringLiteral("zh") : QStringLiteral("en");
}

Language ChooseLanguage(std::optional<Language> given, QString *why)
{
    const std::unique_ptr<QSettings> store = OpenSettings();
    const QString key = QStringLiteral("Config/Language");
    if (given) {
        store->setValue(key, LanguageWord(*given));
        store->sync();
        if (store->status() != QSettings::NoError && why)
            *why = QStringLiteral("--lang %1 is used but could not be remembered in %2")
                       .arg(LanguageWord(*given), store->fileName());
        return *given;
    }
    if (const auto stored = ParseLanguage(store->value(key).toString()))
        return *stored;
    return SystemLanguage();
}

Expected<> InstallTranslation(const QString &base, Language written, Language wanted)
{
    if (wanted == written)
        return {};
    auto *app = QCoreApplication::instance();
    auto *own = new QTranslator(app);
    const QString file = QStringLiteral(":/i18n/%1_%2.qm").arg(base, LanguageWord(wanted));
    if (!own->load(file)) {
        delete own;
        return Fail(QStringLiteral("its translation %1 is missing from this build").arg(file));
    }
    QCoreApplication::installTranslator(own);
    // Qt's dialogs: "OK", "Cancel", a file dialog's questions.
    auto *qt = new QTranslator(app);
    const QLocale locale(wanted == Language::Chinese ? QLocale::Chinese : QLocale::English,
                         wanted == Language::Chinese ? QLocale::China : QLocale::UnitedStates);
    if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
    return {};
}

} // namespace platform

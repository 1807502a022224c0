#include "app/AppSetup.h"

#include "ui/UiToolkit.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

#include <cstdio>

void LoadAppResources()
{
    static const bool loaded = [] {
        Q_INIT_RESOURCE(tq84app);
        return true;
    }();
    (void)loaded;
}

void PrepareApplication(std::optional<platform::Language> given)
{
    const auto warn = [](const QString &why) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(why));
    };
    QString why;
    const platform::Language language = platform::ChooseLanguage(given, &why);
    if (!why.isEmpty())
        warn(why);
    if (const platform::Expected<> installed =
            platform::InstallTranslation(QStringLiteral("tq84"), platform::Language::Chinese, language);
        !installed)
        warn(installed.error());
    LoadAppResources();
    InstallFontSubstitutes();
    if (language == platform::Language::Chinese && ChineseFamilies().isEmpty())
        std::fprintf(stderr, "%s: no installed font has Chinese characters, so the window's texts show as "
                             "boxes: install fonts-noto-cjk or fonts-wqy-microhei\n",
                     qPrintable(QCoreApplication::applicationName()));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tq84/tq84.png")));
}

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

void PrepareApplication()
{
    LoadAppResources();
    InstallFontSubstitutes();
    if (ChineseFamilies().isEmpty())
        std::fprintf(stderr, "%s: no installed font has Chinese characters, so the window's texts show as "
                             "boxes: install fonts-noto-cjk or fonts-wqy-microhei\n",
                     qPrintable(QCoreApplication::applicationName()));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tq84/tq84.png")));
}

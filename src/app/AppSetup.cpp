#include "app/AppSetup.h"

#include "ui/UiToolkit.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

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
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tq84/tq84.png")));
}

#include "app/AppSetup.h"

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

void InstallFontSubstitutes()
{
    // Tried in order when the family itself is missing; on Windows "宋体" exists.
    const QStringList song{QStringLiteral("SimSun"), QStringLiteral("Noto Serif CJK SC"),
                           QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei")};
    QFont::insertSubstitutions(QStringLiteral("宋体"), song);
}

void PrepareApplication()
{
    LoadAppResources();
    InstallFontSubstitutes();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tq84/tq84.png")));
}

#include "app/Main.h"

#include "app/frmSplash.h"

bool SplashActive = false;

namespace {
std::function<QWidget *()> &mainWindowFactory()
{
    static std::function<QWidget *()> factory;
    return factory;
}
} // namespace

void SetMainWindowFactory(std::function<QWidget *()> factory)
{
    mainWindowFactory() = std::move(factory);
}

void Main()
{
    SplashActive = true;
    auto *splash = new frmSplash(mainWindowFactory());
    splash->show();
}

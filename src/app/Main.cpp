#include "app/Main.h"

#include "app/frmSplash.h"
#include "ui/frmMain.h"

bool SplashActive = false;

namespace {
MainWindowFactory &mainWindowFactory()
{
    static MainWindowFactory factory;
    return factory;
}
} // namespace

MainWindowFactory FrmMainFactory(SerialLib *lib)
{
    return {[lib]() -> QWidget * {
                frmMain *w = frmMain::CreateUnloaded(lib);
                // Closing the main window must run its unload and release the port.
                w->setAttribute(Qt::WA_DeleteOnClose);
                // Polishing is the dear part of a first showing: done now, it is
                // off the 15th tick.
                w->ensurePolished();
                return w;
            },
            [](QWidget *w) {
                static_cast<frmMain *>(w)->Load();
                w->show();
            }};
}

void SetMainWindowFactory(MainWindowFactory factory)
{
    mainWindowFactory() = std::move(factory);
}

void Main()
{
    SplashActive = true;
    auto *splash = new frmSplash(mainWindowFactory());
    splash->show();
}

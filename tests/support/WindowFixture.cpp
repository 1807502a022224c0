#include "WindowFixture.h"

#include "platform/Platform.h"

#include <QCoreApplication>
#include <QEvent>

WindowOnFake::WindowOnFake(QSet<int> ports)
{
    lib.openable = std::move(ports);
    SetTickSource([this] { return now; });
    w = std::make_unique<frmMain>(&lib);
    markMonitor();
}

WindowOnFake::~WindowOnFake()
{
    w.reset();
    // The scanner is released with deleteLater: let it go before the fake does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SetTickSource({});
}

void WindowOnFake::burst(const QByteArray &bytes)
{
    lib.rx << bytes;
    now += 50;
    w->timerPCComm()->fire();
    now += 101;
    w->timerPCComm()->fire();
}

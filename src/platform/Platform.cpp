#include "platform/Platform.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>

cTimer::cTimer(QObject *parent) : QObject(parent)
{
    // Coarse timers may fire up to 5 % late; the decode wait is measured against 300 ms.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &cTimer::fire);
}

void cTimer::setInterval(int ms)
{
    m_timer.setInterval(ms);
}

void cTimer::setEnabled(bool on)
{
    m_timer.stop();
    if (on)
        m_timer.start();
}

void cTimer::fire()
{
    emit Timer();
}

void DoEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace {
std::function<quint32()> &tickSource()
{
    static std::function<quint32()> source;
    return source;
}
} // namespace

quint32 GetTickCount()
{
    if (auto &source = tickSource())
        return source();
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<quint32>(clock.elapsed());
}

void SetTickSource(std::function<quint32()> source)
{
    tickSource() = std::move(source);
}

std::unique_ptr<QSettings> OpenSettings()
{
    QString app = QCoreApplication::applicationName();
    if (app.isEmpty())
        app = QStringLiteral("tq84");
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, app, app);
}

QString MakerUrl()
{
    return OpenSettings()->value(QStringLiteral("Config/MakerUrl"), QStringLiteral("http://www.example.com")).toString();
}

#include "platform/Platform.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#include <unistd.h>
#endif

cTimer::cTimer(QObject *parent) : QObject(parent)
{
    // Coarse timers may fire up to 5 % late; the decode wait is measured against 300 ms.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &cTimer::fire);
#ifdef Q_OS_LINUX
    m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &cTimer::onExpired);
    }
#endif
}

cTimer::~cTimer()
{
#ifdef Q_OS_LINUX
    if (m_fd >= 0) {
        delete m_notifier;
        ::close(m_fd);
    }
#endif
}

void cTimer::setInterval(int ms)
{
    m_interval = ms;
    if (m_enabled)
        setEnabled(true); // as QTimer does: a new interval restarts a running timer
}

void cTimer::setEnabled(bool on)
{
    m_enabled = on;
    m_timer.stop();
#ifdef Q_OS_LINUX
    // An interval of 0 (tick on every turn of the loop) stays with QTimer.
    if (m_fd >= 0) {
        itimerspec period{};
        if (on && m_interval > 0) {
            period.it_interval.tv_sec = m_interval / 1000;
            period.it_interval.tv_nsec = long(m_interval % 1000) * 1000000;
            period.it_value = period.it_interval;
        }
        // Arming anew also clears an expiry not yet read, so a stopped timer cannot tick late.
        timerfd_settime(m_fd, 0, &period, nullptr);
        if (!on || m_interval > 0)
            return;
    }
#endif
    if (on) {
        m_timer.setInterval(m_interval);
        m_timer.start();
    }
}

void cTimer::onExpired()
{
#ifdef Q_OS_LINUX
    quint64 expirations = 0;
    // Several periods missed while busy make one tick, as with QTimer.
    if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations || !m_enabled)
        return;
    fire();
#endif
}

void cTimer::fire()
{
    emit Timer();
}

void DoEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace
{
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
    return OpenSettings()
        ->value(QStringLiteral("Config/MakerUrl"), QStringLiteral("http://www.example.com"))
        .toString();
}

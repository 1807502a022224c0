/*
 * Gives the benchmark modes their clocks, option lookup, statistics, process figures and a real
 * main window driven against a simulated module. The settings and port folders are handed over
 * through environment variables, which belong to the whole process, so an Environment is set up
 * before a WindowOnSim. Failures come back as values, -1 or an error text, and the caller has to
 * check them.
 */
#include "Bench.h"

#include "SimProcess.h"
#include "serial/cComm.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace bench
{

qint64 nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double nsToMs(qint64 ns)
{
    return double(ns) / 1e6;
}

QString Args::value(const QString &name, const QString &fallback) const
{
    // The first occurrence of name counts; a name that ends the list has no value and gives the
    // fallback.
    const qsizetype i = list.indexOf(name);
    return i >= 0 && i + 1 < list.size() ? list.at(i + 1) : fallback;
}

int Args::intValue(const QString &name, int fallback) const
{
    bool ok = false;
    const int v = value(name).toInt(&ok);
    return ok ? v : fallback;
}

bool Args::flag(const QString &name) const
{
    return list.contains(name);
}

Summary summarise(QVector<double> v)
{
    Summary s;
    s.n = int(v.size());
    // With no samples, n and all the figures stay 0.
    if (v.isEmpty())
        return s;
    std::sort(v.begin(), v.end());
    // The rank is rounded up, then made an index from 0: of 10 samples the median is the 5th
    // smallest (index 4), and p95 takes ceil(9.5) = 10, the largest.
    auto rank = [&](double p) {
        const qsizetype r = qsizetype(std::ceil(p * double(v.size())));
        return v.at(std::clamp<qsizetype>(r - 1, 0, v.size() - 1));
    };
    s.min = v.first();
    s.max = v.last();
    s.median = rank(0.5);
    s.p95 = rank(0.95);
    return s;
}

QString formatSummary(const Summary &s, int decimals)
{
    return QStringLiteral("%1 / %2 / %3 / %4")
        .arg(s.min, 0, 'f', decimals)
        .arg(s.median, 0, 'f', decimals)
        .arg(s.p95, 0, 'f', decimals)
        .arg(s.max, 0, 'f', decimals);
}

qint64 residentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> parts = f.readAll().split(' ');
    if (parts.size() < 2)
        return -1;
    // The second field of statm is the resident size in pages, hence the page size.
    return parts.at(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

qint64 cpuNs()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (qint64(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000LL +
           (qint64(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000LL;
}

qint64 runQueueNs()
{
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> parts = f.readAll().split(' ');
    bool ok = false;
    // The second field is the wait on the run queue; a missing one reads as empty, fails to
    // convert and ends as -1.
    const qint64 ns = parts.value(1).toLongLong(&ok);
    return ok ? ns : -1;
}

Environment::Environment()
{
    // The tool remembers its port in the user's settings: keep the user's own
    // out of reach.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
#ifdef TQ84_SIM_DEFAULT
    // A simulator already named in the environment wins over the built-in default.
    if (qEnvironmentVariableIsEmpty("TQ84_SIM"))
        qputenv("TQ84_SIM", TQ84_SIM_DEFAULT);
#endif
}

void runEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

WindowOnSim::WindowOnSim(const QStringList &simArgs, int baud)
{
    sim = std::make_unique<SimProcess>(simArgs, QStringLiteral("COM1"));
    if (!sim->isReady()) {
        error = QStringLiteral("simulator: ") + sim->error();
        return;
    }
    // Set before the window is constructed, so that its lookups already see the simulator's
    // folder.
    qputenv("TQ84_PORT_DIR", QFile::encodeName(sim->portDir()));
    window = std::make_unique<frmMain>();
    window->show();
    runEventsFor(50);
    // The port stays closed and error empty, so ok() holds.
    if (baud == 0)
        return;

    auto *port = window->findChild<QComboBox *>(QStringLiteral("ComboPort"));
    auto *rate = window->findChild<QComboBox *>(QStringLiteral("Combt"));
    auto *open = window->findChild<QPushButton *>(QStringLiteral("cmdOpenPort"));
    if (!port || !rate || !open) {
        error = QStringLiteral("window controls not found");
        return;
    }
    if (!SetListIndex(port, port->findText(QStringLiteral("COM1"))) ||
        !SetListIndex(rate, rate->findText(QString::number(baud)))) {
        error = QStringLiteral("COM1 at %1 baud is not offered").arg(baud);
        return;
    }
    QTest::mouseClick(open, Qt::LeftButton);
    // QTest delivers the click before it returns, so the port's state can be checked at once.
    if (!window->oComm() || !window->oComm()->PortOpen())
        error = QStringLiteral("the window did not open COM1 at %1 baud").arg(baud);
}

WindowOnSim::~WindowOnSim()
{
    if (window)
        window->close();
    // The window goes first, while the simulator still holds the other end of its port.
    window.reset();
    sim.reset();
}

} // namespace bench

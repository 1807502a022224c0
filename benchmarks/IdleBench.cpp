// Idle cost: the window with its port open and nothing sent.

#include "Bench.h"

#include "SimProcess.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <sys/resource.h>

namespace bench
{

namespace
{
struct Usage {
    qint64 cpuNs = 0;
    long switches = 0; // voluntary + involuntary: how often the process woke up
};

Usage usage()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.cpuNs = cpuNs();
    u.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    return u;
}
// Counts the paint events the window gets while it idles.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    QString lastPainted;

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            ++paints;
            lastPainted = o->objectName() + QStringLiteral(" (") +
                          QString::fromLatin1(o->metaObject()->className()) + QLatin1Char(')');
        }
        return false;
    }
};
} // namespace

int runIdle(const Args &a)
{
    const int seconds = a.intValue(QStringLiteral("--seconds"), 30);
    Environment env;
    WindowOnSim ws({QStringLiteral("--baud-index"), QStringLiteral("5")}, 9600);
    const QString what = QStringLiteral("Idle, port open, nothing sent, %1 s: CPU").arg(seconds);
    if (!ws.ok()) {
        failed(QStringLiteral("2a"), what, ws.error);
        return 1;
    }
    runEventsFor(500); // first paint and settling are not idling
    PaintCounter counter;
    qApp->installEventFilter(&counter);
    const Usage u0 = usage();
    const qint64 t0 = nowNs();
    runEventsFor(seconds * 1000);
    const Usage u1 = usage();
    const qint64 wall = nowNs() - t0;

    const double percent = 100.0 * double(u1.cpuNs - u0.cpuNs) / double(wall);
    const double wakeups = double(u1.switches - u0.switches) / (double(wall) / 1e9);
    report(QStringLiteral("2a"), what,
           {.samples = {percent},
            .decimals = 3,
            .text = QStringLiteral("%1 % of one core (%2 ms CPU in %3 s)")
                        .arg(percent, 0, 'f', 3)
                        .arg(nsToMs(u1.cpuNs - u0.cpuNs), 0, 'f', 1)
                        .arg(double(wall) / 1e9, 0, 'f', 1),
            .target = QStringLiteral("(% of one core)")});
    qApp->removeEventFilter(&counter);
    report(
        QStringLiteral("2b"), QStringLiteral("Idle: context switches / paint events per second"),
        {.text = QStringLiteral("%1 / %2%3")
                     .arg(wakeups, 0, 'f', 1)
                     .arg(double(counter.paints) / (double(wall) / 1e9), 0, 'f', 1)
                     .arg(counter.paints ? QStringLiteral(" (last: ") + counter.lastPainted + QLatin1Char(')')
                                         : QString()),
         .target = QStringLiteral("(20/s = the 50 ms poll)")});
    return 0;
}

} // namespace bench

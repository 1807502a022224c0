// Linked with the program's own entry: reports on stdout, in monotonic
// nanoseconds, when the application object exists and when each window is
// shown or hidden, how long the thread had waited for a CPU by then and how
// many pages it had read from disk; then
// closes the windows once the splash has gone.

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <sys/resource.h>
#include <time.h>

namespace
{
long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The kernel's run-queue wait of this thread, -1 where it does not say.
long long runQueueNs()
{
    long long onCpu = 0, waited = -1;
    if (FILE *f = std::fopen("/proc/thread-self/schedstat", "r")) {
        if (std::fscanf(f, "%lld %lld", &onCpu, &waited) != 2)
            waited = -1;
        std::fclose(f);
    }
    return waited;
}

// Pages this process has read from disk so far.
long long majorFaults()
{
    rusage ru{};
    return getrusage(RUSAGE_SELF, &ru) == 0 ? ru.ru_majflt : -1;
}

void report(const char *what, const char *name)
{
    const long long t = nowNs();
    std::printf("probe %s %s %lld\nprobe wait:%s %s %lld\nprobe faults:%s %s %lld\n", what, name, t, what,
                name, runQueueNs(), what, name, majorFaults());
    std::fflush(stdout);
}

class Probe : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() != QEvent::Show && e->type() != QEvent::Hide)
            return false;
        auto *w = qobject_cast<QWidget *>(o);
        if (!w || !w->isWindow())
            return false;
        const char *name = w->metaObject()->className();
        report(e->type() == QEvent::Show ? "shown" : "hidden", name);
        if (e->type() == QEvent::Show && qstrcmp(name, "frmMain") == 0)
            QTimer::singleShot(800, qApp, [] { QApplication::closeAllWindows(); });
        return false;
    }
};

void installProbe()
{
    report("app", "QApplication");
    qApp->installEventFilter(new Probe(qApp));
}
} // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)

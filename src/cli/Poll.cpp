#include "cli/Poll.h"

#include "codec/Numbers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace cli
{

using modbus::Status;

namespace
{

// The handler only sets a flag and wakes the event loop through a socket.
int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_interrupted = 0;

void onSignal(int sig)
{
    g_interrupted = 1;
    std::signal(sig, SIG_DFL);
    const char c = 1;
    const ssize_t n = ::write(g_wake[1], &c, 1);
    (void)n;
}

class SignalCatcher
{
public:
    SignalCatcher()
    {
        g_interrupted = 0;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wake) != 0)
            g_wake[0] = g_wake[1] = -1;
        struct sigaction sa {
        };
        sa.sa_handler = onSignal;
        // A write to the line must not fail for a Ctrl-C; libmodbus waits
        // for the reply again by itself.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 2; ++i)
            sigaction(caught[i], &sa, &m_old[i]);
    }
    ~SignalCatcher()
    {
        for (int i = 0; i < 2; ++i)
            sigaction(caught[i], &m_old[i], nullptr);
        for (int &fd : g_wake) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    SignalCatcher(const SignalCatcher &) = delete;
    SignalCatcher &operator=(const SignalCatcher &) = delete;
    int fd() const { return g_wake[0]; }

private:
    static constexpr int caught[2] = {SIGINT, SIGTERM};
    struct sigaction m_old[2];
};

// The event loop needs an application object; the one-shot commands start
// without one.
void needApp(std::optional<QCoreApplication> &app)
{
    static int argc = 1;
    static char name[] = "tq84ctl";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        app.emplace(argc, argv);
}

struct WithApp {
    WithApp() { needApp(app); }
    std::optional<QCoreApplication> app;
};

// An event loop that Ctrl-C (SIGINT, SIGTERM) ends, with the application
// object it needs made first.
struct SignalLoop : WithApp {
    SignalLoop()
    {
        QObject::connect(&wake, &QSocketNotifier::activated, &loop, [this] {
            interrupted = true;
            loop.quit();
        });
    }
    SignalCatcher catcher;
    QEventLoop loop;
    QSocketNotifier wake{catcher.fd(), QSocketNotifier::Read};
    bool interrupted = false;
};

} // namespace

std::optional<qint64> ParseDuration(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^(\\d+(?:\\.\\d+)?)(ms|s|m|h)?$"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const QString unit = m.captured(2);
    const double scale = unit == QLatin1String("ms")  ? 1
                         : unit == QLatin1String("m") ? 60000
                         : unit == QLatin1String("h") ? 3600000
                                                      : 1000;
    const double ms = m.captured(1).toDouble() * scale;
    if (ms > 1e12)
        return std::nullopt;
    return qint64(std::llround(ms));
}

int ReadPollPlan(Invocation &inv, PollPlan &plan)
{
    if (inv.isSet("interval")) {
        const std::optional<qint64> ms = ParseDuration(inv.value("interval"));
        if (!ms || *ms > 86400000)
            return inv.fail(BadUsage, QStringLiteral("--interval takes seconds (0 for back to back, 0.5, 10, "
                                                     "5m), up to a day, not %1")
                                          .arg(inv.value("interval")));
        plan.intervalMs = *ms;
    }
    if (inv.isSet("count")) {
        plan.count = ParseWholeNumber(inv.value("count"), 1, 1000000000);
        if (!plan.count)
            return inv.fail(BadUsage, QStringLiteral("--count takes a number of rounds, 1 or more, not %1")
                                          .arg(inv.value("count")));
    }
    if (inv.isSet("duration")) {
        plan.durationMs = ParseDuration(inv.value("duration"));
        if (!plan.durationMs || *plan.durationMs == 0)
            return inv.fail(BadUsage,
                            QStringLiteral("--duration takes a time such as 90, 90s, 15m or 8h, not %1")
                                .arg(inv.value("duration")));
    }
    plan.stations.clear();
    for (int s : inv.stations.isEmpty() ? QList<int>{inv.readStation()} : inv.stations)
        if (!plan.stations.contains(s))
            plan.stations << s;
    return Done;
}

std::optional<LatencySummary> Summarise(QList<double> v)
{
    if (v.isEmpty())
        return std::nullopt;
    std::sort(v.begin(), v.end());
    const auto rank = [&](double p) {
        const qsizetype i = qsizetype(std::ceil(p * double(v.size()))) - 1;
        return v[std::clamp<qsizetype>(i, 0, v.size() - 1)];
    };
    return LatencySummary{v.first(), rank(0.5), rank(0.95), v.last()};
}

void StationTally::add(const Poll &p)
{
    ++polls;
    switch (p.result.status) {
    case Status::Ok:
        ++answered;
        latencies << p.latencyMs;
        for (int ch = 0; ch < tq84::Channels; ++ch) {
            const std::optional<int> t = p.temps.tenths[ch];
            last[ch] = t;
            if (!t)
                continue;
            min[ch] = min[ch] ? std::min(*min[ch], *t) : *t;
            max[ch] = max[ch] ? std::max(*max[ch], *t) : *t;
        }
        break;
    case Status::NoAnswer:
        ++timeouts;
        break;
    case Status::Late:
        ++late;
        break;
    case Status::BadCrc:
        ++crcErrors;
        break;
    case Status::Exception:
        ++exceptions;
        break;
    default:
        ++otherErrors;
        break;
    }
}

QString StationTally::summary() const
{
    QString text =
        QStringLiteral("%1 polls, %2 answered, %3 timeouts, %4 late, %5 CRC errors, %6 exceptions, %7 other errors")
            .arg(polls)
            .arg(answered)
            .arg(timeouts)
            .arg(late)
            .arg(crcErrors)
            .arg(exceptions)
            .arg(otherErrors);
    if (const auto s = Summarise(latencies))
        text += QStringLiteral("; latency ms min / median / p95 / max %1 / %2 / %3 / %4")
                    .arg(s->min, 0, 'f', 1)
                    .arg(s->median, 0, 'f', 1)
                    .arg(s->p95, 0, 'f', 1)
                    .arg(s->max, 0, 'f', 1);
    return text;
}

QJsonObject StationTally::json() const
{
    QJsonObject o{{QStringLiteral("station"), station},         {QStringLiteral("polls"), polls},
                  {QStringLiteral("answered"), answered},       {QStringLiteral("timeouts"), timeouts},
                  {QStringLiteral("late"), late},
                  {QStringLiteral("crc_errors"), crcErrors},    {QStringLiteral("exceptions"), exceptions},
                  {QStringLiteral("other_errors"), otherErrors}};
    if (const auto s = Summarise(latencies))
        o.insert(QStringLiteral("latency_ms"), QJsonObject{{QStringLiteral("min"), s->min},
                                                           {QStringLiteral("median"), s->median},
                                                           {QStringLiteral("p95"), s->p95},
                                                           {QStringLiteral("max"), s->max}});
    return o;
}

PollLoop::End PollLoop::run(const std::function<void(const Poll &)> &onPoll)
{
    SignalLoop signalLoop;
    QEventLoop &loop = signalLoop.loop;
    End end = End::Done;

    QElapsedTimer clock;
    clock.start();
    QTimer next;
    next.setSingleShot(true);
    next.setTimerType(Qt::PreciseTimer);
    int rounds = 0;
    qint64 due = 0; // of the next round, ms from the start
    const auto round = [&] {
        for (int station : m_plan.stations) {
            if (g_interrupted) {
                end = End::Interrupted;
                loop.quit();
                return;
            }
            Poll p;
            p.time = QDateTime::currentDateTime();
            p.station = station;
            p.result = m_client.readTemperatures(station, p.temps);
            p.latencyMs = m_client.master().lastLatencyMs();
            onPoll(p);
            if (p.result.status == Status::PortError) {
                end = End::LineLost;
                loop.quit();
                return;
            }
        }
        ++rounds;
        const qint64 now = clock.elapsed();
        due += m_plan.intervalMs;
        // A round that took longer than the interval: the next one starts at
        // the next step of the schedule, not at once to catch up.
        if (m_plan.intervalMs > 0 && due < now)
            due += (now - due + m_plan.intervalMs - 1) / m_plan.intervalMs * m_plan.intervalMs;
        if ((m_plan.count && rounds >= *m_plan.count) ||
            (m_plan.durationMs && std::max(due, now) >= *m_plan.durationMs) || g_interrupted) {
            end = g_interrupted ? End::Interrupted : End::Done;
            loop.quit();
            return;
        }
        next.start(int(std::max<qint64>(0, due - now)));
    };
    QObject::connect(&next, &QTimer::timeout, &loop, round);
    next.start(0);
    loop.exec();
    return signalLoop.interrupted ? End::Interrupted : end;
}

PollLoop::End Repeat(qint64 delayMs, qint64 intervalMs, const std::function<bool()> &step)
{
    SignalLoop signalLoop;
    QEventLoop &loop = signalLoop.loop;
    PollLoop::End end = PollLoop::End::Done;
    QElapsedTimer clock;
    clock.start();
    QTimer next;
    next.setSingleShot(true);
    next.setTimerType(Qt::PreciseTimer);
    qint64 due = delayMs;
    QObject::connect(&next, &QTimer::timeout, &loop, [&] {
        if (g_interrupted || !step() || g_interrupted) {
            end = g_interrupted ? PollLoop::End::Interrupted : PollLoop::End::Done;
            loop.quit();
            return;
        }
        const qint64 now = clock.elapsed();
        due += intervalMs;
        // Late: on to the next step of the schedule, not at once to catch up.
        if (intervalMs > 0 && due < now)
            due += (now - due + intervalMs - 1) / intervalMs * intervalMs;
        next.start(int(std::max<qint64>(0, due - now)));
    });
    next.start(int(delayMs));
    loop.exec();
    return signalLoop.interrupted ? PollLoop::End::Interrupted : end;
}

int PollExit(PollLoop::End end, const QList<StationTally> &tallies)
{
    if (end == PollLoop::End::LineLost)
        return PortFailed;
    int polls = 0, answered = 0, refused = 0;
    for (const StationTally &t : tallies) {
        polls += t.polls;
        answered += t.answered;
        refused += t.exceptions;
    }
    if (polls == 0 || answered > 0)
        return Done;
    return refused > 0 ? Refused : NoAnswer;
}

} // namespace cli

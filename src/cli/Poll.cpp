/*
 * Polls the temperatures of one or more stations round after round, counts what came of each poll
 * and turns the counts into text, JSON and an exit status. ReadPollPlan checks the options into a
 * PollPlan, and PollLoop::run works through it on a Qt event loop, where a single-shot timer
 * starts each round and a descriptor wakes the loop for a signal or a PollStop. Within a round the
 * stations are asked one after the other, and every finished Poll goes to the caller's callback,
 * which can feed it to StationTally::add. The requests block the loop, so a round looks for a stop
 * itself before and after each one. Repeat keeps the same kind of schedule for a plain function.
 */
#include "cli/Poll.h"

#include "modbus/Signals.h"
#include "codec/Numbers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <sys/eventfd.h>
#include <unistd.h>

namespace cli
{

using modbus::Status;

std::optional<qint64> ParseDuration(const QString &text)
{
    // A bare number means seconds: "90" gives 90000, "1.5m" gives 90000 and "500ms" gives 500. The
    // form has no place for a sign, so a negative time does not match.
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
    // Bounded while still a double, so that the rounded value surely fits the qint64.
    if (ms > 1e12)
        return std::nullopt;
    return qint64(std::llround(ms));
}

// Options are stored one by one as they are read, so after BadUsage the plan may be partly filled
// and must not be run.
int ReadPollPlan(Invocation &inv, PollPlan &plan)
{
    // Not given: the command's own default (export's is not log's).
    if (inv.isSet("interval") || !inv.value("interval").isEmpty()) {
        const std::optional<qint64> ms = ParseDuration(inv.value("interval"));
        // 86400000 ms is one day. The limit also keeps the wait for the next round within the int
        // that QTimer::start takes.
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
        // The test comes after rounding to whole milliseconds, so 0.4ms counts as 0 and is refused
        // too.
        if (!plan.durationMs || *plan.durationMs == 0)
            return inv.fail(BadUsage,
                            QStringLiteral("--duration takes a time such as 90, 90s, 15m or 8h, not %1")
                                .arg(inv.value("duration")));
    }
    plan.backoff = !inv.isSet("no-backoff");
    plan.stations.clear();
    // A station named twice is kept once, at its first place: 3, 1, 3 becomes 3, 1. TallyOf finds
    // a tally by its station number, so the numbers in a plan have to differ.
    for (int s : inv.stations.isEmpty() ? QList<int>{inv.readStation()} : inv.stations)
        if (!plan.stations.contains(s))
            plan.stations << s;
    return Done;
}

std::optional<LatencySummary> Summarise(QList<double> v)
{
    if (v.isEmpty())
        return std::nullopt;
    // Sorts its own copy, since v is passed by value; a tally's latencies stay in the order they
    // came.
    std::sort(v.begin(), v.end());
    const auto rank = [&](double p) {
        // The smallest value that has at least the share p of all values at or below it. Of 10
        // values the median is index ceil(5) - 1 = 4 and p95 is index ceil(9.5) - 1 = 9, the
        // largest. No values are interpolated.
        const qsizetype i = qsizetype(std::ceil(p * double(v.size()))) - 1;
        return v[std::clamp<qsizetype>(i, 0, v.size() - 1)];
    };
    return LatencySummary{v.first(), rank(0.5), rank(0.95), v.last()};
}

// Keeps polls equal to answered + timeouts + late + crcErrors + exceptions + otherErrors; a new
// status needs a place in that sum.
void StationTally::add(const Poll &p)
{
    // Nothing was sent, so a skipped poll must not count in polls, where it would look like a
    // failure in the summary and in PollExit.
    if (p.result.status == Status::Skipped) {
        ++skipped;
        return;
    }
    ++polls;
    switch (p.result.status) {
    case Status::Ok:
        ++answered;
        if (keepLatencies)
            latencies << p.latencyMs;
        for (int ch = 0; ch < tq84::Channels; ++ch) {
            const std::optional<int> t = p.temps.tenths[ch];
            // Stored before the test for a value: a channel without one clears last, while min and
            // max keep what earlier polls gave.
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
    case Status::PortError:
        ++portErrors;
        // A port error counts in both fields. portErrors is a part of otherErrors, so a sum of
        // errors must not add it again.
        ++otherErrors;
        break;
    default:
        ++otherErrors;
        break;
    }
}

QString StationTally::summary() const
{
    QString text =
        QStringLiteral("%1, %2 answered, %3, %4 late, %5, %6, %7")
            .arg(Counted(polls, "poll"))
            .arg(answered)
            .arg(Counted(timeouts, "timeout"))
            .arg(late)
            .arg(Counted(crcErrors, "CRC error"), Counted(exceptions, "exception"), Counted(otherErrors, "other error"));
    if (portErrors > 0)
        text += QStringLiteral(" (%1 while the port was lost)").arg(portErrors);
    if (skipped > 0)
        text += QStringLiteral(", %1 skipped while it did not answer").arg(skipped);
    // Left out when there are no latencies, either because nothing was answered or because
    // keepLatencies is off.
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
                  {QStringLiteral("other_errors"), otherErrors}, {QStringLiteral("port_errors"), portErrors},
                  {QStringLiteral("skipped"), skipped}};
    // Without latencies the key is missing altogether, not null or zero.
    if (const auto s = Summarise(latencies))
        o.insert(QStringLiteral("latency_ms"), QJsonObject{{QStringLiteral("min"), s->min},
                                                           {QStringLiteral("median"), s->median},
                                                           {QStringLiteral("p95"), s->p95},
                                                           {QStringLiteral("max"), s->max}});
    return o;
}

void NeedApp(std::optional<QCoreApplication> &app)
{
    // The event loop needs an application object; the one-shot commands
    // start without one.
    static int argc = 1;
    // Static because QCoreApplication keeps using argc and argv for as long as it lives, and the
    // object in app outlives this call.
    static char name[] = "tq84ctl";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        app.emplace(argc, argv);
}

// True means the port can be used, whether it was open already or has just been opened; only the
// latter sets reopened. On false p.result holds the failed open, and run reports it in place of a
// reading.
bool PollLoop::reopen(Poll &p)
{
    modbus::Master &master = m_client.master();
    if (master.isOpen())
        return true;
    const modbus::Result r = master.open(master.line());
    if (r.ok()) {
        p.reopened = true;
        return true;
    }
    p.result = r;
    return false;
}

// Changes nothing in the back-off itself. A refusal fills p completely, as Skipped, so that run
// can hand it on without a request. With the next ask due at 5000 and nowMs at 3500, the text says
// 1.5 s.
bool PollLoop::askNow(Poll &p, qint64 nowMs) const
{
    // Alone on the line a silent station holds nobody up, and its first
    // answer is seen at once.
    if (!m_plan.backoff || m_plan.stations.size() < 2 || m_backoff.due(p.station, nowMs))
        return true;
    p.pauseMs = m_backoff.pauseMs(p.station);
    p.result = modbus::Result::fail(
        Status::Skipped, QStringLiteral("not asked: station %1 did not answer its last %2 polls; asked again in %3 s")
                             .arg(p.station)
                             .arg(m_backoff.misses(p.station))
                             .arg((m_backoff.nextMs(p.station) - nowMs) / 1000.0, 0, 'f', 1));
    return false;
}

void PollLoop::paced(Poll &p, qint64 endMs)
{
    // The same condition as in askNow, so the back-off keeps an account only where it is also
    // consulted. Change both together.
    if (!m_plan.backoff || m_plan.stations.size() < 2)
        return;
    const modbus::Backoff::Change change = m_backoff.record(p.station, p.result.status, endMs);
    p.pauseMs = m_backoff.pauseMs(p.station);
    // Only the poll at which the back-off starts or ends gets a note; for the polls between it
    // stays empty.
    if (change == modbus::Backoff::Change::Started)
        p.note = QStringLiteral("station %1 did not answer %2 polls in a row: it is asked again after %3 s, then "
                                "less and less often up to once a minute, until it answers; the polls between "
                                "are skipped (--no-backoff asks it every round)")
                     .arg(p.station)
                     .arg(modbus::BackoffMisses)
                     .arg(modbus::BackoffFirstPauseMs / 1000);
    else if (change == modbus::Backoff::Change::Ended)
        p.note = QStringLiteral("station %1 answers again: asked every round").arg(p.station);
}

PollLoop::End PollLoop::run(const std::function<void(const Poll &)> &onPoll)
{
    // Under a PollStop the signals, and the application, are another thread's.
    std::optional<QCoreApplication> app;
    std::optional<modbus::SignalCatcher> catcher;
    // The application has to exist before the event loop below. The order of declaration matters
    // at the end as well: the notifier and the loop are destroyed before the catcher closes the
    // descriptor they watch.
    if (!m_stop) {
        NeedApp(app);
        catcher.emplace();
    }
    QEventLoop loop;
    End end = End::Done;
    m_signal = 0;
    // Notes the stop, sets the result of the run and quits the loop. With a PollStop its flag
    // decides and not the signal, because a stop may be asked for with signal 0.
    const auto interrupted = [&] {
        const int sig = m_stop ? m_stop->signal() : modbus::SignalCatcher::caught();
        if (m_stop ? !m_stop->requested() : !sig)
            return false;
        m_signal = sig;
        end = End::Interrupted;
        loop.quit();
        return true;
    };
    // This wakes the loop while it waits between rounds. It cannot fire during a round, which
    // holds the thread, hence the calls of interrupted inside round.
    QSocketNotifier wake(m_stop ? m_stop->fd() : catcher->fd(), QSocketNotifier::Read);
    QObject::connect(&wake, &QSocketNotifier::activated, &loop, interrupted);

    modbus::Master &master = m_client.master();
    QElapsedTimer clock;
    clock.start();
    QTimer next;
    next.setSingleShot(true);
    next.setTimerType(Qt::PreciseTimer);
    int rounds = 0;
    qint64 due = 0; // of the next round, ms from the start
    const auto round = [&] {
        const qint64 started = clock.elapsed();
        for (int station : m_plan.stations) {
            if (interrupted())
                return;
            Poll p;
            p.time = QDateTime::currentDateTime();
            p.station = station;
            const bool asked = askNow(p, clock.elapsed());
            // A station that is backed off does not cause an attempt to open the port. If the
            // attempt fails, no request is sent and p.result keeps the error of the open.
            if (asked && (!m_plan.reconnect || reopen(p))) {
                // The line is named only for the length of the request, so that a signal can cut
                // short the wait for the reply. The catcher's state is shared by the whole
                // process, so a run under a PollStop leaves it alone.
                if (!m_stop)
                    modbus::SignalCatcher::setLine(master.descriptor());
                p.result = m_client.readTemperatures(station, p.temps);
                // Must come before master.close() below: the number of a closed descriptor can be
                // given to another file, which a signal would then cut.
                if (!m_stop)
                    modbus::SignalCatcher::setLine(-1);
                p.latencyMs = master.lastLatencyMs();
            }
            // Cut short by a signal: no result to report.
            if (interrupted())
                return;
            // Only real asks go into the back-off; a skipped poll says nothing new about the
            // station.
            if (asked)
                paced(p, clock.elapsed());
            // Closed here so that reopen finds the port shut and tries again, already for the next
            // station asked in this round.
            if (p.result.status == Status::PortError && m_plan.reconnect)
                master.close();
            // Called before the checks that end the run, so the poll that lost the line is
            // reported too.
            onPoll(p);
            if (m_stopped) {
                end = End::OutputFailed;
                loop.quit();
                return;
            }
            if (p.result.status == Status::PortError && !m_plan.reconnect) {
                end = End::LineLost;
                loop.quit();
                return;
            }
        }
        ++rounds;
        const qint64 now = clock.elapsed();
        // Without the port, the attempts to open it keep a pace of their own.
        const qint64 step = m_plan.reconnect && !master.isOpen()
                                ? std::max(m_plan.intervalMs, ReconnectPaceMs)
                                : m_plan.intervalMs;
        // Counted from the last due time and not from now, so small delays do not add up over the
        // rounds.
        due += step;
        // A round that took longer than the interval: the next one starts at
        // the next step of the schedule, not at once to catch up.
        if (step > 0 && due < now) {
            // Rounds the delay up to whole steps. With a step of 1000 and a first round that took
            // 2300 ms, due is 1000 and behind is (1300 + 999) / 1000 * 1000 = 2000, so the next
            // round is due at 3000. The test for step > 0 above guards the division.
            const qint64 behind = (now - due + step - 1) / step * step;
            due += behind;
            if (m_onOverrun)
                m_onOverrun(now - started, step + behind);
        }
        // Ends as soon as the next round could not start in time, without waiting for it: 3000 ms
        // at an interval of 1000 gives rounds at 0, 1000 and 2000. With interval 0 due does not
        // advance, so now has to be looked at too.
        if ((m_plan.count && rounds >= *m_plan.count) ||
            (m_plan.durationMs && std::max(due, now) >= *m_plan.durationMs)) {
            end = End::Done;
            loop.quit();
            return;
        }
        if (interrupted())
            return;
        next.start(int(std::max<qint64>(0, due - now)));
    };
    QObject::connect(&next, &QTimer::timeout, &loop, round);
    // Even the first round comes from the timer, because a quit called before exec would have no
    // effect on the loop.
    next.start(0);
    loop.exec();
    return end;
}

// Nonblocking, so that request cannot hang in its write. The loop never reads the descriptor: once
// written it stays readable, and a run that starts after the request still sees it.
PollStop::PollStop() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

PollStop::~PollStop()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void PollStop::request(int sig)
{
    m_signal = sig;
    m_requested = true;
    // Written after the flag is set, since the loop it wakes tests the flag to decide whether to
    // end.
    const quint64 one = 1;
    // Full only after 2^64 - 1 requests; the flag is what counts.
    const ssize_t n = ::write(m_fd, &one, sizeof one);
    (void)n;
}

PollLoop::End Repeat(qint64 delayMs, qint64 intervalMs, const std::function<bool()> &step, int *signal)
{
    std::optional<QCoreApplication> app;
    NeedApp(app);
    modbus::SignalCatcher catcher;
    QEventLoop loop;
    QSocketNotifier wake(catcher.fd(), QSocketNotifier::Read);
    QObject::connect(&wake, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    QTimer next;
    next.setSingleShot(true);
    next.setTimerType(Qt::PreciseTimer);
    qint64 due = delayMs;
    QObject::connect(&next, &QTimer::timeout, &loop, [&] {
        // Tested before the step, so that none starts after a signal, and again after it, so that
        // a signal during the step ends the run without another wait.
        if (modbus::SignalCatcher::caught() || !step() || modbus::SignalCatcher::caught()) {
            loop.quit();
            return;
        }
        const qint64 now = clock.elapsed();
        // With delayMs 500, intervalMs 1000 and a first step done at 1700, due becomes 1500, is
        // late by 200 and moves on one whole interval to 2500, a wait of 800 ms. With intervalMs 0
        // the next step follows at once.
        due += intervalMs;
        // Late: on to the next step of the schedule, not at once to catch up.
        if (intervalMs > 0 && due < now)
            due += (now - due + intervalMs - 1) / intervalMs * intervalMs;
        next.start(int(std::max<qint64>(0, due - now)));
    });
    next.start(int(delayMs));
    loop.exec();
    if (signal)
        *signal = modbus::SignalCatcher::caught();
    // A signal decides the result even when step returned false in the same call.
    return modbus::SignalCatcher::caught() ? PollLoop::End::Interrupted : PollLoop::End::Done;
}

QString EndText(PollLoop::End end, int signal)
{
    switch (end) {
    case PollLoop::End::Interrupted:
        // Without a signal: stopped by the program itself (a site's line on a reload).
        return signal ? QStringLiteral("ended by %1").arg(modbus::SignalName(signal)) : QStringLiteral("stopped");
    case PollLoop::End::LineLost:
        return QStringLiteral("ended: the line was lost");
    case PollLoop::End::OutputFailed:
        return QStringLiteral("ended: the rows could not be written");
    default:
        return QStringLiteral("done");
    }
}

QList<StationTally> TalliesFor(const PollPlan &plan)
{
    QList<StationTally> tallies;
    for (int station : plan.stations) {
        tallies << StationTally();
        tallies.last().station = station;
    }
    return tallies;
}

// The reference points into the list, so do not add to or remove from the list while using it.
StationTally &TallyOf(QList<StationTally> &tallies, int station)
{
    for (StationTally &t : tallies)
        if (t.station == station)
            return t;
    // Reaching this is undefined behaviour: the station must be one of the plan that TalliesFor
    // made the list from.
    Q_UNREACHABLE();
}

QString LineText(const modbus::Line &line)
{
    return QStringLiteral("%1 at %2 %3")
        .arg(line.port)
        .arg(line.baud)
        .arg(tq84::CharFormatName({line.parity, line.stopBits}));
}

void PollRetries(Invocation &inv)
{
    if (!inv.isSet("retries"))
        inv.line.retries = 0;
}

void PrintPollSummary(QTextStream &to, const QList<StationTally> &tallies, int rounds, double seconds,
                      const PollLoop &poller, PollLoop::End end)
{
    // A signal or a lost line amid a round leaves its first stations with a
    // poll more than the rounds.
    int most = 0;
    // After 3 full rounds and a signal in the fourth, the first station may have 4 polls and the
    // others 3, which prints as "3 rounds and one cut short". Skipped polls are not in this count.
    for (const StationTally &t : tallies)
        most = std::max(most, t.polls);
    QString done = Counted(rounds, "round");
    if (most > rounds)
        done += QStringLiteral(" and one cut short");
    to << QStringLiteral("%1 in %2 s, %3\n")
              .arg(done)
              .arg(seconds, 0, 'f', 1)
              .arg(EndText(end, poller.signal()));
    for (const StationTally &t : tallies)
        to << "station " << t.station << ": " << t.summary() << '\n';
    to.flush();
}

int PollExit(const PollLoop &poller, PollLoop::End end, const QList<StationTally> &tallies)
{
    // SIGTERM, 15, gives 143. A stop without a signal goes on to be judged by the tallies.
    if (end == PollLoop::End::Interrupted && poller.signal() > 0)
        return 128 + poller.signal();
    if (end == PollLoop::End::LineLost)
        return PortFailed;
    int polls = 0, answered = 0, refused = 0;
    for (const StationTally &t : tallies) {
        polls += t.polls;
        answered += t.answered;
        refused += t.exceptions;
    }
    // One answer from any station is enough for Done, and so is a run in which nothing was asked.
    if (polls == 0 || answered > 0)
        return Done;
    // An exception is still a reply from a module, so it takes precedence over stations that
    // stayed silent.
    return refused > 0 ? Refused : NoAnswer;
}

} // namespace cli

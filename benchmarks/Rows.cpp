// The judged rows of the table, and the judging: which figure of a row's
// samples is held against which target.

#include "Bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench
{

namespace
{

struct Rule {
    const char *key; // '?' stands for any one character
    Figure figure;
    double lo, hi; // the target: -kOpen / kOpen for no bound, kRun for one the run works out
    int least;     // samples the figure needs to mean something
    bool lessWait; // judged on each sample less the time the tool's thread waited for a CPU
};

// Every row with a target. A row not here is a record: shown, not judged.
//
// To add a row: give it a key of its own, declare it here with the figure it
// is judged on, and report it from its benchmark:
//     report(QStringLiteral("10a"), QStringLiteral("What it measures, ms"), {.samples = ms});
// taking samplesFor(key, wanted) samples (a new mode also goes into Bench.h,
// main()'s modes and runAll's children in BenchMain.cpp). The figure:
// - Median, where the figure takes in the machine's start-up or scheduling (a
//   whole process, a wait on the scheduler, a peer's run beside it): a shared
//   machine's stalled moment moves the max, not the median. At least 9
//   samples for a whole process start, more where they are cheap.
// - P95, where the tail is what a user feels (a frame, a reply): at least 20.
// - Every, where the design itself fixes the figure (a timer's pacing, what the
//   tool adds to the design's waits): every sample, its min and max, holds.
// - Value, one figure of a whole run (a rate, a share of a core, a size): the
//   run passes it as its one sample and words it in Result::text.
// "less wait": against an upper bound, each sample less the time the tool's
// thread waited for a CPU in it (Result::waited, from runQueueNs()), the
// machine's share, where the kernel keeps it; a lower bound takes the sample
// as measured, since a wait only lengthens it (and a timer's slack may absorb
// it). For figures the design fixes, on a shared machine: a slow handler is
// the tool's time on the CPU and still counts.
// Min and max stay in the measured column whatever the figure.
// clang-format off
const Rule kRules[] = {
    // key   figure          lo      hi     least less wait
    {"1.?b", Figure::Every,  -kOpen, 2,     20,   true},  // the tool's leftover per click
    {"2a",   Figure::Value,  -kOpen, 0.5,   1,    false}, // idle, % of one core
    {"3b",   Figure::Value,  -kOpen, 2,     1,    false}, // monitor, x the 1 000-line cost
    {"3c",   Figure::Value,  -kOpen, 2,     1,    false},
    {"3z",   Figure::Value,  -kOpen, 1.5,   1,    false}, // monitor memory, late / early
    {"4b",   Figure::Median, -kOpen, 300,   9,    false}, // process start -> splash
    {"4c",   Figure::Median, 1450,   1550,  9,    false}, // process start -> main window
    {"4d",   Figure::Every,  1450,   1550,  9,    true},  // splash -> main window: 15 ticks of 100 ms
    {"5a",   Figure::Median, -kOpen, 200,   9,    false}, // the port list
    {"9a",   Figure::Median, -kOpen, kRun,  9,    false}, // tq84ctl temps against mbpoll and the floor
    {"9d",   Figure::Value,  kRun,   kOpen, 1,    false}, // tq84ctl log, polls/s against the line
    {"9e",   Figure::Median, -kOpen, kRun,  9,    false}, // tq84ctl scan against the window's search
    {"9f",   Figure::Median, -kOpen, kRun,  9,    false},
    {"9g",   Figure::Median, -kOpen, 1,     3,    false}, // tq84ctl calibrate beyond its waits, % of them
    {"9i",   Figure::Value,  kRun,   kOpen, 1,    false}, // log with a dead station, polls/s of the live ones against them alone
    {"10a",  Figure::Value,  -kOpen, 1,     1,    false}, // export: a scrape's p99 at 100/s less its threads' CPU waits, ms
    {"10c",  Figure::Value,  kRun,   kOpen, 1,    false}, // export: polls/s of 8 stations against the line
    {"10d",  Figure::P95,    -kOpen, 5,     20,   false}, // export: MQTT state after its poll, ms
    {"10f",  Figure::Value,  -kOpen, 1,     1,    false}, // export: memory over 100 000 polls, MB
    {"10g",  Figure::Value,  -kOpen, 1000,  1,    false}, // export: scrapes' p99 with 2 slowloris + 300 idle held, ms
    {"10t",  Figure::Value,  kRun,   kOpen, 1,    false}, // export: polls/s with a watch and mbpoll through it, against alone
    {"T.1",  Figure::Value,  -kOpen, 50,    1,    false}, // trend memory, MB
    {"T.2",  Figure::P95,    -kOpen, 16,    20,   false}, // trend frames, ms
    {"T.3",  Figure::P95,    -kOpen, 16,    20,   false},
    {"T.4",  Figure::P95,    -kOpen, 16,    20,   false},
    {"T.?c", Figure::P95,    -kOpen, 16,    20,   false}, // the same with the cursor shown
    {"T.7z", Figure::P95,    -kOpen, 16,    20,   false}, // polls into a zoomed span; T.5z, T.6z (a wheel or drag step) are records
    {"T.r?", Figure::Value,  -kOpen, 300,   1,    false}, // --render, the default and the largest sizes: peak memory, MB
};
// clang-format on

bool matches(const char *pattern, const QString &key)
{
    const QString p = QLatin1String(pattern);
    if (p.size() != key.size())
        return false;
    for (qsizetype i = 0; i < p.size(); ++i)
        if (p[i] != QLatin1Char('?') && p[i] != key[i])
            return false;
    return true;
}

const Rule *ruleFor(const QString &key)
{
    for (const Rule &r : kRules)
        if (matches(r.key, key))
            return &r;
    return nullptr;
}

QString clean(QString s)
{
    return s.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

void row(const QStringList &fields)
{
    QStringList f;
    for (const QString &s : fields)
        f << clean(s);
    std::fputs((QStringLiteral("ROW\t") + f.join(QLatin1Char('\t')) + QLatin1Char('\n')).toUtf8().constData(),
               stdout);
    std::fflush(stdout);
}

// A bound as written: no trailing zeros.
QString number(double v, int decimals)
{
    QString s = QString::number(v, 'f', decimals);
    if (s.contains(QLatin1Char('.'))) {
        while (s.endsWith(QLatin1Char('0')))
            s.chop(1);
        if (s.endsWith(QLatin1Char('.')))
            s.chop(1);
    }
    return s;
}

QString bounds(double lo, double hi, int decimals)
{
    if (std::isfinite(lo) && std::isfinite(hi))
        return number(lo, decimals) + QStringLiteral("..") + number(hi, decimals);
    if (std::isfinite(hi))
        return QStringLiteral("<= ") + number(hi, decimals);
    return QStringLiteral(">= ") + number(lo, decimals);
}

const char *figureName(Figure f)
{
    switch (f) {
    case Figure::Median:
        return "median";
    case Figure::P95:
        return "p95";
    case Figure::Every:
        return "every";
    case Figure::Value:
        return "value";
    }
    return "";
}

} // namespace

void report(const QString &key, const QString &what, const Result &r)
{
    const Rule *rule = ruleFor(key);
    const Summary s = summarise(r.samples);
    QString measured = r.text;
    if (measured.isEmpty() && s.n > 0)
        measured = formatSummary(s, r.decimals) + (s.n > 1 ? QStringLiteral(" (n=%1)").arg(s.n) : QString());
    measured += r.extra;
    QString failure = r.failure;
    const bool boundsGiven = !std::isnan(r.lo) || !std::isnan(r.hi);
    if (!rule) {
        if (boundsGiven)
            failure = QStringLiteral("bounds for a row Rows.cpp does not judge");
        if (!failure.isEmpty())
            measured += (measured.isEmpty() ? QString() : QStringLiteral("; ")) + failure;
        row({key, what, measured, QStringLiteral("-"), r.target,
             failure.isEmpty() ? QString() : QStringLiteral("FAILED")});
        return;
    }

    // A bound comes from the table or from the run, never both.
    const auto pick = [&](double fixed, double run) {
        if (std::isnan(fixed) == std::isnan(run) && failure.isEmpty())
            failure = std::isnan(fixed) ? QStringLiteral("the run worked out no bound")
                                        : QStringLiteral("a bound from the run where Rows.cpp fixes one");
        return std::isnan(fixed) ? run : fixed;
    };
    const double lo = pick(rule->lo, r.lo), hi = pick(rule->hi, r.hi);
    if (rule->figure == Figure::Value && s.n > 1 && failure.isEmpty())
        failure = QStringLiteral("a value row with %1 samples").arg(s.n);

    // What is judged: the samples; against an upper bound, each less the
    // machine's share of it (a wait only lengthens a figure, so a lower
    // bound keeps the sample as measured).
    Summary up = s;
    bool net = false;
    QString judged = QLatin1String(figureName(rule->figure));
    if (rule->lessWait) {
        net = r.waited.size() == r.samples.size() && !r.waited.isEmpty() &&
              std::none_of(r.waited.cbegin(), r.waited.cend(), [](double w) { return w < 0; });
        if (net) {
            QVector<double> less;
            for (qsizetype i = 0; i < r.samples.size(); ++i)
                less << r.samples[i] - r.waited[i];
            up = summarise(less);
        } else {
            judged += QStringLiteral(" (no wait known)");
        }
    }
    const auto figure = [&](const Summary &x, bool upper) {
        switch (rule->figure) {
        case Figure::P95:
            return x.p95;
        case Figure::Every:
            return upper ? x.max : x.min;
        case Figure::Median:
        case Figure::Value:
            break;
        }
        return x.median;
    };
    const double low = figure(s, false), high = figure(up, true);
    const auto shown = [&](double v) { return QString::number(v, 'f', r.decimals); };
    QStringList parts;
    if (std::isfinite(lo) && (rule->figure == Figure::Every || !std::isfinite(hi) || net))
        parts << (rule->figure == Figure::Every ? QStringLiteral("min ") : QString()) + shown(low);
    if (std::isfinite(hi) || (!std::isfinite(lo) && !std::isfinite(hi)))
        parts << (rule->figure == Figure::Every ? QStringLiteral("max ") : QString()) +
                     (net ? QStringLiteral("less wait ") : QString()) + shown(high);
    if (parts.size() == 2 && !net && rule->figure != Figure::Every)
        parts.removeFirst(); // a median within a range: one figure
    QString verdict;
    if (!failure.isEmpty()) {
        measured += (measured.isEmpty() ? QString() : QStringLiteral("; ")) + failure;
        verdict = QStringLiteral("FAILED");
    } else if (s.n < rule->least) {
        judged += QStringLiteral(" of %1 samples, needs %2").arg(s.n).arg(rule->least);
        verdict = QStringLiteral("TOO FEW");
    } else {
        judged += (rule->figure == Figure::Every ? QStringLiteral(": ") : QStringLiteral(" ")) +
                  parts.join(QStringLiteral(", "));
        verdict = low >= lo && high <= hi ? QStringLiteral("ok") : QStringLiteral("MISSED");
    }
    QString target = std::isnan(lo) || std::isnan(hi) ? QString() : bounds(lo, hi, r.decimals);
    if (!r.target.isEmpty())
        target += (target.isEmpty() ? QString() : QStringLiteral(" ")) + r.target;
    row({key, what, measured, judged, target, verdict});
}

void failed(const QString &key, const QString &what, const QString &why)
{
    report(key, what, {.failure = why});
}

int samplesFor(const QString &key, int wanted)
{
    const Rule *rule = ruleFor(key);
    return std::max(wanted, rule ? rule->least : 1);
}

void note(const QString &key, const QString &text)
{
    std::fputs(QStringLiteral("NOTE\t%1\t%2\n").arg(clean(key), clean(text)).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace bench

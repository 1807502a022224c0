/*
 * Turns an instant on the time axis into text about the poll that speaks for it. ReadingAt() picks
 * that poll from the store and gives each channel a state; ReadingLines() and DifferenceLines()
 * then format one Reading or a pair of them without going back to the store. Times and durations
 * shown are therefore those of the polls picked, and the instant asked for appears only when no
 * poll was near enough.
 */
#include "trend/Cursor.h"

#include "module/Map.h"

#include <QDateTime>
#include <QCoreApplication>

namespace trend
{

Reading ReadingAt(const TrendStore &store, qint64 ms)
{
    Reading r;
    r.ms = ms;
    r.state.fill(Reading::NotPolled);
    const qsizetype after = store.lowerBound(ms);
    // A silent poll may delay the next one by the wait for its answer, so its run is allowed that
    // much more than the usual break.
    const qint64 wait = store.breakMs() + NoAnswerWaitMs;
    qsizetype best = -1;
    if (after < store.size() && store.at(after).ms == ms) {
        best = after;
    } else if (after > 0 && store.at(after - 1).silent()) {
        // From a poll without answer to the next one nothing is known, as
        // its grey band says.
        const qint64 asked = store.at(after - 1).ms;
        // Suppose wait is 8000 and a silent poll was sent at 10000. With the next poll at 17000,
        // the instant 16000 still belongs to the silent one, although 17000 is nearer. With the
        // next at 20000 the run has ended, and the choice falls to the nearest poll below.
        const bool sameRun = after == store.size() || store.at(after).ms - asked <= wait;
        if (sameRun && ms - asked <= wait)
            best = after - 1;
    }
    // Only the neighbours on either side of ms can be nearest. The comparison is strict, so of two
    // equally distant polls the earlier is kept.
    if (best < 0) {
        // Else the nearest poll, if one lies within a break.
        for (qsizetype i : {after - 1, after})
            if (i >= 0 && i < store.size() &&
                (best < 0 || std::abs(store.at(i).ms - ms) < std::abs(store.at(best).ms - ms)))
                best = i;
        if (best >= 0 && std::abs(store.at(best).ms - ms) > store.breakMs())
            best = -1;
    }
    if (best < 0)
        return r;
    const Sample &s = store.at(best);
    // A skipped poll gives its time but leaves polled false and every channel NotPolled, so the
    // formatters must test polled before using any state.
    if (s.skipped) {
        r.ms = s.ms;
        r.skipped = true;
        return r;
    }
    r.ms = s.ms;
    r.polled = true;
    for (int ch = 0; ch < Channels; ++ch) {
        // Whether the poll was answered is tested first, as faults and values mean something only
        // then; an answered poll lacking a channel's value also reads as no answer.
        r.state[size_t(ch)] = !s.answered() ? Reading::NoAnswer
                              : s.faulty(ch) ? Reading::Fault
                              : s.has(ch)    ? Reading::Value
                                             : Reading::NoAnswer;
        // Copied whatever the state, so tenths may be used only where the state is Value.
        r.tenths[size_t(ch)] = s.tenths[size_t(ch)];
    }
    return r;
}

// Shows at most two units and drops the rest without rounding from a minute up: 3605000 ms gives
// "1 h" and 90061000 ms gives "1 d 1 h". Below a minute, a fraction of a second adds one decimal,
// so 1500 ms gives "1.5 s".
QString DurationText(qint64 ms)
{
    const qint64 a = std::abs(ms), s = a / 1000;
    // A whole hour or minute without its zero: "1 h", not "1 h 0 min".
    QString text = a < 1000                    ? QCoreApplication::translate("trend", "%1 ms").arg(a)
                   : s < 60                    ? QCoreApplication::translate("trend", "%1 s").arg(double(a) / 1000, 0, 'f', a % 1000 ? 1 : 0)
                   : s < 3600 && s % 60 == 0   ? QCoreApplication::translate("trend", "%1 min").arg(s / 60)
                   : s < 3600                  ? QCoreApplication::translate("trend", "%1 min %2 s").arg(s / 60).arg(s % 60)
                   : s < 86400 && s / 60 % 60 == 0 ? QCoreApplication::translate("trend", "%1 h").arg(s / 3600)
                   : s < 86400                 ? QCoreApplication::translate("trend", "%1 h %2 min").arg(s / 3600).arg(s / 60 % 60)
                   : s / 3600 % 24 == 0        ? QCoreApplication::translate("trend", "%1 d").arg(s / 86400)
                                               : QCoreApplication::translate("trend", "%1 d %2 h").arg(s / 86400).arg(s / 3600 % 24);
    return ms < 0 ? QStringLiteral("−") + text : text;
}

QStringList ReadingLines(const Reading &r, const std::array<bool, Channels> &shown, int utcOffsetS,
                         bool withDate)
{
    QStringList out{TimeText(r.ms, utcOffsetS, withDate)};
    if (!r.polled) {
        out[0] += r.skipped ? QCoreApplication::translate("trend", "  skipped: not asked since it stopped answering")
                            : QCoreApplication::translate("trend", "  not polled");
        return out;
    }
    for (int ch = 0; ch < Channels; ++ch) {
        if (!shown[size_t(ch)])
            continue;
        const Reading::State st = r.state[size_t(ch)];
        out << QStringLiteral("ch%1  %2").arg(ch + 1).arg(
                   st == Reading::Value  ? tq84::TenthsTextFixed(r.tenths[size_t(ch)]) + QStringLiteral(" °C")
                   : st == Reading::Fault ? QCoreApplication::translate("trend", "fault")
                                          : QCoreApplication::translate("trend", "no answer"));
    }
    return out;
}

// The offset is fixed by the caller, so the text does not depend on the machine's time zone.
QString TimeText(qint64 ms, int utcOffsetS, bool withDate)
{
    // The time axis' and the heading's forms: "08:00:05", "12-31 08:00:05".
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, utcOffsetS)
        .toString(withDate ? QStringLiteral("MM-dd hh:mm:ss") : QStringLiteral("hh:mm:ss"));
}

QStringList DifferenceLines(const Reading &a, const Reading &b, const std::array<bool, Channels> &shown, int utcOffsetS,
                            bool withDate)
{
    const auto value = [](const Reading &r, int ch) {
        switch (r.polled ? r.state[size_t(ch)] : Reading::NotPolled) {
        case Reading::Value:
            return tq84::TenthsTextFixed(r.tenths[size_t(ch)]);
        case Reading::Fault:
            return QCoreApplication::translate("trend", "fault");
        case Reading::NoAnswer:
            return QCoreApplication::translate("trend", "no answer");
        default:
            return QCoreApplication::translate("trend", "not polled");
        }
    };
    QStringList out{QStringLiteral("A  %1").arg(TimeText(a.ms, utcOffsetS, withDate)),
                    QStringLiteral("B  %1").arg(TimeText(b.ms, utcOffsetS, withDate)),
                    QStringLiteral("B − A  %1").arg(DurationText(b.ms - a.ms))};
    for (int ch = 0; ch < Channels; ++ch) {
        if (!shown[size_t(ch)])
            continue;
        // A difference needs a value at both ends; otherwise a dash is shown and d stays an unused
        // 0. Values of 203 and 210 tenths give d = 7, shown as "+0.7 °C".
        const bool both = a.polled && b.polled && a.state[size_t(ch)] == Reading::Value &&
                          b.state[size_t(ch)] == Reading::Value;
        const qint32 d = both ? b.tenths[size_t(ch)] - a.tenths[size_t(ch)] : 0;
        out << QStringLiteral("ch%1  %2 → %3  %4")
                   .arg(ch + 1)
                   .arg(value(a, ch), value(b, ch),
                        both ? (d > 0 ? QStringLiteral("+") : QString()) + tq84::TenthsTextFixed(d) + QStringLiteral(" °C")
                             : QStringLiteral("–"));
    }
    return out;
}

} // namespace trend

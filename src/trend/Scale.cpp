#include "trend/Scale.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace trend
{

namespace
{
// Slack for steps that are not exact in binary (0.1, 0.2).
constexpr double Slack = 1e-9;
} // namespace

Scale RoundScale(double lo, double hi, double heightPx, bool widen)
{
    if (!(hi > lo)) {
        lo -= 0.5;
        hi = lo + 1;
    }
    // A short axis (a small picture) still gets a few lines, closer together.
    const double minTick = std::clamp(heightPx / 4, MinTickPx / 2, MinTickPx);
    const double height = std::max(heightPx, minTick);
    // From a step finer than any that fits, up to one that leaves a single interval.
    const int from = int(std::floor(std::log10((hi - lo) * minTick / height))) - 1;
    Scale s;
    for (int power = from;; ++power) {
        const double p = std::pow(10.0, power);
        for (double m : {1.0, 2.0, 2.5, 5.0}) {
            const double step = m * p;
            const double l = widen ? std::floor(lo / step + Slack) * step : lo;
            const double h = widen ? std::ceil(hi / step - Slack) * step : hi;
            if (height * step / (h - l) < minTick)
                continue;
            s.lo = l;
            s.hi = h;
            s.step = step;
            s.decimals = std::max(0, -power) + (m == 2.5 && power <= 0 ? 1 : 0);
            // Whole multiples, so that the label is the line's own value.
            for (qint64 k = qint64(std::ceil(l / step - Slack)); k * step <= h + step * Slack; ++k) {
                s.ticks << double(k) * step;
                s.labels << QString::number(double(k) * step, 'f', s.decimals);
            }
            return s;
        }
    }
}

} // namespace trend

namespace trend
{

namespace
{

constexpr qint64 Second = 1000, Minute = 60 * Second, Hour = 60 * Minute, Day = 24 * Hour, Week = 7 * Day;
constexpr qint64 TimeSteps[] = {Second,     2 * Second, 5 * Second,  10 * Second, 15 * Second, 30 * Second,
                                Minute,     2 * Minute, 5 * Minute,  10 * Minute, 15 * Minute, 30 * Minute,
                                Hour,       2 * Hour,   3 * Hour,    6 * Hour,    12 * Hour,   Day,
                                2 * Day,    Week,       2 * Week,    4 * Week,    8 * Week,    16 * Week};
// 1970-01-05, a Monday: weeks count from Mondays.
constexpr qint64 Monday = 4 * Day;

QString TimeLabel(qint64 t, int utcOffsetS, qint64 step)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(t, Qt::OffsetFromUTC, utcOffsetS);
    if (step >= Day || at.time() == QTime(0, 0))
        return at.toString(QStringLiteral("MM-dd"));
    return at.toString(step < Minute ? QStringLiteral("hh:mm:ss") : QStringLiteral("hh:mm"));
}

QList<qint64> Ticks(qint64 t0, qint64 t1, int utcOffsetS, qint64 step)
{
    const qint64 offset = qint64(utcOffsetS) * 1000;
    const qint64 origin = step >= Week ? Monday : 0;
    const qint64 local = t0 + offset - origin;
    // The first multiple of step at or after t0, also before the epoch.
    qint64 first = local / step * step;
    if (first < local)
        first += step;
    QList<qint64> ticks;
    for (qint64 t = first + origin - offset; t <= t1; t += step)
        ticks << t;
    return ticks;
}

} // namespace

TimeScale RoundTimeScale(qint64 t0, qint64 t1, int utcOffsetS, double widthPx,
                         const std::function<double(const QString &)> &labelPx)
{
    if (t1 < t0)
        std::swap(t0, t1);
    const qint64 span = std::max<qint64>(t1 - t0, Second);
    TimeScale best;
    // Finest first: the first whose labels fit is the finest that does;
    // where none fits, the coarsest.
    for (qint64 step : TimeSteps) {
        if (span / step >= MaxTimeTicks)
            continue;
        best = TimeScale{};
        best.step = step;
        best.widest = step >= Day     ? QStringLiteral("00-00")
                      : step < Minute ? QStringLiteral("00:00:00")
                                      : QStringLiteral("00:00");
        best.ticks = Ticks(t0, t1, utcOffsetS, step);
        if (best.ticks.size() * labelPx(best.widest) <= widthPx)
            break;
    }
    if (best.step == 0) { // past the steps: whole multiples of the last
        best.step = TimeSteps[std::size(TimeSteps) - 1];
        while (span / best.step >= MaxTimeTicks)
            best.step *= 2;
        best.widest = QStringLiteral("00-00");
        best.ticks = Ticks(t0, t1, utcOffsetS, best.step);
    }
    for (qint64 t : best.ticks)
        best.labels << TimeLabel(t, utcOffsetS, best.step);
    return best;
}

} // namespace trend

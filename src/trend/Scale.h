#pragma once
// The temperature axis' grid: lines and labels only at round values, so that a
// curve read against a line reads the value its label says.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace trend
{

struct Scale {
    double lo = 0, hi = 1; // the axis' range
    double step = 1;       // 1, 2, 2.5 or 5 times a power of ten
    int decimals = 0;      // as many as the step needs: 2.5 -> 1, 0.25 -> 2
    QList<double> ticks;   // the multiples of step in [lo, hi]
    QStringList labels;    // one per tick, in the step's decimals
};

// The grid for values in [lo, hi] on an axis heightPx tall: the finest round
// step whose lines lie at least MinTickPx apart (on an axis under 160 px, a
// quarter of its height, down to half as far). widen: the range grows to
// whole steps (the axis ranges itself); otherwise it stays as given (fixed or
// zoomed) and the lines fall where the multiples of the step do.
Scale RoundScale(double lo, double hi, double heightPx, bool widen);

inline constexpr double MinTickPx = 40;

// The time axis' grid: ticks on round clock times (seconds, minutes, hours,
// midnight, days, weeks from a Monday) of the log's own UTC offset, labelled
// in ISO 8601's forms as the heading is: "08:00:30", "08:00", and the date
// "01-05" at midnight, where the day changes.
struct TimeScale {
    qint64 step = 0;       // ms between ticks
    QList<qint64> ticks;   // in ms since the epoch, within the span
    QStringList labels;    // one per tick
    QString widest;        // the widest text of the form, to measure
};

// The finest step whose labels fit side by side (ticks * labelPx(widest) <=
// widthPx), at most MaxTimeTicks of them; where none fits, the coarsest.
TimeScale RoundTimeScale(qint64 t0, qint64 t1, int utcOffsetS, double widthPx,
                         const std::function<double(const QString &)> &labelPx);

inline constexpr int MaxTimeTicks = 8;

} // namespace trend

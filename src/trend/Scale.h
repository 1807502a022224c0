#pragma once
// The temperature axis' grid: lines and labels only at round values, so that a
// curve read against a line reads the value its label says.

#include <QList>
#include <QString>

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
// step whose lines lie at least MinTickPx apart. widen: the range grows to
// whole steps (the axis ranges itself); otherwise it stays as given (fixed or
// zoomed) and the lines fall where the multiples of the step do.
Scale RoundScale(double lo, double hi, double heightPx, bool widen);

inline constexpr double MinTickPx = 40;

} // namespace trend

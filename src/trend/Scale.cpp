#include "trend/Scale.h"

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
    const double height = std::max(heightPx, MinTickPx);
    // From a step finer than any that fits, up to one that leaves a single interval.
    const int from = int(std::floor(std::log10((hi - lo) * MinTickPx / height))) - 1;
    Scale s;
    for (int power = from;; ++power) {
        const double p = std::pow(10.0, power);
        for (double m : {1.0, 2.0, 2.5, 5.0}) {
            const double step = m * p;
            const double l = widen ? std::floor(lo / step + Slack) * step : lo;
            const double h = widen ? std::ceil(hi / step - Slack) * step : hi;
            if (height * step / (h - l) < MinTickPx)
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

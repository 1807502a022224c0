#include "trend/Decimate.h"

#include <algorithm>

namespace trend
{

int Decimated::columnOf(qint64 ms) const
{
    if (columns <= 0 || ms < t0 || ms > t1)
        return -1;
    const qint64 span = std::max<qint64>(1, t1 - t0);
    return int(std::min<qint64>(columns - 1, (ms - t0) * columns / span));
}

bool Decimated::joins(int channel, int prevColumn, int column) const
{
    const auto &c = ch[size_t(channel)];
    if (prevColumn < 0 || c[size_t(prevColumn)].gapAfter || c[size_t(column)].gapBefore)
        return false;
    for (int i = prevColumn + 1; i < column; ++i)
        if (c[size_t(i)].broken())
            return false;
    return true;
}

std::vector<char> Decimated::silences() const
{
    std::vector<char> out = noAnswer;
    for (int c = 0; c < columns; ++c) {
        if (!noAnswer[size_t(c)])
            continue;
        for (int l = c - 1; l >= 0 && !polled[size_t(l)]; --l)
            out[size_t(l)] = 1;
        for (int r = c + 1; r < columns && !polled[size_t(r)]; ++r)
            out[size_t(r)] = 1;
    }
    return out;
}

Decimated Decimate(const Sample *begin, const Sample *end, qint64 t0, qint64 t1, int columns, qint64 gapMs)
{
    Decimated d;
    d.t0 = t0;
    d.t1 = t1;
    d.columns = std::max(0, columns);
    for (auto &c : d.ch)
        c.assign(size_t(d.columns), Column{});
    d.noAnswer.assign(size_t(d.columns), 0);
    d.polled.assign(size_t(d.columns), 0);

    const Sample *prev = nullptr;
    for (const Sample *s = begin; s != end; prev = s++) {
        const int col = d.columnOf(s->ms);
        if (col < 0)
            continue;
        const bool pause = prev && s->ms - prev->ms > gapMs;
        d.polled[size_t(col)] = 1;
        if (!s->answered())
            d.noAnswer[size_t(col)] = 1;
        for (int ch = 0; ch < Channels; ++ch) {
            Column &c = d.ch[size_t(ch)][size_t(col)];
            if (pause) {
                // The pause ends the line in the previous sample's column too.
                const int prevCol = d.columnOf(prev->ms);
                if (prevCol >= 0 && prevCol != col)
                    d.ch[size_t(ch)][size_t(prevCol)].gapAfter = true;
                if (c.count == 0)
                    c.gapBefore = true;
                else
                    c.gapAfter = true;
            }
            if (s->faulty(ch))
                c.fault = true;
            if (!s->has(ch)) {
                if (c.count == 0)
                    c.gapBefore = true;
                else
                    c.gapAfter = true;
                continue;
            }
            const qint32 v = s->tenths[ch];
            if (c.count == 0) {
                c.min = c.max = c.first = v;
            } else {
                c.min = std::min(c.min, v);
                c.max = std::max(c.max, v);
            }
            c.last = v;
            c.gapAfter = false;
            ++c.count;
        }
    }
    return d;
}

} // namespace trend

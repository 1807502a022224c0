#pragma once
// Min/max decimation: the samples of a time span reduced to one entry per
// pixel column and channel, so that a day of polls draws as fast as a minute.

#include "trend/TrendStore.h"

#include <algorithm>
#include <vector>

namespace trend
{

// One channel in one pixel column.
struct Column {
    int count = 0;                                // readings in the column
    qint32 min = 0, max = 0, first = 0, last = 0; // tenths, valid when count > 0
    bool gapBefore = false; // no reading (fault, no answer, a long pause) before the first one
    bool gapAfter = false;  // no reading after the last one
    bool fault = false;     // the module marked the channel faulty here, or up to the next poll

    // Samples fell here, none with a reading: the curve breaks.
    bool broken() const { return count == 0 && (gapBefore || fault); }
    bool operator==(const Column &) const = default;
};

struct Decimated {
    qint64 t0 = 0, t1 = 0; // the span, in ms since the epoch
    int columns = 0;
    std::array<std::vector<Column>, Channels> ch;
    std::vector<char> noAnswer; // per column: a poll without answer fell here
    std::vector<char> polled;   // per column: any poll fell here
    // Per column: asked and no answer, from such a poll up to the next poll of
    // the same run. Time before the first poll or between runs is not.
    std::vector<char> silent;
    std::vector<char> runStart; // per column: a poll after a break (a new run) fell here

    // The column a time falls in; -1 outside the span.
    int columnOf(qint64 ms) const
    {
        if (columns <= 0 || ms < t0 || ms > t1)
            return -1;
        return int(std::min<qint64>(columns - 1, (ms - t0) * columns / std::max<qint64>(1, t1 - t0)));
    }
    // The column may be joined to the one before with a line.
    bool joins(int channel, int prevColumn, int column) const;
    // The runs of columns, first and last, where flag(column) holds.
    template <typename F> std::vector<std::pair<int, int>> spans(F flag) const
    {
        std::vector<std::pair<int, int>> out;
        for (int c = 0; c < columns; ++c) {
            if (!flag(c))
                continue;
            if (!out.empty() && out.back().second == c - 1)
                out.back().second = c;
            else
                out.push_back({c, c});
        }
        return out;
    }
    // The grey bands, and a channel's fault spans.
    std::vector<std::pair<int, int>> silentSpans() const
    {
        return spans([this](int c) { return silent[size_t(c)] != 0; });
    }
    std::vector<std::pair<int, int>> faultSpans(int channel) const
    {
        return spans([this, channel](int c) { return ch[size_t(channel)][size_t(c)].fault; });
    }
};

// Folds samples in time order into the columns of a span, so that polls that
// arrive later are added to what was decimated before.
class Decimator
{
public:
    void reset(qint64 t0, qint64 t1, int columns, qint64 gapMs);
    bool isFor(qint64 t0, qint64 t1, int columns, qint64 gapMs) const;
    void add(const Sample &s);
    // The same for samples [begin, end), the polls that follow one in its
    // column folded in a row: a day decimated again at each move of the span.
    void add(const Sample *begin, const Sample *end);
    // The store's samples [from, to), folding its blocks where they fit.
    void add(const TrendStore &store, qsizetype from, qsizetype to);
    const Decimated &result() const { return m_d; }

private:
    void addRuns(const Sample *s, const Sample *end, const TrendStore *store);

    Decimated m_d;
    qint64 m_gapMs = 0;
    qint64 m_prevMs = 0;
    bool m_havePrev = false;
    bool m_prevSilent = false;
    quint8 m_prevFaults = 0;
    int m_prevCol = -1;
};

// Samples [begin, end) in time order. A step between two samples longer than
// gapMs breaks every curve, as a poll without answer does.
Decimated Decimate(const Sample *begin, const Sample *end, qint64 t0, qint64 t1, int columns, qint64 gapMs);
// All of a store's samples.
Decimated Decimate(const TrendStore &store, qint64 t0, qint64 t1, int columns, qint64 gapMs);

} // namespace trend

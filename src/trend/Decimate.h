#pragma once
// Min/max decimation: the samples of a time span reduced to one entry per
// pixel column and channel, so that a day of polls draws as fast as a minute.

#include "trend/TrendStore.h"

#include <vector>

namespace trend
{

// One channel in one pixel column.
struct Column {
    int count = 0;                                // readings in the column
    qint32 min = 0, max = 0, first = 0, last = 0; // tenths, valid when count > 0
    bool gapBefore = false; // no reading (fault, no answer, a long pause) before the first one
    bool gapAfter = false;  // no reading after the last one
    bool fault = false;     // the module marked the channel faulty here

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

    // The column a time falls in; -1 outside the span.
    int columnOf(qint64 ms) const;
    // The column may be joined to the one before with a line.
    bool joins(int channel, int prevColumn, int column) const;
    // The columns of the silences: each run of polls without answer, widened
    // over the unpolled columns up to the polls around it.
    std::vector<char> silences() const;
};

// Folds samples in time order into the columns of a span, so that polls that
// arrive later are added to what was decimated before.
class Decimator
{
public:
    void reset(qint64 t0, qint64 t1, int columns, qint64 gapMs);
    bool isFor(qint64 t0, qint64 t1, int columns, qint64 gapMs) const;
    void add(const Sample &s);
    const Decimated &result() const { return m_d; }

private:
    Decimated m_d;
    qint64 m_gapMs = 0;
    qint64 m_prevMs = 0;
    bool m_havePrev = false;
};

// Samples [begin, end) in time order. A step between two samples longer than
// gapMs breaks every curve, as a poll without answer does.
Decimated Decimate(const Sample *begin, const Sample *end, qint64 t0, qint64 t1, int columns, qint64 gapMs);

} // namespace trend

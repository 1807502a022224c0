#include "trend/Decimate.h"

#include <algorithm>

namespace trend
{

namespace
{

// A channel's reading of one poll into its column; none (a fault, no
// answer) breaks the line there.
inline void fold(Column &c, qint32 v)
{
    if (v == NoValue) {
        if (c.count == 0)
            c.gapBefore = true;
        else
            c.gapAfter = true;
        return;
    }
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

} // namespace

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

void Decimator::reset(qint64 t0, qint64 t1, int columns, qint64 gapMs)
{
    m_d = Decimated();
    m_d.t0 = t0;
    m_d.t1 = t1;
    m_d.columns = std::max(0, columns);
    for (auto &c : m_d.ch)
        c.assign(size_t(m_d.columns), Column{});
    m_d.noAnswer.assign(size_t(m_d.columns), 0);
    m_d.polled.assign(size_t(m_d.columns), 0);
    m_d.silent.assign(size_t(m_d.columns), 0);
    m_d.runStart.assign(size_t(m_d.columns), 0);
    m_gapMs = gapMs;
    m_havePrev = false;
    m_prevSilent = false;
    m_prevFaults = 0;
}

bool Decimator::isFor(qint64 t0, qint64 t1, int columns, qint64 gapMs) const
{
    return m_d.t0 == t0 && m_d.t1 == t1 && m_d.columns == columns && m_gapMs == gapMs;
}

void Decimator::add(const Sample &s)
{
    const qint64 step = s.ms - m_prevMs;
    const bool pause = m_havePrev && step > m_gapMs && !(m_prevSilent && step <= m_gapMs + NoAnswerWaitMs);
    const int prevCol = m_havePrev ? m_prevCol : -1;
    const bool prevBefore = m_havePrev && m_prevMs < m_d.t0; // the span begins after it
    const bool prevSilent = m_prevSilent;
    const quint8 prevFaults = m_prevFaults;
    m_havePrev = true;
    m_prevMs = s.ms;
    m_prevSilent = !s.answered();
    m_prevFaults = s.faults;
    const int col = m_d.columnOf(s.ms);
    m_prevCol = col;
    if (col < 0)
        return;
    // What the poll before said holds up to this one, within a run: the
    // columns between are its silence or its faults.
    if (!pause && (prevCol >= 0 || prevBefore)) {
        for (int c = prevBefore ? 0 : prevCol + 1; c < col; ++c) {
            if (prevSilent)
                m_d.silent[size_t(c)] = 1;
            for (int ch = 0; ch < Channels; ++ch)
                if (prevFaults & (1u << ch))
                    m_d.ch[size_t(ch)][size_t(c)].fault = true;
        }
    }
    m_d.polled[size_t(col)] = 1;
    if (pause)
        m_d.runStart[size_t(col)] = 1;
    if (!s.answered())
        m_d.noAnswer[size_t(col)] = m_d.silent[size_t(col)] = 1;
    for (int ch = 0; ch < Channels; ++ch) {
        Column &c = m_d.ch[size_t(ch)][size_t(col)];
        if (pause) {
            // The pause ends the line in the previous sample's column too.
            if (prevCol >= 0 && prevCol != col)
                m_d.ch[size_t(ch)][size_t(prevCol)].gapAfter = true;
            if (c.count == 0)
                c.gapBefore = true;
            else
                c.gapAfter = true;
        }
        if (s.faulty(ch))
            c.fault = true;
        fold(c, s.tenths[size_t(ch)]);
    }
}

void Decimator::add(const Sample *s, const Sample *end)
{
    while (s != end) {
        add(*s++);
        const int col = m_prevCol;
        if (col < 0)
            continue;
        // The polls after it in its column that were answered, without a
        // fault or a break, add nothing but their readings; colEnd is where
        // columnOf() starts the next column.
        const qint64 span = std::max<qint64>(1, m_d.t1 - m_d.t0);
        const qint64 colEnd = col + 1 < m_d.columns
                                  ? m_d.t0 + ((col + 1) * span + m_d.columns - 1) / m_d.columns
                                  : m_d.t1 + 1;
        const Sample *run = s;
        for (qint64 prev = m_prevMs; run != end && run->ms >= prev && run->ms < colEnd && run->ms - prev <= m_gapMs &&
                                     run->answered() && run->faults == 0;
             ++run)
            prev = run->ms;
        if (run == s)
            continue;
        for (int ch = 0; ch < Channels; ++ch) {
            Column c = m_d.ch[size_t(ch)][size_t(col)];
            for (const Sample *p = s; p != run; ++p)
                fold(c, p->tenths[size_t(ch)]);
            m_d.ch[size_t(ch)][size_t(col)] = c;
        }
        m_prevMs = run[-1].ms;
        m_prevSilent = false;
        m_prevFaults = 0;
        s = run;
    }
}

Decimated Decimate(const Sample *begin, const Sample *end, qint64 t0, qint64 t1, int columns, qint64 gapMs)
{
    Decimator d;
    d.reset(t0, t1, columns, gapMs);
    d.add(begin, end);
    return d.result();
}

} // namespace trend

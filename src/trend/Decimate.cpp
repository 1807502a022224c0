#include "trend/Decimate.h"

#include <algorithm>
#include <bit>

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
    m_prevSilent = s.silent();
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
    if (!s.skipped)
        m_d.polled[size_t(col)] = 1;
    if (pause)
        m_d.runStart[size_t(col)] = 1;
    if (s.silent())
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

void Decimator::add(const Sample *begin, const Sample *end)
{
    addRuns(begin, end, nullptr);
}

void Decimator::add(const TrendStore &store, qsizetype from, qsizetype to)
{
    addRuns(store.data() + from, store.data() + to, &store);
}

namespace
{

using Lanes = std::array<qint32, Channels>;

// Lane by lane, into a copy: the loops vectorize and the run's lanes stay in
// registers.
Lanes lanesMin(Lanes a, const Lanes &b)
{
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = b[i] < a[i] ? b[i] : a[i];
    return a;
}
Lanes lanesMax(Lanes a, const Lanes &b)
{
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = b[i] > a[i] ? b[i] : a[i];
    return a;
}

quint8 noReadingOf(const Sample &s)
{
    const Lanes v = s.tenths;
    unsigned any = 0;
    for (const qint32 x : v)
        any |= unsigned(x == NoValue);
    if (!any)
        return 0;
    quint8 none = 0;
    for (int ch = 0; ch < Channels; ++ch)
        if (!s.has(ch))
            none |= quint8(1u << ch);
    return none;
}

// Consecutive polls of a run in one column on which each channel has a
// reading in every poll or in none; its lanes' min and max are kept apart.
struct Piece {
    const Sample *first = nullptr, *last = nullptr;
    int count = 0;
    quint8 noReading = 0; // bit ch: channel ch has none
};

// Into a column, as its polls added one by one would.
void foldInto(std::array<std::vector<Column>, Channels> &ch, int col, const Piece &piece, const Lanes min,
              const Lanes max)
{
    for (int i = 0; i < Channels; ++i) {
        Column &c = ch[size_t(i)][size_t(col)];
        if (piece.noReading & (1u << i)) {
            fold(c, NoValue);
            continue;
        }
        if (c.count == 0) {
            c.min = min[size_t(i)];
            c.max = max[size_t(i)];
            c.first = piece.first->tenths[size_t(i)];
        } else {
            c.min = std::min(c.min, min[size_t(i)]);
            c.max = std::max(c.max, max[size_t(i)]);
        }
        c.last = piece.last->tenths[size_t(i)];
        c.gapAfter = false;
        c.count += piece.count;
    }
}

} // namespace

void Decimator::addRuns(const Sample *s, const Sample *end, const TrendStore *store)
{
    while (s != end) {
        add(*s++);
        const int col = m_prevCol;
        if (col < 0)
            continue;
        // The polls after it in its column that were answered, without a
        // fault or a break, add nothing but their readings; colEnd is where
        // columnOf() starts the next column. Where a store sums them up in
        // blocks, whole blocks are folded at once.
        const qint64 span = std::max<qint64>(1, m_d.t1 - m_d.t0);
        const qint64 colEnd = col + 1 < m_d.columns
                                  ? m_d.t0 + ((col + 1) * span + m_d.columns - 1) / m_d.columns
                                  : m_d.t1 + 1;
        Piece piece;
        Lanes min{}, max{};
        const Sample *p = s;
        qsizetype i = store ? p - store->data() : 0; // p's index in the store
        qint64 prev = m_prevMs;
        while (p != end && p->ms >= prev && p->ms - prev <= m_gapMs) {
            // The largest block that starts here and lies in the run.
            const Block *block = nullptr;
            qsizetype n = 1;
            if (store) {
                size_t level = 0;
                while (level < TrendStore::BlockSizes.size() &&
                       (i & (TrendStore::BlockSizes[level] - 1)) == 0)
                    ++level;
                while (level-- > 0 && !block) {
                    n = TrendStore::BlockSizes[level];
                    const Block &b = store->blocks(int(level))[size_t(i) >> std::countr_zero(size_t(n))];
                    if (end - p >= n && b.whole() && b.longestStepMs <= m_gapMs && b.lastMs < colEnd)
                        block = &b;
                }
            }
            quint8 none = 0;
            if (block) {
                none = block->noReading;
                prev = block->lastMs;
            } else {
                if (p->ms >= colEnd || !p->answered() || p->faults != 0)
                    break;
                n = 1;
                none = noReadingOf(*p);
                prev = p->ms;
            }
            const Lanes &lo = block ? block->min : p->tenths;
            const Lanes &hi = block ? block->max : p->tenths;
            if (piece.count > 0 && none == piece.noReading) {
                piece.last = p + n - 1;
                piece.count += int(n);
                min = lanesMin(min, lo);
                max = lanesMax(max, hi);
            } else {
                if (piece.count > 0)
                    foldInto(m_d.ch, col, piece, min, max);
                piece = {p, p + n - 1, int(n), none};
                min = lo;
                max = hi;
            }
            p += n;
            i += n;
        }
        if (p == s)
            continue;
        foldInto(m_d.ch, col, piece, min, max);
        m_prevMs = prev;
        m_prevSilent = false;
        m_prevFaults = 0;
        s = p;
    }
}

Decimated Decimate(const Sample *begin, const Sample *end, qint64 t0, qint64 t1, int columns, qint64 gapMs)
{
    Decimator d;
    d.reset(t0, t1, columns, gapMs);
    d.add(begin, end);
    return d.result();
}

Decimated Decimate(const TrendStore &store, qint64 t0, qint64 t1, int columns, qint64 gapMs)
{
    Decimator d;
    d.reset(t0, t1, columns, gapMs);
    d.add(store, 0, store.size());
    return d.result();
}

} // namespace trend

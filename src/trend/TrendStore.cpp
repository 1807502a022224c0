/*
 * Turns log rows into compact samples and back. append() is the only writer: it stores the sample,
 * folds it into the open block of each level, then updates the counts. The other methods rely on
 * what it guarantees, times that never go back and status words found by index. typicalStepMs()
 * feeds breakMs(), which tells the chart where a curve is interrupted.
 */
#include "trend/TrendStore.h"

#include "modbus/Master.h"

#include <algorithm>

namespace trend
{

void TrendStore::append(const tq84::LogRow &row)
{
    Sample s;
    s.ms = row.time.toMSecsSinceEpoch();
    // The curves need time in order; a clock set back must not fold them over.
    if (!m_samples.empty())
        s.ms = std::max(s.ms, m_samples.back().ms);
    else
        m_utcOffsetS = row.time.offsetFromUtc();
    // The list starts with "ok", so index 0 means answered. Capping at 255 keeps a later word from
    // wrapping round to 0: word 256 would otherwise read as "ok".
    qsizetype word = m_statusWords.indexOf(row.status);
    if (word < 0) {
        word = m_statusWords.size();
        m_statusWords << row.status;
    }
    s.status = quint8(std::min<qsizetype>(word, 255));
    s.station = quint8(row.station);
    s.skipped = row.status == modbus::StatusWord(modbus::Status::Skipped);
    for (int ch = 0; ch < Channels; ++ch) {
        if (row.fault[ch])
            s.faults |= quint8(1u << ch);
        else if (row.answered() && row.tenths[ch])
            s.tenths[ch] = *row.tenths[ch];
    }
    if (row.latencyMs)
        s.latencyMs = float(*row.latencyMs);
    m_samples.push_back(s);
    quint8 noReading = 0;
    for (int ch = 0; ch < Channels; ++ch)
        if (!s.has(ch))
            noReading |= quint8(1u << ch);
    // The sample is already stored, hence size() - 1 for its index. At block size 8, samples 0 to
    // 7 share block 0 and sample 8 opens block 1.
    for (size_t level = 0; level < BlockSizes.size(); ++level) {
        std::vector<Block> &blocks = m_blocks[level];
        if ((m_samples.size() - 1) % size_t(BlockSizes[level]) == 0) {
            blocks.emplace_back();
            // Seeding with this sample's own time makes its first step 0, so the step from the
            // previous block counts in neither.
            blocks.back().lastMs = s.ms;
            blocks.back().min = blocks.back().max = s.tenths;
        }
        Block &b = blocks.back();
        b.longestStepMs = std::max(b.longestStepMs, s.ms - b.lastMs);
        b.lastMs = s.ms;
        // A channel without reading in some sample: its lanes are not used.
        for (size_t ch = 0; ch < size_t(Channels); ++ch) {
            b.min[ch] = std::min(b.min[ch], s.tenths[ch]);
            b.max[ch] = std::max(b.max[ch], s.tenths[ch]);
        }
        b.noReading |= noReading;
        b.reading |= quint8(~noReading);
        b.clean = b.clean && s.answered() && s.faults == 0;
    }

    // A skipped poll stays in the samples and blocks but was never asked, so it leaves the counts
    // alone.
    if (s.skipped)
        return;
    ++m_counts.polls;
    if (row.status == modbus::StatusWord(modbus::Status::NoAnswer))
        ++m_counts.timeouts;
    else if (!row.answered())
        ++m_counts.errors;
    if (row.latencyMs)
        m_counts.lastLatencyMs = *row.latencyMs;
}

void TrendStore::reserve(qsizetype n)
{
    m_samples.reserve(size_t(n));
    for (size_t level = 0; level < BlockSizes.size(); ++level)
        m_blocks[level].reserve(size_t(n / BlockSizes[level] + 1));
}

// The binary search needs the time order append() keeps. Among equal times it finds the first;
// past the last sample it returns size().
qsizetype TrendStore::lowerBound(qint64 ms) const
{
    const auto it = std::lower_bound(m_samples.begin(), m_samples.end(), ms,
                                     [](const Sample &s, qint64 t) { return s.ms < t; });
    return qsizetype(it - m_samples.begin());
}

tq84::LogRow TrendStore::row(qsizetype i) const
{
    const Sample &s = at(i);
    tq84::LogRow row;
    row.time = QDateTime::fromMSecsSinceEpoch(s.ms, Qt::OffsetFromUTC, m_utcOffsetS);
    row.station = s.station;
    row.status = m_statusWords.value(s.status);
    for (int ch = 0; ch < Channels; ++ch) {
        row.fault[ch] = s.faulty(ch);
        if (s.has(ch))
            row.tenths[ch] = s.tenths[ch];
    }
    if (s.latencyMs >= 0)
        row.latencyMs = double(s.latencyMs);
    return row;
}

QByteArray TrendStore::csv(qint64 fromMs, qint64 toMs) const
{
    QByteArray out = tq84::LogCsvHeader().toUtf8() + '\n';
    for (qsizetype i = lowerBound(fromMs); i < size() && at(i).ms <= toMs; ++i)
        out += tq84::FormatLogRow(row(i)).toUtf8() + '\n';
    return out;
}

// At most the first 100 steps count, so the result is fixed from sample 101 on, and with it
// breakMs(), a change of which makes the chart decimate afresh. Steps of 1000, 1000, 5000 and 1000
// ms give 1000, hence a break beyond 8000 ms.
qint64 TrendStore::typicalStepMs() const
{
    std::vector<qint64> steps;
    for (size_t i = 1; i < m_samples.size() && steps.size() < 100; ++i)
        steps.push_back(m_samples[i].ms - m_samples[i - 1].ms);
    if (steps.empty())
        return 1000;
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return std::max<qint64>(1, steps[steps.size() / 2]);
}

} // namespace trend

#pragma once
// Every poll of a session, kept compactly: a day at one poll a second is
// 86,400 samples, a few megabytes. The curves draw from it through Decimate().

#include "module/LogCsv.h"

#include <QString>
#include <QStringList>
#include <array>
#include <climits>
#include <vector>

namespace trend
{

using tq84::Channels;
constexpr qint32 NoValue = INT32_MIN; // a fault or a poll without answer
// A poll without answer holds the next one up by its timeout and retries: a
// longer step after it, up to this much beyond the usual break, is still the
// same run (asked, no answer), not a break in polling.
constexpr qint64 NoAnswerWaitMs = 60'000;

struct Sample {
    qint64 ms = 0; // since the epoch
    std::array<qint32, Channels> tenths{NoValue, NoValue, NoValue, NoValue,
                                        NoValue, NoValue, NoValue, NoValue};
    quint8 faults = 0;      // bit ch: the module marked channel ch faulty
    quint8 status = 0;      // index into the store's status words; 0 is "ok"
    quint8 station = 0;     // the one that answered, else the one asked
    // Not asked: the station had stopped answering and was asked less often.
    // Nothing is known of it, as between two runs, but polling went on.
    bool skipped = false;
    float latencyMs = -1.f; // below 0: none

    bool answered() const { return status == 0; }
    // Asked, and no answer: silence up to the next poll.
    bool silent() const { return !answered() && !skipped; }
    bool has(int ch) const { return tenths[ch] != NoValue; }
    bool faulty(int ch) const { return faults & (1u << ch); }
};

// Consecutive samples summed up: a span with many polls a pixel column folds
// them a block at a time instead of poll by poll.
struct Block {
    qint64 lastMs = 0;
    qint64 longestStepMs = 0;              // between two of its samples (a store's never go back)
    std::array<qint32, Channels> min, max; // of the channels with a reading in each sample
    quint8 noReading = 0;                  // bit ch: a sample without reading on channel ch
    quint8 reading = 0;                    // bit ch: a sample with one
    bool clean = true;                     // every sample answered, none faulty

    // Every channel has a reading in each sample or in none, in polls that
    // add nothing but readings.
    bool whole() const { return clean && (noReading & reading) == 0; }
};

// Counts of the polls as the status line shows them.
struct PollCounts {
    qint64 polls = 0, timeouts = 0, errors = 0;
    double lastLatencyMs = -1; // below 0: none yet
};

class TrendStore
{
public:
    void append(const tq84::LogRow &row);
    void reserve(qsizetype n);

    qsizetype size() const { return qsizetype(m_samples.size()); }
    bool isEmpty() const { return m_samples.empty(); }
    const Sample &at(qsizetype i) const { return m_samples[size_t(i)]; }
    const Sample *data() const { return m_samples.data(); }
    qint64 firstMs() const { return m_samples.empty() ? 0 : m_samples.front().ms; }
    qint64 lastMs() const { return m_samples.empty() ? 0 : m_samples.back().ms; }
    // Block k of a level sums samples [k * size, (k + 1) * size); the last
    // one may be short of its size yet. The sizes are powers of two, each
    // level's a multiple of the one before.
    static constexpr std::array<qsizetype, 3> BlockSizes{8, 32, 256};
    const std::vector<Block> &blocks(int level) const { return m_blocks[size_t(level)]; }
    // The first sample at or after ms.
    qsizetype lowerBound(qint64 ms) const;

    // Sample i as the row the log would hold (local time).
    tq84::LogRow row(qsizetype i) const;
    // The rows of [fromMs, toMs] in the log's CSV, header first.
    QByteArray csv(qint64 fromMs, qint64 toMs) const;

    // The typical time between two polls: the median of the first steps.
    qint64 typicalStepMs() const;
    // A step between two polls longer than this breaks the curves: polls
    // were missed (the program was not running, or the log was paused). A
    // port reopened or a busy machine holds a poll up by a second or two,
    // which is no break.
    qint64 breakMs() const { return 3 * typicalStepMs() + 5000; }
    const PollCounts &counts() const { return m_counts; }
    // The offset from UTC of the first row: the times are shown in it.
    int utcOffsetS() const { return m_utcOffsetS; }

private:
    std::vector<Sample> m_samples;
    std::array<std::vector<Block>, BlockSizes.size()> m_blocks;
    QStringList m_statusWords{QStringLiteral("ok")};
    PollCounts m_counts;
    int m_utcOffsetS = 0;
};

} // namespace trend

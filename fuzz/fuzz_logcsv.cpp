// A temperature log from anywhere, read as the trend reads it and drawn as it
// draws it. A log refused names its line and keeps no rows; a log accepted
// holds only values its cells say, writes back as the same rows, and draws:
// every reading falls in a column between its neighbours' extremes, and the
// axis' grid covers the range.
#include "FuzzInput.h"

#include "module/LogCsv.h"
#include "trend/Decimate.h"
#include "trend/Scale.h"
#include "trend/TrendStore.h"

#include <algorithm>
#include <climits>
#include <cmath>

using fuzz::require;

namespace {

bool sameRow(const tq84::LogRow &a, const tq84::LogRow &b)
{
    const bool latency = a.latencyMs.has_value() == b.latencyMs.has_value() &&
                         (!a.latencyMs || std::fabs(*a.latencyMs - *b.latencyMs) <= 0.05 + 1e-9 * *a.latencyMs);
    return a.time == b.time && a.time.offsetFromUtc() == b.time.offsetFromUtc() && a.station == b.station &&
           a.tenths == b.tenths && a.fault == b.fault && a.status == b.status && latency;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const tq84::LogParse log = tq84::ParseLogCsv(text);
    if (!log.ok()) {
        require(log.rows.isEmpty(), "a refused log keeps no rows");
        require(log.errorLine >= 1 && log.errorLine <= text.count('\n') + 1, "a refusal names a line of the file");
        require(log.error.startsWith(QStringLiteral("line %1: ").arg(log.errorLine)), "a refusal says its line");
        return 0;
    }

    // The rows against their own lines: after the header, every line that is not empty.
    QList<QStringList> lines;
    const QList<QByteArray> raw = text.split('\n');
    for (qsizetype i = 1; i < raw.size(); ++i) {
        QString line = QString::fromUtf8(raw[i]);
        while (line.endsWith(u'\r'))
            line.chop(1);
        if (!line.isEmpty())
            lines << line.split(u',');
    }
    require(lines.size() == log.rows.size(), "one row per line");

    QByteArray again = tq84::LogCsvHeader().toUtf8() + '\n';
    for (qsizetype i = 0; i < log.rows.size(); ++i) {
        const tq84::LogRow &row = log.rows[i];
        const QStringList &cells = lines[i];
        require(row.time.isValid() && row.station >= 0 && row.station <= 255, "a row has a time and a station");
        require(modbus::IsStatusWord(row.status), "a row's status is a status word");
        for (int ch = 0; ch < tq84::Channels; ++ch) {
            if (!row.tenths[ch])
                continue;
            require(!row.fault[ch] && row.answered(), "a value only where the module gave one");
            bool ok = false;
            const double degrees = cells[2 + ch].toDouble(&ok);
            require(ok && std::lround(degrees * 10) == *row.tenths[ch], "a value is its cell's");
        }
        if (row.latencyMs)
            require(std::isfinite(*row.latencyMs) && *row.latencyMs >= 0, "a latency is a time");
        again += tq84::FormatLogRow(row).toUtf8() + '\n';
    }
    const tq84::LogParse back = tq84::ParseLogCsv(again);
    require(back.ok() && back.rows.size() == log.rows.size(), "the rows written again are read");
    for (qsizetype i = 0; i < log.rows.size(); ++i)
        require(sameRow(log.rows[i], back.rows[i]), "a row written again reads the same");

    // Drawn as the trend draws a log: in time order.
    QList<tq84::LogRow> rows = log.rows;
    std::stable_sort(rows.begin(), rows.end(), [](const tq84::LogRow &a, const tq84::LogRow &b) {
        return a.time.toMSecsSinceEpoch() < b.time.toMSecsSinceEpoch();
    });
    trend::TrendStore store;
    for (const tq84::LogRow &r : rows)
        store.append(r);
    if (store.isEmpty())
        return 0;
    constexpr int Columns = 300;
    const trend::Decimated d =
        trend::Decimate(store, store.firstMs(), store.lastMs(), Columns, store.breakMs());
    const trend::Decimated polls = trend::Decimate(store.data(), store.data() + store.size(), store.firstMs(),
                                                   store.lastMs(), Columns, store.breakMs());
    require(d.ch == polls.ch && d.noAnswer == polls.noAnswer && d.polled == polls.polled &&
                d.silent == polls.silent && d.runStart == polls.runStart,
            "the store's blocks decimate as its polls do");
    qint32 lo = INT32_MAX, hi = INT32_MIN;
    for (int ch = 0; ch < tq84::Channels; ++ch) {
        qint64 readings = 0, counted = 0;
        for (qsizetype i = 0; i < store.size(); ++i)
            if (store.at(i).has(ch)) {
                ++readings;
                lo = std::min(lo, store.at(i).tenths[ch]);
                hi = std::max(hi, store.at(i).tenths[ch]);
            }
        require(d.ch[ch].size() == size_t(Columns), "a column for every pixel");
        for (const trend::Column &c : d.ch[ch]) {
            counted += c.count;
            if (c.count)
                require(c.min <= c.first && c.first <= c.max && c.min <= c.last && c.last <= c.max,
                        "a column's ends lie within its extremes");
        }
        require(counted == readings, "every reading falls in a column");
    }
    if (lo <= hi) {
        const trend::Scale s = trend::RoundScale(lo / 10.0, hi / 10.0, 400, true);
        // Within the scale's own slack for steps not exact in binary (19.2 is 192 * 0.1 + 4e-15).
        const double slack = s.step * 1e-9;
        require(s.step > 0 && s.lo <= lo / 10.0 + slack && s.hi >= hi / 10.0 - slack, "the axis covers the readings");
        require(s.ticks.size() == s.labels.size() && s.ticks.size() <= 400 / trend::MinTickPx + 2,
                "a label per grid line, lines apart");
        for (double t : s.ticks)
            require(t >= s.lo - 1e-9 && t <= s.hi + 1e-9, "grid lines within the axis");
    }
    return 0;
}

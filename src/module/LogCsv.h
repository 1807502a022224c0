#pragma once
// The temperature log as CSV: what `tq84ctl log` writes and `tq84-trend` reads.
//
//   time,station,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8,faults,status,latency_ms
//   2026-12-31T08:00:00.125+01:00,2,23.8,24.1,,23.9,24.0,,24.2,24.3,3 6,ok,6.2
//
// A faulty channel is an empty cell and its number in `faults` (numbers
// separated by spaces). A poll without answer has every channel empty, no
// faults, its status and no latency. No cell ever needs quoting.

#include "module/Map.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <array>
#include <optional>

class QIODevice;

namespace platform
{
class AppendFile;
}

namespace tq84 {


struct LogRow
{
    QDateTime time;                                         // local time with its UTC offset
    int station = 0;
    std::array<std::optional<int>, Channels> tenths{};   // tenths of a degree; empty: fault or no answer
    std::array<bool, Channels> fault{};                  // the module marked the channel faulty
    QString status = QStringLiteral("ok");                  // "ok" or a word without commas (no-answer, bad-crc ...)
    std::optional<double> latencyMs;                        // request written to reply read

    bool answered() const { return status == QLatin1String("ok"); }
};

// The header line, without the line end.
QString LogCsvHeader();
// One row, without the line end.
QString FormatLogRow(const LogRow &row);
// An offset from UTC as the log writes it: "+01:00", "-05:30".
QString FormatUtcOffset(int seconds);
// ISO 8601 with milliseconds and the UTC offset: 2026-12-31T08:00:00.125+01:00.
QString FormatLogTime(const QDateTime &time);

struct LogParse
{
    QList<LogRow> rows;
    QString error;     // empty when the whole file was read
    int errorLine = 0; // 1-based line of the first fault
    bool ok() const { return error.isEmpty(); }
};

// A log opened for more rows: a new file, or one with the log's header. An
// incomplete last row (a write cut short by a full disk) is cut back to the
// last whole row, so that the next row is never glued onto it.
struct LogAppend
{
    QString error;            // why the file was left alone (not a log, cannot be opened)
    bool needsHeader = false; // new or empty
    qint64 cutBytes = 0;      // bytes of an incomplete last row that were cut off
};
LogAppend OpenLogForAppend(platform::AppendFile &file, const QString &path);

// What a log may hold: a row is about 100 bytes; a month at one poll a second
// is some 250 MiB.
inline constexpr qint64 MaxLogLineBytes = 4096;
inline constexpr qint64 MaxLogBytes = qint64(256) << 20;

// Reads a whole log; stops at the first malformed line and says which.
LogParse ParseLogCsv(QIODevice &in);
LogParse ParseLogCsv(const QByteArray &text);

} // namespace tq84

/*
 * Turns polls of the module into lines of CSV text and reads such text back with strict checks.
 * FormatLogRow and ParseLogCsv share the column positions below, and LogCsvHeader is both the line
 * put at the top and the text that decides whether a file is a log at all. OpenLogForAppend makes
 * that decision from the first bytes of a file before it cuts anything. The reader takes one line
 * at a time, carries no state but the line number, the byte total and the header flag, and gives
 * up everything it has gathered at the first bad line.
 */
#include "module/LogCsv.h"

#include "modbus/Master.h"
#include "platform/Files.h"

#include <QBuffer>
#include <QIODevice>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace tq84
{

namespace
{

// Each position follows from the one before: with 8 channels they fill cells 2 to 9, faults is 10,
// status 11, latency 12, and a row has 13 cells. LogCsvHeader and FormatLogRow append in this same
// order, so a new column has to go into all three.
constexpr int ColTime = 0, ColStation = 1, ColFirstChannel = 2;
constexpr int ColFaults = ColFirstChannel + Channels, ColStatus = ColFaults + 1,
              ColLatency = ColStatus + 1;
constexpr int Columns = ColLatency + 1;

// One decimal, optional sign; nothing else a spreadsheet might have made of it.
std::optional<int> parseTenths(const QString &cell)
{
    static const QRegularExpression form(QStringLiteral("^(-?)(\\d{1,4})\\.(\\d)$"));
    const auto m = form.match(cell);
    if (!m.hasMatch())
        return std::nullopt;
    // The sign is applied last because the whole part alone cannot carry it: "-0.5" gives 0 * 10 +
    // 5 = 5, then -5. Four digits at most keep the value within 99999.
    const int value = m.captured(2).toInt() * 10 + m.captured(3).toInt();
    return m.captured(1).isEmpty() ? value : -value;
}

} // namespace

QString LogCsvHeader()
{
    QStringList cols{QStringLiteral("time"), QStringLiteral("station")};
    for (int ch = 1; ch <= Channels; ++ch)
        cols << QStringLiteral("ch%1").arg(ch);
    cols << QStringLiteral("faults") << QStringLiteral("status") << QStringLiteral("latency_ms");
    return cols.join(u',');
}

QString FormatUtcOffset(int seconds)
{
    // The magnitude is split, not the signed value, so the minus appears once: -19800 s is 330
    // minutes, written "-05:30". Seconds short of a full minute are dropped.
    const int minutes = (seconds < 0 ? -seconds : seconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(QLatin1String(seconds < 0 ? "-" : "+"))
        .arg(minutes / 60, 2, 10, QChar(u'0'))
        .arg(minutes % 60, 2, 10, QChar(u'0'));
}

QString FormatLogTime(const QDateTime &time)
{
    // Qt writes "Z" for UTC; the offset is spelt out the same way at every place.
    const int offset = time.offsetFromUtc();
    return time.toOffsetFromUtc(offset).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           FormatUtcOffset(offset);
}

QString FormatLogRow(const LogRow &row)
{
    QStringList cells{FormatLogTime(row.time), QString::number(row.station)};
    QStringList faults;
    for (int ch = 0; ch < Channels; ++ch) {
        // A fault wins over a value, so a faulty channel never shows a number. The status is not
        // looked at here: a value in a row that is not "ok" would be written, and ParseLogCsv
        // refuses such a row.
        cells << (row.tenths[ch] && !row.fault[ch] ? TenthsTextFixed(*row.tenths[ch]) : QString());
        if (row.fault[ch])
            faults << QString::number(ch + 1);
    }
    cells << faults.join(u' ') << row.status
          << (row.latencyMs ? QString::number(*row.latencyMs, 'f', 1) : QString());
    return cells.join(u',');
}

LogAppend OpenLogForAppend(platform::AppendFile &file, const QString &path)
{
    LogAppend r;
    if (const platform::Expected<> opened = file.open(path); !opened) {
        r.error = opened.error();
        return r;
    }
    const qint64 size = file.size();
    r.needsHeader = size <= 0; // new, empty, or no regular file (a device)
    if (size <= 0)
        return r;
    const QByteArray header = LogCsvHeader().toUtf8();
    // Four bytes more than the header: three for a byte order mark, one for the character behind
    // the header. That character must end the line, so a file whose first line merely begins like
    // the header, with a further column for instance, is not taken for a log.
    QByteArray head = file.read(0, header.size() + 4);
    if (head.startsWith("\xEF\xBB\xBF"))
        head.remove(0, 3);
    const char after = head.size() > header.size() ? head[header.size()] : '\n';
    if (!head.startsWith(header) || (after != '\n' && after != '\r')) {
        r.error = QStringLiteral("%1 exists and is not a temperature log: left as it is").arg(path);
        return r;
    }
    // Cutting comes only after the header has matched, so a file that is no log is never
    // shortened.
    const platform::Expected<qint64> cut = file.cutToLastLine();
    r.error = cut.error();
    r.cutBytes = cut ? *cut : 0;
    return r;
}

LogParse ParseLogCsv(QIODevice &in)
{
    LogParse result;
    // Rows read so far are dropped, so a caller gets either the whole log or none of it, with the
    // line to blame.
    const auto fail = [&](int line, const QString &why) {
        result.rows.clear();
        result.errorLine = line;
        result.error = QStringLiteral("line %1: %2").arg(line).arg(why);
        return result;
    };

    int line = 0;
    qint64 total = 0;
    bool sawHeader = false;
    for (;;) {
        // Bounded, for a file of any origin: a device that never ends, a
        // line that never does. Read until nothing comes, not by atEnd(),
        // which a pipe or a device says before its first read.
        const QByteArray bytes = in.readLine(MaxLogLineBytes + 2);
        if (bytes.isEmpty())
            break;
        ++line;
        total += bytes.size();
        // The size counts the line end. An overlong line arrives as a piece just above the limit
        // and is refused here, instead of its remainder being read as another row.
        if (bytes.size() > MaxLogLineBytes)
            return fail(line, QStringLiteral("longer than %1 bytes").arg(MaxLogLineBytes));
        if (total > MaxLogBytes)
            return fail(line, QStringLiteral("the log goes on past %1 MiB").arg(MaxLogBytes >> 20));
        QString text = QString::fromUtf8(bytes);
        while (text.endsWith(u'\n') || text.endsWith(u'\r'))
            text.chop(1);
        if (!sawHeader) {
            if (text.startsWith(QChar(0xFEFF)))
                text.remove(0, 1);
            if (text != LogCsvHeader())
                return fail(
                    line,
                    QStringLiteral("not a temperature log header (expected \"%1\")").arg(LogCsvHeader()));
            sawHeader = true;
            continue;
        }
        // Blank lines are passed over after the header only, and still count, so that errorLine
        // agrees with an editor.
        if (text.isEmpty())
            continue;

        const QStringList cells = text.split(u',');
        if (cells.size() != Columns)
            return fail(line, QStringLiteral("%1 cells, expected %2").arg(cells.size()).arg(Columns));

        LogRow row;
        row.time = QDateTime::fromString(cells[ColTime], Qt::ISODateWithMs);
        if (!row.time.isValid())
            return fail(line, QStringLiteral("bad time \"%1\"").arg(cells[ColTime]));
        bool ok = false;
        // Wider than the 1 ... 247 a module can be set to: the reader takes any number that fits a
        // byte.
        row.station = cells[ColStation].toInt(&ok);
        if (!ok || row.station < 0 || row.station > 255)
            return fail(line, QStringLiteral("bad station \"%1\"").arg(cells[ColStation]));

        row.status = cells[ColStatus];
        if (row.status.isEmpty())
            return fail(line, QStringLiteral("empty status"));
        // Ahead of the values: a misspelt "ok" would read as values without a reading.
        if (!modbus::IsStatusWord(row.status))
            return fail(line, QStringLiteral("unknown status '%1'").arg(row.status));

        // The faults have to be known before the channel cells are judged. "3 6" sets fault[2] and
        // fault[5]; a double space yields an empty piece, which is no number and fails the line.
        if (!cells[ColFaults].isEmpty()) {
            for (const QString &n : cells[ColFaults].split(u' ')) {
                const int ch = n.toInt(&ok);
                if (!ok || ch < 1 || ch > Channels)
                    return fail(line, QStringLiteral("bad fault list \"%1\"").arg(cells[ColFaults]));
                row.fault[ch - 1] = true;
            }
        }
        for (int ch = 0; ch < Channels; ++ch) {
            const QString &cell = cells[ColFirstChannel + ch];
            // An empty cell is accepted with or without a fault mark; tenths then stays empty.
            if (cell.isEmpty())
                continue;
            if (row.fault[ch] || !row.answered())
                return fail(line, QStringLiteral("ch%1 has a value but no reading").arg(ch + 1));
            row.tenths[ch] = parseTenths(cell);
            if (!row.tenths[ch])
                return fail(line, QStringLiteral("bad value \"%1\" in ch%2").arg(cell).arg(ch + 1));
        }

        if (!cells[ColLatency].isEmpty()) {
            const double ms = cells[ColLatency].toDouble(&ok);
            // toDouble takes "nan" and "inf" too: no time a reply took.
            if (!ok || !std::isfinite(ms) || ms < 0)
                return fail(line, QStringLiteral("bad latency \"%1\"").arg(cells[ColLatency]));
            row.latencyMs = ms;
        }
        result.rows << row;
    }
    // Reached only when not a single line came, since a first line other than the header has
    // already failed above.
    if (!sawHeader)
        return fail(1, QStringLiteral("empty file"));
    return result;
}

LogParse ParseLogCsv(const QByteArray &text)
{
    // QBuffer wants a QByteArray it could write to, hence the copy, which must be declared first
    // to outlive the buffer.
    QByteArray copy = text;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return ParseLogCsv(buffer);
}

} // namespace tq84

/*
 * Holds the logic of a commissioning run: the inventory as CSV text, the choice of stations, and
 * what a module should hold and probably does hold. Rows parsed from an earlier inventory feed a
 * Batch, which then offers the first station not yet used. CommissionWrites turns the template and
 * that station into writes; Holding replays their outcomes over the former settings, and
 * Differences compares two sets of settings. InventoryFor makes the row that goes back into the
 * text and, through Batch::add, uses up the station. Nothing here talks to a module or opens a
 * file.
 */
#include "module/Commission.h"

#include "module/LogCsv.h"

#include <QRegularExpression>

#include <algorithm>

namespace tq84 {

namespace {

// These places must match the order in InventoryHeader and FormatInventoryRow. With eight channels
// the offsets fill cells 6 to 13, the status is cell 14 and a row has 15 cells.
constexpr int ColTime = 0, ColId = 1, ColStation = 2, ColBaud = 3, ColFormat = 4, ColSensor = 5, ColOffsets = 6;
constexpr int ColStatus = ColOffsets + Channels, Columns = ColStatus + 1;

std::optional<int> offsetCell(const QString &cell)
{
    // Exactly one decimal is required: "-0.5" is taken and becomes -5, while "5" and "0.50" are
    // refused.
    static const QRegularExpression form(QStringLiteral("^-?\\d{1,2}\\.\\d$"));
    if (!form.match(cell).hasMatch())
        return std::nullopt;
    // Rounded, not cast, because a decimal times 10 may fall just below the whole number as a
    // double.
    return qRound(cell.toDouble() * 10);
}

} // namespace

QString InventoryHeader()
{
    QStringList cols{QStringLiteral("time"),   QStringLiteral("id"),     QStringLiteral("station"),
                     QStringLiteral("baud"),   QStringLiteral("format"), QStringLiteral("sensor")};
    for (int ch = 1; ch <= Channels; ++ch)
        cols << QStringLiteral("offset%1").arg(ch);
    cols << QStringLiteral("status");
    return cols.join(u',');
}

QString FormatInventoryRow(const InventoryRow &row)
{
    QStringList cells{FormatLogTime(row.time),    QString::number(row.id), QString::number(row.station),
                      QString::number(row.baud),  row.format,              row.sensor};
    for (int t : row.offsets)
        cells << TenthsTextFixed(t);
    cells << row.status;
    // Cells are joined without quoting and ParseInventory splits at every comma, so format, sensor
    // and status must not contain one.
    return cells.join(u',');
}

InventoryParse ParseInventory(const QByteArray &text)
{
    InventoryParse p;
    const QList<QByteArray> lines = text.split('\n');
    // The result keeps the rows read before the bad line; the error text is what makes ok() false.
    const auto fail = [&](int line, const QString &why) {
        p.errorLine = line;
        p.error = QStringLiteral("line %1: %2").arg(line).arg(why);
        return p;
    };
    if (text.trimmed().isEmpty())
        return p;
    if (QString::fromUtf8(lines[0]).trimmed() != InventoryHeader())
        return fail(1, QStringLiteral("not the inventory's header (%1)").arg(InventoryHeader()));
    for (int i = 1; i < lines.size(); ++i) {
        // Trimming also removes the CR of a file with CRLF line ends.
        const QString line = QString::fromUtf8(lines[i]).trimmed();
        // Blank lines are skipped but still counted, so i + 1 remains the line number an editor
        // shows.
        if (line.isEmpty())
            continue;
        const QStringList c = line.split(u',');
        if (c.size() != Columns)
            return fail(i + 1, QStringLiteral("%1 cells, not %2").arg(c.size()).arg(Columns));
        InventoryRow row;
        row.time = QDateTime::fromString(c[ColTime], Qt::ISODateWithMs);
        bool idOk = false, stationOk = false, baudOk = false;
        const uint id = c[ColId].toUInt(&idOk);
        row.station = c[ColStation].toInt(&stationOk);
        row.baud = c[ColBaud].toInt(&baudOk);
        // The ID's range is checked before it is narrowed to 16 bits, where 65536 would turn into
        // 0.
        if (!row.time.isValid() || !idOk || id > 0xFFFF || !stationOk || !baudOk)
            return fail(i + 1, QStringLiteral("a time, an ID, a station and a rate were expected"));
        row.id = quint16(id);
        row.format = c[ColFormat];
        row.sensor = c[ColSensor];
        for (int ch = 0; ch < Channels; ++ch) {
            const std::optional<int> t = offsetCell(c[ColOffsets + ch]);
            if (!t)
                return fail(i + 1, QStringLiteral("offset%1 \"%2\" is not degrees").arg(ch + 1).arg(c[ColOffsets + ch]));
            row.offsets[size_t(ch)] = *t;
        }
        row.status = c[ColStatus];
        p.rows << row;
    }
    return p;
}

Batch::Batch(const QList<int> &stations, const QList<InventoryRow> &earlier) : m_stations(stations)
{
    // Going through add() leaves out the failed rows, so their stations can be given again.
    for (const InventoryRow &r : earlier)
        add(r);
}

bool Batch::isDone(quint16 id, int station) const
{
    return m_done.contains(id, station);
}

QList<int> Batch::doneStations(quint16 id) const
{
    QList<int> stations = m_done.values(id);
    std::reverse(stations.begin(), stations.end()); // QMultiHash gives the latest first
    return stations;
}

std::optional<int> Batch::nextStation() const
{
    // Stations are offered in the order of the list, and asking does not reserve one: the same
    // station comes back until add() gets a good row for it.
    for (int s : m_stations)
        if (!m_given.contains(s))
            return s;
    return std::nullopt;
}

int Batch::freeStations() const
{
    int n = 0;
    for (int s : m_stations)
        n += !m_given.contains(s);
    return n;
}

void Batch::add(const InventoryRow &row)
{
    if (!row.ok())
        return;
    m_given.insert(row.station);
    m_done.insert(row.id, row.station);
}

Settings TemplateFor(const Settings &tmpl, int station)
{
    Settings s = tmpl;
    s.info.station = station;
    return s;
}

QList<Write> CommissionWrites(const Settings &tmpl, int station)
{
    // The station is always among the writes here, since each module gets its own.
    return RestoreWrites(TemplateFor(tmpl, station), true);
}

Settings Holding(const Settings &before, const QList<WriteEntry> &writes)
{
    Settings s = before;
    const int offsets = Register(Field::Offsets).reg;
    for (const WriteEntry &e : writes) {
        // A differing read-back counts as what the module holds, and a lost one as what was
        // written. The other outcomes give an empty list, so the loop below changes nothing.
        // Writes are replayed in order, so the last one to a register wins.
        const QList<quint16> &values = e.outcome == WriteOutcome::Differs       ? e.holds
                                       : e.outcome == WriteOutcome::Written ||
                                               e.outcome == WriteOutcome::NotReadBack
                                           ? e.write.values
                                           : QList<quint16>();
        for (int i = 0; i < values.size(); ++i) {
            const int reg = e.write.reg + i;
            // One write may cover several registers. In a write of all offsets, i = 2 falls on
            // index 2, which is CH3, and 0xFFFB is stored as -5. Registers that are neither
            // offsets nor settings are passed over.
            if (reg >= offsets && reg < offsets + Channels)
                s.offsets[size_t(reg - offsets)] = qint16(values[i]);
            else if (const RegisterInfo *r = RegisterAt(reg); r && r->isSetting())
                s.info.*r->block.member = values[i];
        }
    }
    return s;
}

QStringList Differences(const Settings &want, const Settings &got)
{
    QStringList diff = InfoDifferences(want.info, got.info);
    for (int ch = 0; ch < Channels; ++ch)
        if (want.offsets[size_t(ch)] != got.offsets[size_t(ch)])
            diff << QStringLiteral("offset CH%1 is %2, not %3")
                        .arg(ch + 1)
                        .arg(TenthsTextFixed(got.offsets[size_t(ch)]), TenthsTextFixed(want.offsets[size_t(ch)]));
    return diff;
}

InventoryRow InventoryFor(const QDateTime &time, quint16 id, const Settings &given, const QString &status)
{
    InventoryRow row;
    row.time = time;
    row.id = id;
    row.station = given.info.station;
    // A rate of 0 in the row stands for an index outside the settable rates.
    row.baud = SettableBaudIndex(given.info.baudIndex) ? BaudRates()[given.info.baudIndex] : 0;
    // The module's own stop bits: 1.5 is not a line's.
    row.format = QStringLiteral("8%1%2").arg(QChar::fromLatin1(LineParity(given.info.parityIndex)),
                                             SettingText(Field::Stop, given.info.stopIndex));
    row.sensor = ChoiceWord(Field::Sensor, given.info.sensorIndex);
    row.offsets = given.offsets;
    row.status = status;
    return row;
}

} // namespace tq84

#pragma once
// Commissioning a batch: module after module at its factory settings gets the
// site's settings and offsets from a template, a station of its own from a
// range, and a row in the inventory. What tq84ctl commission runs, as plain
// logic: the inventory, the stations, what is written and what is checked.

#include "module/Client.h"
#include "module/WriteJournal.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace tq84 {

// One row of the inventory CSV:
//   time,id,station,baud,format,sensor,offset1,...,offset8,status
// status is "ok", or the step and the failure: "read:no-answer", "write:mismatch",
// "restart:no-answer", "confirm:mismatch", ...
struct InventoryRow
{
    QDateTime time;
    quint16 id = 0;
    int station = 0; // the station given; for a failed module, the one it holds
    int baud = 0;
    QString format; // "8N1"
    QString sensor; // "pt100"
    std::array<int, Channels> offsets{}; // tenths
    QString status = QStringLiteral("ok");

    bool ok() const { return status == QLatin1String("ok"); }
};

QString InventoryHeader();
QString FormatInventoryRow(const InventoryRow &row);

struct InventoryParse
{
    QList<InventoryRow> rows;
    QString error; // empty when every line was read
    int errorLine = 0;
    bool ok() const { return error.isEmpty(); }
};
// Rows after the header; an empty text is an empty inventory.
InventoryParse ParseInventory(const QByteArray &text);

// The IDs done and the stations given, of the inventory and of this run.
// Only a module that was done uses up its station.
class Batch
{
public:
    Batch(const QList<int> &stations, const QList<InventoryRow> &earlier);

    // A module of this ID was done and given this station: the one that
    // answers there with it is that module. IDs are random and 16 bits wide,
    // so the same ID elsewhere (at the factory station) is a new module.
    bool isDone(quint16 id, int station) const;
    // The stations given to done modules of this ID, in the order given.
    QList<int> doneStations(quint16 id) const;
    // The first station of the range not given yet.
    std::optional<int> nextStation() const;
    int freeStations() const;
    void add(const InventoryRow &row);

private:
    QList<int> m_stations;
    QSet<int> m_given;
    QMultiHash<quint16, int> m_done;
};

// What the template makes of a module: its settings and offsets, with the
// station given (the template's own station is never used).
Settings TemplateFor(const Settings &tmpl, int station);
// The writes that do it: the offsets in one request, the settings one by one.
QList<Write> CommissionWrites(const Settings &tmpl, int station);
// What a module that held `before` most likely holds after these writes:
// what each read back, or what was written where its read-back was lost; a
// write not sent, refused or unanswered changes nothing here.
Settings Holding(const Settings &before, const QList<WriteEntry> &writes);
// Every value of `got` that is not what `want` holds, in words, the offsets
// too; the random ID is not compared. Empty when they agree.
QStringList Differences(const Settings &want, const Settings &got);

InventoryRow InventoryFor(const QDateTime &time, quint16 id, const Settings &given, const QString &status);

} // namespace tq84

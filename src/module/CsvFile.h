#pragma once
// A CSV file that grows a row at a time: the calibration certificate and the
// commissioning inventory. A new (or empty) file gets the header first; an
// existing one must start with the same header, anything else is left alone.
// Every row goes to the file whole (or not at all) as soon as it is made.

#include "platform/Files.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tq84 {

// A text cell: quoted when it holds a comma, quote or line end, and with a
// leading ' when it begins with = + - @ tab or CR, which a spreadsheet would
// take for a formula.
QString CsvText(const QString &text);

class CsvFile
{
public:
    // False, and why in error(), when the file cannot be had. Only a regular
    // file keeps rows: what names ("an inventory") what it must be. oneRun:
    // the file is locked while open, and a second one refused with its
    // holder's process, before its rows are read.
    bool open(const QString &path, const QString &header, const QString &what = QStringLiteral("a record"),
              bool oneRun = false);
    // Far more rows than any batch or certificate: a file this big is not one.
    static constexpr qint64 MaxEarlierBytes = 64 << 20;
    // False, and why in error(), when the row did not reach the disk
    // (it is synced: a record that follows the module outlives a crash).
    bool append(const QString &row);
    // The size now: where rows appended next begin.
    qint64 size() const { return m_file.size(); }
    // Replaces everything from byte `from` on (rows this run appended) with
    // rows, synced; on a failure what was there is put back as far as the
    // disk allows, and error() says why.
    bool replaceFrom(qint64 from, const QStringList &rows);
    // Syncs and closes: false, and why in error(), when that fails.
    bool close();
    QString error() const { return m_error; }
    // The file that failed to open cannot be had (no such folder, no
    // permission) or is another program's (or another kind): refused, as a
    // bad value is, rather than a failure to write.
    bool foreign() const { return m_foreign; }
    QString path() const { return m_file.path(); }
    // What the file held before it was opened, header included, without a
    // torn last row.
    const QByteArray &earlier() const { return m_earlier; }
    // The bytes of a torn last row that open() cut off.
    qint64 cutBytes() const { return m_cutBytes; }

private:
    bool write(const QByteArray &bytes);
    platform::AppendFile m_file;
    QString m_error;
    QByteArray m_earlier;
    qint64 m_cutBytes = 0;
    bool m_foreign = false;
};

} // namespace tq84

#pragma once
// A CSV file that grows a row at a time: the calibration certificate and the
// commissioning inventory. A new (or empty) file gets the header first; an
// existing one must start with the same header, anything else is left alone.
// Every row is written whole and flushed at once, so a crash loses none.

#include <QFile>
#include <QString>

namespace tq84 {

class CsvFile
{
public:
    // False, and why in error(), when the file cannot be had.
    bool open(const QString &path, const QString &header);
    // False, and why in error(), when the row did not reach the file.
    bool append(const QString &row);
    QString error() const { return m_error; }
    QString path() const { return m_file.fileName(); }
    // What the file held before it was opened, header included.
    const QByteArray &earlier() const { return m_earlier; }

private:
    bool write(const QByteArray &bytes);
    QFile m_file;
    QString m_error;
    QByteArray m_earlier;
};

} // namespace tq84

/*
 * Keeps a CSV file that grows by whole rows and survives a torn last one. open() must succeed
 * first: it checks size and header, writes the header into an empty file or cuts off a torn row,
 * and keeps the former content for the caller. append() and replaceFrom() then go through write()
 * and sync, and each leaves its reason in the shared m_error on failure.
 */
#include "module/CsvFile.h"

namespace tq84 {

bool CsvFile::open(const QString &path, const QString &header, const QString &what, bool oneRun)
{
    // State of an earlier open() is cleared, so the object can be used again.
    m_earlier.clear();
    m_foreign = false;
    m_cutBytes = 0;
    if (const platform::Expected<> opened = m_file.open(path, what); !opened) {
        m_error = opened.error();
        m_foreign = true;
        return false;
    }
    qint64 holder = 0;
    // Without oneRun a default Expected stands in for a lock that succeeded.
    if (const platform::Expected<> locked = oneRun ? m_file.lock(holder) : platform::Expected<>(); !locked) {
        m_error = locked.error() + QStringLiteral(" (another run on it); one run at a time");
        m_foreign = true;
        [[maybe_unused]] const platform::Expected<> closed = m_file.close();
        return false;
    }
    const qint64 size = m_file.size();
    if (size > MaxEarlierBytes) {
        m_error = QStringLiteral("%1 is too large to be a CSV of this program: left as it is").arg(path);
        m_foreign = true;
        return false;
    }
    if (size > 0)
        m_earlier = m_file.read(0, size);
    const bool fresh = m_earlier.trimmed().isEmpty();
    if (!fresh && QString::fromUtf8(m_earlier.left(m_earlier.indexOf('\n'))).trimmed() != header) {
        m_error = QStringLiteral("%1 exists and does not start with the header %2: left as it is").arg(path, header);
        m_foreign = true;
        return false;
    }
    if (fresh)
        return write(header.toUtf8() + '\n');
    // A row torn by a full disk or a crash is dropped, as the log drops one.
    const platform::Expected<qint64> cut = m_file.cutToLastLine();
    if (!cut) {
        m_error = cut.error();
        return false;
    }
    m_cutBytes = *cut;
    // m_earlier was read before the cut, so the same number of bytes must come off this copy.
    m_earlier.chop(m_cutBytes);
    if (!m_earlier.endsWith('\n'))
        m_earlier += '\n';
    return true;
}

QString CsvText(const QString &text)
{
    QString cell = text;
    // The quote mark goes in before the quoting below, so =a,b becomes "'=a,b". A negative number
    // passed here would get the mark too and turn into text.
    if (!cell.isEmpty() && QStringLiteral("=+-@\t\r").contains(cell.front()))
        cell.prepend(u'\'');
    if (!cell.contains(u',') && !cell.contains(u'"') && !cell.contains(u'\n') && !cell.contains(u'\r'))
        return cell;
    cell.replace(u'"', QStringLiteral("\"\""));
    return u'"' + cell + u'"';
}

bool CsvFile::append(const QString &row)
{
    if (!write(row.toUtf8() + '\n'))
        return false;
    m_error = m_file.sync().error();
    return m_error.isEmpty();
}

bool CsvFile::replaceFrom(qint64 from, const QStringList &rows)
{
    const qint64 end = m_file.size();
    // The old bytes are read before the truncation, as they are the only copy to put back if the
    // new rows cannot be written.
    const QByteArray was = end > from ? m_file.read(from, end - from) : QByteArray();
    QByteArray now;
    for (const QString &row : rows)
        now += row.toUtf8() + '\n';
    if (m_error = m_file.truncate(from).error(); !m_error.isEmpty())
        return false;
    if (write(now) && (m_error = m_file.sync().error()).isEmpty())
        return true;
    // Saved because m_error is about to be composed anew from this first cause and the outcome of
    // the restore.
    const QString why = m_error;
    // append() cut the file back to `from`: the earlier rows go back.
    const bool restored = m_file.append(was) && m_file.sync();
    m_error = restored ? why : why + QStringLiteral("; the rows it held before were lost too");
    return false;
}

bool CsvFile::close()
{
    m_error = m_file.close().error();
    return m_error.isEmpty();
}

bool CsvFile::write(const QByteArray &bytes)
{
    m_error = m_file.append(bytes).error();
    return m_error.isEmpty();
}

} // namespace tq84

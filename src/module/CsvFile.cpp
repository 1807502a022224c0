#include "module/CsvFile.h"

#include <QFileInfo>

namespace tq84 {

bool CsvFile::open(const QString &path, const QString &header)
{
    m_file.setFileName(path);
    m_earlier.clear();
    // A device (/dev/full, a terminal) has no rows to keep, and no end to read to.
    const QFileInfo info(path);
    const bool device = info.exists() && !info.isFile();
    if (!device && info.exists()) {
        if (!m_file.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("%1: %2").arg(path, m_file.errorString());
            return false;
        }
        m_earlier = m_file.readAll();
        m_file.close();
    }
    const bool fresh = m_earlier.trimmed().isEmpty();
    if (!fresh && QString::fromUtf8(m_earlier.left(m_earlier.indexOf('\n'))).trimmed() != header) {
        m_error = QStringLiteral("%1 exists and does not start with the header %2: left as it is").arg(path, header);
        return false;
    }
    if (!m_file.open(device ? QIODevice::WriteOnly : QIODevice::WriteOnly | QIODevice::Append)) {
        m_error = QStringLiteral("%1: %2").arg(path, m_file.errorString());
        return false;
    }
    // A file cut off in the middle of a row gets its line ended first.
    if (!fresh && !m_earlier.endsWith('\n') && !write("\n"))
        return false;
    return !fresh || write(header.toUtf8() + '\n');
}

bool CsvFile::append(const QString &row)
{
    return write(row.toUtf8() + '\n');
}

bool CsvFile::write(const QByteArray &bytes)
{
    if (!m_file.isOpen()) {
        m_error = QStringLiteral("%1 is not open").arg(m_file.fileName());
        return false;
    }
    if (m_file.write(bytes) != bytes.size() || !m_file.flush()) {
        m_error = QStringLiteral("%1 could not be written: %2").arg(m_file.fileName(), m_file.errorString());
        return false;
    }
    return true;
}

} // namespace tq84

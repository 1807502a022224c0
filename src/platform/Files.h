#pragma once
// Files written so that what a program reports as written is on disk, and
// files read with a bound. Every function returns what it did, or
// "PATH: the system's reason" ("hall.csv: No space left on device").

#include "platform/Expected.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QFile;
class QSaveFile;

namespace platform
{

// The system's words for an errno value: "No space left on device".
QString SystemReason(int err);

// Standard input, output or error the program was started without (closed by
// the caller, as ">&-" does) gets /dev/null opened the wrong way round, so that
// every use of it fails and is reported, instead of the next file or port
// opened taking its number and receiving what was meant for the terminal.
void HoldStandardStreams();

// Replaces the file at path as a whole: the data goes to a temporary file in
// the same folder, is synced and checked, and only then renamed over path. On
// any failure path is untouched and no temporary is left behind. A symlink is
// followed to the file it names. What is no regular file (a device such as
// /dev/full, a pipe) is written in place, every byte checked.
Expected<> ReplaceFile(const QString &path, const QByteArray &data);

// The same in two steps, so that a file that cannot be written is found
// before the work that fills it: open() makes the temporary (or opens the
// device), commit() writes, syncs and renames. Uncommitted, nothing stays.
class ReplacingFile
{
public:
    ReplacingFile() = default;
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;

    Expected<> open(const QString &path);
    Expected<> commit(const QByteArray &data);

private:
    void discard();

    QString m_path;
#ifdef Q_OS_UNIX
    QByteArray m_target, m_dir, m_temp; // m_temp empty: a device written in place
    int m_fd = -1;
#else
    std::unique_ptr<QSaveFile> m_file;
#endif
};

// Reads the whole file, refusing one larger than limit bytes before any of it
// is used, and anything that is no regular file (a folder, a named pipe, a
// device) before it is opened: "m.json: a named pipe, not a file".
Expected<QByteArray> ReadFileBounded(const QString &path, qint64 limit);

// A file that grows by whole records, opened once: never through a symlink at
// the last component, and read, cut and appended through the same descriptor.
class AppendFile
{
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    // Opens path for reading and appending, creating it when absent. With
    // mustBeFile ("an inventory") anything but a regular file is refused:
    // "inv.csv: a named pipe; an inventory must be a file".
    Expected<> open(const QString &path, const QString &mustBeFile = {});
    bool isOpen() const;
    const QString &path() const { return m_path; }
    // The size now, -1 when it cannot be had.
    qint64 size() const;
    // Up to n bytes from offset.
    QByteArray read(qint64 offset, qint64 n) const;
    // Cuts the file back to size bytes.
    Expected<> truncate(qint64 size);
    // Makes the file end with a whole line: what follows its last line end (a
    // record torn by a full disk or a crash) is cut off, never completed, since
    // a torn record can look whole. A file with no line end at all (a header
    // that lost its own) gets one instead. The bytes dropped.
    Expected<qint64> cutToLastLine();
    // All of data at the end, or the reason it is not; on a failure the file
    // is cut back to where it was, so no partial record stays.
    Expected<> append(const QByteArray &data);
    // Takes an advisory lock (a POSIX record lock) on the whole file for as
    // long as it is open, so that one run at a time grows it; when another
    // process holds it, the reason and holder its process id (0 unknown).
    Expected<> lock(qint64 &holder);
    // Flushes to the disk what was appended so far.
    Expected<> sync();
    // Flushes to the disk (where a late write error shows) and closes.
    Expected<> close();

private:
    Failure failure(int err) const;

#ifdef Q_OS_UNIX
    int m_fd = -1;
#else
    std::unique_ptr<QFile> m_file;
#endif
    QString m_path;
};

} // namespace platform

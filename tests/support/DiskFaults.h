#pragma once
// Disks that fail: a tiny file system that fills up, and a file-size limit
// that makes any write past it fail with EFBIG, where no mount is allowed.

#include <QString>
#include <QTemporaryDir>

// A tmpfs of a few KiB mounted on a temporary folder, where this process may
// mount one (root, and a container that allows it); unmounted at the end.
class TinyDisk
{
public:
    explicit TinyDisk(int kib = 64);
    ~TinyDisk();
    TinyDisk(const TinyDisk &) = delete;
    TinyDisk &operator=(const TinyDisk &) = delete;

    bool isReady() const { return m_mounted; }
    QString why() const { return m_why; } // why it is not ready
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // Takes every free block, so the next block any file needs is refused.
    void fill();

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_why;
};

// Files written by this process and its children fail past bytes (EFBIG),
// SIGXFSZ ignored, for the life of the object.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    qint64 m_old = -1;
    bool m_set = false;
};

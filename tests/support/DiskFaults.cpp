/*
 * Makes writes fail on purpose, for tests of full disks and cut-off files. TinyDisk mounts a small
 * tmpfs that fill() uses up; FileSizeLimit lowers the process's own limit and puts the old one
 * back when it is destroyed.
 */
#include "DiskFaults.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

TinyDisk::TinyDisk(int kib)
{
#ifdef Q_OS_LINUX
    const QByteArray options = "size=" + QByteArray::number(kib) + "k,mode=0777";
    if (::mount("tq84-test", QFile::encodeName(m_dir.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) == 0)
        m_mounted = true;
    else
        m_why = QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
#else
    Q_UNUSED(kib);
    m_why = QStringLiteral("no tmpfs here");
#endif
}

TinyDisk::~TinyDisk()
{
#ifdef Q_OS_LINUX
    // Detached, so a file still open there does not make the unmount fail as busy. It runs before
    // m_dir removes the folder underneath.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
#endif
}

void TinyDisk::fill()
{
#ifdef Q_OS_LINUX
    const int fd = ::open(QFile::encodeName(filePath(QStringLiteral(".filler"))).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const QByteArray block(4096, 'x');
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    // The last part of a block, too.
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
#endif
}

FileSizeLimit::FileSizeLimit(qint64 bytes)
{
#ifdef Q_OS_LINUX
    // By default this signal ends the process at the first write past the limit, and no EFBIG
    // would be seen.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0)
        return;
    m_old = qint64(lim.rlim_cur);
    // The hard limit is left alone: an unprivileged process could not raise it again in the
    // destructor.
    lim.rlim_cur = rlim_t(bytes);
    m_set = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
#else
    Q_UNUSED(bytes);
#endif
}

FileSizeLimit::~FileSizeLimit()
{
#ifdef Q_OS_LINUX
    if (!m_set)
        return;
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = rlim_t(m_old);
    ::setrlimit(RLIMIT_FSIZE, &lim);
#endif
}

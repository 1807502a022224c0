#include "platform/Files.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QSaveFile>
#endif

namespace platform
{

namespace
{

Failure failed(const QString &path, int err)
{
    return Fail(QStringLiteral("%1: %2").arg(path, SystemReason(err)));
}

QString sizeText(qint64 bytes)
{
    constexpr qint64 KiB = 1024, MiB = 1024 * KiB;
    if (bytes >= MiB && bytes % MiB == 0)
        return QStringLiteral("%1 MiB").arg(bytes / MiB);
    if (bytes >= KiB && bytes % KiB == 0)
        return QStringLiteral("%1 KiB").arg(bytes / KiB);
    return QStringLiteral("%1 bytes").arg(bytes);
}

#ifdef Q_OS_UNIX
// What a path that is no regular file is, in words; empty for a regular file.
QString kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("a device");
}
// 0, or the errno of the first failed write.
int writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ENOSPC;
        data += n;
        size -= n;
    }
    return 0;
}

// fsync, except where a device or a pipe has nothing to sync.
int syncFd(int fd)
{
    if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP)
        return 0;
    return errno;
}

int closeFd(int fd)
{
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

#endif

} // namespace

QString SystemReason(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

void HoldStandardStreams()
{
#ifdef Q_OS_UNIX
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free number, which is fd itself.
        const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
#endif
}

Expected<> ReplaceFile(const QString &path, const QByteArray &data)
{
    ReplacingFile file;
    if (Expected<> opened = file.open(path); !opened)
        return opened;
    return file.commit(data);
}

#ifdef Q_OS_UNIX

ReplacingFile::~ReplacingFile()
{
    discard();
}

void ReplacingFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temp.isEmpty())
        ::unlink(m_temp.constData());
    m_fd = -1;
    m_temp.clear();
}

Expected<> ReplacingFile::open(const QString &path)
{
    discard();
    m_path = path;
    m_target = QFile::encodeName(path);
    if (m_target.isEmpty())
        return Fail(QStringLiteral("no file name given"));
    struct stat st{};
    if (::lstat(m_target.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char *real = ::realpath(m_target.constData(), nullptr);
        if (!real)
            return failed(path, errno);
        m_target = real;
        std::free(real);
    }
    bool exists = false;
    if (::stat(m_target.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return failed(path, EISDIR);
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe cannot be replaced, only written to. A pipe
            // nobody reads would hold the open forever: refused at once.
            const bool fifo = S_ISFIFO(st.st_mode);
            m_fd = ::open(m_target.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
            if (m_fd < 0)
                return fifo && errno == ENXIO ? Fail(QStringLiteral("%1: a named pipe that nobody reads").arg(path))
                                              : failed(path, errno);
            if (fifo && ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK) != 0) {
                const int err = errno;
                discard();
                return failed(path, err);
            }
            return {};
        }
        exists = true;
    } else if (errno != ENOENT) {
        return failed(path, errno);
    }

    const qsizetype slash = m_target.lastIndexOf('/');
    m_dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : m_target.left(slash);
    const QByteArray base = m_target.mid(slash + 1);
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
        const QByteArray temp =
            m_dir + "/." + base + ".tmp" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        m_fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                      exists ? (st.st_mode & 0777) : 0666);
        if (m_fd >= 0)
            m_temp = temp;
        else if (errno != EEXIST)
            return failed(path, errno);
    }
    if (m_fd < 0)
        return failed(path, EEXIST);
    if (exists) {
        // The replacement keeps the old file's owner and mode where it may.
        [[maybe_unused]] const int owned = ::fchown(m_fd, st.st_uid, st.st_gid);
        ::fchmod(m_fd, st.st_mode & 07777);
    }
    return {};
}

Expected<> ReplacingFile::commit(const QByteArray &data)
{
    if (m_fd < 0)
        return failed(m_path, EBADF);
    int err = writeAll(m_fd, data.constData(), data.size());
    if (!err)
        err = m_temp.isEmpty() ? syncFd(m_fd) : (::fsync(m_fd) == 0 ? 0 : errno);
    if (const int closed = closeFd(m_fd); !err)
        err = closed;
    m_fd = -1;
    if (!err && !m_temp.isEmpty() && ::rename(m_temp.constData(), m_target.constData()) != 0)
        err = errno;
    if (err) {
        discard();
        return failed(m_path, err);
    }
    if (!m_temp.isEmpty()) {
        m_temp.clear();
        // The rename itself is on disk once the folder is.
        if (const int dfd = ::open(m_dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return {};
}

Expected<QByteArray> ReadFileBounded(const QString &path, qint64 limit)
{
    const QByteArray name = QFile::encodeName(path);
    // Looked at before it is opened: opening a pipe waits for a writer, and
    // opening a serial device may raise its modem lines.
    struct stat st{};
    if (::stat(name.constData(), &st) != 0)
        return failed(path, errno);
    if (const QString kind = kindOf(st.st_mode); !kind.isEmpty())
        return Fail(QStringLiteral("%1: %2, not a file").arg(path, kind));
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(path, errno);
    // Swapped for something else in between: the same refusal.
    const int statted = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (statted || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (statted)
            return failed(path, statted);
        return Fail(QStringLiteral("%1: %2, not a file").arg(path, kindOf(st.st_mode)));
    }
    const Failure tooLarge = Fail(QStringLiteral("%1: larger than %2").arg(path, sizeText(limit)));
    if (st.st_size > limit) {
        ::close(fd);
        return tooLarge;
    }
    // A file that grows while it is read is still held to the limit.
    QByteArray buffer(qsizetype(std::min<qint64>(limit + 1, st.st_size + 1)), Qt::Uninitialized);
    qint64 got = 0;
    for (;;) {
        if (got == buffer.size()) {
            if (got > limit)
                break;
            buffer.resize(qsizetype(std::min<qint64>(limit + 1, 2 * got)));
        }
        const ssize_t n = ::read(fd, buffer.data() + got, size_t(buffer.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return failed(path, err);
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got > limit)
        return tooLarge;
    buffer.truncate(qsizetype(got));
    return buffer;
}

AppendFile::~AppendFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool AppendFile::isOpen() const
{
    return m_fd >= 0;
}

Failure AppendFile::failure(int err) const
{
    if (err == ELOOP)
        return Fail(QStringLiteral("%1: a symbolic link; give the file it names").arg(m_path));
    return failed(m_path, err);
}

Expected<> AppendFile::open(const QString &path, const QString &mustBeFile)
{
    m_path = path;
    if (path.isEmpty())
        return Fail(QStringLiteral("no file name given"));
    const QByteArray name = QFile::encodeName(path);
    struct stat st{};
    const auto notAFile = [&] {
        return Fail(QStringLiteral("%1: %2; %3 must be a file").arg(path, kindOf(st.st_mode), mustBeFile));
    };
    // Refused before it is opened, as opening a device may change its line.
    if (!mustBeFile.isEmpty() && ::lstat(name.constData(), &st) == 0 && !S_ISLNK(st.st_mode) &&
        !S_ISREG(st.st_mode))
        return notAFile();
    m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return failure(errno);
    if (::fstat(m_fd, &st) == 0 && (S_ISDIR(st.st_mode) || (!mustBeFile.isEmpty() && !S_ISREG(st.st_mode)))) {
        ::close(m_fd);
        m_fd = -1;
        if (mustBeFile.isEmpty())
            return failure(EISDIR);
        return notAFile();
    }
    return {};
}

qint64 AppendFile::size() const
{
    struct stat st{};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

QByteArray AppendFile::read(qint64 offset, qint64 n) const
{
    QByteArray bytes(qsizetype(std::max<qint64>(0, n)), Qt::Uninitialized);
    qint64 got = 0;
    while (got < n) {
        const ssize_t r = ::pread(m_fd, bytes.data() + got, size_t(n - got), off_t(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += r;
    }
    bytes.truncate(qsizetype(got));
    return bytes;
}

Expected<> AppendFile::truncate(qint64 size)
{
    if (::ftruncate(m_fd, off_t(size)) != 0)
        return failure(errno);
    return {};
}

Expected<> AppendFile::append(const QByteArray &data)
{
    if (m_fd < 0)
        return failure(EBADF);
    const qint64 before = size();
    const int err = writeAll(m_fd, data.constData(), data.size());
    if (!err)
        return {};
    // Should this fail too, what stays is cut back when the file is next opened.
    if (before >= 0) {
        [[maybe_unused]] const int cut = ::ftruncate(m_fd, off_t(before));
    }
    return failure(err);
}

Expected<> AppendFile::lock(qint64 &holder)
{
    holder = 0;
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(m_fd, F_SETLK, &whole) == 0)
        return {};
    const int err = errno;
    if (err != EACCES && err != EAGAIN)
        return failure(err);
    struct flock held{};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (::fcntl(m_fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK)
        holder = held.l_pid;
    return Fail(holder ? QStringLiteral("%1: in use by process %2").arg(m_path).arg(holder)
                       : QStringLiteral("%1: in use by another process").arg(m_path));
}

Expected<> AppendFile::sync()
{
    if (m_fd < 0)
        return failure(EBADF);
    if (const int err = syncFd(m_fd))
        return failure(err);
    return {};
}

Expected<> AppendFile::close()
{
    if (m_fd < 0)
        return {};
    const int synced = syncFd(m_fd);
    const int closed = closeFd(m_fd);
    m_fd = -1;
    if (synced || closed)
        return failure(synced ? synced : closed);
    return {};
}

#else // Windows: Qt's own files, which write aside and rename too.

ReplacingFile::~ReplacingFile() = default;

void ReplacingFile::discard()
{
    m_file.reset();
}

Expected<> ReplacingFile::open(const QString &path)
{
    m_path = path;
    m_file = std::make_unique<QSaveFile>(path);
    if (!m_file->open(QIODevice::WriteOnly)) {
        const Failure why = Fail(QStringLiteral("%1: %2").arg(path, m_file->errorString()));
        m_file.reset();
        return why;
    }
    return {};
}

Expected<> ReplacingFile::commit(const QByteArray &data)
{
    if (!m_file)
        return Fail(QStringLiteral("%1: not open").arg(m_path));
    const bool ok = m_file->write(data) == data.size() && m_file->commit();
    const QString error = m_file->errorString();
    m_file.reset();
    if (!ok)
        return Fail(QStringLiteral("%1: %2").arg(m_path, error));
    return {};
}

Expected<QByteArray> ReadFileBounded(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Fail(QStringLiteral("%1: %2").arg(path, file.errorString()));
    QByteArray data = file.read(limit + 1);
    if (data.size() > limit)
        return Fail(QStringLiteral("%1: larger than %2").arg(path, sizeText(limit)));
    return data;
}

AppendFile::~AppendFile() = default;

Failure AppendFile::failure(int) const
{
    return Fail(QStringLiteral("%1: %2").arg(m_path, m_file ? m_file->errorString() : QStringLiteral("not open")));
}

Expected<> AppendFile::open(const QString &path, const QString &)
{
    m_path = path;
    m_file = std::make_unique<QFile>(path);
    if (!m_file->open(QIODevice::ReadWrite | QIODevice::Append)) {
        const Failure why = failure(0);
        m_file.reset();
        return why;
    }
    return {};
}

bool AppendFile::isOpen() const
{
    return m_file != nullptr;
}

qint64 AppendFile::size() const
{
    return m_file ? m_file->size() : -1;
}

QByteArray AppendFile::read(qint64 offset, qint64 n) const
{
    if (!m_file || !m_file->seek(offset))
        return {};
    return m_file->read(n);
}

Expected<> AppendFile::truncate(qint64 size)
{
    if (!m_file || !m_file->resize(size))
        return failure(0);
    return {};
}

Expected<> AppendFile::append(const QByteArray &data)
{
    if (!m_file)
        return failure(0);
    const qint64 before = m_file->size();
    if (m_file->seek(before) && m_file->write(data) == data.size() && m_file->flush())
        return {};
    const Failure why = failure(0);
    m_file->resize(before);
    return why;
}

Expected<> AppendFile::lock(qint64 &holder)
{
    holder = 0; // Windows opens a file for one writer at a time by itself
    return {};
}

Expected<> AppendFile::sync()
{
    if (m_file && m_file->flush())
        return {};
    return failure(0);
}

Expected<> AppendFile::close()
{
    if (!m_file)
        return {};
    if (!m_file->flush()) {
        const Failure why = failure(0);
        m_file->close();
        m_file.reset();
        return why;
    }
    m_file->close();
    m_file.reset();
    return {};
}

#endif

Expected<qint64> AppendFile::cutToLastLine()
{
    const qint64 total = size();
    if (total <= 0 || read(total - 1, 1) == "\n")
        return 0;
    qint64 lastEnd = -1;
    for (qint64 end = total; end > 0 && lastEnd < 0;) {
        const qint64 chunk = std::min<qint64>(end, 4096);
        const qsizetype at = read(end - chunk, chunk).lastIndexOf('\n');
        if (at >= 0)
            lastEnd = end - chunk + at;
        end -= chunk;
    }
    if (lastEnd < 0) {
        if (Expected<> ended = append("\n"); !ended)
            return Fail(ended.error());
        return 0;
    }
    if (Expected<> cut = truncate(lastEnd + 1); !cut)
        return Fail(cut.error());
    return total - (lastEnd + 1);
}

} // namespace platform

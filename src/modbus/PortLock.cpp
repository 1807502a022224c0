#include "modbus/PortLock.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSysInfo>

#ifdef Q_OS_UNIX
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace modbus
{

QString LockName(const QString &device)
{
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    return name.replace(u'/', u'_');
}

QString PortLockPath(const QString &device)
{
#ifdef Q_OS_UNIX
    // Qt Serial Port's folders, in its order: the first one readable where the
    // file is, or that may be written. Plain access(): this runs at every open
    // of a one-shot command.
    static const char *const folders[] = {"/var/lock",      "/etc/locks", "/var/spool/locks",
                                          "/var/spool/uucp", "/tmp",       "/var/tmp",
                                          "/var/lock/lockdev", "/run/lock"};
    const QByteArray file = "/LCK.." + QFile::encodeName(LockName(device));
    for (const char *folder : folders) {
        const QByteArray path = folder + file;
        if (::access(folder, R_OK) == 0 && (::access(path.constData(), F_OK) == 0 || ::access(folder, W_OK) == 0))
            return QFile::decodeName(path);
    }
#else
    Q_UNUSED(device);
#endif
    return {};
}

#ifdef Q_OS_UNIX

namespace
{

// Someone holds the file's flock, as a live Qt lock does.
bool flockHeld(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

enum class Opened { Yes, No, Unknown };

// Whether process pid has device open, from its descriptors (Linux).
Opened hasOpen(qint64 pid, const QString &device)
{
    char *real = ::realpath(QFile::encodeName(device).constData(), nullptr);
    if (!real)
        return Opened::Unknown;
    const QByteArray target = real;
    std::free(real);
    const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR *dir = ::opendir(fdDir.constData());
    if (!dir)
        return Opened::Unknown; // another user's process, or no /proc
    Opened found = Opened::No;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char link[4096];
        const QByteArray entry = fdDir + '/' + e->d_name;
        const ssize_t n = ::readlink(entry.constData(), link, sizeof link - 1);
        if (n > 0 && QByteArray(link, qsizetype(n)) == target) {
            found = Opened::Yes;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The process a lock file of device names, when it still holds it: 0 for
// none. A live Qt lock keeps its flock; otherwise the process must be alive
// and have the device open, since a process id of a holder long gone comes
// back as any other program's.
qint64 holderOf(const QByteArray &path, const QString &device)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // Qt writes "pid\nprogram\nhost\n..."; older programs "      1234\n".
    const QList<QByteArray> lines = QByteArray(buf, n > 0 ? qsizetype(n) : 0).split('\n');
    bool named = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&named);
    const bool someone = named && pid > 0;
    if (flockHeld(path))
        return someone ? pid : -1;
    if (!someone)
        return 0;
    const QByteArray host = lines.value(2).trimmed();
    if (!host.isEmpty() && host != QSysInfo::machineHostName().toUtf8())
        return pid; // another machine's: not for us to judge
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return 0;
    // A process this user may not look into is taken at its word.
    return hasOpen(pid, device) == Opened::No ? 0 : pid;
}

const QByteArray &lockContents()
{
    static const QByteArray text = [] {
        // Qt takes a lock whose program is not the one running under its
        // process id as stale: the name is the executable's.
        QByteArray name = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName().toUtf8();
        if (name.isEmpty() && QCoreApplication::instance())
            name = QCoreApplication::applicationName().toUtf8();
        return QByteArray::number(qint64(::getpid())) + '\n' + name + '\n' + QSysInfo::machineHostName().toUtf8() +
               '\n' + QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n';
    }();
    return text;
}

// The held files' paths, for RemoveHeldPortLocks: plain memory a signal
// handler may read. A slot counts as held only once its path is whole
// (Free, then Filling by one thread, then Held).
enum : int { Free, Filling, Held };
struct HeldLock {
    std::atomic<int> state{Free};
    char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free);
// A site's collector holds three files a line (the lock, the share's socket
// and its note) for each of its lines.
HeldLock g_held[64];

int holdSlot(const QByteArray &path)
{
    if (path.size() >= qsizetype(sizeof g_held[0].path))
        return -1;
    for (int i = 0; i < int(std::size(g_held)); ++i) {
        int free = Free;
        if (g_held[i].state.compare_exchange_strong(free, Filling)) {
            std::memcpy(g_held[i].path, path.constData(), size_t(path.size()) + 1);
            g_held[i].state = Held;
            return i;
        }
    }
    return -1;
}

} // namespace

void RemoveHeldPortLocks()
{
    for (HeldLock &h : g_held)
        if (h.state == Held)
            ::unlink(h.path);
}

int RemoveOnSignal(const QByteArray &path)
{
    return holdSlot(path);
}

void KeepOnSignal(int slot)
{
    if (slot >= 0 && slot < int(std::size(g_held)))
        g_held[slot].state = Free;
}

qint64 PortLockHolder(const QString &device)
{
    const QString path = PortLockPath(device);
    return path.isEmpty() ? 0 : holderOf(QFile::encodeName(path), device);
}

PortLock::~PortLock()
{
    release();
}

qint64 PortLock::take(const QString &device)
{
    release();
    m_path = PortLockPath(device);
    const QByteArray path = QFile::encodeName(m_path);
    for (int attempt = 0; attempt < 3 && !path.isEmpty(); ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            // Readable by every program that looks for it, whatever the
            // umask (a service's 0077): a lock others cannot read they take
            // for none. Short of it, root still sees it.
            ::fchmod(fd, 0644);
            // Held as Qt holds it: flock and a record lock over the file.
            ::flock(fd, LOCK_EX | LOCK_NB);
            struct flock whole{};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            ::fcntl(fd, F_SETLK, &whole);
            // Short of its holder's id the file is still ours while the flock holds.
            const QByteArray &text = lockContents();
            [[maybe_unused]] const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
            m_fd = fd;
            m_slot = holdSlot(path);
            return 0;
        }
        if (errno != EEXIST)
            break; // no lock can be made here; the exclusive flag guards alone
        if (const qint64 holder = holderOf(path, device))
            return holder;
        // Stale: removed only while nobody holds it, as Qt does.
        if (const int stale = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); stale >= 0) {
            if (::flock(stale, LOCK_EX | LOCK_NB) == 0)
                ::unlink(path.constData());
            ::close(stale);
        }
    }
    m_path.clear();
    return 0;
}

void PortLock::release()
{
    if (m_fd < 0)
        return;
    if (m_slot >= 0)
        g_held[m_slot].state = Free;
    m_slot = -1;
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

#else

void RemoveHeldPortLocks() {}

int RemoveOnSignal(const QByteArray &)
{
    return -1;
}

void KeepOnSignal(int) {}

qint64 PortLockHolder(const QString &)
{
    return 0;
}

PortLock::~PortLock() = default;

qint64 PortLock::take(const QString &)
{
    return 0; // Windows opens a port for one program at a time by itself
}

void PortLock::release() {}

#endif

} // namespace modbus

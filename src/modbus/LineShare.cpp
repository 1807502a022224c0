/*
 * Lets other programs use a serial line that this process holds, by taking Modbus TCP frames on a
 * local socket and on optional TCP ports and passing them to the one Master. An I/O thread accepts
 * clients, cuts their bytes into requests and queues them; a worker thread takes the queue by
 * precedence, waits for its turn at the LineGate, runs the exchange and sends the answer. The gate
 * is also given to the Master, so that both sides queue for the same line. start() must have bound
 * everything before the threads run, and stop() joins them before it closes what they use. The
 * free functions serve the client's side: they find a live owner through its .info file, connect
 * to it and compare line settings. Where Q_OS_UNIX is not defined, stubs report that nothing is
 * shared.
 */
#include "modbus/LineShare.h"

#include "modbus/LineGate.h"
#include "modbus/Mbap.h"
#include "modbus/PortLock.h"
#include "modbus/Ports.h"
#include "modbus/Reply.h"
#include "modbus/Signals.h"
#include "platform/Files.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace modbus {

#ifdef Q_OS_UNIX

namespace {

using Clock = std::chrono::steady_clock;

// Requests one client may have waiting; more are answered "busy" (06).
constexpr int MaxPendingPerClient = 16;
// A frame begun and not finished in this time: the client is gone or broken.
constexpr auto PartialFrameLimit = std::chrono::seconds(10);
// Modbus exception codes: busy for a client with too many requests waiting, path unavailable for a
// unit out of range or a lost port, target silent for the other failures of an exchange.
constexpr int ServerBusy = 0x06, PathUnavailable = 0x0A, TargetSilent = 0x0B;

bool isLoopback(const sockaddr *a)
{
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6) ||
               (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

// One client. The I/O thread alone reads from it, feeds its reader and closes it; the worker only
// sends or shuts it down. Queued jobs share ownership, so the object outlives its socket, and
// alive tells them that fd may no longer be used.
struct Conn
{
    int fd = -1;
    bool tcp = false;
    MbapReader reader;
    std::mutex sending; // guards fd against its close
    bool alive = true;
    // Raised by the I/O thread in take() and lowered by the worker after run(), hence atomic. The
    // request being run still counts.
    std::atomic<int> pending{0};
    Clock::time_point partialSince{};
};

// One accepted request on its way from the I/O thread to the worker. Its arrival is the place in
// the gate's line, while came is only for measuring the wait that the observer is told.
struct Job
{
    std::shared_ptr<Conn> conn;
    MbapRequest request;
    LineGate::Kind kind = LineGate::Kind::Outside;
    quint64 arrival = 0;
    Clock::time_point came{};
    bool answer = true; // a broadcast over TCP is answered by nothing
};

// Sends what it can without blocking; a client that does not read is cut off.
void sendTo(Conn &c, const QByteArray &frame)
{
    // Held for the whole frame: the two threads may both answer one client, and their frames must
    // not mix. It also keeps closeConn() from closing fd meanwhile, after which the number could
    // belong to another connection.
    const std::lock_guard lock(c.sending);
    if (!c.alive)
        return;
    for (qsizetype done = 0; done < frame.size();) {
        const ssize_t k = ::send(c.fd, frame.constData() + done, size_t(frame.size() - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR)
            continue;
        // A full send buffer ends here too. Part of the frame may be out already, so the stream
        // could not be picked up again at a frame's start. Only a shutdown is done, because the
        // I/O thread still polls this fd and is the one to close it.
        if (k <= 0) {
            // The poll loop sees the hang-up and closes it.
            ::shutdown(c.fd, SHUT_RDWR);
            return;
        }
        done += k;
    }
}

// Called only from the I/O thread. Clearing alive under the lock makes jobs still queued for this
// client end without touching the descriptor.
void closeConn(Conn &c)
{
    const std::lock_guard lock(c.sending);
    if (!c.alive)
        return;
    c.alive = false;
    ::close(c.fd);
}

QByteArray infoText(const LineOwner &i)
{
    return QStringLiteral("pid %1\nprogram %2\nport %3\nline %4 %5 %6\ntimeout %7\nretries %8\n")
        .arg(i.pid)
        .arg(i.program, i.line.port)
        .arg(i.line.baud)
        .arg(QChar::fromLatin1(i.line.parity))
        .arg(i.line.stopBits)
        .arg(i.line.timeoutMs)
        .arg(i.line.retries)
        .toUtf8();
}

std::optional<LineOwner> parseInfo(const QByteArray &text)
{
    LineOwner i;
    bool havePid = false, haveLine = false;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        // The value is everything after the first space, so a program name with spaces stays
        // whole.
        const QString key = line.section(u' ', 0, 0), value = line.section(u' ', 1);
        bool ok = true;
        if (key == QLatin1String("pid"))
            havePid = (i.pid = value.toLongLong(&ok)) > 0 && ok;
        else if (key == QLatin1String("program"))
            i.program = value;
        else if (key == QLatin1String("port"))
            i.line.port = value;
        else if (key == QLatin1String("timeout"))
            i.line.timeoutMs = value.toInt();
        else if (key == QLatin1String("retries"))
            i.line.retries = value.toInt();
        else if (key == QLatin1String("line")) {
            const QStringList f = value.split(u' ');
            haveLine = f.size() == 3 && f[1].size() == 1;
            if (haveLine) {
                i.line.baud = f[0].toInt();
                i.line.parity = f[1][0].toLatin1();
                i.line.stopBits = f[2].toInt();
            }
        }
    }
    if (!havePid || !haveLine)
        return std::nullopt;
    return i;
}

} // namespace

// Owner and client both derive the socket's path from the device name here, so a change must hold
// for both. An empty result means there is no folder to share in, and callers have to check for
// it.
QString ShareSocketPath(const QString &device)
{
    // Without a lock folder, the runtime folder.
    const QString lock = PortLockPath(device);
    const QString folder = lock.isEmpty() ? qEnvironmentVariable("XDG_RUNTIME_DIR") : lock.left(lock.lastIndexOf(u'/'));
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/tq84..") + LockName(device);
}

// Returns the owner only if its info file parses and its process exists. It does not connect, so a
// caller must still be ready for ConnectLocal() to fail.
std::optional<LineOwner> FindShare(const QString &device)
{
    const QString path = ShareSocketPath(device);
    if (path.isEmpty())
        return std::nullopt;
    QFile f(path + QStringLiteral(".info"));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<LineOwner> info = parseInfo(f.read(4096));
    // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it
    // does, under another user, so that owner counts as alive.
    if (!info || (::kill(pid_t(info->pid), 0) != 0 && errno != EPERM))
        return std::nullopt;
    info->socket = path;
    return info;
}

void RemoveStaleShare(const QString &device)
{
    const QString path = ShareSocketPath(device);
    if (path.isEmpty())
        return;
    const QByteArray info = QFile::encodeName(path + QStringLiteral(".info"));
    QFile f(QFile::decodeName(info));
    if (!f.open(QIODevice::ReadOnly))
        return;
    // The caller holds the port's lock, which a live owner would: only its
    // own share is not stale.
    const std::optional<LineOwner> owner = parseInfo(f.read(4096));
    // An info file that cannot be parsed names no owner and is treated as stale, so both files go.
    if (owner && owner->pid == qint64(::getpid()))
        return;
    ::unlink(QFile::encodeName(path).constData());
    ::unlink(info.constData());
}

int ConnectLocal(const QString &path, QString &why)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The name needs room for its closing zero as well: with the 108 bytes of sun_path on Linux,
    // 107 is the longest that fits. The copy below takes that zero along.
    if (name.size() >= qsizetype(sizeof a.sun_path)) {
        why = QStringLiteral("%1: the path is too long for a socket").arg(path);
        return -1;
    }
    std::memcpy(a.sun_path, name.constData(), size_t(name.size()) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    // The reason is put together before the close, which could overwrite errno.
    why = QStringLiteral("%1: %2").arg(path, platform::SystemReason(errno));
    if (fd >= 0)
        ::close(fd);
    return -1;
}

#else

// An empty path is the same answer as having no folder to share in.
QString ShareSocketPath(const QString &)
{
    return {};
}

std::optional<LineOwner> FindShare(const QString &)
{
    return std::nullopt;
}

void RemoveStaleShare(const QString &) {}

int ConnectLocal(const QString &path, QString &why)
{
    why = QStringLiteral("%1: no line is shared on this system").arg(path);
    return -1;
}

#endif

namespace {

// Status from its word; none for another word.
std::optional<Status> statusOfWord(const QString &word)
{
    // Relies on the Status values running without a gap from Ok to Late; one added outside that
    // range would not be recognised here.
    for (int s = int(Status::Ok); s <= int(Status::Late); ++s)
        if (StatusWord(Status(s)) == word)
            return Status(s);
    return std::nullopt;
}

} // namespace

QString OwnerText(const LineOwner &owner)
{
    return QStringLiteral("%1 (process %2)").arg(owner.program).arg(owner.pid);
}

// Only settings the user gave explicitly are compared, and an empty string means the shared line
// will do. With an owner at 9600 8E1, an explicit --baud 19200 is a conflict, while a default of
// 19200 is not.
QString SharedLineConflict(const Line &asked, const LineOwner &owner)
{
    const Line &o = owner.line;
    QStringList differ;
    if (asked.baudGiven && asked.baud != o.baud)
        differ << QStringLiteral("--baud %1").arg(asked.baud);
    if (asked.parityGiven && asked.parity != o.parity)
        differ << QStringLiteral("--parity %1").arg(asked.parity == 'E'   ? QStringLiteral("even")
                                                    : asked.parity == 'O' ? QStringLiteral("odd")
                                                                          : QStringLiteral("none"));
    if (asked.stopGiven && asked.stopBits != o.stopBits)
        differ << QStringLiteral("--stop %1").arg(asked.stopBits);
    if (differ.isEmpty())
        return {};
    return QStringLiteral("%1 is shared by %2 at %3 baud 8%4%5, which its modules answer: not at %6; leave "
                          "--baud, --parity and --stop out to go through it")
        .arg(asked.port, OwnerText(owner))
        .arg(o.baud)
        .arg(QChar::fromLatin1(o.parity))
        .arg(o.stopBits)
        .arg(differ.join(QStringLiteral(", ")));
}

QString SharedLineNotice(const QString &port, const LineOwner &owner)
{
    return QStringLiteral("%1 is shared by %2: going through it").arg(port, OwnerText(owner));
}

QString OwnerGoneText()
{
    return QStringLiteral("the line's owner went away");
}

// Makes an exception reply for a failed exchange. With words, the status word, a line break and
// the text follow the code, which FromFailurePdu() turns back into the same kind of Result. The
// cut at 250 bytes leaves room for function and code within the 253 bytes a Modbus PDU may have.
QByteArray FailurePdu(int function, const Result &r, bool withWords)
{
    QByteArray pdu = ExceptionPdu(function, r.status == Status::PortError ? PathUnavailable : TargetSilent);
    if (withWords)
        pdu += (StatusWord(r.status) + QLatin1Char('\n') + r.text).toUtf8().left(250);
    return pdu;
}

std::optional<Result> FromFailurePdu(const QByteArray &pdu)
{
    // An exception without words is only two bytes long and gives nothing here, so the caller can
    // treat it as an ordinary exception. A reply to function 3 needs 0x83, then 0x0A or 0x0B, then
    // text.
    if (pdu.size() < 3 || !(quint8(pdu[0]) & 0x80) ||
        (quint8(pdu[1]) != TargetSilent && quint8(pdu[1]) != PathUnavailable))
        return std::nullopt;
    const QString words = QString::fromUtf8(pdu.mid(2));
    const std::optional<Status> status = statusOfWord(words.section(u'\n', 0, 0));
    // A failure that calls itself Ok contradicts itself and is not accepted.
    if (!status || *status == Status::Ok)
        return std::nullopt;
    return Result::fail(*status, words.section(u'\n', 1));
}

#ifdef Q_OS_UNIX

// State shared by the starting thread, the I/O thread and the worker. queueMutex guards queue;
// countMutex guards counts and observer. The gate lives here too, so the Master must let go of it
// before this is destroyed.
struct LineShare::Impl
{
    Master &master;
    ShareOptions options;
    LineGate gate;
    QString socket;
    QStringList files; // made here, removed at the end
    QList<int> signalSlots; // the same for a signal that ends the program
    int unixFd = -1;
    QList<int> tcpFds, tcpPorts;
    int wake[2] = {-1, -1};
    std::thread io, worker;
    std::atomic<bool> stopping{false};

    std::mutex queueMutex;
    std::condition_variable queued;
    std::deque<Job> queue;

    mutable std::mutex countMutex;
    Counts counts;
    std::function<void(const ShareEvent &)> observer;

    Impl(Master &m, ShareOptions o) : master(m), options(std::move(o)) {}

    void note(ShareEvent::Kind kind, bool tcp, double wait = 0)
    {
        // The observer is copied under the lock and called after it is released, so it may itself
        // call counts() or setObserver(). It runs on the worker for served requests and on the I/O
        // thread for the rest, so two calls can overlap.
        std::function<void(const ShareEvent &)> tell;
        {
            const std::lock_guard lock(countMutex);
            switch (kind) {
            case ShareEvent::Served:
                ++(tcp ? counts.tcp : counts.local);
                break;
            case ShareEvent::RefusedWrite:
                ++counts.refusedWrites;
                break;
            case ShareEvent::Refused:
                ++counts.refused;
                break;
            case ShareEvent::Dropped:
                ++counts.dropped;
                break;
            }
            tell = observer;
        }
        if (tell)
            tell(ShareEvent{kind, tcp, wait});
    }

    QString bindLocal(const QString &device);
    QString bindTcp(const QString &where, QStringList *warnings);
    void ioLoop();
    void take(const std::shared_ptr<Conn> &c, MbapRequest request);
    void workLoop();
    void run(Job &job);
    void stop();
};

// Puts the socket in place under a temporary name and renames it only when its rights are set and
// it listens, so a client never meets the final name half ready. Returns an empty string on
// success. On failure it leaves its descriptor and files for stop() to clean up.
QString LineShare::Impl::bindLocal(const QString &device)
{
    socket = ShareSocketPath(device);
    if (socket.isEmpty())
        return QStringLiteral("no lock folder or runtime folder to put the line's socket in");
    const QByteArray path = QFile::encodeName(socket);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray fresh = path + ".new" + QByteArray::number(qint64(::getpid()));
    // The temporary name is the longer one, so a path that passes here also fits under its final
    // name.
    if (fresh.size() >= qsizetype(sizeof a.sun_path))
        return QStringLiteral("%1: the path is too long for a socket").arg(socket);
    std::memcpy(a.sun_path, fresh.constData(), size_t(fresh.size()) + 1);
    ::unlink(fresh.constData());
    unixFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (unixFd < 0 || ::bind(unixFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return QStringLiteral("%1: %2").arg(socket, platform::SystemReason(errno));
    files << QFile::decodeName(fresh);
    // Whoever may open the port may use the socket, and nobody else.
    struct stat dev{};
    if (::chmod(fresh.constData(), 0660) != 0)
        return QStringLiteral("%1: %2").arg(socket, platform::SystemReason(errno));
    // The group is handed over only when the port gives its group exactly read and write, as with
    // mode 0660. The uid of -1 leaves the user unchanged.
    if (::stat(QFile::encodeName(device).constData(), &dev) == 0 && (dev.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP) &&
        ::chown(fresh.constData(), uid_t(-1), dev.st_gid) != 0)
        return QStringLiteral("%1: cannot give it the port's group: %2").arg(socket, platform::SystemReason(errno));
    if (::listen(unixFd, 64) != 0)
        return QStringLiteral("%1: %2").arg(socket, platform::SystemReason(errno));
    // We hold the port's lock: whatever is there is a dead owner's.
    if (::rename(fresh.constData(), path.constData()) != 0)
        return QStringLiteral("%1: %2").arg(socket, platform::SystemReason(errno));
    // The rename took the temporary name away, so the cleanup must now remove the final one.
    files.last() = socket;

    LineOwner info;
    info.pid = ::getpid();
    info.program = options.program;
    info.line = master.line();
    const QByteArray text = infoText(info);
    QStringList names{socket};
    // The same device by its other name (a link's target) finds the same socket.
    const QString real = QFileInfo(device).canonicalFilePath();
    // A hard link gives the one socket a second path. If that fails, the share still works under
    // the first name, so no error is returned.
    if (!real.isEmpty() && real != device) {
        const QString other = ShareSocketPath(real);
        const QByteArray otherPath = QFile::encodeName(other), otherFresh = otherPath + ".new";
        ::unlink(otherFresh.constData());
        if (!other.isEmpty() && other != socket && ::link(path.constData(), otherFresh.constData()) == 0) {
            if (::rename(otherFresh.constData(), otherPath.constData()) == 0) {
                files << other;
                names << other;
            } else {
                ::unlink(otherFresh.constData());
            }
        }
    }
    // The info files come last: FindShare() goes by them, so whoever finds one can already
    // connect.
    for (const QString &name : names) {
        const QString infoPath = name + QStringLiteral(".info");
        if (const platform::Expected<> written = platform::ReplaceFile(infoPath, text); !written)
            return written.error();
        files << infoPath;
    }
    return {};
}

QString LineShare::Impl::bindTcp(const QString &where, QStringList *warnings)
{
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:1502"
    // gives port 1502 and host "[::1]", whose brackets are then taken off.
    const qsizetype colon = where.lastIndexOf(u':');
    QString host = where.left(colon);
    const QString port = where.mid(colon + 1);
    bool ok = false;
    const int portNumber = port.toInt(&ok);
    // Port 0 is let through: the system then picks a free port, which getsockname() reports
    // further down.
    if (colon < 0 || !ok || portNumber < 0 || portNumber > 65535)
        return QStringLiteral("--listen %1: give HOST:PORT (127.0.0.1:1502, [::1]:1502, 0.0.0.0:502)").arg(where);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric hosts only, so start() never waits for a name lookup. With AI_PASSIVE an empty host,
    // as in ":1502", means every interface.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo *found = nullptr;
    const QByteArray h = host.toUtf8(), s = port.toUtf8();
    if (::getaddrinfo(host.isEmpty() ? nullptr : h.constData(), s.constData(), &hints, &found) != 0 || !found)
        return QStringLiteral("--listen %1: %2 is not an address by its number (127.0.0.1, 0.0.0.0, ::1, "
                              "or one of this machine's)")
            .arg(where, host);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // Lets a restarted owner bind again while old connections on the port are still in TIME_WAIT.
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool loopback = isLoopback(found->ai_addr);
    const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 64) == 0;
    // Saved at once, since freeing the addresses and closing the socket may change errno.
    const int err = errno;
    ::freeaddrinfo(found);
    if (!bound) {
        if (fd >= 0)
            ::close(fd);
        return QStringLiteral("--listen %1: %2").arg(where, platform::SystemReason(err));
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    tcpFds << fd;
    tcpPorts << ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    if (!loopback && warnings)
        *warnings << QStringLiteral("--listen %1 is open to the network: every machine that reaches this one may "
                                    "read the modules%2, with nothing to say who it is (Modbus TCP has no "
                                    "passwords); keep it behind a firewall or listen on 127.0.0.1")
                         .arg(where, options.tcpWrites ? QStringLiteral(" and write them") : QString());
    return {};
}

// Runs on the I/O thread and either refuses a request on the spot or queues it. Refusals never
// reach the line or wait for the gate, so a client that sends nonsense costs the modules no time.
void LineShare::Impl::take(const std::shared_ptr<Conn> &c, MbapRequest request)
{
    const int fn = quint8(request.pdu[0]);
    const auto refuse = [&](int code, ShareEvent::Kind kind = ShareEvent::Refused) {
        sendTo(*c, TcpFrame(request.transaction, char(request.unit) + ExceptionPdu(fn, code)));
        note(kind, c->tcp);
    };
    if (const int code = RequestRefusal(request.pdu))
        return refuse(code);
    // Serial Modbus addresses end at 247; 0 is the broadcast.
    if (request.unit > 247)
        return refuse(PathUnavailable);
    const bool write = IsWriteFunction(fn);
    // Writes over TCP need the option; a local client may always write, as the rights on the
    // socket already decide who gets in. Code 0x01 is "illegal function".
    if (write && c->tcp && !options.tcpWrites)
        return refuse(0x01, ShareEvent::RefusedWrite);
    // With 16 requests unfinished, the 17th is answered busy, so one client cannot grow the queue
    // without end.
    if (c->pending >= MaxPendingPerClient)
        return refuse(ServerBusy);
    Job job;
    job.conn = c;
    // Reads from a local client rank as a command's requests, ahead of the owner's polls; reads
    // over TCP rank as an outside master's and are limited by the gate's credit.
    job.kind = write ? LineGate::Kind::Write : c->tcp ? LineGate::Kind::Outside : LineGate::Kind::Command;
    job.answer = !(c->tcp && request.unit == 0);
    job.request = std::move(request);
    // The place in line is taken now and not when the worker gets to the job, so time spent in the
    // queue counts against the owner's later polls.
    job.arrival = gate.arrival();
    job.came = Clock::now();
    ++c->pending;
    {
        const std::lock_guard lock(queueMutex);
        queue.push_back(std::move(job));
    }
    queued.notify_one();
}

// The only place where connections are accepted, read and closed. The descriptor list is rebuilt
// each round in a fixed order: the wake pipe, the listeners, then the clients, and the indexes
// below depend on it.
void LineShare::Impl::ioLoop()
{
    QList<std::shared_ptr<Conn>> conns;
    QList<int> listeners = tcpFds;
    listeners.prepend(unixFd);
    std::vector<pollfd> fds;
    while (!stopping) {
        fds.clear();
        fds.push_back({wake[0], POLLIN, 0});
        for (int fd : listeners)
            fds.push_back({fd, POLLIN, 0});
        for (const auto &c : conns)
            fds.push_back({c->fd, POLLIN, 0});
        // The one-second limit lets unfinished frames be timed out even when no client sends
        // anything.
        const int n = ::poll(fds.data(), nfds_t(fds.size()), 1000);
        if (n < 0 && errno != EINTR)
            break;
        if (stopping || (fds[0].revents & POLLIN))
            break;
        const Clock::time_point now = Clock::now();
        for (qsizetype i = 0; i < listeners.size(); ++i) {
            if (!(fds[size_t(1 + i)].revents & POLLIN))
                continue;
            const int fd = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            if (conns.size() >= options.maxClients) {
                ::close(fd);
                note(ShareEvent::Dropped, i > 0);
                continue;
            }
            auto c = std::make_shared<Conn>();
            c->fd = fd;
            // The local socket was put in front of the listeners, so index 0 is local and the
            // others are TCP.
            c->tcp = i > 0;
            if (c->tcp) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            conns << c;
        }
        // The connections polled this time, by their place after the listeners.
        const qsizetype polled = qsizetype(fds.size()) - 1 - listeners.size();
        QList<std::shared_ptr<Conn>> gone;
        for (qsizetype i = 0; i < polled; ++i) {
            const auto &c = conns[i];
            const short ev = fds[size_t(1 + listeners.size() + i)].revents;
            bool drop = false;
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                char buf[1024];
                // One read a round is enough: poll() reports the client again while bytes remain,
                // and no single client can keep the others waiting.
                const ssize_t k = ::recv(c->fd, buf, sizeof buf, 0);
                if (k > 0) {
                    const bool wasPartial = c->reader.midFrame();
                    c->reader.feed(buf, qsizetype(k));
                    // One read may complete several frames, so the reader is emptied before
                    // anything else is decided.
                    while (std::optional<MbapRequest> r = c->reader.next())
                        take(c, std::move(*r));
                    drop = c->reader.broken();
                    if (c->reader.midFrame() && !wasPartial)
                        c->partialSince = now;
                } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
                    drop = true;
                }
            }
            if (c->reader.midFrame() && now - c->partialSince > PartialFrameLimit)
                drop = true;
            if (drop) {
                if (c->reader.broken())
                    note(ShareEvent::Dropped, c->tcp);
                // Removal waits until the loop is over, because taking a client out now would
                // shift the others away from their entries in fds.
                gone << c;
            }
        }
        for (const auto &c : gone) {
            closeConn(*c);
            conns.removeOne(c);
        }
    }
    for (const auto &c : conns)
        closeConn(*c);
}

void LineShare::Impl::workLoop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queueMutex);
            // The condition is tested under the lock, so a job queued before the wait begins is
            // not missed. On stopping, jobs left in the queue are dropped unanswered.
            queued.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            auto best = queue.begin();
            // The strict comparison keeps the earliest among equals: from Outside, Write, Write
            // the first Write is taken.
            for (auto it = queue.begin(); it != queue.end(); ++it)
                if (LineGate::precedence(it->kind) < LineGate::precedence(best->kind))
                    best = it;
            job = std::move(*best);
            queue.erase(best);
        }
        // Runs without the queue's lock, so the I/O thread can go on queueing during a slow
        // exchange.
        run(job);
        --job.conn->pending;
    }
}

void LineShare::Impl::run(Job &job)
{
    // Waits here until the line is free and keeps it until the function returns. The answer is
    // sent within the turn too, which is harmless as sendTo() does not block.
    const LineGate::Turn turn(&gate, job.kind, job.arrival);
    {
        // A client gone before its turn: its request never goes out. An
        // owner that a signal ends has let its line go: its clients are told
        // it went away.
        const std::lock_guard lock(job.conn->sending);
        if (job.conn->alive && SignalCatcher::caught())
            ::shutdown(job.conn->fd, SHUT_RDWR);
        if (!job.conn->alive || stopping || SignalCatcher::caught())
            return;
    }
    // Time in the queue and at the gate, without the exchange itself.
    const double wait = std::chrono::duration<double>(Clock::now() - job.came).count();
    const int fn = quint8(job.request.pdu[0]);
    // The unit goes in front of the PDU as on a serial line: unit 1 with 03 00 00 00 02 becomes 01
    // 03 00 00 00 02.
    const QByteArray request = char(job.request.unit) + job.request.pdu;
    Result r;
    if (!master.isOpen() && options.reopen)
        r = master.open(master.line());
    QByteArray reply, received;
    // When no reopening was tried, r is still ok and gets the general reason; otherwise the error
    // of the failed open is kept.
    if (!master.isOpen())
        r = r.ok() ? Result::fail(Status::PortError, QStringLiteral("the line is lost")) : r;
    else {
        // A signal to the owner cuts the wait, as its own polls' are.
        SignalCatcher::setLine(master.descriptor());
        r = master.raw(request, reply, &received);
        SignalCatcher::setLine(-1);
    }
    // Closing makes isOpen() false, which is what has the next job try to open the line again.
    if (r.status == Status::PortError && options.reopen)
        master.close();
    note(ShareEvent::Served, job.conn->tcp, wait);
    if (!job.answer)
        return;
    QByteArray pdu;
    if (r.ok() || r.status == Status::Exception)
        pdu = reply.mid(1);
    else if (r.status == Status::Mismatch)
        pdu = received.mid(1, received.size() - 3); // the module's own echo, as it came
    else
        pdu = FailurePdu(fn, r, !job.conn->tcp);
    sendTo(*job.conn, TcpFrame(job.request.transaction, char(job.request.unit) + pdu));
}

// Also cleans up after a start() that failed halfway, and may run twice: closed descriptors become
// -1 and the lists are emptied, so a second call finds nothing to do.
void LineShare::Impl::stop()
{
    stopping = true;
    // The byte wakes the I/O thread from poll(), which would otherwise sleep for up to a second.
    if (wake[1] >= 0) {
        const char b = 0;
        [[maybe_unused]] const ssize_t k = ::write(wake[1], &b, 1);
    }
    queued.notify_all();
    if (io.joinable())
        io.join();
    if (worker.joinable())
        worker.join();
    // Only after both threads have ended, as the I/O thread polls these descriptors until then.
    for (int *fd : {&unixFd, &wake[0], &wake[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    for (int fd : tcpFds)
        ::close(fd);
    tcpFds.clear();
    for (int slot : signalSlots)
        KeepOnSignal(slot);
    signalSlots.clear();
    for (const QString &f : files)
        ::unlink(QFile::encodeName(f).constData());
    files.clear();
}

LineShare::LineShare(Master &master, ShareOptions options) : m(std::make_unique<Impl>(master, std::move(options)))
{
}

LineShare::~LineShare()
{
    // The worker must have ended before the gate is taken from the Master, and the Master must
    // drop its pointer before the gate is destroyed with m.
    m->stop();
    m->master.setGate(nullptr);
}

QString LineShare::start(QStringList *warnings)
{
    const PortTarget target = m->master.line().where();
    if (target.kind != PortTarget::Serial)
        return QStringLiteral("%1 is a TCP gateway, not a line of this machine to share").arg(m->master.line().port);
    QString why = m->bindLocal(target.device);
    for (qsizetype i = 0; why.isEmpty() && i < m->options.listen.size(); ++i)
        why = m->bindTcp(m->options.listen[i], warnings);
    if (why.isEmpty() && ::pipe2(m->wake, O_CLOEXEC) != 0)
        why = platform::SystemReason(errno);
    if (!why.isEmpty()) {
        m->stop();
        return why;
    }
    for (const QString &f : m->files)
        m->signalSlots << RemoveOnSignal(QFile::encodeName(f));
    // The gate is in place before the threads start, so the owner's own exchanges and the first
    // client's already take turns.
    m->master.setGate(&m->gate);
    m->io = std::thread([this] { m->ioLoop(); });
    m->worker = std::thread([this] { m->workLoop(); });
    return {};
}

QString LineShare::socketPath() const
{
    return m->socket;
}

QList<int> LineShare::tcpPorts() const
{
    return m->tcpPorts;
}

void LineShare::setObserver(std::function<void(const ShareEvent &)> observer)
{
    // May be called while the threads run. A call that copied the old observer beforehand can
    // still reach it after this returns.
    const std::lock_guard lock(m->countMutex);
    m->observer = std::move(observer);
}

LineShare::Counts LineShare::counts() const
{
    const std::lock_guard lock(m->countMutex);
    return m->counts;
}

#else

// Only keeps the class complete: start() fails here, so there are no threads, sockets or gate to
// take care of.
struct LineShare::Impl
{
    Master &master;
    Impl(Master &m, ShareOptions) : master(m) {}
};

LineShare::LineShare(Master &master, ShareOptions options) : m(std::make_unique<Impl>(master, std::move(options))) {}

LineShare::~LineShare() = default;

QString LineShare::start(QStringList *)
{
    return QStringLiteral("no line is shared on this system");
}

QString LineShare::socketPath() const
{
    return {};
}

QList<int> LineShare::tcpPorts() const
{
    return {};
}

void LineShare::setObserver(std::function<void(const ShareEvent &)>) {}

LineShare::Counts LineShare::counts() const
{
    return {};
}

#endif

} // namespace modbus

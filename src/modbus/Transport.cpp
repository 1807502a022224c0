#include "modbus/Transport.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace modbus {

#ifdef Q_OS_UNIX
namespace {

// Waits until fd can be read (or written) or ms went by; false on a timeout.
bool waitFor(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, std::max(0, ms));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

// The longest a write waits for room in the output buffer.
constexpr int WriteStallMs = 5000;

// The whole of frame through write(data, n): 0, or the errno that stopped
// it (ended: what a write of nothing means there).
template <class Write> int writeAll(int fd, const QByteArray &frame, int ended, Write write)
{
    for (qsizetype done = 0; done < frame.size();) {
        const ssize_t k = write(frame.constData() + done, size_t(frame.size() - done));
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, WriteStallMs))
                return ETIMEDOUT;
            continue;
        }
        if (k <= 0)
            return k < 0 ? errno : ended;
        done += k;
    }
    return 0;
}

// What came within ms, up to max bytes, through read(buffer, n); ended: what
// a read of nothing from a readable descriptor means there.
template <class Read> int readSome(int fd, QByteArray &into, qsizetype max, int ms, int ended, Read read)
{
    for (;;) {
        if (!waitFor(fd, POLLIN, ms))
            return ETIMEDOUT;
        char buf[512];
        const ssize_t k = read(buf, size_t(std::min<qsizetype>(sizeof buf, max)));
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k <= 0)
            return k < 0 ? errno : ended;
        into.append(buf, qsizetype(k));
        return 0;
    }
}

class SerialLine final : public Transport
{
public:
    explicit SerialLine(modbus_t *ctx) : m_ctx(ctx), m_fd(modbus_get_socket(ctx))
    {
        // Ours alone while open, as the window holds its port: a second
        // program sees it busy instead of mixing its frames with ours.
        m_exclusive = ::ioctl(m_fd, TIOCEXCL) == 0;
    }
    ~SerialLine() override
    {
        // The flag outlives the descriptor on a terminal that another process
        // keeps open: left set, the next open by anyone but root fails as busy.
        if (m_exclusive)
            ::ioctl(m_fd, TIOCNXCL);
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }

    Framing framing() const override { return Framing::Rtu; }
    int descriptor() const override { return m_fd; }
    void flush() override { ::tcflush(m_fd, TCIOFLUSH); }

    int send(const QByteArray &frame) override
    {
        return writeAll(m_fd, frame, EIO, [this](const char *d, size_t n) { return ::write(m_fd, d, n); });
    }

    int receive(QByteArray &into, qsizetype max, int ms) override
    {
        // Readable yet nothing: the line hung up (or a signal cut it).
        return readSome(m_fd, into, max, ms, EIO, [this](char *b, size_t n) { return ::read(m_fd, b, n); });
    }

    QString failure(int err) const override
    {
        switch (err) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case ECONNRESET:
            return QStringLiteral("the adapter was unplugged or the line hung up");
        case ETIMEDOUT:
            return QStringLiteral("the output stalled for %1 s").arg(WriteStallMs / 1000);
        default:
            return QString::fromLocal8Bit(std::strerror(err));
        }
    }

private:
    modbus_t *m_ctx;
    int m_fd;
    bool m_exclusive = false;
};

class Stream final : public Transport
{
public:
    explicit Stream(int fd) : m_fd(fd) {}
    ~Stream() override { ::close(m_fd); }

    Framing framing() const override { return Framing::Tcp; }
    int descriptor() const override { return m_fd; }

    void flush() override
    {
        char buf[512];
        while (::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

    int send(const QByteArray &frame) override
    {
        return writeAll(m_fd, frame, EPIPE,
                        [this](const char *d, size_t n) { return ::send(m_fd, d, n, MSG_NOSIGNAL); });
    }

    int receive(QByteArray &into, qsizetype max, int ms) override
    {
        return readSome(m_fd, into, max, ms, ECONNRESET, [this](char *b, size_t n) { return ::recv(m_fd, b, n, 0); });
    }

    QString failure(int err) const override { return QString::fromLocal8Bit(std::strerror(err)); }

private:
    int m_fd;
};

} // namespace

std::unique_ptr<Transport> OpenSerial(const QString &device, const Line &line, int &err)
{
    const QByteArray dev = device.toLocal8Bit();
    // libmodbus sets the line without reading it back, so a pseudo-terminal,
    // whose kernel side clears a parity flag, opens with any parity (unlike
    // QSerialPort, which checks).
    modbus_t *ctx = modbus_new_rtu(dev.constData(), line.baud, line.parity, 8, line.stopBits);
    if (!ctx) {
        err = errno;
        return nullptr;
    }
    if (modbus_connect(ctx) != 0) {
        err = errno;
        modbus_free(ctx);
        return nullptr;
    }
    return std::make_unique<SerialLine>(ctx);
}

std::unique_ptr<Transport> StreamTransport(int fd)
{
    return std::make_unique<Stream>(fd);
}

int ConnectTcp(const QString &host, int port, int timeoutMs, QString &why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toUtf8(), service = QByteArray::number(port);
    if (const int rc = ::getaddrinfo(name.constData(), service.constData(), &hints, &found); rc != 0) {
        why = rc == EAI_AGAIN ? QStringLiteral("host %1 not found (the name server did not answer)").arg(host)
                              : QStringLiteral("host %1 not found").arg(host);
        return -1;
    }
    int err = 0;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            do
                rc = ::poll(&p, 1, timeoutMs);
            while (rc < 0 && errno == EINTR);
            socklen_t len = sizeof err;
            if (rc == 0)
                err = ETIMEDOUT;
            else if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            rc = err == 0 ? 0 : -1;
        } else if (rc != 0) {
            err = errno;
        }
        if (rc != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        const QString where = QStringLiteral("%1:%2").arg(host).arg(port);
        why = err == ETIMEDOUT      ? QStringLiteral("no answer from %1 within %2 ms").arg(where).arg(timeoutMs)
              : err == ECONNREFUSED ? QStringLiteral("%1 refused the connection: no gateway listens there").arg(where)
                                    : QStringLiteral("%1: %2").arg(where, QString::fromLocal8Bit(std::strerror(err)));
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

#else

// This system has no serial line or socket transport in this build.
std::unique_ptr<Transport> OpenSerial(const QString &, const Line &, int &err)
{
    err = ENOSYS;
    return nullptr;
}

std::unique_ptr<Transport> StreamTransport(int)
{
    return nullptr;
}

int ConnectTcp(const QString &, int, int, QString &why)
{
    why = QStringLiteral("not available on this system");
    return -1;
}

#endif

} // namespace modbus

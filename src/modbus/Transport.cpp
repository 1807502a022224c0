#include "modbus/Transport.h"

#include <modbus/modbus.h>

#include "modbus/Ports.h"
#include "platform/Files.h"
#include "platform/PortNames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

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
#ifdef Q_OS_LINUX
#include <linux/serial.h>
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

#ifdef Q_OS_LINUX
// The structure the kernel is given for mode: what the driver had besides,
// its bus termination, is kept; anything else of it (9-bit addressing) would
// garble Modbus frames.
serial_rs485 Rs485Settings(const Rs485Mode &mode, const serial_rs485 &had)
{
    serial_rs485 r{};
    r.flags = SER_RS485_ENABLED | (mode.rtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND) |
              (mode.rxDuringTx ? SER_RS485_RX_DURING_TX : 0) | (had.flags & SER_RS485_TERMINATE_BUS);
    r.delay_rts_before_send = __u32(mode.beforeMs);
    r.delay_rts_after_send = __u32(mode.afterMs);
    return r;
}

// What of want the driver did not take, in words; empty when all.
QString Rs485Differences(const serial_rs485 &want, const serial_rs485 &got)
{
    struct Flag
    {
        unsigned bit;
        const char *name;
    };
    constexpr Flag flags[] = {{SER_RS485_ENABLED, "the mode itself"},
                              {SER_RS485_RTS_ON_SEND, "RTS asserted while sending"},
                              {SER_RS485_RTS_AFTER_SEND, "RTS asserted after sending"},
                              {SER_RS485_RX_DURING_TX, "receiving while sending"}};
    QStringList missed;
    for (const Flag &f : flags)
        if ((want.flags & f.bit) != (got.flags & f.bit))
            missed << QStringLiteral("%1 %2").arg(QLatin1String(f.name),
                                                  (got.flags & f.bit) ? QLatin1String("is on")
                                                                      : QLatin1String("is off"));
    if (want.delay_rts_before_send != got.delay_rts_before_send)
        missed << QStringLiteral("before=%1 is %2 ms").arg(want.delay_rts_before_send).arg(got.delay_rts_before_send);
    if (want.delay_rts_after_send != got.delay_rts_after_send)
        missed << QStringLiteral("after=%1 is %2 ms").arg(want.delay_rts_after_send).arg(got.delay_rts_after_send);
    return missed.join(QLatin1String(", "));
}
#endif

// Lines whose direction settings a signal must put back before the program
// ends: plain memory a handler may read. A slot is taken, filled, then
// published by its descriptor.
struct HeldLine
{
    std::atomic<bool> taken{false};
    std::atomic<int> fd{-1};
#ifdef Q_OS_LINUX
    serial_rs485 saved{};
#endif
    bool rs485 = false;
    unsigned long rtsRelease = 0; // TIOCMBIS or TIOCMBIC: RTS back to listening
};
HeldLine g_held[64]; // a site's collector holds one a line

class SerialLine final : public Transport
{
public:
    SerialLine(modbus_t *ctx, PortCalls &calls, const Line &line)
        : m_ctx(ctx), m_fd(modbus_get_socket(ctx)), m_calls(calls), m_rts(line.rts),
          m_charTime(std::chrono::microseconds(std::lround(CharMs(line) * 1000)))
    {
        // Ours alone while open, as the window holds its port: a second
        // program sees it busy instead of mixing its frames with ours.
        m_exclusive = ::ioctl(m_fd, TIOCEXCL) == 0;
    }
    ~SerialLine() override
    {
        unhold();
#ifdef Q_OS_LINUX
        if (m_rs485Set)
            m_calls.ioctl(m_fd, TIOCSRS485, &m_rs485Saved);
#endif
        // The flag outlives the descriptor on a terminal that another process
        // keeps open: left set, the next open by anyone but root fails as busy.
        if (m_exclusive)
            ::ioctl(m_fd, TIOCNXCL);
        modbus_close(m_ctx);
        modbus_free(m_ctx);
    }

    // The direction control line asks for, set up: empty, or why not.
    QString setUp(const Line &line, const QString &tty)
    {
        if (!line.rs485.on && !line.rts.on)
            return {};
        const bool pty = m_calls.isPseudoTerminal(m_fd);
        const QString driver = pty ? QString() : TtyDriver(tty);
        const QString who = driver.isEmpty() ? tty : QStringLiteral("%1 (%2)").arg(tty, driver);
        const QString why = line.rs485.on ? setRs485(line.rs485, who, pty) : setRtsSwitch(who, pty);
        if (why.isEmpty())
            hold();
        return why;
    }

    Framing framing() const override { return Framing::Rtu; }
    int descriptor() const override { return m_fd; }
    void flush() override { ::tcflush(m_fd, TCIOFLUSH); }

    int send(const QByteArray &frame) override
    {
        const auto write = [this](const char *d, size_t n) { return m_calls.write(m_fd, d, n); };
        if (!m_rts.on)
            return writeAll(m_fd, frame, EIO, write);
        if (const int err = switchRts(true))
            return err;
        if (m_rts.beforeUs > 0)
            m_calls.sleepUntil(m_calls.now() + std::chrono::microseconds(m_rts.beforeUs));
        int err = writeAll(m_fd, frame, EIO, write);
        while (!err && m_calls.drain(m_fd) != 0)
            if (errno != EINTR)
                err = errno;
        // Drained, the last byte may still be in the UART's shift register:
        // its own time, then the transceiver's.
        if (!err)
            m_calls.sleepUntil(m_calls.now() + m_charTime + std::chrono::microseconds(m_rts.afterUs));
        const int released = switchRts(false);
        return err ? err : released;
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
    // The ioctl that puts RTS where it enables (sending) or releases the
    // line's driver.
    unsigned long rtsRequest(bool sending) const { return sending == m_rts.up ? TIOCMBIS : TIOCMBIC; }
    int switchRts(bool sending)
    {
        int bit = TIOCM_RTS;
        return m_calls.ioctl(m_fd, rtsRequest(sending), &bit) == 0 ? 0 : errno;
    }

    QString setRtsSwitch(const QString &who, bool pty)
    {
        int bits = 0;
        const bool lines = m_calls.ioctl(m_fd, TIOCMGET, &bits) == 0 && switchRts(false) == 0;
        if (lines)
            return {};
        const int err = errno;
        if (pty)
            return QStringLiteral("%1 is a pseudo-terminal, which has no modem lines for --rts to switch: a "
                                  "simulated line needs no direction control; leave --rts out")
                .arg(who);
        return QStringLiteral("%1 has no RTS line to switch (%2): use an adapter with automatic direction, or "
                              "--rs485 where the driver has the kernel's RS-485 mode")
            .arg(who, platform::SystemReason(err));
    }

    QString setRs485(const Rs485Mode &mode, const QString &who, bool pty)
    {
#ifdef Q_OS_LINUX
        const auto refused = [&](int err) {
            if (pty)
                return QStringLiteral("%1 is a pseudo-terminal, which has no RS-485 mode: a simulated line needs "
                                      "no direction control; leave --rs485 out")
                    .arg(who);
            if (err == ENOTTY || err == EINVAL || err == EOPNOTSUPP)
                return QStringLiteral("%1 has no RS-485 mode: use an adapter with automatic direction, or --rts "
                                      "to switch RTS from this program")
                    .arg(who);
            return QStringLiteral("%1: the RS-485 mode cannot be set: %2")
                .arg(who, platform::SystemReason(err));
        };
        serial_rs485 saved{};
        if (m_calls.ioctl(m_fd, TIOCGRS485, &saved) != 0)
            return refused(errno);
        const serial_rs485 want = Rs485Settings(mode, saved);
        serial_rs485 set = want;
        if (m_calls.ioctl(m_fd, TIOCSRS485, &set) != 0)
            return refused(errno);
        m_rs485Saved = saved;
        m_rs485Set = true;
        serial_rs485 got{};
        if (m_calls.ioctl(m_fd, TIOCGRS485, &got) != 0)
            return refused(errno);
        if (const QString ignored = Rs485Differences(want, got); !ignored.isEmpty())
            return QStringLiteral("%1 ignored part of the RS-485 mode (%2): use an adapter with automatic "
                                  "direction, or --rts to switch RTS from this program")
                .arg(who, ignored);
        return {};
#else
        Q_UNUSED(mode);
        Q_UNUSED(pty);
        return QStringLiteral("%1: this system has no RS-485 mode; use --rts").arg(who);
#endif
    }

    void hold()
    {
        for (HeldLine &h : g_held) {
            if (h.taken.exchange(true))
                continue;
#ifdef Q_OS_LINUX
            h.saved = m_rs485Saved;
#endif
            h.rs485 = m_rs485Set;
            h.rtsRelease = m_rts.on ? rtsRequest(false) : 0;
            h.fd.store(m_fd);
            m_held = &h;
            return;
        }
    }
    void unhold()
    {
        if (!m_held)
            return;
        m_held->fd.store(-1);
        m_held->taken.store(false);
        m_held = nullptr;
    }

    modbus_t *m_ctx;
    int m_fd;
    PortCalls &m_calls;
    RtsSwitch m_rts;
    std::chrono::microseconds m_charTime;
    bool m_exclusive = false;
#ifdef Q_OS_LINUX
    serial_rs485 m_rs485Saved{};
#endif
    bool m_rs485Set = false; // put back at close
    HeldLine *m_held = nullptr;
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

int PortCalls::ioctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}

qint64 PortCalls::write(int fd, const void *data, size_t n)
{
    return ::write(fd, data, n);
}

int PortCalls::drain(int fd)
{
    return ::tcdrain(fd);
}

PortCalls::Clock::time_point PortCalls::now()
{
    return Clock::now();
}

void PortCalls::sleepUntil(Clock::time_point t)
{
    // A sleeper wakes some tens of microseconds late: asleep to near the
    // time, then the rest awake.
    constexpr auto awake = std::chrono::microseconds(200);
    if (t - Clock::now() > awake)
        std::this_thread::sleep_until(t - awake);
    while (Clock::now() < t) {
    }
}

bool PortCalls::isPseudoTerminal(int fd)
{
    return IsPseudoTerminal(fd);
}

PortCalls &PortCalls::system()
{
    static PortCalls calls;
    return calls;
}

std::unique_ptr<Transport> OpenSerial(const QString &device, const Line &line, PortCalls &calls, QString &why)
{
    const QByteArray dev = device.toLocal8Bit();
    // libmodbus sets the line without reading it back, so a pseudo-terminal,
    // whose kernel side clears a parity flag, opens with any parity (unlike
    // QSerialPort, which checks).
    modbus_t *ctx = modbus_new_rtu(dev.constData(), line.baud, line.parity, 8, line.stopBits);
    if (!ctx || modbus_connect(ctx) != 0) {
        why = PortErrorReason(errno);
        if (ctx)
            modbus_free(ctx);
        return nullptr;
    }
    auto serial = std::make_unique<SerialLine>(ctx, calls, line);
    why = serial->setUp(line, TtyName(device));
    if (!why.isEmpty())
        return nullptr;
    return serial;
}

void RestoreHeldLines()
{
    for (HeldLine &h : g_held) {
        const int fd = h.fd.load();
        if (fd < 0)
            continue;
#ifdef Q_OS_LINUX
        if (h.rs485)
            ::ioctl(fd, TIOCSRS485, &h.saved);
#endif
        int bit = TIOCM_RTS;
        if (h.rtsRelease)
            ::ioctl(fd, h.rtsRelease, &bit);
    }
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
std::unique_ptr<Transport> OpenSerial(const QString &, const Line &, PortCalls &, QString &why)
{
    why = QStringLiteral("serial lines are not available on this system");
    return nullptr;
}

PortCalls &PortCalls::system()
{
    static PortCalls calls;
    return calls;
}

void RestoreHeldLines() {}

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

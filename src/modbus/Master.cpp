#include "modbus/Master.h"

#include "codec/Module1.h"
#include "modbus/PortLock.h"
#include "modbus/Ports.h"
#include "modbus/Reply.h"
#include "platform/PortNames.h"

#include <QElapsedTimer>
#include <QFile>

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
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
#include <unistd.h>
#else
#include <winsock2.h>
#endif

namespace modbus {

namespace {

struct StatusName
{
    Status status;
    const char *word;
};
constexpr StatusName statusNames[] = {
    {Status::Ok, "ok"},
    {Status::NoAnswer, "no-answer"},
    {Status::BadCrc, "bad-crc"},
    {Status::WrongStation, "wrong-station"},
    {Status::Exception, "exception"},
    {Status::PortError, "port-error"},
    {Status::BadReply, "bad-reply"},
    {Status::Mismatch, "mismatch"},
    {Status::Late, "late"},
    {Status::Skipped, "skipped"},
};

constexpr const char *exceptionNames[] = {
    nullptr,
    "illegal function",
    "illegal data address",
    "illegal data value",
    "server device failure",
    "acknowledge",
    "server device busy",
    "negative acknowledge",
    "memory parity error",
    nullptr,
    "gateway path unavailable",
    "gateway target device failed to respond",
};

// What a failed read or write of an open serial line means at the line.
QString lineFailure(int err)
{
    switch (err) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case ECONNRESET:
        return QStringLiteral("the adapter was unplugged or the line hung up");
    default:
        return QString::fromLocal8Bit(std::strerror(err));
    }
}

#ifdef Q_OS_UNIX
// How long a gateway may take to accept the connection when no --timeout says.
constexpr int ConnectTimeoutMs = 3000;

// A connected socket to host:port, or -1 and why not, in words: a host that
// does not resolve, a gateway that does not answer, one that refuses.
int connectTcp(const QString &host, int port, int timeoutMs, QString &why)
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
#endif

} // namespace

QString StatusWord(Status status)
{
    for (const StatusName &n : statusNames)
        if (n.status == status)
            return QString::fromLatin1(n.word);
    return QStringLiteral("unknown");
}

bool IsStatusWord(const QString &word)
{
    for (const StatusName &n : statusNames)
        if (word == QLatin1String(n.word))
            return true;
    return false;
}

QString ExceptionName(int code)
{
    if (code > 0 && code < int(std::size(exceptionNames)) && exceptionNames[code])
        return QString::fromLatin1(exceptionNames[code]);
    return QStringLiteral("exception %1").arg(code);
}

Result Result::fail(Status status, const QString &text)
{
    Result r;
    r.status = status;
    r.text = text;
    return r;
}

double CharMs(const Line &line)
{
    const int bits = 1 + 8 + (line.parity == 'N' ? 0 : 1) + (line.stopBits >= 2 ? 2 : 1);
    return bits * 1000.0 / std::max(1, line.baud);
}

int ReplyTimeoutMs(const Line &line, int requestBytes, int replyBytes)
{
    if (line.timeoutMs > 0)
        return line.timeoutMs;
    const double wire = (requestBytes + replyBytes + 2 * 3.5) * CharMs(line);
    return static_cast<int>(std::ceil(wire)) + TurnaroundMs;
}

int RtuReplyLength(const QByteArray &head)
{
    if (head.size() < 2)
        return 0;
    const int fn = quint8(head[1]);
    if (fn & 0x80)
        return 5;
    switch (fn) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x17:
        return head.size() < 3 ? 0 : 5 + quint8(head[2]);
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
        return 8;
    default:
        return 5;
    }
}

struct Master::Ctx
{
    modbus_t *ctx = nullptr;
    bool exclusive = false; // the terminal's exclusive flag is set
    // The window's lock file of the port as named, and of the device behind
    // a symlink.
    PortLock named, device;
    ~Ctx() { reset(); }
    void reset()
    {
        if (ctx) {
#ifdef Q_OS_UNIX
            // The flag outlives the descriptor on a terminal that another
            // process keeps open: left set, the next open by anyone but root
            // fails as busy.
            if (exclusive)
                ::ioctl(modbus_get_socket(ctx), TIOCNXCL);
#endif
            modbus_close(ctx);
            modbus_free(ctx);
            ctx = nullptr;
        }
        exclusive = false;
        named.release();
        device.release();
    }
};

Master::Master() : m_ctx(std::make_unique<Ctx>()) {}

Master::~Master() = default;

bool Master::isOpen() const
{
    return m_ctx->ctx != nullptr;
}

int Master::descriptor() const
{
    return m_ctx->ctx ? modbus_get_socket(m_ctx->ctx) : -1;
}

void Master::close()
{
    m_ctx->reset();
}

Result Master::open(const Line &line)
{
    close();
    m_line = line;
    const PortTarget target = ResolvePort(line.port);
    if (!target.error.isEmpty())
        return Result::fail(Status::PortError, target.error);
    m_name = target.com ? QStringLiteral("COM%1 (%2)").arg(target.com).arg(target.device) : line.port;
    m_tcp = target.kind == PortTarget::Tcp;
    if (m_tcp) {
        const QByteArray host = target.host.toUtf8(), service = QByteArray::number(target.tcpPort);
#ifdef Q_OS_UNIX
        QString why;
        const int fd = connectTcp(target.host, target.tcpPort, line.timeoutMs > 0 ? line.timeoutMs : ConnectTimeoutMs,
                                  why);
        if (fd < 0)
            return Result::fail(Status::PortError, QStringLiteral("%1: %2").arg(line.port, why));
        m_ctx->ctx = modbus_new_tcp_pi(host.constData(), service.constData());
        if (!m_ctx->ctx || modbus_set_socket(m_ctx->ctx, fd) != 0) {
            ::close(fd);
            close();
            return Result::fail(Status::PortError, QStringLiteral("%1: cannot set up the connection").arg(line.port));
        }
#else
        m_ctx->ctx = modbus_new_tcp_pi(host.constData(), service.constData());
        if (!m_ctx->ctx || modbus_connect(m_ctx->ctx) != 0) {
            const int err = errno;
            close();
            return Result::fail(
                Status::PortError,
                QStringLiteral("%1: %2").arg(line.port, QString::fromLocal8Bit(std::strerror(err))));
        }
#endif
    } else {
        if (!IsLineRate(line.baud))
            return Result::fail(
                Status::PortError,
                QStringLiteral("%1 baud is not a rate a serial port here can run").arg(line.baud));
        if (line.stopBits != 1 && line.stopBits != 2)
            return Result::fail(Status::PortError, QStringLiteral("stop bits must be 1 or 2"));
        // The window's lock first: held by it (or by another tq84ctl), the
        // port is busy even for root, whom the exclusive flag does not stop.
        QString real;
#ifdef Q_OS_UNIX
        if (char *path = ::realpath(QFile::encodeName(target.device).constData(), nullptr)) {
            real = QFile::decodeName(path);
            std::free(path);
        }
#endif
        qint64 holder = m_ctx->named.take(target.device);
        if (!holder && !real.isEmpty() && real != target.device)
            holder = m_ctx->device.take(real);
        if (holder) {
            const QString lock = (m_ctx->named.path().isEmpty() ? m_ctx->device : m_ctx->named).path();
            m_ctx->reset();
            return Result::fail(Status::PortError,
                                QStringLiteral("%1: busy: another program has it open (%2, %3)")
                                    .arg(m_name,
                                         holder > 0 ? QStringLiteral("process %1").arg(holder)
                                                    : QStringLiteral("its lock names no process"),
                                         lock));
        }
        const QByteArray dev = target.device.toLocal8Bit();
        // libmodbus sets the line without reading it back, so a
        // pseudo-terminal, whose kernel side clears a parity flag, opens with
        // any parity (unlike QSerialPort, which checks).
        m_ctx->ctx = modbus_new_rtu(dev.constData(), line.baud, line.parity, 8, line.stopBits);
        int err = m_ctx->ctx ? 0 : errno;
        if (m_ctx->ctx && modbus_connect(m_ctx->ctx) != 0) {
            err = errno;
            close();
        }
        if (!m_ctx->ctx) {
            m_ctx->reset();
            return Result::fail(Status::PortError,
                                QStringLiteral("%1: %2").arg(m_name, PortErrorReason(err)));
        }
#ifdef Q_OS_UNIX
        // Ours alone while open, as the window holds its port: a second
        // program sees it busy instead of mixing its frames with ours.
        m_ctx->exclusive = ::ioctl(modbus_get_socket(m_ctx->ctx), TIOCEXCL) == 0;
#endif
        m_parityDropped = line.parity != 'N' && IsPseudoTerminal(modbus_get_socket(m_ctx->ctx));
    }
    modbus_set_error_recovery(m_ctx->ctx, MODBUS_ERROR_RECOVERY_NONE);
    return {};
}

namespace {

Result fromCheck(const ReplyCheck &c)
{
    Result r;
    r.status = c.status;
    r.exception = c.exception;
    r.text = c.text;
    r.station = c.station;
    return r;
}

// Waits until fd has bytes to read or ms went by; false on a timeout.
bool waitReadable(int fd, int ms)
{
#ifdef Q_OS_UNIX
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, std::max(0, ms));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
#else
    WSAPOLLFD p{SOCKET(fd), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, std::max(0, ms)) > 0;
#endif
}

// Bytes from a socket until n came or the deadline passed: 0, ETIMEDOUT, or
// the reason the connection ended.
int readSocket(int fd, QByteArray &into, qsizetype n, const QElapsedTimer &clock, qint64 deadlineMs)
{
    while (into.size() < n) {
        if (!waitReadable(fd, int(deadlineMs - clock.elapsed())))
            return ETIMEDOUT;
        char buf[MODBUS_TCP_MAX_ADU_LENGTH];
        const auto k = ::recv(fd, buf, int(std::min<qsizetype>(sizeof buf, n - into.size())), 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return k == 0 ? ECONNRESET : errno;
        into.append(buf, qsizetype(k));
    }
    return 0;
}

bool sendAll(int fd, const QByteArray &frame, int &err)
{
    qsizetype done = 0;
    while (done < frame.size()) {
#ifdef MSG_NOSIGNAL
        const auto k = ::send(fd, frame.constData() + done, int(frame.size() - done), MSG_NOSIGNAL);
#else
        const auto k = ::send(fd, frame.constData() + done, int(frame.size() - done), 0);
#endif
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            err = k == 0 ? EPIPE : errno;
            return false;
        }
        done += k;
    }
    return true;
}

// The longest a drain goes on when the line never falls quiet.
constexpr int DrainBoundMs = 5000;


} // namespace

Result Master::once(const QByteArray &request, int timeoutMs, QByteArray &reply)
{
    modbus_t *ctx = m_ctx->ctx;
    modbus_flush(ctx);
    Result r = m_tcp          ? onceTcp(request, timeoutMs, reply)
               : m_untilQuiet ? onceRtuUntilQuiet(request, timeoutMs, reply)
                              : onceRtu(request, timeoutMs, reply);
    if (r.ok() || r.status == Status::Exception || r.status == Status::Mismatch || r.status == Status::PortError)
        return r;
    // Nothing more is sent until what the module still says has passed: a
    // late reply is never taken as the answer to the next request. A quick
    // probe that heard nothing moves on (the next rate reopens the port).
    if (m_line.firstByteMs > 0 && !m_heard)
        return r;
    const qint64 dropped = drain(timeoutMs);
    if (dropped > 0 && r.status == Status::NoAnswer) {
        r.status = Status::Late;
        r.text = QStringLiteral("station %1 answered later than %2 ms; the late reply (%3 bytes) was discarded")
                     .arg(quint8(request[0]))
                     .arg(timeoutMs)
                     .arg(dropped);
    } else if (dropped > 0) {
        r.text += QStringLiteral("; %1 bytes after it discarded").arg(dropped);
    }
    return r;
}

qint64 Master::drain(int quietMs)
{
    const int fd = modbus_get_socket(m_ctx->ctx);
    QElapsedTimer clock;
    clock.start();
    const qint64 bound = qint64(quietMs) + DrainBoundMs;
    qint64 dropped = 0;
#ifdef Q_OS_UNIX
    for (qint64 left = bound; left > 0; left = bound - clock.elapsed()) {
        if (!waitReadable(fd, int(std::min<qint64>(quietMs, left))))
            break;
        char buf[256];
        const ssize_t k = m_tcp ? ::recv(fd, buf, sizeof buf, 0) : ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break; // hung up: the next exchange says so
        dropped += k;
        trace("dropped", QByteArray(buf, qsizetype(k)));
    }
#else
    Q_UNUSED(fd);
    // Whole frames through libmodbus until one wait hears nothing.
    modbus_set_response_timeout(m_ctx->ctx, quietMs / 1000, (quietMs % 1000) * 1000);
    uint8_t rsp[MODBUS_MAX_ADU_LENGTH + 16];
    while (clock.elapsed() < bound) {
        std::memset(rsp, 0, sizeof rsp);
        const int rc = modbus_receive_confirmation(m_ctx->ctx, rsp);
        if (rc < 0 && errno == ETIMEDOUT && rsp[0] == 0 && rsp[modbus_get_header_length(m_ctx->ctx) - 1] == 0)
            break;
        dropped += rc > 0 ? rc : 1;
        modbus_flush(m_ctx->ctx);
    }
#endif
    m_quietAt = std::chrono::steady_clock::now();
    return dropped;
}

Result Master::onceRtu(const QByteArray &request, int timeoutMs, QByteArray &reply)
{
    modbus_t *ctx = m_ctx->ctx;
    const int station = quint8(request[0]);
    modbus_set_slave(ctx, station);
    modbus_set_response_timeout(ctx, timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    // Normally no gap limit between bytes: the whole reply must be in within
    // the response time, so a reply cut in two by an adapter still arrives
    // whole. A quick probe gives up as soon as the line stays quiet.
    const int gapMs = m_line.firstByteMs > 0 ? m_line.gapMs : 0;
    modbus_set_byte_timeout(ctx, gapMs / 1000, (gapMs % 1000) * 1000);

    uint8_t rsp[MODBUS_MAX_ADU_LENGTH + 16];
    std::memset(rsp, 0, sizeof rsp);
    // A request only after the line has been silent for 3.5 characters: on a
    // bus a frame that follows the last one sooner runs into it.
    std::this_thread::sleep_until(m_quietAt);
    QElapsedTimer clock;
    clock.start();
    m_heard = false;
    if (modbus_send_raw_request(ctx, reinterpret_cast<const uint8_t *>(request.constData()),
                                static_cast<int>(request.size())) < 0) {
        const int err = errno;
        return Result::fail(Status::PortError, QStringLiteral("%1: cannot write: %2").arg(m_name, lineFailure(err)));
    }
    trace("sent", WithCRC(request));
    int rc = modbus_receive_confirmation(ctx, rsp);
    const int err = errno;
    m_latencyMs = clock.nsecsElapsed() / 1e6;
    if (m_trace) {
        const QByteArray head(reinterpret_cast<const char *>(rsp), 3);
        const int n = rc > 0 ? rc : std::min<int>(RtuReplyLength(head), sizeof rsp);
        if (rc < 0 && err == ETIMEDOUT && rsp[0] == 0)
            trace("nothing", {});
        else
            trace("received", QByteArray(reinterpret_cast<const char *>(rsp), n));
    }

    // The buffer was zeroed: a station byte there means part of a frame came.
    m_heard = rc >= 0 || err != ETIMEDOUT || rsp[0] != 0;
    // A wait that heard nothing was silence enough.
    if (m_heard)
        quietAfterFrame();
    if (rc < 0) {
        switch (err) {
        case ETIMEDOUT:
            if (m_heard)
                return Result::fail(Status::BadReply,
                                    QStringLiteral("an incomplete reply within %1 ms").arg(timeoutMs));
            return Result::fail(
                Status::NoAnswer,
                QStringLiteral("no answer from station %1 within %2 ms").arg(station).arg(timeoutMs));
        case EMBBADCRC:
            return Result::fail(Status::BadCrc, QStringLiteral("a reply with a bad CRC"));
        case EMBBADDATA:
        case EMBBADEXC:
        case EMBMDATA:
        case EMBXILFUN:
            return Result::fail(Status::BadReply, QStringLiteral("a malformed reply"));
        default:
            return Result::fail(Status::PortError, QStringLiteral("%1: %2").arg(m_name, lineFailure(err)));
        }
    }
    // libmodbus reads a frame from another station whole, but leaves it
    // unchecked and says 0.
    if (rc == 0)
        rc = std::min<int>(RtuReplyLength(QByteArray(reinterpret_cast<const char *>(rsp), 3)), sizeof rsp);
    const ReplyCheck c =
        CheckReply(Framing::Rtu, WithCRC(request), QByteArray(reinterpret_cast<const char *>(rsp), rc));
    reply = c.pdu;
    return fromCheck(c);
}

Result Master::onceTcp(const QByteArray &request, int timeoutMs, QByteArray &reply)
{
    const int fd = modbus_get_socket(m_ctx->ctx);
    const QByteArray frame = TcpFrame(++m_transaction, request);
    QElapsedTimer clock;
    clock.start();
    m_heard = false;
    if (int err = 0; !sendAll(fd, frame, err))
        return Result::fail(
            Status::PortError,
            QStringLiteral("%1: cannot write: %2").arg(m_name, QString::fromLocal8Bit(std::strerror(err))));
    trace("sent", frame);
    // Another transaction's reply, or another unit's, is dropped and the wait
    // for this one goes on; if none comes, the last one dropped says why.
    Result dropped;
    for (;;) {
        QByteArray in;
        int err = readSocket(fd, in, 7, clock, timeoutMs);
        const int length = in.size() == 7 ? (quint8(in[4]) << 8 | quint8(in[5])) : 0;
        if (!err && (length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6)) {
            m_heard = true;
            return Result::fail(Status::BadReply, QStringLiteral("a malformed reply: %1").arg(GetHEXString(in)));
        }
        if (!err)
            err = readSocket(fd, in, 6 + length, clock, timeoutMs);
        m_latencyMs = clock.nsecsElapsed() / 1e6;
        m_heard = m_heard || !in.isEmpty();
        trace(in.isEmpty() ? "nothing" : "received", in);
        if (err == ETIMEDOUT && !in.isEmpty())
            return Result::fail(Status::BadReply, QStringLiteral("an incomplete reply within %1 ms").arg(timeoutMs));
        if (err == ETIMEDOUT && dropped.ok())
            return Result::fail(Status::NoAnswer, QStringLiteral("no answer from unit %1 within %2 ms")
                                                      .arg(quint8(request[0]))
                                                      .arg(timeoutMs));
        if (err == ETIMEDOUT) {
            dropped.text = QStringLiteral("no answer within %1 ms; dropped %2").arg(timeoutMs).arg(dropped.text);
            return dropped;
        }
        if (err)
            return Result::fail(Status::PortError,
                                QStringLiteral("%1: the gateway closed the connection: %2")
                                    .arg(m_name, QString::fromLocal8Bit(std::strerror(err))));
        const ReplyCheck c = CheckReply(Framing::Tcp, frame, in);
        if (c.keepWaiting) {
            dropped = fromCheck(c);
            continue;
        }
        reply = c.pdu;
        return fromCheck(c);
    }
}

Result Master::transact(const QByteArray &request, int expectBytes, QByteArray &reply)
{
    if (!isOpen())
        return Result::fail(Status::PortError, QStringLiteral("the port is not open"));
    const int timeout = m_line.firstByteMs > 0 ? m_line.firstByteMs
                                               : ReplyTimeoutMs(m_line, int(request.size()) + 2, expectBytes);
    Result r;
    for (int attempt = 0; attempt <= std::max(0, m_line.retries); ++attempt) {
        reply.clear();
        r = once(request, timeout, reply);
        // A definite answer or a dead port does not change by asking again.
        if (r.ok() || r.status == Status::Exception || r.status == Status::Mismatch ||
            r.status == Status::PortError)
            break;
    }
    return r;
}

namespace {

QByteArray pdu(int station, int fn, std::initializer_list<int> words)
{
    QByteArray b;
    b.append(char(station));
    b.append(char(fn));
    for (int w : words) {
        b.append(char((w >> 8) & 0xFF));
        b.append(char(w & 0xFF));
    }
    return b;
}

bool validStation(int station)
{
    return station >= 0 && station <= 247;
}

} // namespace

Result Master::readRegisters(int station, int reg, int count, QList<quint16> &out)
{
    out.clear();
    if (!validStation(station) || count < 1 || count > 125 || reg < 0 || reg + count > 0x10000)
        return Result::fail(Status::BadReply, QStringLiteral("not a read this master sends"));
    QByteArray reply;
    Result r = transact(pdu(station, 0x03, {reg, count}), 5 + 2 * count, reply);
    if (!r.ok())
        return r;
    out = RegisterValues(reply, count);
    return r;
}

QByteArray WriteRegisterRequest(int station, int reg, quint16 value)
{
    return pdu(station, 0x06, {reg, value});
}

QByteArray WriteRegistersRequest(int station, int reg, const QList<quint16> &values)
{
    const int count = int(values.size());
    QByteArray request = pdu(station, 0x10, {reg, count});
    request.append(char(2 * count));
    for (quint16 v : values) {
        request.append(char(v >> 8));
        request.append(char(v & 0xFF));
    }
    return request;
}

Result Master::writeRegister(int station, int reg, quint16 value)
{
    if (!validStation(station) || reg < 0 || reg > 0xFFFF)
        return Result::fail(Status::BadReply, QStringLiteral("not a write this master sends"));
    const QByteArray request = WriteRegisterRequest(station, reg, value);
    QByteArray reply;
    return transact(request, 8, reply);
}

Result Master::writeRegisters(int station, int reg, const QList<quint16> &values)
{
    const int count = int(values.size());
    if (!validStation(station) || count < 1 || count > 123 || reg < 0 || reg + count > 0x10000)
        return Result::fail(Status::BadReply, QStringLiteral("not a write this master sends"));
    const QByteArray request = WriteRegistersRequest(station, reg, values);
    QByteArray reply;
    return transact(request, 8, reply);
}

Result Master::raw(const QByteArray &requestWithoutCrc, QByteArray &reply, QByteArray *received)
{
    reply.clear();
    if (requestWithoutCrc.size() < 2 || requestWithoutCrc.size() > MODBUS_MAX_PDU_LENGTH + 1)
        return Result::fail(Status::BadReply,
                            QStringLiteral("a request is a station, a function and its data"));
    m_received.clear();
#ifdef Q_OS_UNIX
    m_untilQuiet = !m_tcp;
#endif
    // The longest reply a request may get; the time allowed is the worst case.
    const Result r = transact(requestWithoutCrc, MODBUS_MAX_PDU_LENGTH + 3, reply);
    m_untilQuiet = false;
    if (received)
        *received = m_tcp ? reply : m_received;
    return r;
}

// The next request waits until the frame just heard has had its 3.5
// characters of silence.
void Master::quietAfterFrame()
{
    m_quietAt = std::chrono::steady_clock::now() +
                std::chrono::microseconds(std::lround(3.5 * CharMs(m_line) * 1000));
}

Result Master::onceRtuUntilQuiet(const QByteArray &request, int timeoutMs, QByteArray &reply)
{
#ifdef Q_OS_UNIX
    const int fd = modbus_get_socket(m_ctx->ctx);
    const QByteArray frame = WithCRC(request);
    std::this_thread::sleep_until(m_quietAt);
    QElapsedTimer clock;
    clock.start();
    m_heard = false;
    m_received.clear();
    for (qsizetype done = 0; done < frame.size();) {
        const ssize_t k = ::write(fd, frame.constData() + done, size_t(frame.size() - done));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return Result::fail(Status::PortError,
                                QStringLiteral("%1: cannot write: %2").arg(m_name, lineFailure(k < 0 ? errno : EIO)));
        done += k;
    }
    trace("sent", frame);
    // A frame ends with 3.5 quiet characters (1.75 ms at least above 19200 baud).
    const int charUs = int(std::lround(CharMs(m_line) * 1000));
    const int quietMs = std::max(m_line.baud > 19200 ? 2 : 1, (7 * charUs / 2 + 999) / 1000);
    int wait = timeoutMs;
    while (clock.elapsed() < timeoutMs && waitReadable(fd, wait)) {
        char buf[512];
        const ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return Result::fail(Status::PortError, QStringLiteral("%1: %2").arg(m_name, lineFailure(k < 0 ? errno : EIO)));
        m_received.append(buf, qsizetype(k));
        m_latencyMs = clock.nsecsElapsed() / 1e6;
        wait = int(std::min<qint64>(quietMs, timeoutMs - clock.elapsed()));
    }
    m_heard = !m_received.isEmpty();
    if (!m_heard) {
        m_latencyMs = clock.nsecsElapsed() / 1e6;
        trace("nothing", {});
        return Result::fail(Status::NoAnswer, QStringLiteral("no answer from station %1 within %2 ms")
                                                  .arg(quint8(request[0]))
                                                  .arg(timeoutMs));
    }
    quietAfterFrame();
    trace("received", m_received);
    const ReplyCheck c = CheckReply(Framing::Rtu, frame, m_received);
    reply = c.pdu;
    return fromCheck(c);
#else
    return onceRtu(request, timeoutMs, reply);
#endif
}

} // namespace modbus

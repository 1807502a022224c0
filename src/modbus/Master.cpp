#include "modbus/Master.h"

#include "codec/Module1.h"
#include "modbus/LineGate.h"
#include "modbus/LineShare.h"
#include "modbus/PortLock.h"
#include "modbus/Ports.h"
#include "modbus/Reply.h"
#include "platform/PortNames.h"

#include "modbus/Transport.h"

#include <QElapsedTimer>
#include <QFile>

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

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

// How long a gateway may take to accept the connection when no --timeout says.
constexpr int ConnectTimeoutMs = 3000;

// What a USB adapter's latency timer above 1 ms costs, and how to lower it;
// empty where the tty has none, or 1 ms.
QString LatencyNote(const QString &tty)
{
    QString driver;
    const int ms = UsbLatencyTimerMs(tty, &driver);
    if (ms <= 1)
        return {};
    return QStringLiteral("%1: the adapter's latency timer is %2 ms, which a reply may wait in the adapter before "
                          "it comes, up to %2 ms a request; a udev rule sets it to 1 ms at every plug-in: "
                          "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"%3\", ATTR{latency_timer}=\"1\" "
                          "in /etc/udev/rules.d/99-usb-serial-latency.rules")
        .arg(tty)
        .arg(ms)
        .arg(driver.isEmpty() ? QStringLiteral("ftdi_sio") : driver);
}

Result fromCheck(const ReplyCheck &c)
{
    Result r;
    r.status = c.status;
    r.exception = c.exception;
    r.text = c.text;
    r.station = c.station;
    return r;
}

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
    std::unique_ptr<Transport> io;
    // The window's lock file of the port as named, and of the device behind
    // a symlink.
    PortLock named, device;
    void reset()
    {
        io.reset();
        named.release();
        device.release();
    }
};

Master::Master() : m_ctx(std::make_unique<Ctx>()) {}

Master::~Master() = default;

bool Master::isOpen() const
{
    return m_ctx->io != nullptr;
}

int Master::descriptor() const
{
    return m_ctx->io ? m_ctx->io->descriptor() : -1;
}

void Master::close()
{
    const LineGate::Turn turn(m_gate, LineGate::Kind::Owner);
    m_ctx->reset();
    m_owner.reset();
}

Result Master::open(const Line &line)
{
    const LineGate::Turn turn(m_gate, LineGate::Kind::Owner);
    close();
    m_line = line;
    const PortTarget target = line.where();
    if (!target.error.isEmpty())
        return Result::fail(Status::PortError, target.error);
    m_name = target.com ? QStringLiteral("COM%1 (%2)").arg(target.com).arg(target.device) : line.port;
    m_tcp = target.kind == PortTarget::Tcp;
    m_parityDropped = false;
    m_note.clear();
    if (m_tcp) {
        // Asked for anyway (the trend's dialog): said, not dropped unseen.
        if (line.rs485.on || line.rts.on)
            return Result::fail(Status::PortError,
                                QStringLiteral("%1: direction control is for a serial line; a TCP gateway drives "
                                               "its own")
                                    .arg(line.port));
        QString why;
        const int fd = ConnectTcp(target.host, target.tcpPort, line.timeoutMs > 0 ? line.timeoutMs : ConnectTimeoutMs,
                                  why);
        if (fd < 0)
            return Result::fail(Status::PortError, QStringLiteral("%1: %2").arg(line.port, why));
        m_ctx->io = StreamTransport(fd);
        return {};
    }
    if (!IsLineRate(line.baud))
        return Result::fail(Status::PortError,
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
    const PortLock *refused = &m_ctx->named;
    if (!holder && !real.isEmpty() && real != target.device) {
        holder = m_ctx->device.take(real);
        refused = &m_ctx->device;
    }
    if (holder > 0) {
        // A program that shares the line it holds: through it, at its settings.
        const QString held = refused == &m_ctx->named ? target.device : real;
        if (std::optional<LineOwner> owner = FindShare(held); owner && owner->pid == holder) {
            m_ctx->reset();
            QString why;
            const int fd = ConnectLocal(owner->socket, why);
            if (fd >= 0) {
                m_ctx->io = StreamTransport(fd);
                m_line.baud = owner->line.baud;
                m_line.parity = owner->line.parity;
                m_line.stopBits = owner->line.stopBits;
                m_owner = std::move(owner);
                return {};
            }
        }
    }
    if (holder) {
        const QString lock = refused->path();
        m_ctx->reset();
        return Result::fail(Status::PortError,
                            QStringLiteral("%1: busy: another program has it open (%2, %3)")
                                .arg(m_name,
                                     holder > 0 ? QStringLiteral("process %1").arg(holder)
                                                : QStringLiteral("its lock names no process"),
                                     lock));
    }
    // Ours now: what a dead owner left beside the locks goes with them.
    RemoveStaleShare(target.device);
    if (!real.isEmpty() && real != target.device)
        RemoveStaleShare(real);
    QString why;
    m_ctx->io = OpenSerial(target.device, line, m_calls ? *m_calls : PortCalls::system(), why);
    if (!m_ctx->io) {
        m_ctx->reset();
        return Result::fail(Status::PortError, QStringLiteral("%1: %2").arg(m_name, why));
    }
    m_parityDropped = line.parity != 'N' && IsPseudoTerminal(m_ctx->io->descriptor());
    m_note = LatencyNote(TtyName(target.device));
    return {};
}

// The longest a drain goes on when the line never falls quiet.
constexpr int DrainBoundMs = 5000;
// What a client allows for the requests ahead of its own at a line's owner.
constexpr int ShareQueueMs = 2000;

Result Master::once(const QByteArray &request, int timeoutMs, QByteArray &reply)
{
    m_ctx->io->flush();
    Result r = exchange(request, timeoutMs, reply);
    if (r.ok() || r.status == Status::Exception || r.status == Status::Mismatch || r.status == Status::PortError)
        return r;
    // Nothing more is sent until what the module still says has passed: a
    // late reply is never taken as the answer to the next request. A quick
    // probe that heard nothing moves on (the next rate reopens the port).
    if (m_line.firstByteMs > 0 && !m_heard)
        return r;
    // The owner keeps the line quiet; a late answer of its comes under an
    // old transaction and is passed over.
    if (m_owner)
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
    QElapsedTimer clock;
    clock.start();
    const qint64 bound = qint64(quietMs) + DrainBoundMs;
    qint64 dropped = 0;
    for (qint64 left = bound; left > 0; left = bound - clock.elapsed()) {
        QByteArray in;
        // A hung-up line ends it too: the next exchange says so.
        if (m_ctx->io->receive(in, 256, int(std::min<qint64>(quietMs, left))) != 0)
            break;
        dropped += in.size();
        trace("dropped", in);
    }
    m_quietAt = std::chrono::steady_clock::now();
    return dropped;
}

qint64 Master::listen(int quietMs)
{
    return isOpen() && !m_tcp ? drain(quietMs) : 0;
}

Result Master::exchange(const QByteArray &request, int timeoutMs, QByteArray &reply)
{
    Transport &io = *m_ctx->io;
    const Framing framing = io.framing();
    const QByteArray frame = framing == Framing::Rtu ? WithCRC(request) : TcpFrame(++m_transaction, request);
    // A request only after the line has been silent for 3.5 characters: on a
    // bus a frame that follows the last one sooner runs into it.
    if (framing == Framing::Rtu)
        std::this_thread::sleep_until(m_quietAt);
    QElapsedTimer clock;
    clock.start();
    m_heard = false;
    m_received.clear();
    if (const int err = io.send(frame))
        return m_owner ? ownerGone()
                       : Result::fail(Status::PortError,
                                      QStringLiteral("%1: cannot write: %2").arg(m_name, io.failure(err)));
    trace("sent", frame);
    // Over TCP another transaction's reply, or another unit's, is dropped and
    // the wait for this one goes on; if none comes, the last one dropped says why.
    Result dropped;
    for (;;) {
        QByteArray in;
        const int err = framing == Framing::Rtu ? readRtu(in, clock, timeoutMs) : readTcp(in, clock, timeoutMs);
        m_latencyMs = clock.nsecsElapsed() / 1e6;
        m_heard = m_heard || !in.isEmpty();
        if (framing == Framing::Rtu) {
            m_received = in;
            // A wait that heard nothing was silence enough.
            if (!in.isEmpty())
                quietAfterFrame();
        }
        trace(in.isEmpty() ? "nothing" : "received", in);
        if (err == EBADMSG)
            return Result::fail(Status::BadReply, QStringLiteral("a malformed reply: %1").arg(GetHEXString(in)));
        if (err == ETIMEDOUT && !in.isEmpty())
            return Result::fail(Status::BadReply, QStringLiteral("an incomplete reply within %1 ms").arg(timeoutMs));
        if (err == ETIMEDOUT && dropped.ok())
            return Result::fail(Status::NoAnswer, QStringLiteral("no answer from %1 %2 within %3 ms")
                                                      .arg(framing == Framing::Rtu ? QLatin1String("station") : QLatin1String("unit"))
                                                      .arg(quint8(request[0]))
                                                      .arg(timeoutMs));
        if (err == ETIMEDOUT) {
            dropped.text = QStringLiteral("no answer within %1 ms; dropped %2").arg(timeoutMs).arg(dropped.text);
            return dropped;
        }
        if (err && m_owner)
            return ownerGone();
        if (err)
            return Result::fail(Status::PortError,
                                framing == Framing::Rtu
                                    ? QStringLiteral("%1: %2").arg(m_name, io.failure(err))
                                    : QStringLiteral("%1: the gateway closed the connection: %2")
                                          .arg(m_name, io.failure(err)));
        // The owner's word on a failure on its line, after its own retries.
        if (m_owner && in.mid(0, 2) == frame.mid(0, 2))
            if (std::optional<Result> said = FromFailurePdu(in.mid(7))) {
                m_ownerSaid = true;
                return *said;
            }
        const ReplyCheck c = CheckReply(framing, frame, in);
        if (c.keepWaiting) {
            dropped = fromCheck(c);
            continue;
        }
        reply = c.pdu;
        return fromCheck(c);
    }
}

Result Master::ownerGone() const
{
    return Result::fail(Status::PortError, QStringLiteral("%1: %2 (%3, process %4)")
                                               .arg(m_name, OwnerGoneText(), m_owner->program)
                                               .arg(m_owner->pid));
}

int Master::readRtu(QByteArray &in, const QElapsedTimer &clock, int timeoutMs)
{
    // Normally no gap limit between bytes: the whole reply must be in within
    // the response time, so a reply cut in two by an adapter still arrives
    // whole. A quick probe's reply starts within its time and then may pause
    // no longer than its gap; a raw request's reply ends where the line falls
    // quiet for 3.5 characters (1.75 ms at least above 19200 baud).
    const int charUs = int(std::lround(CharMs(m_line) * 1000));
    const int quietMs = std::max(m_line.baud > 19200 ? 2 : 1, (7 * charUs / 2 + 999) / 1000);
    const int probeGapMs = m_line.firstByteMs > 0 ? m_line.gapMs : 0;
    for (;;) {
        // Only as many bytes as the frame's head says: what follows is not this reply.
        const int length = m_untilQuiet ? 0 : RtuReplyLength(in);
        if (length > 0 && in.size() >= length)
            return 0;
        const qsizetype want = m_untilQuiet ? 512
                               : length > 0 ? std::min<qsizetype>(length, MODBUS_RTU_MAX_ADU_LENGTH) - in.size()
                                            : 1;
        if (want <= 0)
            return 0;
        qint64 wait = timeoutMs - clock.elapsed();
        if (!in.isEmpty() && m_untilQuiet)
            wait = std::min<qint64>(wait, quietMs);
        else if (!in.isEmpty() && probeGapMs > 0)
            wait = probeGapMs;
        const int err = wait > 0 ? m_ctx->io->receive(in, want, int(wait)) : ETIMEDOUT;
        if (err == ETIMEDOUT && m_untilQuiet && !in.isEmpty())
            return 0;
        if (err)
            return err;
    }
}

int Master::readTcp(QByteArray &in, const QElapsedTimer &clock, int timeoutMs)
{
    const auto readTo = [&](qsizetype n) {
        while (in.size() < n) {
            const qint64 wait = timeoutMs - clock.elapsed();
            if (const int err = wait > 0 ? m_ctx->io->receive(in, n - in.size(), int(wait)) : ETIMEDOUT)
                return err;
        }
        return 0;
    };
    if (const int err = readTo(7))
        return err;
    const int length = quint8(in[4]) << 8 | quint8(in[5]);
    if (length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6)
        return EBADMSG;
    return readTo(6 + length);
}

Result Master::transact(const QByteArray &request, int expectBytes, QByteArray &reply)
{
    const LineGate::Turn turn(m_gate, LineGate::Kind::Owner);
    if (!isOpen())
        return Result::fail(Status::PortError, QStringLiteral("the port is not open"));
    int timeout = m_line.firstByteMs > 0 ? m_line.firstByteMs
                                         : ReplyTimeoutMs(m_line, int(request.size()) + 2, expectBytes);
    // Through the owner, unless --timeout says: its every attempt and drain,
    // as it forwards any request, and a wait for its turn.
    if (m_owner && m_line.timeoutMs <= 0)
        timeout = (std::max(0, m_owner->line.retries) + 1) * 2 *
                      ReplyTimeoutMs(m_owner->line, int(request.size()) + 2, MODBUS_MAX_PDU_LENGTH + 3) +
                  ShareQueueMs;
    Result r;
    for (int attempt = 0; attempt <= std::max(0, m_line.retries); ++attempt) {
        reply.clear();
        m_ownerSaid = false;
        r = once(request, timeout, reply);
        // A definite answer or a dead port does not change by asking again,
        // nor what the owner says after its own attempts.
        if (r.ok() || r.status == Status::Exception || r.status == Status::Mismatch ||
            r.status == Status::PortError || m_ownerSaid)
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

// The one check of what the request builders are given: a station a master
// may address, and registers within the map's 16-bit range.
bool sendable(int station, int reg, int count, int maxCount)
{
    return station >= 0 && station <= 247 && count >= 1 && count <= maxCount && reg >= 0 && reg + count <= 0x10000;
}

} // namespace

Result Master::readRegisters(int station, int reg, int count, QList<quint16> &out)
{
    out.clear();
    if (!sendable(station, reg, count, 125))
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
    if (!sendable(station, reg, 1, 1))
        return Result::fail(Status::BadReply, QStringLiteral("not a write this master sends"));
    const QByteArray request = WriteRegisterRequest(station, reg, value);
    QByteArray reply;
    return transact(request, 8, reply);
}

Result Master::writeRegisters(int station, int reg, const QList<quint16> &values)
{
    if (!sendable(station, reg, int(values.size()), 123))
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
    const bool rtu = isOpen() && m_ctx->io->framing() == Framing::Rtu;
    m_untilQuiet = rtu;
    // The longest reply a request may get; the time allowed is the worst case.
    const Result r = transact(requestWithoutCrc, MODBUS_MAX_PDU_LENGTH + 3, reply);
    m_untilQuiet = false;
    if (received)
        *received = rtu ? m_received : reply;
    return r;
}

// The next request waits until the frame just heard has had its 3.5
// characters of silence.
void Master::quietAfterFrame()
{
    m_quietAt = std::chrono::steady_clock::now() +
                std::chrono::microseconds(std::lround(3.5 * CharMs(m_line) * 1000));
}

} // namespace modbus

#pragma once
// What the master sends its frames through and hears its replies from: a
// serial line or a stream connection (a TCP gateway, or another process that
// shares the line). The master frames every request and checks every reply
// itself; a transport only moves bytes, so a new way to reach the line is one
// more class here, not another copy of the exchange.

#include "modbus/Reply.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <memory>

namespace modbus {

class Transport
{
public:
    virtual ~Transport() = default;
    virtual Framing framing() const = 0;
    // The whole frame out: 0, or the errno that stopped it.
    virtual int send(const QByteArray &frame) = 0;
    // Up to max bytes appended to into, waiting at most ms for the first:
    // 0 when some came, ETIMEDOUT when none did, else why the line ended.
    virtual int receive(QByteArray &into, qsizetype max, int ms) = 0;
    // Drops whatever came unasked.
    virtual void flush() = 0;
    // The descriptor a signal may cut (SignalCatcher::setLine); -1 for none.
    virtual int descriptor() const = 0;
    // What an errno from send or receive means here, in words.
    virtual QString failure(int err) const = 0;
};

// The calls a serial line makes to switch its direction, a seam for tests:
// the system's own unless a test puts others in (Master::setPortCalls).
class PortCalls
{
public:
    using Clock = std::chrono::steady_clock;
    virtual ~PortCalls() = default;
    virtual int ioctl(int fd, unsigned long request, void *arg);
    virtual qint64 write(int fd, const void *data, size_t n);
    virtual int drain(int fd);
    virtual Clock::time_point now();
    // Precise to some microseconds: a character at 115200 baud lasts 87.
    virtual void sleepUntil(Clock::time_point t);
    virtual bool isPseudoTerminal(int fd);

    static PortCalls &system();
};

// The serial device at line's rate and format, with its direction control,
// or nullptr and why not, in words; held exclusively while open.
std::unique_ptr<Transport> OpenSerial(const QString &device, const Line &line, PortCalls &calls, QString &why);

// Puts back the direction settings of every serial line open here (the
// RS-485 mode as it was, RTS listening); safe in a signal handler.
void RestoreHeldLines();

// A connected stream socket (TCP, or a local socket) carrying Modbus TCP
// frames; the transport owns and closes it.
std::unique_ptr<Transport> StreamTransport(int fd);

// A connected socket to host:port, or -1 and why not, in words.
int ConnectTcp(const QString &host, int port, int timeoutMs, QString &why);

} // namespace modbus

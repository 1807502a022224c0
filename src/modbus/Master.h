#pragma once
// A blocking Modbus master on libmodbus: RTU on a serial line, or TCP to a
// gateway in front of one. One object per thread; every call returns when the
// reply is in, or its time is up.

#include "modbus/Ports.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QElapsedTimer;

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace modbus {

class PortCalls;
class LineGate;

enum class Status {
    Ok,
    NoAnswer,     // nothing, or not a whole frame, within the time
    BadCrc,       // a whole frame whose CRC is wrong
    WrongStation, // a well-formed reply from a station that was not asked
    Exception,    // the module refused: Result::exception holds the code
    PortError,    // the port cannot be opened, or was lost
    BadReply,     // a whole frame that does not answer the request
    Mismatch,     // a written value reads back different, or its echo differs
    Late,         // no answer within the time, but one came after it (discarded)
    Skipped,      // not asked: a poll loop asks a station that stopped answering less often
};

// The word of a status in logs and JSON: "ok", "no-answer", "bad-crc",
// "wrong-station", "exception", "port-error", "bad-reply", "mismatch", "late",
// "skipped".
QString StatusWord(Status status);
// The word is one of those.
bool IsStatusWord(const QString &word);

// The write requests this master sends, without CRC: function 06 with one
// value, 0x10 with several.
QByteArray WriteRegisterRequest(int station, int reg, quint16 value);
QByteArray WriteRegistersRequest(int station, int reg, const QList<quint16> &values);

// The standard name of a Modbus exception code: 2 -> "illegal data address".
QString ExceptionName(int code);

struct Result
{
    Status status = Status::Ok;
    int exception = 0; // the code of an Exception
    QString text;      // for people: what went wrong, empty when ok
    int station = -1;  // the station that answered, when one did

    bool ok() const { return status == Status::Ok; }
    static Result fail(Status status, const QString &text);
};

// The kernel's RS-485 mode (--rs485): the serial driver itself switches RTS,
// and with it the line's driver, around each frame.
struct Rs485Mode
{
    bool on = false;
    bool rtsOnSend = true; // RTS asserted while sending (else asserted after)
    int beforeMs = 0;      // RTS set this long before the first bit
    int afterMs = 0;       // and held this long after the last
    bool rxDuringTx = false; // the receiver hears our own frames too
};

// RTS switched by this program around each frame (--rts), for a port whose
// driver has no RS-485 mode.
struct RtsSwitch
{
    bool on = false;
    bool up = true;   // the line's driver is enabled with RTS asserted (up) or released
    int beforeUs = 0; // between RTS set and the first byte
    int afterUs = 0;  // after the last byte's last bit, before RTS is released
};

struct Line
{
    QString port; // COM number ("4", "COM4"), device path, or tcp://HOST[:PORT]
    // Where port leads, resolved once by setPort for everything that opens
    // or describes the line.
    std::optional<PortTarget> target;
    void setPort(const QString &text)
    {
        port = text;
        target = ResolvePort(text);
    }
    PortTarget where() const { return target && target->text == port ? *target : ResolvePort(port); }
    int baud = 9600;
    char parity = 'N'; // 'N', 'O' or 'E'
    int stopBits = 1;  // 1 or 2
    int timeoutMs = 0; // 0: derived from the rate and the frame lengths
    int retries = 1;   // further attempts after no answer or a garbled reply
    // A quick probe instead (a scan): the reply must start within firstByteMs
    // and then come without a pause longer than gapMs. 0: timeoutMs rules.
    int firstByteMs = 0;
    int gapMs = 0;
    // Direction control on a line without an automatic one; neither: the
    // adapter's own.
    Rs485Mode rs485;
    RtsSwitch rts;
    // Which of baud, parity and stopBits were asked for: on a line that
    // another program holds and shares, the others are its owner's.
    bool baudGiven = false, parityGiven = false, stopGiven = false;
};

// How long a module may take to start its reply, and what a USB adapter adds,
// on top of the bytes' own time on the wire: a second, as Modbus masters
// commonly allow, which a module busy storing a written value still meets.
inline constexpr int TurnaroundMs = 1000;

// Milliseconds one character takes on the line: start, 8 data, parity, stop bits.
double CharMs(const Line &line);
// The time allowed for a reply: both frames on the wire, the silence that ends
// each, and TurnaroundMs; line.timeoutMs instead when it is set.
int ReplyTimeoutMs(const Line &line, int requestBytes, int replyBytes);

// A reply frame's length from its first bytes (station, function, byte count),
// for the functions this master sends; 0 when too few bytes are there.
int RtuReplyLength(const QByteArray &head);

// The program that holds a serial line and shares it, as its clients see it.
struct LineOwner
{
    qint64 pid = 0;
    QString program; // "tq84ctl export"
    Line line;       // its rate, format, timeout and retries, its port as it named it
    QString socket;  // where its clients connect
};

class Master
{
public:
    Master();
    ~Master();
    Master(const Master &) = delete;
    Master &operator=(const Master &) = delete;

    Result open(const Line &line);
    void close();
    bool isOpen() const;
    // The line's file descriptor (a socket for TCP); -1 when closed.
    int descriptor() const;
    const Line &line() const { return m_line; }
    // The line is a pseudo-terminal, which carries no parity: the parity asked
    // for has no effect there.
    bool parityDropped() const { return m_parityDropped; }
    bool isTcp() const { return m_tcp; }
    // What the line costs that a user can mend (a USB adapter's latency
    // timer), said once; empty when nothing.
    const QString &note() const { return m_note; }
    // The calls direction control makes on a serial line, for tests; nullptr:
    // the system's. Set before open; they must outlive the line.
    void setPortCalls(PortCalls *calls) { m_calls = calls; }
    // The line is held by another program and reached through its share; the
    // line's rate and format are then its owner's.
    const std::optional<LineOwner> &owner() const { return m_owner; }

    Result readRegisters(int station, int reg, int count, QList<quint16> &out);
    Result writeRegister(int station, int reg, quint16 value);
    Result writeRegisters(int station, int reg, const QList<quint16> &values);
    // Any request: station, function and data, without CRC. reply is the whole
    // answer from station byte to the last data byte, without CRC; an exception
    // reply is returned as Status::Exception with its bytes in reply. On a
    // serial line the reply is read until the line has been quiet for 3.5
    // characters, within the reply's time, whatever its function; received
    // then holds every byte that came, CRC included, good or bad.
    Result raw(const QByteArray &requestWithoutCrc, QByteArray &reply, QByteArray *received = nullptr);

    // Reads and drops what a serial line carries until it has been quiet for
    // quietMs, unasked: a second module answering after the first. The bytes
    // heard; 0 over TCP, where every reply has its own transaction.
    qint64 listen(int quietMs);
    // Request written to reply read, of the last attempt.
    double lastLatencyMs() const { return m_latencyMs; }

    // Called with every frame as it goes out ("sent") or comes in
    // ("received", "dropped" for what a drain discards), and "nothing" for
    // a wait that heard none; empty: no calls.
    using Trace = std::function<void(const char *what, const QByteArray &bytes)>;
    void setTrace(Trace trace) { m_trace = std::move(trace); }

    // While set, every open, close and exchange waits for its turn on the
    // line, which the line's share hands out (as the owner's, or in the
    // turn of a client's request the share already holds).
    void setGate(LineGate *gate) { m_gate = gate; }

private:
    // One request with its retries: request is station + PDU, reply the
    // station + PDU of the answer. expectBytes: the reply's RTU length for the timeout.
    Result transact(const QByteArray &request, int expectBytes, QByteArray &reply);
    // One attempt; a failed one drains the line before it returns.
    Result once(const QByteArray &request, int timeoutMs, QByteArray &reply);
    // The request framed for the transport, sent, and its reply read and checked.
    Result exchange(const QByteArray &request, int timeoutMs, QByteArray &reply);
    // One reply frame's bytes into in: 0, ETIMEDOUT, EBADMSG (a TCP header
    // that no frame has) or why the line ended.
    int readRtu(QByteArray &in, const QElapsedTimer &clock, int timeoutMs);
    int readTcp(QByteArray &in, const QElapsedTimer &clock, int timeoutMs);
    void trace(const char *what, const QByteArray &bytes) const
    {
        if (m_trace)
            m_trace(what, bytes);
    }
    // Reads and drops what comes until the line has been quiet for quietMs
    // (bounded, for a line that never falls quiet); the bytes dropped.
    qint64 drain(int quietMs);
    void quietAfterFrame();
    // The share's socket ended: its owner is gone.
    Result ownerGone() const;

    struct Ctx;
    std::unique_ptr<Ctx> m_ctx;
    Line m_line;
    QString m_name; // the port in messages: "COM3 (/dev/ttyS2)"
    QString m_note;
    PortCalls *m_calls = nullptr;
    bool m_parityDropped = false;
    bool m_tcp = false;
    double m_latencyMs = 0;
    std::chrono::steady_clock::time_point m_quietAt{}; // the line has been silent 3.5 characters
    bool m_heard = false;     // the last attempt received something
    quint16 m_transaction = 0; // of the last TCP request
    bool m_untilQuiet = false;  // raw on a serial line: the reply ends where the line falls quiet
    QByteArray m_received;      // every byte of the last serial reply
    Trace m_trace;
    LineGate *m_gate = nullptr;
    std::optional<LineOwner> m_owner;
    bool m_ownerSaid = false; // the last failure is the owner's, after its own retries
};

} // namespace modbus

// The master's receive over TCP: a gateway on the loopback answers any request
// the master sends with any byte stream. Another transaction's frame, another
// protocol's or another unit's is passed over and the wait goes on; the first
// frame that is this request's decides; a length out of bounds or a stream
// cut short ends the exchange. Only the deciding frame's bytes come out, and
// a request the master refuses sends nothing.
#include "FuzzInput.h"

#include "modbus/Master.h"
#include "modbus/Reply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using fuzz::require;
using modbus::Status;

namespace {

int g_listener = -1;
QString g_port;

int word(const QByteArray &b, qsizetype at)
{
    return quint8(b[at]) << 8 | quint8(b[at + 1]);
}

// What the master sends; the others it refuses without sending.
bool sends(const fuzz::Request &q)
{
    switch (q.kind) {
    case fuzz::Request::Read:
        return q.station <= 247 && q.count >= 1 && q.count <= 125 && q.reg + q.count <= 0x10000;
    case fuzz::Request::Write:
        return q.station <= 247;
    case fuzz::Request::WriteMany:
        return q.station <= 247 && q.count >= 1 && q.count <= 123 && q.reg + q.count <= 0x10000;
    case fuzz::Request::Raw:
        return true;
    }
    return false;
}

struct Expected
{
    Status status = Status::PortError; // the stream ended first
    QByteArray frame;                  // the deciding frame, when one came whole
    modbus::ReplyCheck check;
};

// The stream frame by frame, as the master must take it.
Expected expect(const QByteArray &sent, const QByteArray &stream)
{
    Expected e;
    for (qsizetype pos = 0;;) {
        if (stream.size() - pos < 7)
            return e;
        const int length = word(stream, pos + 4);
        if (length < 2 || length > 254) {
            e.status = Status::BadReply;
            return e;
        }
        if (stream.size() - pos < 6 + length)
            return e;
        const QByteArray frame = stream.mid(pos, 6 + length);
        const modbus::ReplyCheck c = modbus::CheckReply(modbus::Framing::Tcp, sent, frame);
        if (c.keepWaiting) {
            pos += frame.size();
            continue;
        }
        e.status = c.status;
        e.frame = frame;
        e.check = c;
        return e;
    }
}

// The gateway: takes the request whole, then answers with the stream and
// ends its side.
void serve(int fd, qsizetype requestBytes, const QByteArray &stream, QByteArray &got)
{
    while (got.size() < requestBytes) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0)
            break;
        char buf[512];
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0)
            break;
        got.append(buf, qsizetype(k));
    }
    for (qsizetype done = 0; done < stream.size();) {
        const ssize_t k = ::send(fd, stream.constData() + done, size_t(stream.size() - done), MSG_NOSIGNAL);
        if (k <= 0)
            break;
        done += k;
    }
    ::shutdown(fd, SHUT_WR);
}

// Closed with a reset: no TIME_WAIT left behind by a hundred connections a second.
void abortClose(int fd)
{
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_listener < 0 || ::bind(g_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(g_listener, 4) != 0 || ::getsockname(g_listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("fuzz_tcpreply: loopback listener");
        std::exit(1);
    }
    g_port = QStringLiteral("tcp://127.0.0.1:%1").arg(ntohs(a.sin_port));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    const fuzz::Request q = fuzz::Request::draw(in);
    const QByteArray stream = in.rest();
    // A fresh master numbers its first request 1.
    const QByteArray sent = modbus::TcpFrame(1, q.pdu);

    // The frame alone, as the receive checks each.
    const modbus::ReplyCheck c = modbus::CheckReply(modbus::Framing::Tcp, sent, stream);
    require(c.pdu.isEmpty() == !c.matches(), "only a matching reply hands out bytes");
    require(!(c.keepWaiting && c.matches()), "a frame waited past is not taken");
    require(c.matches() || !c.text.isEmpty(), "a refused reply says why");
    if (c.matches()) {
        require(word(stream, 0) == 1 && word(stream, 2) == 0, "transaction and protocol are the request's");
        require(word(stream, 4) == stream.size() - 6, "the length field is the frame's");
        require(q.station == 0 || quint8(stream[6]) == q.station, "the unit asked answers");
        require(c.pdu == stream.mid(6), "the reply's bytes are its own, without the header");
    }

    modbus::Master master;
    modbus::Line line;
    line.port = g_port;
    line.timeoutMs = 2000; // never waited out: the gateway ends its side
    line.retries = 0;
    require(master.open(line).ok(), "the loopback gateway is reached");
    const int fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    require(fd >= 0, "the gateway takes the connection");

    const bool goesOut = sends(q);
    QByteArray got;
    std::thread gateway;
    if (goesOut)
        gateway = std::thread(serve, fd, sent.size(), std::cref(stream), std::ref(got));

    modbus::Result r;
    QList<quint16> values{0xDEAD};
    QByteArray reply("stale");
    switch (q.kind) {
    case fuzz::Request::Read:
        r = master.readRegisters(q.station, q.reg, q.count, values);
        break;
    case fuzz::Request::Write:
        r = master.writeRegister(q.station, q.reg, q.values[0]);
        break;
    case fuzz::Request::WriteMany:
        r = master.writeRegisters(q.station, q.reg, q.values);
        break;
    case fuzz::Request::Raw:
        r = master.raw(q.pdu, reply);
        break;
    }
    if (gateway.joinable())
        gateway.join();

    if (!goesOut) {
        char b;
        require(::recv(fd, &b, 1, MSG_DONTWAIT) < 0, "a refused request sends nothing");
        require(r.status == Status::BadReply && !r.text.isEmpty(), "a request not sent says why");
    } else {
        require(got == sent, "the request goes out as its frame");
        const Expected e = expect(sent, stream);
        require(r.status == e.status, "the first frame that is this request's decides");
        require(r.ok() || !r.text.isEmpty(), "a failed exchange says why");
        if (r.status == Status::Exception)
            require(r.exception == quint8(e.frame[8]), "the exception's code is the reply's");
        if (q.kind == fuzz::Request::Read) {
            if (r.ok()) {
                require(values == modbus::RegisterValues(e.frame.mid(6), q.count) && values.size() == q.count,
                        "the values are the deciding frame's registers");
                for (int i = 0; i < q.count; ++i)
                    require(values[i] == word(e.frame, 9 + 2 * i), "a register is its bytes");
            } else {
                require(values.isEmpty(), "no value from a reply that does not answer");
            }
        }
        if (q.kind == fuzz::Request::Raw)
            require(reply == (r.ok() || r.status == Status::Exception ? e.frame.mid(6) : QByteArray()),
                    "raw hands out the deciding frame only");
    }
    abortClose(fd);
    master.close();
    return 0;
}

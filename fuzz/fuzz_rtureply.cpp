// The master's receive over RTU: any reply bytes to any request it sends. A
// reply is taken only when it answers the request (CRC, station, function,
// length, the write's echo), only its own bytes come out of it, and nothing
// is read past it. A reply that does answer is never refused.
#include "FuzzInput.h"

#include "codec/Module1.h"
#include "modbus/Reply.h"

using fuzz::require;
using modbus::Status;

namespace {

int at(const QByteArray &b, qsizetype i)
{
    return quint8(b[i]);
}

// The reply a module gives that answers the request as asked, or empty
// where the reply's own length is the module's (raw).
QByteArray rightAnswer(const fuzz::Request &q, int station, const QByteArray &pdu)
{
    QByteArray a = fuzz::bytes({station});
    switch (q.kind) {
    case fuzz::Request::Read:
        if (q.count < 1 || q.count > 125 || pdu.size() != 3 + 2 * q.count)
            return {};
        a.append('\x03').append(char(2 * q.count));
        return a + pdu.mid(3); // the fuzzer's own values
    case fuzz::Request::Write:
        return a + q.pdu.mid(1);
    case fuzz::Request::WriteMany:
        return a + q.pdu.mid(1, 5);
    case fuzz::Request::Raw:
        return {};
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    const fuzz::Request q = fuzz::Request::draw(in);
    const QByteArray reply = in.rest();
    const QByteArray request = WithCRC(q.pdu);
    const int fn = quint8(q.pdu[1]);

    const modbus::ReplyCheck c = modbus::CheckReply(modbus::Framing::Rtu, request, reply);
    require(c.pdu.isEmpty() == !c.matches(), "only a matching reply hands out bytes");
    require(c.matches() || !c.text.isEmpty(), "a refused reply says why");
    require(!c.keepWaiting, "on a serial line nothing is waited past");
    if (c.matches()) {
        require(reply.size() >= 4 && CheckCRC(reply, int(reply.size())), "a matching reply has a good CRC");
        const QByteArray pdu = reply.chopped(2);
        require(c.pdu == pdu, "the reply's bytes are its own, without CRC");
        require(q.station == 0 || at(pdu, 0) == q.station, "the station asked answers");
        require(c.station == at(pdu, 0), "the station named is the reply's");
        if (c.status == Status::Exception) {
            require(pdu.size() == 3 && at(pdu, 1) == (fn | 0x80), "an exception is function | 0x80 and a code");
            require(c.exception == at(pdu, 2), "the exception's code is the reply's");
        } else {
            require(at(pdu, 1) == fn, "the function asked answers");
            if (q.kind == fuzz::Request::Read) {
                require(pdu.size() == 3 + 2 * q.count && at(pdu, 2) == 2 * q.count, "a read holds what was asked");
                const QList<quint16> values = modbus::RegisterValues(c.pdu, q.count);
                require(values.size() == q.count, "every register asked comes out");
                for (int i = 0; i < q.count; ++i)
                    require(values[i] == (at(pdu, 3 + 2 * i) << 8 | at(pdu, 4 + 2 * i)), "a register is its bytes");
            } else if (q.kind == fuzz::Request::Write) {
                require(pdu.mid(1) == q.pdu.mid(1), "a write is echoed whole");
            } else if (q.kind == fuzz::Request::WriteMany) {
                require(pdu.size() == 6 && pdu.mid(2, 4) == q.pdu.mid(2, 4), "a write of several echoes its range");
            }
        }
    } else {
        require(c.status != Status::Ok && c.status != Status::Exception, "a refusal is no answer");
    }
    // Never refused: the answer as a module gives it, under the reply's own
    // station where the request may be answered by any.
    if (reply.size() >= 4 && CheckCRC(reply, int(reply.size()))) {
        const int station = q.station == 0 ? at(reply, 0) : q.station;
        const QByteArray right = rightAnswer(q, station, reply.chopped(2));
        if (!right.isEmpty() && reply.chopped(2) == right)
            require(c.status == Status::Ok, "the right answer is taken");
        const QByteArray refusal = fuzz::bytes({station, fn | 0x80, reply.size() > 2 ? at(reply, 2) : 0});
        if (q.kind != fuzz::Request::Raw && reply.chopped(2) == refusal)
            require(c.status == Status::Exception, "an exception is taken as one");
    }
    // A frame cut where its length says it ends, as the receive does with
    // what libmodbus hands back: never past what came.
    const int length = modbus::RtuReplyLength(reply.left(3));
    require(length == 0 || (length >= 5 && length <= 5 + 255), "a frame length within one frame");
    modbus::CheckReply(modbus::Framing::Rtu, request, reply.left(length));
    return 0;
}

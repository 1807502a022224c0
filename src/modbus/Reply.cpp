/*
 * Decides whether a received frame answers the request that was sent, and builds and decodes
 * frames around that decision. CheckReply removes what belongs to the framing, the CRC on RTU or
 * most of the MBAP header on TCP, and gives matchPdu the same station-first bytes for both. The
 * checks run from the outside in, so later ones may index bytes whose presence earlier ones
 * proved. A match carries its bytes in pdu, the layout RegisterValues decodes. No state is kept
 * between calls.
 */
#include "modbus/Reply.h"

#include "codec/Module1.h"

namespace modbus
{

namespace
{

constexpr int MbapBytes = 7; // transaction, protocol, length, unit

// Big-endian: 0x01 0xF4 gives 500. The casts stop a byte of 0x80 or more from being sign-extended
// over the other half. The caller must know that at + 1 lies inside b.
int word(const QByteArray &b, int at)
{
    return quint8(b[at]) << 8 | quint8(b[at + 1]);
}

ReplyCheck fail(Status status, const QString &text, bool keepWaiting = false)
{
    ReplyCheck c;
    c.status = status;
    c.text = text;
    c.keepWaiting = keepWaiting;
    return c;
}

// The reply's PDU against the request's, both with the station byte first.
ReplyCheck matchPdu(const QByteArray &request, const QByteArray &reply)
{
    if (request.size() < 2)
        return fail(Status::BadReply, QStringLiteral("no request to answer"));
    if (reply.size() < 2)
        return fail(Status::BadReply, QStringLiteral("a reply too short"));
    const int station = quint8(request[0]), fn = quint8(request[1]);
    ReplyCheck c;
    c.station = quint8(reply[0]);
    // The station is stored before this test, so a WrongStation result still tells who answered.
    if (station != 0 && c.station != station) {
        c.status = Status::WrongStation;
        c.text = QStringLiteral("station %1 answered a request for station %2").arg(c.station).arg(station);
        return c;
    }
    const int replyFn = quint8(reply[1]);
    // An exception carries the request's function with the top bit set, 0x83 for 0x03, so it must
    // be recognised before the plain comparison below rejects it.
    if (replyFn == (fn | 0x80)) {
        if (reply.size() != 3)
            return fail(Status::BadReply, QStringLiteral("a malformed exception reply: %1").arg(GetHEXString(reply)));
        c.status = Status::Exception;
        c.exception = quint8(reply[2]);
        c.text = QStringLiteral("the module refused: %1").arg(ExceptionName(c.exception));
        c.pdu = reply;
        return c;
    }
    if (replyFn != fn)
        return fail(Status::BadReply, QStringLiteral("a reply to another function: %1").arg(GetHEXString(reply)));

    const auto wrongLength = [&](int expected) {
        return fail(Status::BadReply,
                    QStringLiteral("a reply of %1 data bytes where %2 were asked for, probably the late answer "
                                   "to an earlier request: %3")
                        .arg(reply.size() - 3)
                        .arg(expected)
                        .arg(GetHEXString(reply)));
    };
    switch (fn) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04: {
        if (request.size() != 6)
            break;
        const int count = word(request, 4);
        // Bits are packed eight to a byte and rounded up: 10 coils take 2 bytes, 10 registers 20.
        const int bytes = fn <= 0x02 ? (count + 7) / 8 : 2 * count;
        // The real size is compared first, which also proves that reply[2] exists.
        if (reply.size() != 3 + bytes || quint8(reply[2]) != bytes)
            return wrongLength(bytes);
        break;
    }
    case 0x05:
    case 0x06:
        // The same register with another value: the module's word on what it
        // took, which the caller reads back.
        if (reply.size() == request.size() && reply.left(4) == request.left(4) && reply != request)
            return fail(Status::Mismatch,
                        QStringLiteral("the reply echoes another value: %1").arg(GetHEXString(reply)));
        // The station byte is skipped, as a request for station 0 may be answered under another
        // number.
        if (reply.mid(1) != request.mid(1))
            return fail(Status::BadReply, QStringLiteral("the reply does not echo the write: %1").arg(GetHEXString(reply)));
        break;
    case 0x0F:
    case 0x10:
        // A multiple write is answered with its address and quantity only, never the data, hence
        // six bytes.
        if (request.size() < 6 || reply.size() != 6 || reply.mid(2, 4) != request.mid(2, 4))
            return fail(Status::BadReply, QStringLiteral("the reply does not echo the write: %1").arg(GetHEXString(reply)));
        break;
    default:
        // Another function (raw): its length is its own.
        break;
    }
    c.pdu = reply;
    return c;
}

} // namespace

QList<quint16> RegisterValues(const QByteArray &pdu, int count)
{
    QList<quint16> values;
    // Widened before the sum, so a huge count cannot overflow int and pass by accident.
    if (count < 0 || pdu.size() != 3 + 2 * qsizetype(count))
        return values;
    values.reserve(count);
    for (int i = 0; i < count; ++i)
        values.append(quint16(word(pdu, 3 + 2 * i)));
    return values;
}

QByteArray TcpFrame(quint16 transaction, const QByteArray &requestWithoutCrc)
{
    QByteArray f;
    f.append(char(transaction >> 8)).append(char(transaction & 0xFF));
    f.append('\0').append('\0');
    // Counts the unit and PDU but not the six bytes before them: a 6-byte read request gives
    // length 6 in a 12-byte frame.
    const int length = int(requestWithoutCrc.size());
    f.append(char(length >> 8)).append(char(length & 0xFF));
    return f + requestWithoutCrc;
}

ReplyCheck CheckReply(Framing framing, const QByteArray &request, const QByteArray &reply)
{
    if (framing == Framing::Rtu) {
        if (request.size() < 4)
            return fail(Status::BadReply, QStringLiteral("no request to answer"));
        if (reply.size() < 4)
            return fail(Status::BadReply, QStringLiteral("a reply too short: %1").arg(GetHEXString(reply)));
        // Checked before any field is read, or a garbled station byte would be reported as another
        // station's answer.
        if (!CheckCRC(reply, int(reply.size())))
            return fail(Status::BadCrc, QStringLiteral("a reply with a bad CRC"));
        return matchPdu(request.chopped(2), reply.chopped(2));
    }

    if (request.size() < MbapBytes + 1)
        return fail(Status::BadReply, QStringLiteral("no request to answer"));
    // The length field counts what follows it: an 11-byte reply with one register must say 5.
    if (reply.size() < MbapBytes + 1 || word(reply, 4) != reply.size() - 6)
        return fail(Status::BadReply, QStringLiteral("a malformed reply: %1").arg(GetHEXString(reply)));
    const int transaction = word(reply, 0), asked = word(request, 0);
    if (transaction != asked)
        return fail(Status::Late,
                    QStringLiteral("the answer to another request (transaction %1, waiting for %2)")
                        .arg(transaction)
                        .arg(asked),
                    true);
    if (word(reply, 2) != 0)
        return fail(Status::BadReply, QStringLiteral("a reply of another protocol (%1)").arg(word(reply, 2)), true);
    const int unit = quint8(request[6]), replyUnit = quint8(reply[6]);
    // Tested here although matchPdu compares stations too, because only this result sets
    // keepWaiting.
    if (unit != 0 && replyUnit != unit) {
        ReplyCheck c = fail(Status::WrongStation,
                            QStringLiteral("unit %1 answered a request for unit %2").arg(replyUnit).arg(unit), true);
        c.station = replyUnit;
        return c;
    }
    // The unit, last byte of the header, is kept as the station byte matchPdu expects.
    return matchPdu(request.mid(MbapBytes - 1), reply.mid(MbapBytes - 1));
}

} // namespace modbus

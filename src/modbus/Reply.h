#pragma once
// Whether a frame that came in is the answer to the request that went out: a
// pure function over the bytes, so that nothing is ever read out of a reply
// that does not match (a late answer to an earlier request, another station's,
// a gateway's for another unit).

#include "modbus/Master.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace modbus
{

enum class Framing { Rtu, Tcp };

struct ReplyCheck
{
    // Ok or Exception: the reply answers the request. Otherwise why not:
    // BadCrc, WrongStation, BadReply (another function, a wrong length, no
    // echo of the write), Mismatch (a write's register echoed with another
    // value), Late (over TCP, the answer to another request: an
    // earlier one, or one it has not sent).
    Status status = Status::Ok;
    // Over TCP a reply with another transaction, protocol or unit is someone
    // else's: it is dropped and the wait for this one goes on.
    bool keepWaiting = false;
    int station = -1;  // the station (unit) named in the reply, when it has one
    int exception = 0; // the code of an Exception
    QString text;      // for people, empty when ok
    QByteArray pdu;    // station and PDU of a matching reply, without CRC or MBAP header

    bool matches() const { return status == Status::Ok || status == Status::Exception; }
};

// request and reply are whole frames as they went out and came in: RTU from
// the station byte to the CRC, TCP from the MBAP header to the last data byte.
// A request for station 0 is answered by any one station.
ReplyCheck CheckReply(Framing framing, const QByteArray &request, const QByteArray &reply);

// The registers of a read that CheckReply matched: pdu as it holds it (station,
// function, byte count, data); empty unless it holds count registers.
QList<quint16> RegisterValues(const QByteArray &pdu, int count);

// The TCP frame of a request: MBAP header (transaction, protocol 0, length,
// unit) and the PDU; requestWithoutCrc is station and PDU.
QByteArray TcpFrame(quint16 transaction, const QByteArray &requestWithoutCrc);

} // namespace modbus

#pragma once
// Modbus TCP frames as a line's owner takes them from its clients, on its
// local socket and its TCP listeners alike: an MBAP header (transaction,
// protocol 0, length, unit) and a PDU. Strict, as a server on a site's
// network must be: a stream that breaks the framing is dropped whole, and a
// request whose PDU does not fit its function is refused before it reaches
// the line.

#include <QByteArray>

#include <optional>

namespace modbus {

// The longest frame: the header's 7 bytes and a PDU of 253.
inline constexpr int MbapMaxFrame = 260;

struct MbapRequest
{
    quint16 transaction = 0;
    int unit = 0;
    QByteArray pdu; // function and data
};

class MbapReader
{
public:
    // Bytes as they came off the connection; none once broken().
    void feed(const char *data, qsizetype n)
    {
        if (!m_broken)
            m_buffer.append(data, n);
    }
    // The next whole frame, if one is in; none once broken().
    std::optional<MbapRequest> next();
    // The stream no longer frames (a protocol other than 0, a length out of
    // bounds): nothing more is read from it.
    bool broken() const { return m_broken; }
    // Part of a frame waits for its rest.
    bool midFrame() const { return !m_buffer.isEmpty(); }

private:
    QByteArray m_buffer;
    bool m_broken = false;
};

// The exception code a request gets without going to the line: 1 for a
// function not forwarded, 3 for data that does not fit its function; 0 when
// it may go. Forwarded: 01-06, 0F, 10, 16 and 17.
int RequestRefusal(const QByteArray &pdu);
// Functions 05, 06, 0F, 10, 16 and 17.
bool IsWriteFunction(int function);

// An exception reply's PDU to a request of this function.
QByteArray ExceptionPdu(int function, int code);

} // namespace modbus

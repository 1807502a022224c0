/*
 * Cuts a client's byte stream into MBAP frames and judges their PDUs. next() takes one frame off
 * the front of the bytes feed() stored, so frames that arrive together need repeated calls until
 * it returns nothing. RequestRefusal() checks a PDU against its function and gives a code that
 * ExceptionPdu() can carry.
 */
#include "modbus/Mbap.h"

namespace modbus {

namespace {

// Big-endian, as Modbus sends it. The caller makes sure that at + 1 lies inside the array; the
// casts keep bytes from 0x80 up from turning negative.
int word(const QByteArray &b, qsizetype at)
{
    return quint8(b[at]) << 8 | quint8(b[at + 1]);
}

constexpr int HeaderBytes = 7;

} // namespace

std::optional<MbapRequest> MbapReader::next()
{
    if (m_broken || m_buffer.size() < HeaderBytes)
        return std::nullopt;
    const int length = word(m_buffer, 4); // unit and PDU
    if (word(m_buffer, 2) != 0 || length < 2 || length > MbapMaxFrame - 6) {
        // Nothing after it can be trusted to start a frame.
        m_broken = true;
        m_buffer.clear();
        return std::nullopt;
    }
    if (m_buffer.size() < 6 + length)
        return std::nullopt;
    MbapRequest r;
    r.transaction = quint16(word(m_buffer, 0));
    r.unit = quint8(m_buffer[6]);
    // length also counts the unit: with length 6 the PDU has 5 bytes, and 12 leave the buffer.
    r.pdu = m_buffer.mid(HeaderBytes, length - 1);
    m_buffer.remove(0, 6 + length);
    return r;
}

bool IsWriteFunction(int function)
{
    switch (function) {
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
    case 0x16:
    case 0x17:
        return true;
    default:
        return false;
    }
}

int RequestRefusal(const QByteArray &pdu)
{
    constexpr int IllegalFunction = 1, IllegalValue = 3;
    if (pdu.isEmpty())
        return IllegalFunction;
    const int fn = quint8(pdu[0]);
    const qsizetype n = pdu.size() - 1; // data bytes
    // A count within the function's bounds, and the block within the map.
    const auto block = [&](int maxCount) {
        if (n < 4)
            return false;
        const int count = word(pdu, 3);
        // Address 0xFFFF passes with count 1 (sum 0x10000) and fails with 2.
        return count >= 1 && count <= maxCount && word(pdu, 1) + count <= 0x10000;
    };
    bool fits = false;
    switch (fn) {
    case 0x01:
    case 0x02:
        fits = n == 4 && block(2000);
        break;
    case 0x03:
    case 0x04:
        fits = n == 4 && block(125);
        break;
    case 0x05:
        fits = n == 4 && (word(pdu, 3) == 0x0000 || word(pdu, 3) == 0xFF00);
        break;
    case 0x06:
        fits = n == 4;
        break;
    case 0x0F:
        // 10 coils need (10 + 7) / 8 = 2 bytes, so n is 7. The test n >= 5 stands first because
        // pdu[5] is read after it.
        fits = n >= 5 && block(1968) && quint8(pdu[5]) == (word(pdu, 3) + 7) / 8 && n == 5 + quint8(pdu[5]);
        break;
    case 0x10:
        fits = n >= 5 && block(123) && quint8(pdu[5]) == 2 * word(pdu, 3) && n == 5 + quint8(pdu[5]);
        break;
    case 0x16:
        fits = n == 6;
        break;
    case 0x17: {
        // Nine data bytes must be there before pdu[9] is read; block() judges the read half.
        if (n < 9 || !block(125))
            break;
        const int writeAt = word(pdu, 5), writeCount = word(pdu, 7);
        fits = writeCount >= 1 && writeCount <= 121 && writeAt + writeCount <= 0x10000 &&
               quint8(pdu[9]) == 2 * writeCount && n == 9 + quint8(pdu[9]);
        break;
    }
    default:
        return IllegalFunction;
    }
    return fits ? 0 : IllegalValue;
}

QByteArray ExceptionPdu(int function, int code)
{
    QByteArray pdu;
    pdu.append(char((function | 0x80) & 0xFF)).append(char(code));
    return pdu;
}

} // namespace modbus

#pragma once
// What the master's side's targets share: a failed property ends the run
// loudly, the input is read a byte at a time, and the first bytes draw one of
// the requests this master sends so that the rest can be any reply to it.

#include "modbus/Master.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace fuzz {

inline void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

inline QByteArray bytes(std::initializer_list<int> b)
{
    QByteArray r;
    for (int c : b)
        r.append(char(c));
    return r;
}

class Input
{
public:
    Input(const uint8_t *d, size_t n) : m_d(d), m_n(n) {}
    bool more() const { return m_i < m_n; }
    uint8_t byte() { return m_i < m_n ? m_d[m_i++] : 0; }
    int word() { return byte() << 8 | byte(); }
    QByteArray rest()
    {
        const QByteArray r(reinterpret_cast<const char *>(m_d + m_i), qsizetype(m_n - m_i));
        m_i = m_n;
        return r;
    }

private:
    const uint8_t *m_d;
    size_t m_n;
    size_t m_i = 0;
};

// One request: a read of holding registers, a write of one or of several, or
// any function with any data (raw).
struct Request
{
    enum Kind { Read, Write, WriteMany, Raw } kind = Read;
    int station = 0;
    int reg = 0;
    int count = 0;          // registers read or written
    QList<quint16> values;  // written
    QByteArray pdu;         // station and PDU, without CRC, as it goes out

    // Five bytes or so from the input; the count may fall outside what the
    // master sends (it must then refuse without sending).
    static Request draw(Input &in)
    {
        Request r;
        const uint8_t kind = in.byte();
        r.kind = Kind(kind % 4);
        r.station = in.byte();
        r.reg = in.word();
        switch (r.kind) {
        case Read:
            r.count = in.byte();
            r.pdu = bytes({r.station, 0x03, r.reg >> 8, r.reg & 0xFF, r.count >> 8, r.count & 0xFF});
            break;
        case Write:
            r.count = 1;
            r.values = {quint16(in.word())};
            r.pdu = modbus::WriteRegisterRequest(r.station, r.reg, r.values[0]);
            break;
        case WriteMany:
            r.count = in.byte() % 16;
            for (int i = 0; i < r.count; ++i)
                r.values << quint16(in.word());
            r.pdu = modbus::WriteRegistersRequest(r.station, r.reg, r.values);
            break;
        case Raw: {
            // Function from the register's high byte, data length from its low one.
            r.pdu = bytes({r.station, r.reg >> 8});
            for (int i = 0, n = r.reg & 0x0F; i < n; ++i)
                r.pdu.append(char(in.byte()));
            break;
        }
        }
        return r;
    }
};

} // namespace fuzz

// CRC: a frame with its own CRC always checks, any change to one byte of it
// never does, and the CRC agrees with a table-driven computation.
#include "codec/Module1.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

// CRC-16/MODBUS the other way round, a byte at a time from a table.
quint16 tableCrc(const QByteArray &bytes)
{
    static const std::array<quint16, 256> table = [] {
        std::array<quint16, 256> t{};
        for (unsigned n = 0; n < 256; ++n) {
            quint16 c = static_cast<quint16>(n);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? static_cast<quint16>((c >> 1) ^ 0xA001) : static_cast<quint16>(c >> 1);
            t[n] = c;
        }
        return t;
    }();
    quint16 crc = 0xFFFF;
    for (char b : bytes)
        crc = static_cast<quint16>((crc >> 8) ^ table[(crc ^ static_cast<quint8>(b)) & 0xFF]);
    return crc;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // First two bytes: which byte to change and how; the rest is the frame body.
    if (size < 2)
        return 0;
    const uint8_t where = data[0];
    const uint8_t mask = data[1] ? data[1] : 1;
    const QByteArray body(reinterpret_cast<const char *>(data + 2), static_cast<qsizetype>(size - 2));

    quint8 lo = 0, hi = 0;
    GetCRC(body, static_cast<int>(body.size()), lo, hi);
    const quint16 ref = tableCrc(body);
    require(lo == (ref & 0xFF) && hi == (ref >> 8), "GetCRC matches the table CRC");

    const QByteArray frame = WithCRC(body);
    require(frame.size() == body.size() + 2, "WithCRC adds two bytes");
    require(frame.left(body.size()) == body, "WithCRC keeps the body");
    const int n = static_cast<int>(frame.size());
    require(CheckCRC(frame, n) == (n >= 3), "a frame with its CRC checks (three bytes or more)");

    if (n >= 3) {
        QByteArray changed = frame;
        const qsizetype at = where % n;
        changed[at] = static_cast<char>(changed[at] ^ static_cast<char>(mask));
        require(!CheckCRC(changed, n), "one changed byte fails the check");
    }

    // Counts outside the array, negative or short, are answered, never read past.
    const int counts[] = {-1, 0, 1, 2, 3, n - 1, n + 1, n + 1000, static_cast<int>(where) - 128};
    for (int count : counts)
        if (count < 3 || count > n)
            require(!CheckCRC(frame, count), "a count outside 3..size fails the check");
        else
            (void)CheckCRC(frame, count);
    return 0;
}

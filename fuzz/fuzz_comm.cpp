// cComm's receive path: bytes arriving in arbitrary chunks, polls and clock
// steps in arbitrary order, reads taken at arbitrary moments. Checked against
// a model of the line: the buffer never grows past its size, GetData hands
// back exactly the bytes kept in arrival order, and OnComm comes once per
// burst and only after more than 100 ms of silence.
#include "serial/SerialLib.h"
#include "serial/cComm.h"
#include "platform/Platform.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

// The far end of the line: bytes wait here until a read takes up to len of them.
class LineLib : public SerialLib
{
public:
    QByteArray pending;
    int failReads = 0;   // reads still to fail with a negative result
    int lastRead = 0;    // bytes the last read handed out
    QByteArray lastBytes;

    int sio_open(int) override { return 0; }
    int sio_close(int) override { return 0; }
    int sio_ioctl(int, int, int) override { return 0; }
    int sio_flowctrl(int, int) override { return 0; }
    int sio_DTR(int, int) override { return 0; }
    int sio_RTS(int, int) override { return 0; }
    long sio_getbaud(int) override { return 9600; }
    int sio_GetWriteTimeouts(int, quint32 &t) override { t = 500; return 0; }
    int sio_SetWriteTimeouts(int, quint32) override { return 0; }
    int sio_write(int, const char *, int len) override { return len; }
    int sio_read(int, char *buf, int len) override
    {
        lastRead = 0;
        lastBytes.clear();
        if (failReads > 0) {
            --failReads;
            return -1;
        }
        const int n = std::min(len, static_cast<int>(pending.size()));
        std::memcpy(buf, pending.constData(), static_cast<size_t>(n));
        pending.remove(0, n);
        lastRead = n;
        lastBytes = QByteArray(buf, n);
        return n;
    }
};

quint32 g_now = 0;

class Input
{
public:
    Input(const uint8_t *d, size_t n) : m_d(d), m_n(n) {}
    bool more() const { return m_i < m_n; }
    uint8_t byte() { return m_i < m_n ? m_d[m_i++] : 0; }
    quint32 word()
    {
        quint32 v = 0;
        for (int k = 0; k < 4; ++k)
            v = (v << 8) | byte();
        return v;
    }

private:
    const uint8_t *m_d;
    size_t m_n;
    size_t m_i = 0;
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    SetTickSource([] { return g_now; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    g_now = in.word(); // any start, so the 32-bit wrap is reached

    LineLib lib;
    cTimer timer;
    cComm comm(&lib);
    comm.InitObject(&timer);

    int onComm = 0;
    QObject::connect(&comm, &cComm::OnComm, [&] { ++onComm; });

    QByteArray kept;          // what the buffer must hold
    bool burst = false;       // bytes read since the last OnComm
    quint64 silence = 0;      // real milliseconds since bytes were last read
    uint8_t next = 0;         // running pattern so order and loss show

    while (in.more()) {
        const uint8_t op = in.byte();
        switch (op % 5) {
        case 0: { // bytes arrive on the line; bit 4 makes it a flood
            int n = in.byte();
            if (op & 0x10)
                n *= 97;
            for (int k = 0; k < n; ++k)
                lib.pending.append(static_cast<char>(next++));
            break;
        }
        case 1: { // time passes; bit 4 makes it a jump of up to 2^32 - 1 ms
            const quint32 step = (op & 0x10) ? in.word() : in.byte();
            g_now += step;
            silence += step;
            break;
        }
        case 2: { // a poll tick
            const int before = onComm;
            timer.fire();
            const bool gotBytes = lib.lastRead > 0;
            if (gotBytes) {
                // Past a full buffer the rest of a read is dropped; what is kept stays.
                const qsizetype room = cComm::RxBufferSize - kept.size();
                kept.append(lib.lastBytes.left(room));
                burst = true;
                silence = 0;
            }
            const int fired = onComm - before;
            require(fired <= 1, "one OnComm per poll at most");
            if (fired) {
                require(burst && !gotBytes, "OnComm ends a burst, never a poll that read bytes");
                require(silence > 100, "OnComm only after more than 100 ms of silence");
                burst = false;
            } else {
                require(!(burst && silence > 100 && silence < 0x80000000ULL),
                        "a burst followed by more than 100 ms of silence is reported");
            }
            break;
        }
        case 3: { // the reader takes the burst
            const QByteArray got = comm.GetData();
            if (kept.isEmpty())
                require(got.size() == 1, "an empty buffer still gives one byte");
            else
                require(got == kept, "GetData returns exactly the kept bytes in order");
            kept.clear();
            require(comm.DataLen() == 0, "GetData empties the buffer");
            break;
        }
        case 4: // the next reads fail
            lib.failReads = in.byte() % 4;
            break;
        }
        require(comm.DataLen() >= 0 && comm.DataLen() <= cComm::RxBufferSize, "DataLen within the buffer");
        require(comm.DataLen() == kept.size(), "DataLen counts the kept bytes");
    }
    return 0;
}

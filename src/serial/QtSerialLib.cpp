// Placeholder until the QSerialPort layer lands: no port opens.
#include "serial/SerialLib.h"

namespace {
class NoPorts : public SerialLib
{
public:
    int sio_open(int) override { return -1; }
    int sio_close(int) override { return 0; }
    int sio_ioctl(int, int, int) override { return -1; }
    int sio_flowctrl(int, int) override { return -1; }
    int sio_DTR(int, int) override { return -1; }
    int sio_RTS(int, int) override { return -1; }
    long sio_getbaud(int) override { return 0; }
    int sio_GetWriteTimeouts(int, quint32 &t) override { t = 0; return 0; }
    int sio_SetWriteTimeouts(int, quint32) override { return 0; }
    int sio_write(int, const char *, int) override { return -1; }
    int sio_read(int, char *, int) override { return 0; }
};
} // namespace

SerialLib &DefaultSerialLib()
{
    static NoPorts lib;
    return lib;
}

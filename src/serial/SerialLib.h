#pragma once
// The serial library as cComm uses it: every call takes the port number first
// and answers 0 for success, as the vendor library on the original platform did.

#include <QtGlobal>

class SerialLib
{
public:
    virtual ~SerialLib() = default;

    virtual int sio_open(int port) = 0;
    virtual int sio_close(int port) = 0;
    // baud: library baud code (Global::BaudCodes); mode: parity | data bits | stop bits.
    virtual int sio_ioctl(int port, int baud, int mode) = 0;
    // mode: 3 for RTS/CTS, 12 for XON/XOFF, or'ed.
    virtual int sio_flowctrl(int port, int mode) = 0;
    virtual int sio_DTR(int port, int mode) = 0;
    virtual int sio_RTS(int port, int mode) = 0;
    // Current rate in bits per second; 0 or less when unknown.
    virtual long sio_getbaud(int port) = 0;
    virtual int sio_GetWriteTimeouts(int port, quint32 &timeout) = 0;
    virtual int sio_SetWriteTimeouts(int port, quint32 timeout) = 0;
    // Bytes written, or a negative error.
    virtual int sio_write(int port, const char *buf, int len) = 0;
    // Bytes copied into buf (at most len); 0 or less means none.
    virtual int sio_read(int port, char *buf, int len) = 0;
    // True once an open device went away under us (hung-up line, unplugged
    // adapter) and was closed; false again after the next open.
    virtual bool sio_lost(int port) { Q_UNUSED(port); return false; }
};

// Library codes besides the baud table.
namespace SioCode {
inline constexpr int ParityNone = 0;
inline constexpr int ParityOdd = 8;
inline constexpr int ParityEven = 24;
inline constexpr int Bits8 = 3;
inline constexpr int Stop1 = 0;
inline constexpr int Stop2 = 4;
inline constexpr int FlowHw = 3;
inline constexpr int FlowSw = 12;
} // namespace SioCode

// The process-wide library over the machine's real serial ports.
SerialLib &DefaultSerialLib();

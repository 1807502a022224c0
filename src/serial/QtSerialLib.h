#pragma once
// The serial library over QSerialPort: what DefaultSerialLib() hands out.

#include "serial/SerialLib.h"

#include <QString>
#include <map>
#include <memory>

class QSerialPort;

// Failure codes; every one is negative, 0 is success.
namespace SioError {
inline constexpr int BadPort = -1;  // no such port, or not open
inline constexpr int BadParam = -2; // a code the library does not know
inline constexpr int OpenFail = -3;
inline constexpr int Failed = -4;   // the device refused the setting
} // namespace SioError

class QtSerialLib : public SerialLib
{
public:
    // What Qt may hold of a port's unread bytes.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;

    QtSerialLib();
    ~QtSerialLib() override;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baud, int mode) override;
    int sio_flowctrl(int port, int mode) override;
    int sio_DTR(int port, int mode) override;
    int sio_RTS(int port, int mode) override;
    long sio_getbaud(int port) override;
    int sio_GetWriteTimeouts(int port, quint32 &timeout) override;
    int sio_SetWriteTimeouts(int port, quint32 timeout) override;
    int sio_write(int port, const char *buf, int len) override;
    int sio_read(int port, char *buf, int len) override;
    bool sio_lost(int port) override;

private:
    struct Port
    {
        std::unique_ptr<QSerialPort> dev; // null or closed when not open
        quint32 writeTimeout = 0;         // kept across opens; writes never wait on it
        bool lost = false;
    };

    QSerialPort *openDevice(int port);
    int setLine(int port, bool dtr, int mode);
    void deviceLost(int port);

    std::map<int, Port> m_ports;
};

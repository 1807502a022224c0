#pragma once
// The window's serial link on a serial library the test drives.

#include "serial/SerialLib.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// A serial library that records every call ("open(3)", "ioctl(3,12,31)") and
// answers from what the test set up.
class FakeSerialLib : public SerialLib
{
public:
    QSet<int> openable;            // ports whose open succeeds
    QMap<QString, int> failing;    // operation name ("ioctl", "DTR", ...) -> result to return
    long baud = 9600;              // what getbaud answers
    quint32 writeTimeout = 500;    // what GetWriteTimeouts answers, updated by Set
    QList<QByteArray> rx;          // chunks handed out, one per read
    QByteArray written;            // everything written
    QStringList calls;
    QSet<int> opened;              // ports currently open
    QSet<int> lost;                // ports whose device went away; cleared by a good open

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

    // The recorded calls whose text starts with prefix.
    QStringList callsOf(const QString &prefix) const;

private:
    int result(const QString &op) const { return failing.value(op, 0); }
};

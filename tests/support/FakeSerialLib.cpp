#include "FakeSerialLib.h"

#include <cstring>

int FakeSerialLib::sio_open(int port)
{
    calls << QStringLiteral("open(%1)").arg(port);
    if (!openable.contains(port) || result(QStringLiteral("open")) != 0)
        return -1;
    opened.insert(port);
    lost.remove(port);
    return 0;
}

int FakeSerialLib::sio_close(int port)
{
    calls << QStringLiteral("close(%1)").arg(port);
    opened.remove(port);
    return 0;
}

int FakeSerialLib::sio_ioctl(int port, int b, int mode)
{
    calls << QStringLiteral("ioctl(%1,%2,%3)").arg(port).arg(b).arg(mode);
    return result(QStringLiteral("ioctl"));
}

int FakeSerialLib::sio_flowctrl(int port, int mode)
{
    calls << QStringLiteral("flowctrl(%1,%2)").arg(port).arg(mode);
    return result(QStringLiteral("flowctrl"));
}

int FakeSerialLib::sio_DTR(int port, int mode)
{
    calls << QStringLiteral("DTR(%1,%2)").arg(port).arg(mode);
    return result(QStringLiteral("DTR"));
}

int FakeSerialLib::sio_RTS(int port, int mode)
{
    calls << QStringLiteral("RTS(%1,%2)").arg(port).arg(mode);
    return result(QStringLiteral("RTS"));
}

long FakeSerialLib::sio_getbaud(int port)
{
    calls << QStringLiteral("getbaud(%1)").arg(port);
    return baud;
}

int FakeSerialLib::sio_GetWriteTimeouts(int port, quint32 &timeout)
{
    calls << QStringLiteral("GetWriteTimeouts(%1)").arg(port);
    timeout = writeTimeout;
    return 0;
}

int FakeSerialLib::sio_SetWriteTimeouts(int port, quint32 timeout)
{
    calls << QStringLiteral("SetWriteTimeouts(%1,%2)").arg(port).arg(timeout);
    writeTimeout = timeout;
    return 0;
}

int FakeSerialLib::sio_write(int port, const char *buf, int len)
{
    calls << QStringLiteral("write(%1,%2)").arg(port).arg(len);
    written.append(buf, len);
    return len;
}

int FakeSerialLib::sio_read(int port, char *buf, int len)
{
    Q_UNUSED(port);
    if (rx.isEmpty())
        return 0;
    QByteArray chunk = rx.takeFirst();
    if (chunk.size() > len) {
        rx.prepend(chunk.mid(len));
        chunk.truncate(len);
    }
    std::memcpy(buf, chunk.constData(), static_cast<size_t>(chunk.size()));
    return static_cast<int>(chunk.size());
}

bool FakeSerialLib::sio_lost(int port)
{
    return lost.contains(port);
}

QStringList FakeSerialLib::callsOf(const QString &prefix) const
{
    QStringList out;
    for (const QString &c : calls)
        if (c.startsWith(prefix))
            out << c;
    return out;
}

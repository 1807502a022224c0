#include "modbus/Ports.h"

#include "modbus/Master.h"
#include "serial/QtSerialLib.h"
#include "serial/cComm.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>

#include <cerrno>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace modbus {

namespace {

// 0 when the device opens and has a port behind it, else the reason; ENODEV
// for what is no terminal, and for a serial port the kernel lists without a chip.
int tryOpen(const QString &device)
{
#ifdef Q_OS_LINUX
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    serial_struct ss{};
    if (!::isatty(fd))
        err = ENODEV;
    else if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type == PORT_UNKNOWN)
        err = ENODEV;
    ::close(fd);
    return err;
#else
    Q_UNUSED(device);
    return 0;
#endif
}

// The same port: Windows names it, elsewhere links may lead to it.
bool samePort(const QSerialPortInfo &info, const QString &device)
{
#ifdef Q_OS_WIN
    return info.portName().compare(device, Qt::CaseInsensitive) == 0;
#else
    return QFileInfo(info.systemLocation()).canonicalFilePath() == QFileInfo(device).canonicalFilePath();
#endif
}

bool present(const QString &device, const QList<QSerialPortInfo> &infos)
{
#ifdef Q_OS_WIN
    return std::any_of(infos.begin(), infos.end(),
                       [&](const QSerialPortInfo &i) { return samePort(i, device); });
#else
    Q_UNUSED(infos);
    return QFileInfo::exists(device);
#endif
}

void addUsbDetails(PortEntry &e, const QList<QSerialPortInfo> &infos, const QFileInfoList &byId)
{
    const QString real = QFileInfo(e.device).canonicalFilePath();
    for (const QSerialPortInfo &info : infos) {
        if (!samePort(info, e.device))
            continue;
        e.maker = info.manufacturer();
        e.product = info.description();
        e.serial = info.serialNumber();
        if (info.hasVendorIdentifier() && info.hasProductIdentifier())
            e.vidPid = QStringLiteral("%1:%2")
                           .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                           .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
    }
    for (const QFileInfo &link : byId)
        if (!real.isEmpty() && link.canonicalFilePath() == real)
            e.byId = link.absoluteFilePath();
}

} // namespace

QList<PortEntry> ListPorts()
{
    QList<PortEntry> ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    const QFileInfoList byId =
        QDir(QStringLiteral("/dev/serial/by-id")).entryInfoList(QDir::System | QDir::Files);
    for (int com = 1; com <= cComm::PortListSize; ++com) {
        PortEntry e;
        e.com = com;
        e.device = SystemPortName(com);
        if (e.device.isEmpty() || !present(e.device, infos))
            continue;
        const int err = tryOpen(e.device);
        if (err == ENOENT || err == ENODEV || err == ENXIO || err == EIO)
            continue;
        e.state = PortStateWord(err);
        addUsbDetails(e, infos, byId);
        ports.append(e);
    }
    return ports;
}

} // namespace modbus

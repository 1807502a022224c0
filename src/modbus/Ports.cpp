#include "modbus/Ports.h"

#include "modbus/Master.h"
#include "serial/QtSerialLib.h"
#include "serial/cComm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <QSerialPortInfo>
#endif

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

#ifdef Q_OS_WIN
// Windows names its ports; QSerialPortInfo is how to find them.
bool present(const QString &device, const QList<QSerialPortInfo> &infos)
{
    return std::any_of(infos.begin(), infos.end(), [&](const QSerialPortInfo &i) {
        return i.portName().compare(device, Qt::CaseInsensitive) == 0;
    });
}

void addUsbDetails(PortEntry &e, const QList<QSerialPortInfo> &infos)
{
    for (const QSerialPortInfo &info : infos) {
        if (info.portName().compare(e.device, Qt::CaseInsensitive) != 0)
            continue;
        e.maker = info.manufacturer();
        e.product = info.description();
        e.serial = info.serialNumber();
        if (info.hasVendorIdentifier() && info.hasProductIdentifier())
            e.vidPid = QStringLiteral("%1:%2")
                           .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                           .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
    }
}
#else
QString sysfsText(const QDir &dir, const char *name)
{
    QFile f(dir.filePath(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// The USB device above the tty in sysfs (its strings and IDs), read directly:
// the serial-port library would cost every run of tq84ctl its loading.
void addUsbDetails(PortEntry &e, const QFileInfoList &byId)
{
    const QString real = QFileInfo(e.device).canonicalFilePath();
    for (const QFileInfo &link : byId)
        if (!real.isEmpty() && link.canonicalFilePath() == real)
            e.byId = link.absoluteFilePath();
    const QString tty = QFileInfo(real).fileName();
    if (tty.isEmpty())
        return;
    QDir dir(QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(tty)).canonicalFilePath());
    // ttyUSB: port, interface, device; ttyACM: interface, device.
    for (int up = 0; up < 4 && dir.path().startsWith(QLatin1String("/sys/")); ++up) {
        if (QFile::exists(dir.filePath(QStringLiteral("idVendor")))) {
            e.maker = sysfsText(dir, "manufacturer");
            e.product = sysfsText(dir, "product");
            e.serial = sysfsText(dir, "serial");
            e.vidPid = sysfsText(dir, "idVendor") + u':' + sysfsText(dir, "idProduct");
            return;
        }
        if (!dir.cdUp())
            return;
    }
}
#endif

} // namespace

QList<PortEntry> ListPorts()
{
    QList<PortEntry> ports;
#ifdef Q_OS_WIN
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
#else
    const QFileInfoList byId =
        QDir(QStringLiteral("/dev/serial/by-id")).entryInfoList(QDir::System | QDir::Files);
#endif
    for (int com = 1; com <= cComm::PortListSize; ++com) {
        PortEntry e;
        e.com = com;
        e.device = SystemPortName(com);
#ifdef Q_OS_WIN
        if (e.device.isEmpty() || !present(e.device, infos))
            continue;
#else
        if (e.device.isEmpty() || !QFileInfo::exists(e.device))
            continue;
#endif
        const int err = tryOpen(e.device);
        if (err == ENOENT || err == ENODEV || err == ENXIO || err == EIO)
            continue;
        e.state = PortStateWord(err);
#ifdef Q_OS_WIN
        addUsbDetails(e, infos);
#else
        addUsbDetails(e, byId);
#endif
        ports.append(e);
    }
    return ports;
}

} // namespace modbus

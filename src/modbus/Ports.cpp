/*
 * Turns the text a user gives for a port into a device or TCP target, and lists the ports present
 * with their state and USB details. ResolvePort() only interprets the text and opens nothing.
 * ListPorts() walks the port numbers, tries each device and keeps the outcome as an errno value,
 * which PortStateWord() turns into text. Where the details come from sysfs, the paths start at
 * SysfsRoot(). No state is kept between calls.
 */
#include "modbus/Ports.h"

#include "modbus/LineShare.h"
#include "modbus/PortLock.h"

#include "platform/PortNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QSerialPortInfo>
#endif

#include <algorithm>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace modbus {

namespace {

// Matched exactly by IsLineRate() outside Windows: 115200 is taken, 250000 is not.
constexpr int lineRates[] = {50,     75,     110,    134,    150,     200,     300,     600,    1200,
                             1800,   2400,   4800,   9600,   19200,   38400,   57600,   115200, 230400,
                             460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000};

// 0 when the device opens and has a port behind it, else the reason; ENODEV
// for what is no terminal, and for a serial port the kernel lists without a chip.
int tryOpen(const QString &device)
{
    // Held by the window (its lock file) or another tq84ctl: busy, even
    // where root could open it.
    if (PortLockHolder(device) != 0)
        return EBUSY;
#ifdef Q_OS_LINUX
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming this process's controlling terminal.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    // A terminal whose driver does not answer TIOCGSERIAL still counts as usable: err changes only
    // when the call succeeds and reports no chip.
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
        // Padded to four hex digits each, so vendor 0x403 reads 0403. Without both identifiers
        // vidPid stays as it was.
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
    // A dangling link has an empty canonical path too, so without the test on real a missing
    // device would match it.
    for (const QFileInfo &link : byId)
        if (!real.isEmpty() && link.canonicalFilePath() == real)
            e.byId = link.absoluteFilePath();
    const QString tty = QFileInfo(real).fileName();
    if (tty.isEmpty())
        return;
    // Resolved like the path below, or the prefix test in the loop would fail where the root is
    // itself a link. The trailing slash ends the climb at the root: /sys does not start with
    // /sys/.
    const QString sys = QDir(SysfsRoot()).canonicalPath() + u'/';
    QDir dir(QFileInfo(QStringLiteral("%1class/tty/%2/device").arg(sys, tty)).canonicalFilePath());
    // ttyUSB: port, interface, device; ttyACM: interface, device.
    for (int up = 0; up < 4 && dir.path().startsWith(sys); ++up) {
        // idVendor marks the USB device's own folder; the interface and port folders below it are
        // passed over. A tty that is not on USB runs out of levels or reaches the root, and its
        // fields stay empty.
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

QString SysfsRoot()
{
    const QString dir = qEnvironmentVariable("TQ84_SYS_DIR");
    return dir.isEmpty() ? QStringLiteral("/sys") : dir;
}

// Follows links, so a by-id link gives a name such as ttyUSB0, while /dev/pts/3 gives pts/3. Empty
// when the device does not exist.
QString TtyName(const QString &device)
{
    const QString real = QFileInfo(device).canonicalFilePath();
    if (real.isEmpty())
        return {};
    // A pseudo-terminal's number alone says nothing.
    return real.startsWith(QLatin1String("/dev/pts/")) ? real.mid(5) : QFileInfo(real).fileName();
}

QString TtyDriver(const QString &tty)
{
    const QString device = QStringLiteral("%1/class/tty/%2/device").arg(SysfsRoot(), tty);
    // A USB adapter's tty hangs under the usb-serial bus, whose driver names
    // are not the module's ("ch341-uart"): its interface's is the known one.
    QStringList drivers{QStringLiteral("/driver")};
    // Put in front, so the interface's driver wins and the tty's own link is the fallback.
    if (tty.startsWith(QLatin1String("ttyUSB")))
        drivers.prepend(QStringLiteral("/../driver"));
    for (const QString &driver : drivers) {
        const QString link = QFileInfo(device + driver).canonicalFilePath();
        if (!link.isEmpty())
            return QFileInfo(link).fileName();
    }
    return {};
}

// Returns -1 when the tty has no readable timer or the file holds no number; *driver is then left
// untouched. driver may be null.
int UsbLatencyTimerMs(const QString &tty, QString *driver)
{
    const QString port = QStringLiteral("%1/bus/usb-serial/devices/%2").arg(SysfsRoot(), tty);
    QFile f(port + QLatin1String("/latency_timer"));
    if (tty.isEmpty() || !f.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int ms = QString::fromLatin1(f.readAll()).trimmed().toInt(&ok);
    if (!ok)
        return -1;
    if (driver)
        *driver = QFileInfo(QFileInfo(port + QLatin1String("/driver")).canonicalFilePath()).fileName();
    return ms;
}

bool IsLineRate(int baud)
{
#ifdef Q_OS_WIN
    return baud > 0; // the driver takes any rate
#else
    return std::find(std::begin(lineRates), std::end(lineRates), baud) != std::end(lineRates);
#endif
}

QString PortStateWord(int err)
{
    switch (err) {
    case 0:
        return QStringLiteral("ok");
    // The same four codes make ListPorts() leave a port out, so a listed port does not show this
    // word.
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        return QStringLiteral("no such device");
    case EBUSY:
        return QStringLiteral("busy");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    case ENOTTY:
        return QStringLiteral("not a serial port");
    default:
        return QString::fromLocal8Bit(std::strerror(err)).toLower();
    }
}

QString PortErrorReason(int err)
{
    switch (err) {
    case EBUSY:
        return QStringLiteral("busy: another program has it open");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied: join the dialout group "
                              "(sudo usermod -aG dialout $USER, then log in again)");
    default:
        return PortStateWord(err);
    }
}

PortTarget ResolvePort(const QString &text)
{
    PortTarget t;
    t.text = text;
    const QString s = text.trimmed();
    if (s.isEmpty()) {
        t.error = QStringLiteral("no port given (--port COM-NUMBER, DEVICE or tcp://HOST[:PORT])");
        return t;
    }
    if (s.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive)) {
        t.kind = PortTarget::Tcp;
        const QUrl url(s);
        t.host = url.host();
        t.tcpPort = url.port(DefaultTcpPort);
        if (!url.isValid() || t.host.isEmpty() || t.tcpPort < 1 || !url.path().isEmpty())
            t.error = QStringLiteral("%1 is not tcp://HOST[:PORT]").arg(s);
        return t;
    }
    // "4" or "COM4", any case. Plain code, not a pattern: compiling one costs a
    // one-shot command more than its whole exchange with the module.
    const QStringView digits = s.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) ? QStringView(s).mid(3)
                                                                                        : QStringView(s);
    // At most four digits, so toInt() cannot overflow. COM alone and 12345 fall through and are
    // taken as device names.
    if (!digits.isEmpty() && digits.size() <= 4 &&
        std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        t.com = digits.toInt();
        t.device = SystemPortName(t.com);
        if (t.device.isEmpty())
            t.error = QStringLiteral("COM%1 is no port of this computer").arg(t.com);
        return t;
    }
    t.device = s;
    return t;
}

QList<PortEntry> ListPorts()
{
    QList<PortEntry> ports;
#ifdef Q_OS_WIN
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
#else
    // Read once for all ports. QDir::System is needed because links to device files count as
    // system entries and would otherwise be left out.
    const QFileInfoList byId =
        QDir(QStringLiteral("/dev/serial/by-id")).entryInfoList(QDir::System | QDir::Files);
#endif
    for (int com = 1; com <= PortCount; ++com) {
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
        // Numbers with nothing behind them are skipped; a port that is busy or forbidden stays in
        // the list with its state.
        if (err == ENOENT || err == ENODEV || err == ENXIO || err == EIO)
            continue;
        e.state = PortStateWord(err);
        // Busy says only that someone has the port. When a share is found for the device, its
        // owner is named and the state becomes "shared"; otherwise it stays "busy".
        if (err == EBUSY)
            if (const std::optional<LineOwner> owner = FindShare(e.device)) {
                e.sharedBy = OwnerText(*owner);
                e.state = QStringLiteral("shared");
            }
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

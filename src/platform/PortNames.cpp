#include "platform/PortNames.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

QString PortNameFor(int port, PortNaming naming, const QString &portDir)
{
    if (port < 1)
        return {};
    if (naming == PortNaming::Windows)
        return QStringLiteral("COM%1").arg(port);
    if (!portDir.isEmpty())
        return QStringLiteral("%1/COM%2").arg(portDir).arg(port);
    struct Range {
        int first;
        const char *prefix;
    };
    static constexpr Range ranges[] = {{1, "/dev/ttyS"}, {33, "/dev/ttyUSB"}, {65, "/dev/ttyACM"}};
    for (const Range &r : ranges)
        if (port >= r.first && port < r.first + 32)
            return QLatin1String(r.prefix) + QString::number(port - r.first);
    return {};
}

QString SystemPortName(int port)
{
#ifdef Q_OS_WIN
    return PortNameFor(port, PortNaming::Windows, {});
#else
    return PortNameFor(port, PortNaming::Unix, qEnvironmentVariable("TQ84_PORT_DIR"));
#endif
}

bool IsPseudoTerminal(int fd)
{
#ifdef Q_OS_LINUX
    struct stat st {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    // Unix98 pty slaves: majors 136 to 143.
    return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
#else
    Q_UNUSED(fd);
    return false;
#endif
}

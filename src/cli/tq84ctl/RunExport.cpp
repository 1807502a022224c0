// export's run in tq84ctl: becomes tq84ctl-export. Exec rather than a child,
// so that the pid, the signals, the standard streams and the exit status are
// the collector's own, as systemd and a shell see them.

#include "cli/Export.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

const char helperName[] = "tq84ctl-export";

// The folder of the running program, symbolic links followed.
QString ownFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    return QFileInfo(QString::fromLocal8Bit(path, n)).path();
}

} // namespace

int RunExport(Invocation &inv)
{
    const QString folder = ownFolder();
    if (folder.isEmpty())
        return inv.fail(BadUsage, QStringLiteral("export cannot find the folder of this program: /proc/self/exe: %1")
                                      .arg(QString::fromLocal8Bit(std::strerror(errno))));
    // Beside this program in a build tree; installed, in the package's own
    // folder of programs that are not for users to start.
    const QString beside = folder + u'/' + QLatin1String(helperName);
    const QString installed =
        QDir::cleanPath(folder + QStringLiteral("/" TQ84_HELPER_FROM_BINDIR "/") + QLatin1String(helperName));
    const QString helper = QFile::exists(beside) ? beside : installed;
    if (!QFile::exists(helper))
        return inv.fail(BadUsage, QStringLiteral("export needs %1, which is missing: reinstall the tq84 package")
                                      .arg(installed));

    // The arguments as the kernel handed them over, byte for byte.
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return inv.fail(BadUsage, QStringLiteral("export cannot read its arguments: /proc/self/cmdline: %1")
                                      .arg(cmdline.errorString()));
    QByteArrayList args = cmdline.readAll().split('\0');
    if (args.size() > 1 && args.last().isEmpty())
        args.removeLast();
    const QByteArray path = QFile::encodeName(helper);
    if (args.first().isEmpty())
        args.first() = path;
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Nothing said so far may be lost with this process's buffers.
    inv.out.flush();
    inv.err.flush();
    std::fflush(nullptr);
    ::execv(path.constData(), argv.data());
    return inv.fail(BadUsage, QStringLiteral("export cannot start %1: %2")
                                  .arg(helper, QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace cli

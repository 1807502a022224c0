#include "SimProcess.h"

#include <QEventLoop>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

SimProcess::SimProcess(const QStringList &args, const QString &portName, const QString &portDir,
                       int timeoutMs)
    : m_dirPath(portDir.isEmpty() ? m_dir.path() : portDir), m_portName(portName)
{
    const QString program = qEnvironmentVariable("TQ84_SIM");
    if (program.isEmpty()) {
        m_error = QStringLiteral("TQ84_SIM is not set");
        return;
    }
    if (portDir.isEmpty() && !m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, &m_proc, [this] { readOut(); });
    QObject::connect(&m_proc, &QProcess::readyReadStandardError, &m_proc,
                     [this] { m_stderr += m_proc.readAllStandardError(); });
#ifdef Q_OS_LINUX
    // A test that crashes never runs the destructor: the kernel then ends the
    // simulator with it.
    m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    m_proc.start(program, QStringList{QStringLiteral("--link"), linkPath()} + args);
    const bool got = waitFor(timeoutMs, [this] { return !m_lines.isEmpty() || !isRunning(); });
    if (!got || m_lines.isEmpty()) {
        m_error = QStringLiteral("no ready line from the simulator. ");
        return;
    }
    const QString first = m_lines.takeFirst();
    const QString prefix = QStringLiteral("ready ") + linkPath() + QStringLiteral(" -> ");
    if (!first.startsWith(prefix)) {
        m_error = QStringLiteral("unexpected first line: ") + first;
        return;
    }
    m_device = first.mid(prefix.size());
    m_ready = true;
}

QStringList SimProcess::busArgs(const QList<SimModule> &modules)
{
    QStringList args;
    for (const SimModule &m : modules)
        args << QStringLiteral("--module")
             << (QStringList{QStringLiteral("address=%1").arg(m.address),
                             QStringLiteral("baud-index=%1").arg(m.baudIndex)} +
                 m.options)
                    .join(QLatin1Char(','));
    return args;
}

QStringList SimProcess::wireTimeArgs(int turnaroundMs)
{
    QStringList args{QStringLiteral("--wire-time")};
    if (turnaroundMs >= 0)
        args << QStringLiteral("--turnaround") << QString::number(turnaroundMs);
    return args;
}

SimProcess::~SimProcess()
{
    stop();
}

void SimProcess::stop()
{
    if (m_proc.state() == QProcess::NotRunning)
        return;
    m_proc.terminate();
    if (!m_proc.waitForFinished(3000)) {
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }
}

void SimProcess::readOut()
{
    m_out += m_proc.readAllStandardOutput();
    for (qsizetype nl; (nl = m_out.indexOf('\n')) >= 0;) {
        m_lines << QString::fromUtf8(m_out.left(nl));
        m_out.remove(0, nl + 1);
    }
}

bool SimProcess::waitFor(int timeoutMs, const std::function<bool()> &done)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    auto check = [&] {
        if (done())
            loop.quit();
    };
    auto c1 =
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, &loop, check, Qt::QueuedConnection);
    auto c2 = QObject::connect(&m_proc, &QProcess::finished, &loop, check, Qt::QueuedConnection);
    auto c3 = QObject::connect(&m_proc, &QProcess::errorOccurred, &loop, check, Qt::QueuedConnection);
    timer.start(timeoutMs);
    loop.exec();
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    QObject::disconnect(c3);
    return done();
}

QString SimProcess::nextLine(int timeoutMs)
{
    if (!waitFor(timeoutMs, [this] { return !m_lines.isEmpty(); }))
        return {};
    return m_lines.takeFirst();
}

QString SimProcess::command(const QString &line, int timeoutMs)
{
    if (!isRunning())
        return {};
    m_proc.write(line.toUtf8() + '\n');
    return nextLine(timeoutMs);
}

bool SimProcess::waitForExit(int timeoutMs)
{
    return waitFor(timeoutMs, [this] { return !isRunning(); });
}

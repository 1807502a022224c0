/*
 * Starts the program named by $TQ84CTL under chosen conditions and gathers its exit status and
 * output. The RunCtl() and StartCtl() forms and RunningCtl share startCtl(), which sets up the
 * environment and the child's descriptors, signals and limits; FinishCtl() waits for the end and
 * builds the result. PtyPeer stands in for the serial device: the program opens the slave side by
 * its link, the test talks on the master side.
 */
#include "CtlRun.h"

#include "SimProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

QJsonObject CtlResult::json() const
{
    return QJsonDocument::fromJson(out.toUtf8()).object();
}

namespace
{

std::unique_ptr<QProcess> startCtl(const QStringList &args, const CtlStart &start)
{
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!start.portDir.isEmpty())
        env.insert(QStringLiteral("TQ84_PORT_DIR"), start.portDir);
    // Applied after portDir, so a TQ84_PORT_DIR given here wins.
    for (auto it = start.env.begin(); it != start.env.end(); ++it)
        env.insert(it.key(), it.value());
    p->setProcessEnvironment(env);
    if (!start.stdoutFile.isEmpty())
        p->setStandardOutputFile(start.stdoutFile, QIODevice::Append);
#ifdef Q_OS_LINUX
    const rlim_t limit = start.fileSizeLimit < 0 ? RLIM_INFINITY : rlim_t(start.fileSizeLimit);
    // Runs in the child between fork and exec, so it keeps to plain system calls and to values
    // captured by copy.
    p->setChildProcessModifier([limit, closed = start.stdoutClosed, nohup = start.hangupIgnored,
                                gone = start.stdoutReaderGone] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (nohup)
            ::signal(SIGHUP, SIG_IGN);
        // SIGPIPE as a shell leaves it: its default action.
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        // The read end is closed and the write end becomes descriptor 1, so the program's first
        // write already meets a pipe without a reader.
        if (gone && ::pipe(fds) == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 1);
            ::close(fds[1]);
        }
        if (closed)
            ::close(1);
        if (limit != RLIM_INFINITY) {
            rlimit lim{limit, RLIM_INFINITY};
            ::getrlimit(RLIMIT_FSIZE, &lim);
            // Just the soft limit changes; the hard limit stays as getrlimit() read it.
            lim.rlim_cur = limit;
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
    });
#endif
    p->start(qEnvironmentVariable("TQ84CTL"), args);
    return p;
}

} // namespace

std::unique_ptr<QProcess> StartCtl(const QStringList &args, const QString &portDir)
{
    return startCtl(args, CtlStart{portDir, {}, -1, {}});
}

std::unique_ptr<QProcess> StartCtl(const QStringList &args, const CtlStart &start)
{
    return startCtl(args, start);
}

RunningCtl::RunningCtl(const QStringList &args, const CtlStart &start) : m_proc(startCtl(args, start)) {}

RunningCtl::~RunningCtl()
{
    if (m_proc->state() == QProcess::NotRunning)
        return;
    // Ended as a service manager ends it, so that it takes its port's lock
    // file with it; killed only when that does not work.
    m_proc->terminate();
    if (!m_proc->waitForFinished(3000)) {
        m_proc->kill();
        m_proc->waitForFinished(3000);
    }
}

QString RunningCtl::err()
{
    m_err += QString::fromUtf8(m_proc->readAllStandardError());
    return m_err;
}

CtlResult RunningCtl::finish(int timeoutMs)
{
    CtlResult r = FinishCtl(*m_proc, timeoutMs);
    // What err() and waitForErr() read is gone from QProcess's buffer, so it is put back in front
    // of the rest.
    r.err = m_err + r.err;
    return r;
}

QRegularExpressionMatch RunningCtl::waitForErr(const QString &pattern, int timeoutMs)
{
    const QRegularExpression re(pattern);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Reading comes before the check for the end, so a line written just before the program
        // ended still counts. Matching covers all text so far: a line split over two reads is
        // found, and one that came earlier matches at once.
        m_err += QString::fromUtf8(m_proc->readAllStandardError());
        const QRegularExpressionMatch m = re.match(m_err);
        if (m.hasMatch() || clock.elapsed() > timeoutMs || m_proc->state() == QProcess::NotRunning)
            return m;
        // This waits on the current read channel, standard output by default. The short limit
        // brings the loop round for text that came on standard error alone.
        m_proc->waitForReadyRead(100);
    }
}

CtlResult FinishCtl(QProcess &p, int timeoutMs)
{
    CtlResult r;
    // It may have ended already while the caller ran an event loop (waiting
    // for the simulator, say): waitForFinished() is then false at once.
    const bool ended = p.state() == QProcess::NotRunning ? p.error() != QProcess::FailedToStart
                                                          : p.waitForFinished(timeoutMs);
    // Out of time, or not started at all: code keeps its -1, and whatever output came is still
    // returned below.
    if (!ended) {
        p.kill();
        p.waitForFinished(3000);
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.code = p.exitCode();
    } else {
        // As a shell gives it in $?.
        r.code = 128 + p.exitCode();
        // After a crash exitCode() holds the signal's number on Unix, so SIGTERM, 15, gives 143.
        r.bySignal = true;
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

int SimReplies(SimProcess &sim)
{
    const QString s = sim.command(QStringLiteral("status"));
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("replies (\\d+)")).match(s);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

CtlResult RunCtl(const QStringList &args, const QString &portDir, int timeoutMs)
{
    const std::unique_ptr<QProcess> p = StartCtl(args, portDir);
    return FinishCtl(*p, timeoutMs);
}

CtlResult RunCtl(const QStringList &args, const CtlStart &start, int timeoutMs)
{
    const std::unique_ptr<QProcess> p = startCtl(args, start);
    return FinishCtl(*p, timeoutMs);
}

PtyPeer::PtyPeer(const QString &portName)
{
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    const QByteArray slave = ::ptsname(fd);
    m_slave = ::open(slave.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0 || !QFile::link(QFile::decodeName(slave), m_dir.filePath(portName))) {
        ::close(fd);
        return;
    }
    // Set last, so isReady() is true only once the slave is open and the link exists. After a
    // failure the destructor still closes m_slave.
    m_master = fd;
}

PtyPeer::~PtyPeer()
{
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

QByteArray PtyPeer::read(int n, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (got.size() < n && clock.elapsed() < timeoutMs) {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, int(timeoutMs - clock.elapsed())) <= 0)
            break;
        char buf[512];
        // Asks for no more than is still wanted: with n 8 and 5 bytes here, it reads up to 3.
        // Later bytes stay in the terminal for the next call.
        const ssize_t k = ::read(m_master, buf, std::min<qsizetype>(sizeof buf, n - got.size()));
        if (k <= 0)
            break;
        got.append(buf, k);
    }
    return got;
}

void PtyPeer::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    // write() may take just a part, so done moves on by what it took. EINTR and EAGAIN are tried
    // again; another error drops the rest without a report.
    while (done < bytes.size()) {
        const ssize_t k = ::write(m_master, bytes.constData() + done, bytes.size() - done);
        if (k < 0 && errno != EINTR && errno != EAGAIN)
            return;
        if (k > 0)
            done += k;
    }
}

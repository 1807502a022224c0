#pragma once
// tq84ctl ($TQ84CTL) as a whole process, and a pseudo-terminal the test itself
// answers on, for replies the simulator never gives.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpressionMatch>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class SimProcess;

struct CtlResult
{
    int code = -1; // exit status, 128 + the signal that ended it; -1 when it did not end by itself
    bool bySignal = false; // ended by a signal, not by exit()
    QString out;
    QString err;
    // Standard output as one JSON object (empty when it is not one).
    QJsonObject json() const;
};

// How many replies the simulator has sent, from its status line; -1 when it
// did not say.
int SimReplies(SimProcess &sim);

// Runs tq84ctl with args; portDir becomes its $TQ84_PORT_DIR when given.
CtlResult RunCtl(const QStringList &args, const QString &portDir = {}, int timeoutMs = 30000);

// How tq84ctl is started, beyond its arguments, for a test that makes its
// output fail.
struct CtlStart
{
    QString portDir;           // its $TQ84_PORT_DIR when given
    QString stdoutFile;        // standard output goes to this file (/dev/full)
    qint64 fileSizeLimit = -1; // its RLIMIT_FSIZE: a write past it fails with EFBIG
    QMap<QString, QString> env; // further variables of its environment
    bool stdoutClosed = false;  // started without a standard output, as ">&-" does
    bool hangupIgnored = false; // started with SIGHUP ignored, as nohup starts it
    // Standard output a pipe whose reader has gone, as after "| head" ended:
    // a write to it is EPIPE (and SIGPIPE, unless ignored).
    bool stdoutReaderGone = false;
};
CtlResult RunCtl(const QStringList &args, const CtlStart &start, int timeoutMs = 30000);

// Starts tq84ctl without waiting, for a test that answers its requests.
std::unique_ptr<QProcess> StartCtl(const QStringList &args, const QString &portDir);
std::unique_ptr<QProcess> StartCtl(const QStringList &args, const CtlStart &start);
CtlResult FinishCtl(QProcess &p, int timeoutMs = 30000);

// tq84ctl running until the test is done with it (a collector, serve): its
// standard error read as it comes, and SIGTERM at the end, as a service
// manager ends it, then SIGKILL when that does not work.
class RunningCtl
{
public:
    RunningCtl(const QStringList &args, const CtlStart &start);
    ~RunningCtl();
    RunningCtl(const RunningCtl &) = delete;
    RunningCtl &operator=(const RunningCtl &) = delete;

    // Waits until standard error holds pattern (a regular expression); its
    // match, none when the time is up or the program ended first.
    QRegularExpressionMatch waitForErr(const QString &pattern, int timeoutMs = 10000);
    // Standard error so far.
    QString err();
    // Waits for its end; the standard error it gave all along.
    CtlResult finish(int timeoutMs = 10000);
    QProcess &process() { return *m_proc; }

private:
    std::unique_ptr<QProcess> m_proc;
    QString m_err;
};

// A pseudo-terminal linked as <portDir>/<portName>; the test reads what the
// program sends and writes what it should hear.
class PtyPeer
{
public:
    explicit PtyPeer(const QString &portName = QStringLiteral("COM1"));
    ~PtyPeer();
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    bool isReady() const { return m_master >= 0; }
    QString portDir() const { return m_dir.path(); }
    // Reads until n bytes came or timeoutMs went by; what came.
    QByteArray read(int n, int timeoutMs = 5000);
    void write(const QByteArray &bytes);

private:
    QTemporaryDir m_dir;
    int m_master = -1;
    int m_slave = -1; // held open so the line stays up between the program's opens
};

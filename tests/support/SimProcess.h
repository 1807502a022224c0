#pragma once
// Runs the simulated module ($TQ84_SIM) on a pseudo-terminal linked into a
// temporary port folder, and talks to it over its control channel. The process
// is stopped when the object goes, whatever the test did.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// One module of a multi-drop line: its station, its baud index and further
// module options as the simulator's --module takes them ("fault=6",
// "temp=1=18.5", "no-answer").
struct SimModule {
    int address = 1;
    int baudIndex = 5;
    QStringList options;
};

class SimProcess
{
public:
    // Arguments for several modules on one line, in this order (the control
    // channel's "module N" counts from 1 in it).
    static QStringList busArgs(const QList<SimModule> &modules);
    // Arguments that make the line keep a real line's pace; turnaroundMs < 0
    // keeps the simulator's default.
    static QStringList wireTimeArgs(int turnaroundMs = -1);

    // Starts the simulator with args, its link at <port folder>/<portName>, and
    // waits up to timeoutMs for its ready line. portDir empty: a folder of its own.
    explicit SimProcess(const QStringList &args = {}, const QString &portName = QStringLiteral("COM1"),
                        const QString &portDir = {}, int timeoutMs = 5000);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    bool isReady() const { return m_ready; }
    // Why it is not ready: what the simulator said, or what went wrong here.
    QString error() const { return m_error + QString::fromLocal8Bit(m_stderr); }
    QString portDir() const { return m_dirPath; }
    QString linkPath() const { return m_dirPath + QLatin1Char('/') + m_portName; }
    // The pseudo-terminal behind the link, from the ready line.
    QString devicePath() const { return m_device; }
    qint64 pid() const { return m_proc.processId(); }
    bool isRunning() const { return m_proc.state() != QProcess::NotRunning; }

    // Sends one control line and returns the answer line; a null string on
    // time-out or when the process has gone.
    QString command(const QString &line, int timeoutMs = 3000);
    // The same for the nth module of a multi-drop line (from 1).
    QString moduleCommand(int n, const QString &line, int timeoutMs = 3000)
    {
        return command(QStringLiteral("module %1 ").arg(n) + line, timeoutMs);
    }
    // Waits for the next line the simulator prints on its own (e.g. "hangup").
    QString nextLine(int timeoutMs = 3000);
    // Waits for the process to end by itself.
    bool waitForExit(int timeoutMs = 3000);
    // Ends the process now (SIGTERM, then SIGKILL to its own pid).
    void stop();

private:
    bool waitFor(int timeoutMs, const std::function<bool()> &done);
    void readOut();

    QTemporaryDir m_dir;
    QString m_dirPath;
    QString m_portName;
    QProcess m_proc;
    QByteArray m_out;
    QByteArray m_stderr;
    QStringList m_lines;
    QString m_device;
    QString m_error;
    bool m_ready = false;
};

#pragma once
// Shared pieces of the benchmark modes. Every mode runs in a process of its
// own and reports result rows on stdout; the "all" mode collects them into one
// table.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <limits>
#include <memory>

class frmMain;
class SimProcess;

namespace bench
{

// Monotonic nanoseconds, the same clock in every process of the run.
qint64 nowNs();
double nsToMs(qint64 ns);

// Command-line options of one mode: "--name value" pairs and bare flags.
struct Args {
    QStringList list;
    QString value(const QString &name, const QString &fallback = {}) const;
    int intValue(const QString &name, int fallback) const;
    bool flag(const QString &name) const;
};

struct Summary {
    int n = 0;
    double min = 0, median = 0, p95 = 0, max = 0;
};
// Nearest-rank percentiles.
Summary summarise(QVector<double> v);
QString formatSummary(const Summary &s, int decimals = 1);

// The figure of its samples a row is judged on; the rows and theirs are in
// Rows.cpp.
enum class Figure { Median, P95, Every, Value };

// Where a row's target has no bound on that side.
constexpr double kOpen = std::numeric_limits<double>::infinity();
// Where the run works the bound out (from a peer's figure) and passes it in
// Result::lo or Result::hi.
constexpr double kRun = std::numeric_limits<double>::quiet_NaN();

// What a benchmark measured for one row of the table.
struct Result {
    QVector<double> samples; // shown as min / median / p95 / max (n); a Value row has one
    int decimals = 1;
    QString text;                // the measured column instead of the figures
    QString extra;               // after the figures
    QString target;              // after the target's bounds: how they were worked out, or a record's peer
    double lo = kRun, hi = kRun; // the bounds a row leaves to the run
    QString failure;             // the run itself went wrong: the row FAILED whatever its figures
    QVector<double> waited;      // per sample, the time the tool's thread waited for a CPU; -1: unknown
};
// Prints key's row, judged as Rows.cpp declares it; a row not declared there
// is a record, shown and not judged.
void report(const QString &key, const QString &what, const Result &r);
// A row whose benchmark could not run.
void failed(const QString &key, const QString &what, const QString &why);
// wanted, or the least number of samples key's row is judged on.
int samplesFor(const QString &key, int wanted);
// A line printed under the table.
void note(const QString &key, const QString &text);

// tq84ctl: $TQ84CTL, else the one this build made.
QString CtlProgram();

// A temperature poll at 9600 on the simulator's wire time, as the line allows
// it: both frames at 10 bits a byte, 3.5 characters of silence after each,
// and the module's turnaround.
struct LinePoll {
    static constexpr int Baud = 9600, TurnaroundMs = 5, RequestBytes = 8, ReplyBytes = 3 + 16 + 2;
    static constexpr double CharMs = 10 * 1000.0 / Baud;
    static constexpr double PollMs = (RequestBytes + 3.5 + ReplyBytes + 3.5) * CharMs + TurnaroundMs;
    static constexpr double PerSecond = 1000.0 / PollMs;
};

// Resident memory of this process, in bytes.
qint64 residentBytes();
// CPU time (user + system) this process used so far, in nanoseconds.
qint64 cpuNs();
// Nanoseconds this thread has waited for a CPU while ready to run (the
// kernel's schedstat), -1 where the kernel does not say: the machine's share
// of a time measured.
qint64 runQueueNs();

// Points the settings store at a folder of its own and makes sure the
// simulated module can be found.
class Environment
{
public:
    Environment();
    QString configDir() const { return m_config.path(); }

private:
    QTemporaryDir m_config;
};

// A simulated module on COM1 of a port folder of its own, and the main window
// on it with the port open at baud (unless baud is 0).
struct WindowOnSim {
    WindowOnSim(const QStringList &simArgs, int baud);
    ~WindowOnSim();
    bool ok() const { return error.isEmpty(); }

    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<frmMain> window;
    QString error;
};

// Lets window events run for ms milliseconds, without spinning.
void runEventsFor(int ms);

// A whole search of the window (its hidden search button's handler) on the
// ports of portDir, up to the end of the search.
struct ScanResult {
    double ms = -1;
    int starts = 0, ends = 0;
    bool found = false;
    QString port, rate;
    QString error;
};
ScanResult scanOnce(const QString &portDir);

int runClick(const Args &a);
int runCtlBackoff(const Args &a);
int runCtlCalibrate(const Args &a);
int runCtlLog(const Args &a);
int runCtlScan(const Args &a);
int runCtlTemps(const Args &a);
int runExport(const Args &a);
int runExportMemory(const Args &a);
int runExportShare(const Args &a);
int runFaults(const Args &a);
int runIdle(const Args &a);
int runMonitor(const Args &a);
int runPorts(const Args &a);
int runScan(const Args &a);
int runStartup(const Args &a);

} // namespace bench

// tq84-bench: benchmarks of the tool against the simulated module.
//   tq84-bench [all] [--samples N] [--idle-seconds S] [--max-lines N]
//       runs every benchmark, each in a process of its own and all at once,
//       and prints one table;
//   tq84-bench click|ctl-backoff|ctl-calibrate|ctl-log|ctl-scan|ctl-temps|export|export-memory|export-share|faults|idle|monitor|ports|
//              scan|startup [options]
//       runs one of them and prints its rows.
// The trend window's rows come from tq84-bench-trend, run alongside.

#include "Bench.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace
{
using namespace bench;

// When a series runs. Those judged to a millisecond or two go first, all at
// once: they mostly wait on timers. The trend's frames then run alone, since
// a day of polls through the memory bus is what they measure. The busy
// series (the flood, the monitor, the searches) go last, so a core or the
// memory bus they take for a few ms is not counted as the tool's.
enum class Phase { Latency, Alone, Busy };
constexpr Phase kPhases[] = {Phase::Latency, Phase::Alone, Phase::Busy};
const char *phaseName(Phase p)
{
    return p == Phase::Latency ? "latency series" : p == Phase::Alone ? "trend frames" : "busy series";
}

struct Child {
    QString name;
    QStringList args;
    Phase phase = Phase::Busy;
    bool background = false; // busy the whole time: runs niced, so the timed series keep their cores
    QString program;         // empty: this program, in the mode args names
    std::unique_ptr<QProcess> proc;
    QByteArray out, err;
};

// Terminal columns a text takes: CJK characters take two.
int displayWidth(const QString &s)
{
    int w = 0;
    for (const QChar c : s)
        w += c.unicode() >= 0x2E80 && c.unicode() < 0xFF60 ? 2 : 1;
    return w;
}

QString pad(const QString &s, int width)
{
    return s + QString(std::max(0, width - displayWidth(s)), QLatin1Char(' '));
}

QString formatNs(double ns)
{
    return ns >= 1000 ? QStringLiteral("%1 us").arg(ns / 1000, 0, 'f', 2)
                      : QStringLiteral("%1 ns").arg(ns, 0, 'f', 0);
}

// Google Benchmark's JSON report as table rows.
void codecRows(const QByteArray &json, QList<QStringList> &rows)
{
    const QJsonArray list =
        QJsonDocument::fromJson(json).object().value(QStringLiteral("benchmarks")).toArray();
    int i = 0;
    for (const QJsonValue &v : list) {
        const QJsonObject b = v.toObject();
        double t = b.value(QStringLiteral("real_time")).toDouble();
        const QString unit = b.value(QStringLiteral("time_unit")).toString();
        if (unit == QLatin1String("us"))
            t *= 1e3;
        else if (unit == QLatin1String("ms"))
            t *= 1e6;
        const double mbs = b.value(QStringLiteral("bytes_per_second")).toDouble() / 1e6;
        rows << QStringList{QStringLiteral("7%1").arg(QChar('a' + i++)),
                            QStringLiteral("Codec, 256-byte frame: ") +
                                b.value(QStringLiteral("name")).toString().mid(3),
                            QStringLiteral("%1 (%2 MB/s)").arg(formatNs(t)).arg(mbs, 0, 'f', 0),
                            QStringLiteral("-"),
                            QStringLiteral("(record)"),
                            QString()};
    }
}

int runAll(const Args &a)
{
    const QString self = QCoreApplication::applicationFilePath();
    const QString dir = QCoreApplication::applicationDirPath();
    const QString samples = QString::number(a.intValue(QStringLiteral("--samples"), 200));
    const QString idle = QString::number(a.intValue(QStringLiteral("--idle-seconds"), 30));
    const QString maxLines = QString::number(a.intValue(QStringLiteral("--max-lines"), 1000000));

    // Every series in a process of its own, each with its own simulator and
    // window: each process is single-threaded like the tool, so they do not
    // share an event loop, and 15 cores leave them room.
    std::vector<Child> children;
    auto add = [&](const QString &name, const QStringList &args, Phase phase = Phase::Busy,
                   bool background = false, const QString &program = {}) {
        children.push_back(Child{name, args, phase, background, program, nullptr, {}, {}});
    };
    // The click series: button, baud index, wire time, key.
    struct ClickSeries {
        const char *button;
        int baudIndex;
        bool wireTime;
        const char *key;
    };
    static const ClickSeries kClicks[] = {
        {"ch1", 5, false, "1.1"},  {"all", 5, false, "1.2"}, {"ch1", 11, false, "1.3"},
        {"all", 11, false, "1.4"}, {"ch1", 5, true, "1.5"},  {"all", 5, true, "1.6"},
    };
    for (const ClickSeries &c : kClicks) {
        QStringList args{QStringLiteral("click"),
                         QStringLiteral("--button"),
                         QLatin1String(c.button),
                         QStringLiteral("--baud-index"),
                         QString::number(c.baudIndex),
                         QStringLiteral("--samples"),
                         samples,
                         QStringLiteral("--key"),
                         QLatin1String(c.key)};
        if (c.wireTime)
            args << QStringLiteral("--wire-time");
        add(QStringLiteral("click %1 %2%3")
                .arg(QLatin1String(c.button))
                .arg(c.baudIndex)
                .arg(c.wireTime ? QStringLiteral(" wire time") : QString()),
            args, Phase::Latency);
    }
    add(QStringLiteral("idle"), {QStringLiteral("idle"), QStringLiteral("--seconds"), idle}, Phase::Latency);
    add(QStringLiteral("monitor"), {QStringLiteral("monitor"), QStringLiteral("--max-lines"), maxLines},
        Phase::Busy, true);
    add(QStringLiteral("startup"), {QStringLiteral("startup")});
    add(QStringLiteral("ports"), {QStringLiteral("ports")});
    add(QStringLiteral("scan"), {QStringLiteral("scan")});
    add(QStringLiteral("faults"), {QStringLiteral("faults")});
    add(QStringLiteral("ctl-temps"), {QStringLiteral("ctl-temps"), QStringLiteral("--samples"), samples},
        Phase::Latency);
    add(QStringLiteral("ctl-log"), {QStringLiteral("ctl-log")});
    // Waits on the line for a minute and a half, with little to compute.
    add(QStringLiteral("ctl-backoff"), {QStringLiteral("ctl-backoff")}, Phase::Latency);
    // The collector's series keep 8 simulated stations, a broker and 200
    // scrapes a second busy: with the busy ones, its scrapes judged less waits.
    add(QStringLiteral("export"), {QStringLiteral("export"), QStringLiteral("--samples"), samples});
    add(QStringLiteral("export-memory"), {QStringLiteral("export-memory")}, Phase::Busy, true);
    // Its polls against the line, as 10c: with the latency series, not the busy ones.
    add(QStringLiteral("export-share"), {QStringLiteral("export-share")}, Phase::Latency);
    add(QStringLiteral("ctl-scan"), {QStringLiteral("ctl-scan")});
    add(QStringLiteral("ctl-calibrate"), {QStringLiteral("ctl-calibrate")});
    // The trend window links Qt Charts: a program of its own, when it was built.
    const QString trend = dir + QStringLiteral("/tq84-bench-trend");
    if (QFile::exists(trend))
        add(QStringLiteral("trend"), {QStringLiteral("--samples"), samples}, Phase::Alone, false, trend);
    const QString codec = dir + QStringLiteral("/tq84-bench-codec");
    const bool haveCodec = QFile::exists(codec);

    std::fprintf(stderr,
                 "Running %zu benchmark processes: the latency series at once, the trend's frames alone, "
                 "the busy series at once (about %d s)...\n",
                 children.size(),
                 std::max(a.intValue(QStringLiteral("--idle-seconds"), 30),
                          115 * a.intValue(QStringLiteral("--samples"), 200) / 200) +
                     45);
    QElapsedTimer clock;
    clock.start();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const Phase phase : kPhases) {
        for (Child &c : children) {
            if (c.phase != phase)
                continue;
            c.proc = std::make_unique<QProcess>();
            c.proc->setProcessEnvironment(env);
            if (c.background)
                c.proc->setChildProcessModifier([] {
                    const int niced = ::nice(10); // a refusal only leaves it at the others' priority
                    Q_UNUSED(niced);
                });
            c.proc->start(c.program.isEmpty() ? self : c.program, c.args);
        }
        for (Child &c : children) {
            if (c.phase != phase)
                continue;
            c.proc->waitForFinished(-1);
            c.out = c.proc->readAllStandardOutput();
            c.err = c.proc->readAllStandardError();
        }
        std::fprintf(stderr, "%s done after %lld s\n", phaseName(phase), clock.elapsed() / 1000);
    }
    // The micro-benchmark last, alone, so nothing else competes for its core.
    QByteArray codecJson;
    if (haveCodec) {
        QProcess p;
        p.start(codec,
                {QStringLiteral("--benchmark_format=json"), QStringLiteral("--benchmark_min_time=0.2")});
        p.waitForFinished(-1);
        codecJson = p.readAllStandardOutput();
    }

    QMap<QString, QStringList> byKey;
    QStringList notes, failures;
    for (Child &c : children) {
        for (const QByteArray &line : c.out.split('\n')) {
            const QStringList f = QString::fromUtf8(line).split(QLatin1Char('\t'));
            if (f.value(0) == QLatin1String("ROW") && f.size() == 7)
                byKey[f[1]] = f.mid(1);
            else if (f.value(0) == QLatin1String("NOTE") && f.size() == 3)
                notes << f[2];
        }
        if (c.proc->exitStatus() != QProcess::NormalExit || c.proc->exitCode() != 0)
            failures << QStringLiteral("%1 ended with %2: %3")
                            .arg(c.name)
                            .arg(c.proc->exitCode())
                            .arg(QString::fromLocal8Bit(c.err).trimmed().right(600));
    }
    QList<QStringList> rows = byKey.values();
    if (haveCodec)
        codecRows(codecJson, rows);

    const QStringList head{QStringLiteral("#"),
                           QStringLiteral("Benchmark"),
                           QStringLiteral("Measured (min / median / p95 / max)"),
                           QStringLiteral("Judged on"),
                           QStringLiteral("Target"),
                           QStringLiteral("Result")};
    const int columns = int(head.size());
    QVector<int> width(columns, 0);
    for (int i = 0; i < columns; ++i) {
        width[i] = displayWidth(head[i]);
        for (const QStringList &r : rows)
            width[i] = std::max(width[i], displayWidth(r.value(i)));
    }
    auto printRow = [&](const QStringList &r) {
        QString line;
        for (int i = 0; i < columns; ++i)
            line += pad(r.value(i), width[i]) + (i < columns - 1 ? QStringLiteral(" | ") : QString());
        std::printf("%s\n", line.trimmed().toUtf8().constData());
    };
    QStringList rule;
    for (int w : width)
        rule << QString(w, QLatin1Char('-'));
    printRow(head);
    std::printf("%s\n", rule.join(QStringLiteral("-+-")).toUtf8().constData());
    for (const QStringList &r : rows)
        printRow(r);
    static const char *const kDesign[] = {
        "click -> field = the module's reply + the wait for the next 50 ms poll tick (0..50) + the idle test "
        "(more than 100 ms, so 150 on exact ticks, 100 when a tick slips) + the 300 ms decode "
        "wait: 400..500 ms by design before the reply. Each click is judged against its own parts: the reply "
        "as the simulator took it that time (frame written -> its last byte out, about 6 ms on a bare "
        "pseudo-terminal, about 39 ms for all eight at 9600 on wire time), the poll phase as measured up to "
        "50, the idle test's 100 or 150 and the 300; what is left is the tool's own (handlers, late ticks).",
        "The tool's timers run on a timerfd: Qt rounds each timer wait up to a whole millisecond, which made "
        "its ticks 0..1 ms late.",
        "main window = splash shown + 15 splash ticks of 100 ms (1500, by design) + loading frmMain.",
        "judged on: median where the figure takes in the machine's start-up or scheduling, so one stalled "
        "moment of the machine does not decide; p95 where the tail is what a user feels; every sample where "
        "the design fixes the figure; value for one figure of the whole run; - a record, not judged. "
        "less wait: against an upper bound, each sample less the time the tool's thread waited for a CPU "
        "in it (the kernel's schedstat), the machine's share. TOO FEW: fewer samples than the figure needs.",
    };
    for (const char *d : kDesign)
        std::printf("design: %s\n", d);
    for (const QString &n : notes)
        std::printf("note: %s\n", n.toUtf8().constData());
    for (const QString &f : failures)
        std::printf("FAILED: %s\n", f.toUtf8().constData());
    std::printf("(all benchmarks took %.1f s)\n", double(clock.elapsed()) / 1000.0);
    bool missed = !failures.isEmpty();
    for (const QStringList &r : rows)
        missed = missed || !(r.value(5).isEmpty() || r.value(5) == QLatin1String("ok"));
    return missed ? 2 : 0;
}
} // namespace

int main(int argc, char **argv)
{
    QStringList list;
    for (int i = 1; i < argc; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    const QString mode = list.isEmpty() || list.first().startsWith(QLatin1String("--"))
                             ? QStringLiteral("all")
                             : list.takeFirst();
    const Args a{list};

    if (mode == QLatin1String("all")) {
        QCoreApplication app(argc, argv);
        return runAll(a);
    }
    using Runner = int (*)(const Args &);
    const QMap<QString, Runner> modes{
        {QStringLiteral("click"), runClick},        {QStringLiteral("faults"), runFaults},
        {QStringLiteral("ctl-temps"), runCtlTemps}, {QStringLiteral("ctl-log"), runCtlLog},
        {QStringLiteral("ctl-calibrate"), runCtlCalibrate}, {QStringLiteral("ctl-backoff"), runCtlBackoff},
        {QStringLiteral("ctl-scan"), runCtlScan},   {QStringLiteral("idle"), runIdle},
        {QStringLiteral("export"), runExport},      {QStringLiteral("export-memory"), runExportMemory},
        {QStringLiteral("export-share"), runExportShare},
        {QStringLiteral("monitor"), runMonitor},    {QStringLiteral("ports"), runPorts},
        {QStringLiteral("scan"), runScan},          {QStringLiteral("startup"), runStartup}};
    const Runner run = modes.value(mode);
    if (!run) {
        std::fprintf(stderr, "usage: tq84-bench [all|%s] [options]\n",
                     qPrintable(QStringList(modes.keys()).join('|')));
        return 64;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return run(a);
}

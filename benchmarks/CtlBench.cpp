// tq84ctl as a technician runs it: temps as a whole process against mbpoll and
// a minimal libmodbus reader; log --interval 0 against what the line allows;
// scan against the window's search on the same lines.

#include "Bench.h"

#include "SimProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench
{

namespace
{

struct Spawned {
    int code = -1;
    double ms = 0;
    QByteArray out;
};

// One whole process: from the spawn to its exit, its standard output kept.
Spawned spawn(const QString &program, const QStringList &args)
{
    Spawned r;
    int pipeFd[2];
    if (::pipe(pipeFd) != 0)
        return r;
    std::vector<QByteArray> store{QFile::encodeName(program)};
    for (const QString &a : args)
        store.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFd[1]);
    pid_t pid = -1;
    const qint64 t0 = nowNs();
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFd[1]);
    char buf[4096];
    for (ssize_t n; !failed && (n = ::read(pipeFd[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            r.out.append(buf, n);
        else if (errno != EINTR)
            break;
    ::close(pipeFd[0]);
    int status = 0;
    if (!failed && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.code = WEXITSTATUS(status);
    r.ms = nsToMs(nowNs() - t0);
    return r;
}

} // namespace

QString CtlProgram()
{
    const QString set = qEnvironmentVariable("TQ84CTL");
#ifdef TQ84CTL_DEFAULT
    if (set.isEmpty())
        return QStringLiteral(TQ84CTL_DEFAULT);
#endif
    return set;
}

int runCtlTemps(const Args &a)
{
    Environment env;
    const int samples = samplesFor(QStringLiteral("9a"), a.intValue(QStringLiteral("--samples"), 200) / 2);
    SimProcess sim({QStringLiteral("--no-drift")});
    const QString what = QStringLiteral("tq84ctl temps, whole process, 8 registers at 9600, ms");
    if (!sim.isReady()) {
        failed(QStringLiteral("9a"), what, sim.error());
        return 1;
    }
    const QString link = sim.linkPath();
    const QString minimal = QCoreApplication::applicationDirPath() + QStringLiteral("/tq84-minimal-read");
    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    struct Peer {
        QString key, what, program;
        QStringList args;
        QVector<double> ms;
        QString error;
    };
    // The same eight registers of the same station, one after the other, so
    // that all three see the same machine.
    Peer peers[] = {
        {QStringLiteral("9a"), what, CtlProgram(), {"-p", link, "-s", "1", "temps"}, {}, {}},
        {QStringLiteral("9b"),
         QStringLiteral("mbpoll, the same registers, ms"),
         mbpoll,
         {"-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-0", "-r", "40", "-c", "8", "-1", link},
         {},
         mbpoll.isEmpty() ? QStringLiteral("mbpoll is not installed (scripts/setup.sh installs it)")
                          : QString()},
        {QStringLiteral("9c"),
         QStringLiteral("minimal libmodbus reader (the floor), ms"),
         minimal,
         {link, "9600", "1"},
         {},
         QFile::exists(minimal) ? QString() : minimal + QStringLiteral(" is not built")},
    };
    for (int i = -3; i < samples; ++i)
        for (Peer &p : peers) {
            if (!p.error.isEmpty())
                continue;
            const Spawned s = spawn(p.program, p.args);
            // Each prints the eight values: one number a line or eight on one.
            const bool sane = s.code == 0 && s.out.count('\n') >= 1 && s.out.contains("23");
            if (!sane)
                p.error = QStringLiteral("run %1 ended with %2: %3")
                              .arg(i)
                              .arg(s.code)
                              .arg(QString::fromLocal8Bit(s.out.left(200)));
            else if (i >= 0) // the first three warm the caches
                p.ms << s.ms;
        }
    for (const Peer &p : peers)
        if (!p.error.isEmpty())
            failed(p.key, p.what, p.error);
    if (!peers[0].error.isEmpty() || !peers[1].error.isEmpty() || !peers[2].error.isEmpty())
        return 0;
    const double mbMedian = summarise(peers[1].ms).median, floorMedian = summarise(peers[2].ms).median;
    report(QStringLiteral("9a"), what,
           {.samples = peers[0].ms,
            .target = QStringLiteral("(the lower of mbpoll / 2 = %1 and the floor + 5 = %2)")
                          .arg(mbMedian / 2, 0, 'f', 1)
                          .arg(floorMedian + 5, 0, 'f', 1),
            .hi = std::min(mbMedian / 2, floorMedian + 5)});
    report(QStringLiteral("9b"), peers[1].what, {.samples = peers[1].ms, .target = QStringLiteral("(peer)")});
    report(QStringLiteral("9c"), peers[2].what,
           {.samples = peers[2].ms, .target = QStringLiteral("(floor)")});
    note(QStringLiteral("9a"),
         QStringLiteral(
             "9a-9c: %1 runs each, interleaved, on one simulator line (no wire time); spawn to exit.")
             .arg(samples));
    return 0;
}

int runCtlLog(const Args &a)
{
    Environment env;
    const int seconds = std::max(2, a.intValue(QStringLiteral("--log-seconds"), 10));
    SimProcess sim(SimProcess::wireTimeArgs(LinePoll::TurnaroundMs));
    const QString what = QStringLiteral("tq84ctl log --interval 0 at 9600 on wire time, polls/s");
    if (!sim.isReady()) {
        failed(QStringLiteral("9d"), what, sim.error());
        return 1;
    }
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("log.csv"));
    const Spawned s = spawn(CtlProgram(), {"-p", sim.linkPath(), "-s", "1", "log", "--interval", "0",
                                           "--duration", QString::number(seconds), "--csv", csv, "--json"});
    const QJsonObject doc = QJsonDocument::fromJson(s.out).object();
    const QJsonObject station = doc.value(QStringLiteral("stations")).toArray().at(0).toObject();
    const int polls = station.value(QStringLiteral("polls")).toInt();
    if (s.code != 0 || polls == 0 || station.value(QStringLiteral("answered")).toInt() != polls) {
        failed(QStringLiteral("9d"), what,
               QStringLiteral("ended with %1: %2").arg(s.code).arg(QString::fromUtf8(s.out.left(300))));
        return 0;
    }
    const double charMs = LinePoll::CharMs, pollMs = LinePoll::PollMs, allowed = LinePoll::PerSecond;
    const double rate = doc.value(QStringLiteral("polls_per_second")).toDouble();
    report(QStringLiteral("9d"), what,
           {.samples = {rate},
            .decimals = 2,
            .text = QStringLiteral("%1 (%2 polls in %3 s, %4 % of the line)")
                        .arg(rate, 0, 'f', 2)
                        .arg(polls)
                        .arg(doc.value(QStringLiteral("seconds")).toDouble(), 0, 'f', 1)
                        .arg(100 * rate / allowed, 0, 'f', 1),
            .target = QStringLiteral("(90 % of %1, the line: (8 + 3.5 + 21 + 3.5) x %2 ms + %3 ms "
                                     "turnaround = %4 ms)")
                          .arg(allowed, 0, 'f', 2)
                          .arg(charMs, 0, 'f', 3)
                          .arg(LinePoll::TurnaroundMs)
                          .arg(pollMs, 0, 'f', 1),
            .lo = 0.9 * allowed});
    return 0;
}

namespace
{

struct LogRun {
    QString error;
    double rate = 0;              // polls of the answering stations a second, the whole run
    QList<QStringList> rows;      // the log's cells, without its header
};

// tq84ctl log --interval 0 of stations on line for seconds; its rows.
LogRun logStations(const QString &line, const QString &stations, int seconds)
{
    LogRun r;
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("log.csv"));
    const Spawned s = spawn(CtlProgram(), {"-p", line, "-s", stations, "log", "--interval", "0", "--duration",
                                           QString::number(seconds), "--csv", csv, "--json"});
    const QJsonObject doc = QJsonDocument::fromJson(s.out).object();
    QFile f(csv);
    if (s.code != 0 || !f.open(QIODevice::ReadOnly)) {
        r.error = QStringLiteral("ended with %1: %2").arg(s.code).arg(QString::fromUtf8(s.out.left(300)));
        return r;
    }
    int answered = 0;
    for (const QJsonValue &v : doc.value(QStringLiteral("stations")).toArray())
        answered += v.toObject().value(QStringLiteral("answered")).toInt();
    r.rate = answered / doc.value(QStringLiteral("seconds")).toDouble(1);
    for (const QByteArray &line : f.readAll().split('\n').mid(1))
        if (!line.isEmpty())
            r.rows << QString::fromUtf8(line).split(QLatin1Char(','));
    return r;
}

} // namespace

int runCtlBackoff(const Args &a)
{
    Environment env;
    // The dead station's asks come 2, 4, 8, 16 and 32 s apart (after a
    // reply time and drain of about 2 s each): the pause of 32 s ends some
    // 78 s in.
    const int aloneSeconds = std::max(2, a.intValue(QStringLiteral("--backoff-alone-seconds"), 10));
    const int deadSeconds = std::max(10, a.intValue(QStringLiteral("--backoff-seconds"), 82));
    const QString whatAlone = QStringLiteral("tq84ctl log, 7 stations at 9600 on wire time, polls/s");
    const QString whatDead =
        QStringLiteral("the same with an 8th station dead, polls/s of the 7 between two asks of the 8th");
    QList<SimModule> modules;
    for (int s = 1; s <= 7; ++s)
        modules << SimModule{s, 5, {QStringLiteral("no-drift")}};
    SimProcess sim(SimProcess::wireTimeArgs(LinePoll::TurnaroundMs) + SimProcess::busArgs(modules));
    if (!sim.isReady()) {
        failed(QStringLiteral("9i"), whatDead, sim.error());
        return 1;
    }
    const LogRun alone = logStations(sim.linkPath(), QStringLiteral("1-7"), aloneSeconds);
    const LogRun dead = alone.error.isEmpty() ? logStations(sim.linkPath(), QStringLiteral("1-8"), deadSeconds)
                                              : LogRun{alone.error, 0, {}};
    if (!dead.error.isEmpty()) {
        failed(QStringLiteral("9i"), whatDead, dead.error);
        return 0;
    }
    report(QStringLiteral("9h"), whatAlone,
           {.samples = {alone.rate},
            .decimals = 2,
            .text = QStringLiteral("%1 (%2 polls in %3 s)")
                        .arg(alone.rate, 0, 'f', 2)
                        .arg(alone.rows.size())
                        .arg(aloneSeconds),
            .target = QStringLiteral("(the rate alone)")});

    // The live stations' answers between the last two asks of the dead one:
    // one whole cycle of its back-off, its ask and the pause after it.
    const auto timeOf = [](const QStringList &row) {
        return QDateTime::fromString(row.value(0), Qt::ISODateWithMs).toMSecsSinceEpoch();
    };
    QList<qint64> asks;
    int skipped = 0, liveAnswers = 0;
    for (const QStringList &row : dead.rows) {
        if (row.value(1) == QLatin1String("8")) {
            if (row.value(11) == QLatin1String("skipped"))
                ++skipped;
            else
                asks << timeOf(row);
        }
    }
    if (asks.size() < 2 || skipped == 0) {
        failed(QStringLiteral("9i"), whatDead,
               QStringLiteral("station 8 was asked %1 times and skipped %2: no back-off cycle").arg(asks.size()).arg(skipped));
        return 0;
    }
    const qint64 from = asks[asks.size() - 2], to = asks.last();
    for (const QStringList &row : dead.rows)
        if (row.value(1) != QLatin1String("8") && row.value(11) == QLatin1String("ok") && timeOf(row) >= from &&
            timeOf(row) < to)
            ++liveAnswers;
    const double rate = liveAnswers * 1000.0 / double(to - from);
    report(QStringLiteral("9i"), whatDead,
           {.samples = {rate},
            .decimals = 2,
            .text = QStringLiteral("%1 (%2 answers in the %3 s from its ask %4 to %5, %6 % of the rate alone; "
                                   "over the whole %7 s with its first misses %8)")
                        .arg(rate, 0, 'f', 2)
                        .arg(liveAnswers)
                        .arg((to - from) / 1000.0, 0, 'f', 1)
                        .arg(asks.size() - 1)
                        .arg(asks.size())
                        .arg(100 * rate / alone.rate, 0, 'f', 1)
                        .arg(deadSeconds)
                        .arg(dead.rate, 0, 'f', 2),
            .target = QStringLiteral("(90 % of 9h's %1)").arg(alone.rate, 0, 'f', 2),
            .lo = 0.9 * alone.rate});
    note(QStringLiteral("9h"),
         QStringLiteral("9h/9i: log --interval 0 at the default reply time; the 8th station is absent, each "
                        "ask of it costs the reply time and the drain after it. 9i is judged on one whole cycle "
                        "of its back-off once the pause reached 32 s."));
    return 0;
}

int runCtlScan(const Args &a)
{
    Environment env;
    const int runs = samplesFor(QStringLiteral("9e"), a.intValue(QStringLiteral("--scan-runs"), 9));
    // COM4 holds the module at 1200; COM1..3 are absent, COM5..16 silent: the
    // window's search stops at COM4, a scan has every port to finish.
    for (const bool wire : {false, true}) {
        const QString key = wire ? QStringLiteral("9f") : QStringLiteral("9e");
        const QString what =
            QStringLiteral("tq84ctl scan 1-16, module on COM4 at 1200, COM5..16 silent%1, ms")
                .arg(wire ? QStringLiteral(", wire time") : QString());
        const QStringList pace = wire ? SimProcess::wireTimeArgs() : QStringList{};
        QTemporaryDir dir;
        SimProcess com4(pace + QStringList{"--baud-index", "2"}, QStringLiteral("COM4"), dir.path());
        std::vector<std::unique_ptr<SimProcess>> silent;
        for (int n = 5; n <= 16; ++n)
            silent.push_back(std::make_unique<SimProcess>(pace + QStringList{"--no-answer"},
                                                          QStringLiteral("COM%1").arg(n), dir.path()));
        QString error = com4.isReady() ? QString() : com4.error();
        for (const auto &s : silent)
            if (!s->isReady())
                error = s->error();
        if (!error.isEmpty()) {
            failed(key, what, error);
            continue;
        }
        QVector<double> window, scan;
        for (int i = 0; i < 3 && error.isEmpty(); ++i) {
            const ScanResult r = scanOnce(dir.path());
            if (!r.error.isEmpty() || !r.found || r.port != QLatin1String("COM4"))
                error = QStringLiteral("the window's search: %1 %2 %3").arg(r.error, r.port, r.rate);
            window << r.ms;
        }
        qputenv("TQ84_PORT_DIR", QFile::encodeName(dir.path()));
        for (int i = 0; i < runs && error.isEmpty(); ++i) {
            const Spawned s = spawn(CtlProgram(), {"scan", "1-16", "--json"});
            const QJsonArray modules =
                QJsonDocument::fromJson(s.out).object().value(QStringLiteral("modules")).toArray();
            const QJsonObject m = modules.at(0).toObject();
            if (s.code != 0 || modules.size() != 1 ||
                m.value(QStringLiteral("port")).toString() != QLatin1String("COM4") ||
                m.value(QStringLiteral("baud")).toInt() != 1200)
                error = QStringLiteral("scan ended with %1: %2")
                            .arg(s.code)
                            .arg(QString::fromUtf8(s.out.left(300)));
            scan << s.ms;
        }
        if (!error.isEmpty()) {
            failed(key, what, error);
            continue;
        }
        const Summary w = summarise(window);
        report(key, what,
               {.samples = scan,
                .target = QStringLiteral("(the window's search / 4; its search: %1 / %2 / %3 / %4)")
                              .arg(w.min, 0, 'f', 0)
                              .arg(w.median, 0, 'f', 0)
                              .arg(w.p95, 0, 'f', 0)
                              .arg(w.max, 0, 'f', 0),
                .hi = w.median / 4});
    }
    note(QStringLiteral("9e"),
         QStringLiteral("9e/9f: the scan as a whole process, %1 runs; the window's search "
                        "3 runs, from the click to its end, on the same ports.")
             .arg(runs));
    return 0;
}

int runCtlCalibrate(const Args &a)
{
    Environment env;
    const QString key = QStringLiteral("9g");
    const int runs = samplesFor(key, a.intValue(QStringLiteral("--calibrate-runs"), 3));
    // The command's defaults: 10 readings 1 s apart, before and after the
    // write, and 2 s to settle between.
    constexpr int Samples = 10, IntervalMs = 1000, SettleMs = 2000;
    // The first reading of a pass is taken at once: a pass waits one
    // interval less than it has readings.
    constexpr double WaitsMs = 2.0 * (Samples - 1) * IntervalMs + SettleMs;
    constexpr double FormulaMs = 2.0 * Samples * IntervalMs + SettleMs;
    const QString what = QStringLiteral("tq84ctl calibrate all at its defaults, beyond its waits, % of them");
    SimProcess sim({QStringLiteral("--no-drift")});
    if (!sim.isReady()) {
        failed(key, what, sim.error());
        return 1;
    }
    QVector<double> shares, seconds;
    for (int i = 0; i < runs; ++i) {
        // Every run has eight offsets to write.
        for (int ch = 0; ch < 8; ++ch)
            sim.command(QStringLiteral("set %1 0").arg(0x01F4 + ch));
        const Spawned s = spawn(CtlProgram(), {"-p", sim.linkPath(), "-s", "1", "calibrate", "all", "--ref", "25.0",
                                               "--json"});
        const QJsonObject doc = QJsonDocument::fromJson(s.out).object();
        if (s.code != 0 || doc.value(QStringLiteral("write")).toObject().value(QStringLiteral("status")) != "ok") {
            failed(key, what, QStringLiteral("ended with %1: %2").arg(s.code).arg(QString::fromUtf8(s.out.left(300))));
            return 0;
        }
        shares << 100.0 * (s.ms - WaitsMs) / WaitsMs;
        seconds << s.ms / 1000.0;
    }
    const Summary took = summarise(seconds);
    report(key, what,
           {.samples = shares,
            .decimals = 2,
            .extra = QStringLiteral(" (%1 s beyond %2 s of waits; median %3 s)")
                         .arg(took.median - WaitsMs / 1000.0, 0, 'f', 3)
                         .arg(WaitsMs / 1000.0, 0, 'f', 1)
                         .arg(took.median, 0, 'f', 3),
            .target = QStringLiteral("(waits: 2 x (10 - 1) x 1 s + 2 s settle = %1 s; 10 x 1 s x 2 + 2 s = %2 s "
                                     "counts an interval after each pass's last reading)")
                          .arg(WaitsMs / 1000.0, 0, 'f', 0)
                          .arg(FormulaMs / 1000.0, 0, 'f', 0)});
    return 0;
}

} // namespace bench

// tq84ctl scan, watch and log end to end against simulated modules: a search
// over several ports and rates, a bus with several stations, the log's rows
// and summary through the line's faults, Ctrl-C and a hang-up, the plain and
// the live table, and the argument checks.

#include "CtlRun.h"
#include "SimProcess.h"
#include "modbus/PortLock.h"
#include "module/LogCsv.h"
#include "support.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>

namespace
{

// Probes here wait far longer than their derived time: the simulators share a
// loaded machine with the other tests. The bench measures the derived waits.
const QStringList patient{QStringLiteral("--timeout"), QStringLiteral("300")};

QJsonObject moduleOn(const QJsonArray &modules, const QString &port)
{
    for (const QJsonValue &m : modules)
        if (m.toObject().value("port").toString() == port)
            return m.toObject();
    return {};
}

QJsonObject stationOf(const QJsonObject &summary, int station)
{
    for (const QJsonValue &s : summary.value("stations").toArray())
        if (s.toObject().value("station").toInt() == station)
            return s.toObject();
    return {};
}

tq84::LogParse parseLog(const QString &text)
{
    return tq84::ParseLogCsv(text.toUtf8());
}

tq84::LogParse parseLogFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return parseLog({});
    return tq84::ParseLogCsv(f);
}

} // namespace

class TestCtlOps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    // Modules at different rates and settings on several ports, a silent port
    // and absent ones, searched at once.
    void scanFindsEveryModule()
    {
        SimProcess com1({"--address", "3", "--id", "111", "--sensor", "1"}, "COM1");
        QVERIFY2(com1.isReady(), qPrintable(com1.error()));
        const QString dir = com1.portDir();
        SimProcess com2({"--address", "5", "--id", "222", "--baud-index", "2"}, "COM2", dir);
        SimProcess com3({"--address", "9", "--id", "333", "--baud-index", "11", "--parity-index", "2"},
                        "COM3", dir);
        SimProcess com5({"--no-answer"}, "COM5", dir);
        for (SimProcess *s : {&com2, &com3, &com5})
            QVERIFY2(s->isReady(), qPrintable(s->error()));

        const CtlResult r = RunCtl(patient + QStringList{"scan", "1-6", "--json"}, dir);
        QCOMPARE(r.code, 0);
        const QJsonObject doc = r.json();
        const QJsonArray modules = doc.value("modules").toArray();
        QCOMPARE(modules.size(), 3);
        const struct {
            const char *port;
            int baud, station, id;
            const char *sensor;
        } expected[] = {{"COM1", 9600, 3, 111, "pt1000"},
                        {"COM2", 1200, 5, 222, "pt100"},
                        {"COM3", 115200, 9, 333, "pt100"}};
        for (const auto &e : expected) {
            const QJsonObject m = moduleOn(modules, e.port);
            QVERIFY2(!m.isEmpty(), e.port);
            QCOMPARE(m.value("baud").toInt(), e.baud);
            QCOMPARE(m.value("station").toInt(), e.station);
            QCOMPARE(m.value("id").toInt(), e.id);
            QCOMPARE(m.value("sensor").toString(), e.sensor);
            QCOMPARE(m.value("format").toString(), "8N1");
            QCOMPARE(m.value("device").toString(), dir + "/" + e.port);
        }
        const QJsonArray ports = doc.value("ports").toArray();
        QCOMPARE(ports.size(), 6);
        // The silent port heard every rate once; the absent ones none.
        for (const QJsonValue &v : ports) {
            const QJsonObject p = v.toObject();
            const QString name = p.value("port").toString();
            if (name == "COM5")
                QCOMPARE(p.value("probes").toInt(), 8);
            if (name == "COM4" || name == "COM6") {
                QCOMPARE(p.value("probes").toInt(), 0);
                QVERIFY(p.value("error").toString().contains("no such device"));
            }
        }
        // 9600 is asked first: the module there heard one probe and the
        // reads of its ID and sensor type; its station is the reply's.
        QCOMPARE(SimReplies(com1), 3);

        const CtlResult text = RunCtl(patient + QStringList{"scan", "COM2"}, dir);
        QCOMPARE(text.code, 0);
        QVERIFY2(QRegularExpression("^port +device +rate +format +station +id +sensor\\n")
                     .match(text.out)
                     .hasMatch(),
                 qPrintable(text.out));
        QVERIFY2(
            QRegularExpression("\\nCOM2 +\\S+/COM2 +1200 +8N1 +5 +222 +pt100\\n").match(text.out).hasMatch(),
            qPrintable(text.out));
        QVERIFY2(text.out.contains("1 module (1 port, 1 searched, 0 absent"), qPrintable(text.out));
        // The device path is longer than any fixed column: the columns still line up.
        const QStringList lines = text.out.split('\n');
        QCOMPARE(lines[1].indexOf(" 1200 ") + 1, lines[0].indexOf("rate"));
        QCOMPARE(lines[1].indexOf(" 222 ") + 1, lines[0].indexOf("id"));
        // Not a terminal: no progress bar.
        QVERIFY2(text.err.isEmpty(), qPrintable(text.err));
    }

    // The common rate first, then up, then down: a module at the slowest
    // rate hears the probes at every other one before its own, in that order.
    void scanRateOrder()
    {
        SimProcess sim({"--baud-index", "2", "--verbose"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(patient + QStringList{"scan", "COM1", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QCOMPARE(r.json().value("modules").toArray()[0].toObject().value("baud").toInt(), 1200);
        // Its log on standard error is read as it comes; the reads of the
        // module found come after the probes.
        QTRY_VERIFY_WITH_TIMEOUT(sim.error().contains("tx "), 10000);
        QList<int> heard;
        const QRegularExpression noise("noise at (\\d+) baud");
        for (auto m = noise.globalMatch(sim.error()); m.hasNext();) {
            const int rate = m.next().captured(1).toInt();
            if (heard.isEmpty() || heard.last() != rate) // a request may come in pieces
                heard << rate;
        }
        QCOMPARE(heard, (QList<int>{9600, 19200, 38400, 57600, 115200, 4800, 2400}));
    }

    // The progress bar on a terminal that moves the cursor, none on a dumb one.
    void scanBar_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<bool>("bar");
        QTest::newRow("xterm") << "xterm" << true;
        QTest::newRow("dumb") << "dumb" << false;
    }
    void scanBar()
    {
        QFETCH(QString, term);
        QFETCH(bool, bar);
        if (QStandardPaths::findExecutable("script").isEmpty())
            QSKIP("script (util-linux) is not installed");
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TQ84_PORT_DIR", sim.portDir());
        env.insert("TERM", term);
        p.setProcessEnvironment(env);
        p.start("script", {"-qec", qEnvironmentVariable("TQ84CTL") + " scan COM1", "/dev/null"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(out.contains("1 module (1 port"), qPrintable(out));
        QCOMPARE(out.contains("scanning 1 port ["), bar);
        QCOMPARE(out.contains('\033'), bar);
    }

    // A module that answers station 0 with 0 in its reply: the station shown
    // is its station register.
    void scanStationFromRegister()
    {
        PtyPeer line;
        QVERIFY(line.isReady());
        const auto p = StartCtl(patient + QStringList{"scan", "COM1", "--rates", "9600", "--json"}, line.portDir());
        QCOMPARE(line.read(8), WithTestCrc(QByteArray::fromHex("000300000005")));
        line.write(WithTestCrc(QByteArray::fromHex("00030A54510084000801000000")));
        const struct {
            const char *request, *reply;
        } reads[] = {{"0003001E0001", "0003020007"}, {"000300210001", "0003021234"}, {"000302580001", "0003020001"}};
        for (const auto &r : reads) {
            QCOMPARE(line.read(8), WithTestCrc(QByteArray::fromHex(r.request)));
            line.write(WithTestCrc(QByteArray::fromHex(r.reply)));
        }
        const CtlResult r = FinishCtl(*p);
        QCOMPARE(r.code, 0);
        const QJsonObject m = r.json().value("modules").toArray()[0].toObject();
        QCOMPARE(m.value("station").toInt(), 7);
        QCOMPARE(m.value("id").toInt(), 0x1234);
        QCOMPARE(m.value("sensor").toString(), "pt1000");
    }

    // Ctrl-C in a long search of a bus: what was found so far, and 130.
    void scanInterrupted()
    {
        SimProcess bus(SimProcess::busArgs({{2, 5, {"id=20"}}}), "COM1");
        QVERIFY2(bus.isReady(), qPrintable(bus.error()));
        const auto ctl = StartCtl(patient + QStringList{"scan", "COM1", "--stations", "1-247"}, bus.portDir());
        QTRY_VERIFY_WITH_TIMEOUT(SimReplies(bus) >= 3, 20000); // its probe, its ID and sensor type
        ::kill(pid_t(ctl->processId()), SIGINT);
        const CtlResult r = FinishCtl(*ctl, 10000);
        QCOMPARE(r.code, 130);
        QVERIFY2(QRegularExpression("\nCOM1 +\\S+ +9600 +8N1 +2 +20 +pt100\n").match(r.out).hasMatch(),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains("1 module (1 port, 1 searched, 0 absent") && r.out.contains("ended by Ctrl-C"),
                 qPrintable(r.out));
    }

    // The derived waits on a line that keeps a real line's pace, at the
    // slowest and the fastest rate.
    void scanOnWireTime_data()
    {
        QTest::addColumn<int>("baudIndex");
        QTest::addColumn<int>("baud");
        QTest::newRow("1200") << 2 << 1200;
        QTest::newRow("115200") << 11 << 115200;
    }
    void scanOnWireTime()
    {
        QFETCH(int, baudIndex);
        QFETCH(int, baud);
        SimProcess sim(SimProcess::wireTimeArgs() + QStringList{"--baud-index", QString::number(baudIndex)},
                       "COM4");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        // The line's own time is the simulator's, a floor no load lowers: a
        // derived wait shorter than it misses every try. What load adds on
        // top (the simulator woken late) is what more tries are for.
        const CtlResult r = RunCtl({"scan", "COM4", "--retries", "5", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const QJsonArray modules = r.json().value("modules").toArray();
        QCOMPARE(modules.size(), 1);
        QCOMPARE(modules[0].toObject().value("baud").toInt(), baud);
    }

    // A pseudo-terminal carries no parity: the parity formats are left out
    // and said so, two stop bits are tried.
    void scanAllFormats()
    {
        SimProcess sim({"--baud-index", "2"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r =
            RunCtl(patient + QStringList{"scan", "COM1", "--rates", "9600,2400", "--all-formats", "--json"},
                   sim.portDir());
        QCOMPARE(r.code, 2);
        QCOMPARE(r.json().value("modules").toArray().size(), 0);
        QCOMPARE(r.json().value("status").toString(), "no-answer");
        QVERIFY2(r.json().value("error").toString().startsWith("no module answered"), qPrintable(r.out));
        QCOMPARE(r.json().value("ports").toArray()[0].toObject().value("probes").toInt(), 4); // 8N1, 8N2
        QVERIFY2(r.err.contains("8E1 left out") && r.err.contains("8O1 left out"), qPrintable(r.err));
        QCOMPARE(SimReplies(sim), 0);
    }

    // Several modules on one line: --stations finds each at the rate asked;
    // station 0 makes those at one rate answer at once, which is said.
    void scanStations()
    {
        SimProcess bus(
            SimProcess::busArgs({{2, 5, {"id=20"}}, {5, 5, {"id=50"}}, {9, 5, {"id=90"}}, {7, 2, {}}}),
            "COM1");
        QVERIFY2(bus.isReady(), qPrintable(bus.error()));
        CtlResult r =
            RunCtl(patient + QStringList{"scan", "COM1", "--stations", "1-10", "--json"}, bus.portDir());
        QCOMPARE(r.code, 0);
        QList<int> stations, ids;
        for (const QJsonValue &m : r.json().value("modules").toArray()) {
            stations << m.toObject().value("station").toInt();
            ids << m.toObject().value("id").toInt();
            QCOMPARE(m.toObject().value("baud").toInt(), 9600);
        }
        QCOMPARE(stations, (QList<int>{2, 5, 9}));
        QCOMPARE(ids, (QList<int>{20, 50, 90}));
        QCOMPARE(r.json().value("ports").toArray()[0].toObject().value("probes").toInt(), 10);

        r = RunCtl(patient + QStringList{"scan", "COM1", "--stations", "7", "--baud", "1200", "--json"},
                   bus.portDir());
        QCOMPARE(r.code, 0);
        QCOMPARE(r.json().value("modules").toArray()[0].toObject().value("station").toInt(), 7);

        r = RunCtl(patient + QStringList{"scan", "COM1", "--json"}, bus.portDir());
        QCOMPARE(r.code, 0);
        const QJsonArray modules = r.json().value("modules").toArray();
        QCOMPARE(modules.size(), 1);
        QCOMPARE(modules[0].toObject().value("station").toInt(), 7);
        QCOMPARE(modules[0].toObject().value("baud").toInt(), 1200);
        QVERIFY2(r.err.contains("at 9600 8N1") && r.err.contains("--stations"), qPrintable(r.err));
    }

    // Two modules at one station answer the probe alike, but their IDs
    // collide: the module is shown with the warning, not as one of ID "?".
    void scanTwoAtOneStation()
    {
        SimProcess bus(SimProcess::busArgs({{1, 5, {"id=11"}}, {1, 5, {"id=12"}}}), "COM1");
        QVERIFY2(bus.isReady(), qPrintable(bus.error()));
        const CtlResult r = RunCtl(patient + QStringList{"scan", "COM1", "--rates", "9600", "--json"}, bus.portDir());
        QCOMPARE(r.code, 0);
        QVERIFY(r.json().value("modules").toArray()[0].toObject().value("id").isNull());
        QVERIFY2(r.err.contains("COM1 at 9600 8N1: a module answers at station 1 but its ID cannot be read: a reply "
                                "with a bad CRC (two modules at once?"),
                 qPrintable(r.err));
        // The JSON document says it too, under its port.
        const QJsonArray notes = r.json().value("ports").toArray()[0].toObject().value("notes").toArray();
        QVERIFY2(!notes.isEmpty() && notes[0].toString().contains("two modules at once?"), qPrintable(r.out));
    }

    // Rows in the log format, a faulty channel as an empty cell, the summary
    // on standard error while the rows go to standard output.
    void logRows()
    {
        SimProcess sim(
            {"--no-drift", "--address", "4", "--temp", "1=25.3", "--temp", "2=-0.5", "--fault", "3"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl({"-p", "1", "log", "--interval", "0", "--count", "3"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const tq84::LogParse log = parseLog(r.out);
        QVERIFY2(log.ok(), qPrintable(log.error + "\n" + r.out));
        QCOMPARE(log.rows.size(), 3);
        for (const tq84::LogRow &row : log.rows) {
            QCOMPARE(row.station, 4);
            QCOMPARE(row.status, "ok");
            QCOMPARE(row.tenths[0], std::optional<int>(253));
            QCOMPARE(row.tenths[1], std::optional<int>(-5));
            QVERIFY(row.fault[2] && !row.tenths[2]);
            QVERIFY(row.latencyMs && *row.latencyMs > 0);
            QVERIFY(row.time.isValid());
        }
        QVERIFY2(r.err.contains("3 rounds") && r.err.contains("station 0: 3 polls, 3 answered, 0 timeouts") &&
                     r.err.contains("latency ms min / median / p95 / max"),
                 qPrintable(r.err));
        QCOMPARE(SimReplies(sim), 3);
    }

    // Several stations on one line, one of them faulty and one absent; the
    // rows in a file, the summary as JSON.
    void logStationsAndFaults()
    {
        SimProcess bus(SimProcess::busArgs({{1, 5, {"no-drift"}}, {2, 5, {"fault=6", "no-drift"}}}), "COM1");
        QVERIFY2(bus.isReady(), qPrintable(bus.error()));
        QTemporaryDir dir;
        const QString csv = dir.filePath("t.csv");
        const CtlResult r = RunCtl(patient + QStringList{"-p", "1", "log", "--station", "1,2,3", "--interval",
                                                         "0", "--count", "2", "--csv", csv, "--json"},
                                   bus.portDir());
        QCOMPARE(r.code, 0);
        const tq84::LogParse log = parseLogFile(csv);
        QVERIFY2(log.ok(), qPrintable(log.error));
        QCOMPARE(log.rows.size(), 6);
        QStringList seen;
        for (const tq84::LogRow &row : log.rows)
            seen << QStringLiteral("%1 %2 %3").arg(row.station).arg(row.status, row.fault[5] ? "ch6" : "-");
        QCOMPARE(seen,
                 (QStringList{"1 ok -", "2 ok ch6", "3 no-answer -", "1 ok -", "2 ok ch6", "3 no-answer -"}));
        QVERIFY(!log.rows[2].latencyMs && !log.rows[2].tenths[0]);

        const QJsonObject summary = r.json();
        QCOMPARE(summary.value("rounds").toInt(), 2);
        QCOMPARE(summary.value("end").toString(), "done");
        QCOMPARE(stationOf(summary, 1).value("answered").toInt(), 2);
        QCOMPARE(stationOf(summary, 2).value("answered").toInt(), 2);
        QCOMPARE(stationOf(summary, 3).value("timeouts").toInt(), 2);
        QVERIFY(stationOf(summary, 1).value("latency_ms").toObject().value("p95").toDouble() > 0);
        QVERIFY(!stationOf(summary, 3).contains("latency_ms"));

        // A second run adds rows under the same header.
        QCOMPARE(
            RunCtl({"-p", "1", "log", "--station", "1", "--count", "1", "--csv", csv}, bus.portDir()).code,
            0);
        QCOMPARE(parseLogFile(csv).rows.size(), 7);
    }

    // How each fault of the line shows in the rows and the summary.
    void logLineFaults_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<int>("code");
        QTest::newRow("no answer") << "no-answer"
                                   << "no-answer"
                                   << "timeouts" << 2;
        QTest::newRow("bad CRC") << "bad-crc"
                                 << "bad-crc"
                                 << "crc_errors" << 2;
        QTest::newRow("split reply") << "split 30"
                                     << "ok"
                                     << "answered" << 0;
    }
    void logLineFaults()
    {
        QFETCH(QString, mode);
        QFETCH(QString, status);
        QFETCH(QString, counter);
        QFETCH(int, code);
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QCOMPARE(sim.command("mode " + mode), "ok");
        QTemporaryDir dir;
        const QString csv = dir.filePath("t.csv");
        const CtlResult r = RunCtl(patient + QStringList{"-p", "1", "log", "--interval", "0", "--count", "2",
                                                         "--csv", csv, "--json"},
                                   sim.portDir());
        QCOMPARE(r.code, code);
        const tq84::LogParse log = parseLogFile(csv);
        QVERIFY2(log.ok(), qPrintable(log.error));
        QCOMPARE(log.rows.size(), 2);
        QCOMPARE(log.rows[1].status, status);
        QCOMPARE(stationOf(r.json(), 0).value(counter).toInt(), 2);
        QCOMPARE(r.json().value("status").toString(), code ? "no-answer" : "");
    }

    // A refusal is counted as an exception and the run ends with status 3.
    void logException()
    {
        PtyPeer peer;
        QVERIFY(peer.isReady());
        const auto ctl = StartCtl(
            {"-p", "1", "log", "--count", "1", "--csv", peer.portDir() + "/t.csv", "--json"}, peer.portDir());
        QCOMPARE(peer.read(8).size(), 8);
        peer.write(WithTestCrc(QByteArray::fromHex("018302")));
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 3);
        QCOMPARE(stationOf(r.json(), 0).value("exceptions").toInt(), 1);
        const tq84::LogParse log = parseLogFile(peer.portDir() + "/t.csv");
        QVERIFY2(log.ok() && log.rows.size() == 1, qPrintable(log.error));
        QCOMPARE(log.rows[0].status, "exception");
    }

    // The adapter goes in the middle of a log: the log says so, the rows so
    // far stay, and the command ends with status 4.
    void logHangup()
    {
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString csv = dir.filePath("t.csv");
        const auto ctl = StartCtl({"-p", "1", "log", "--interval", "0.2", "--csv", csv}, sim.portDir());
        QTRY_VERIFY_WITH_TIMEOUT(SimReplies(sim) >= 2, 20000);
        QCOMPARE(sim.command("hangup"), QStringLiteral("hangup"));
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 4);
        QVERIFY2(r.err.contains("the log ends here"), qPrintable(r.err));
        const tq84::LogParse log = parseLogFile(csv);
        QVERIFY2(log.ok(), qPrintable(log.error));
        QVERIFY(log.rows.size() >= 3);
        QCOMPARE(log.rows[0].status, "ok");
        QCOMPARE(log.rows[1].status, "ok");
        // A poll under way when the line went may end without an answer.
        QCOMPARE(log.rows.last().status, "port-error");
        const qsizetype answered =
            std::count_if(log.rows.begin(), log.rows.end(), [](const tq84::LogRow &row) { return row.status == "ok"; });
        QVERIFY2(r.out.contains("the line was lost") && r.out.contains(QStringLiteral("%1 answered").arg(answered)),
                 qPrintable(r.out));
    }

    // Each row is on disk once its poll was answered, and stays there when
    // the process is killed: a buffer would hold the last minutes back.
    void logRowsOnDisk()
    {
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString csv = dir.filePath("t.csv");
        const auto ctl = StartCtl({"-p", "1", "log", "--interval", "0.2", "--csv", csv}, sim.portDir());
        // The fourth poll is sent only once the third row was written.
        QTRY_VERIFY_WITH_TIMEOUT(SimReplies(sim) >= 4, 20000);
        tq84::LogParse log = parseLogFile(csv);
        QVERIFY2(log.ok(), qPrintable(log.error));
        QVERIFY2(log.rows.size() >= 3, qPrintable(QString::number(log.rows.size())));
        ::kill(pid_t(ctl->processId()), SIGKILL);
        QVERIFY(ctl->waitForFinished(10000));
        // Killed, it left its lock behind, in the machine's lock folder.
        QFile::remove(modbus::PortLockPath(sim.portDir() + "/COM1"));
        const int replies = SimReplies(sim);
        log = parseLogFile(csv);
        QVERIFY2(log.ok(), qPrintable(log.error)); // whole rows only
        QVERIFY2(log.rows.size() >= 3 && log.rows.size() <= replies,
                 qPrintable(QStringLiteral("%1 rows, %2 replies").arg(log.rows.size()).arg(replies)));
        for (const tq84::LogRow &row : log.rows)
            QCOMPARE(row.status, "ok");
    }

    // The summary's latency figures are those of the replies: twenty polls,
    // each answered after its own delay, 0 ... 380 ms in steps of 20, out of order.
    void logLatencySummary()
    {
        PtyPeer peer;
        QVERIFY(peer.isReady());
        const QString csv = peer.portDir() + "/t.csv";
        const auto ctl = StartCtl({"-p", "1", "log", "--count", "20", "--interval", "0", "--timeout", "2000",
                                   "--csv", csv, "--json"},
                                  peer.portDir());
        const QByteArray reply = WithTestCrc(QByteArray::fromHex("010310") + QByteArray::fromHex("00FD").repeated(8));
        const auto delayOf = [](int poll) { return 20 * (poll * 7 % 20); };
        for (int i = 0; i < 20; ++i) {
            QCOMPARE(peer.read(8).toHex(' '), WithTestCrc(QByteArray::fromHex("000300280008")).toHex(' '));
            QTest::qSleep(delayOf(i));
            peer.write(reply);
        }
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 0);
        const tq84::LogParse log = parseLogFile(csv);
        QVERIFY2(log.ok() && log.rows.size() == 20, qPrintable(log.error));
        QList<double> ms;
        for (const tq84::LogRow &row : log.rows) {
            QVERIFY(row.latencyMs);
            ms << *row.latencyMs;
        }
        // Load makes a reply late, never early.
        for (int i = 0; i < 20; ++i)
            QVERIFY2(ms[i] >= delayOf(i), qPrintable(QStringLiteral("poll %1: %2 ms").arg(i).arg(ms[i])));
        std::sort(ms.begin(), ms.end());
        const QJsonObject l = stationOf(r.json(), 0).value("latency_ms").toObject();
        // Nearest rank of twenty: the median the 10th, p95 the 19th.
        const struct {
            const char *key;
            double want;
        } figures[] = {{"min", ms[0]}, {"median", ms[9]}, {"p95", ms[18]}, {"max", ms[19]}};
        for (const auto &f : figures) // the rows carry a tenth of a millisecond
            QVERIFY2(qAbs(l.value(f.key).toDouble() - f.want) <= 0.051,
                     qPrintable(QStringLiteral("%1: %2, the rows say %3").arg(f.key).arg(l.value(f.key).toDouble()).arg(f.want)));
        QVERIFY(l.value("median").toDouble() >= 180 && l.value("p95").toDouble() >= 360 &&
                l.value("max").toDouble() >= 380);
    }

    // A signal ends the log with whole rows, the summary, and 128 + its number.
    void logSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("says");
        QTest::newRow("Ctrl-C") << int(SIGINT) << "ended by Ctrl-C";
        QTest::newRow("SIGTERM") << int(SIGTERM) << "ended by SIGTERM";
        QTest::newRow("SIGHUP") << int(SIGHUP) << "ended by SIGHUP";
    }
    void logSignal()
    {
        QFETCH(int, signal);
        QFETCH(QString, says);
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const auto ctl = StartCtl({"-p", "1", "log", "--interval", "0.05"}, sim.portDir());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += ctl->readAllStandardOutput()).count('\n') >= 4, 20000);
        ::kill(pid_t(ctl->processId()), signal);
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 128 + signal);
        out += r.out.toUtf8();
        QVERIFY(out.endsWith('\n'));
        const tq84::LogParse log = tq84::ParseLogCsv(out);
        QVERIFY2(log.ok(), qPrintable(log.error));
        QVERIFY(log.rows.size() >= 3);
        QVERIFY2(r.err.contains(says) && r.err.contains(QStringLiteral("station 0: %1 polls").arg(log.rows.size())),
                 qPrintable(r.err));
        if (signal != SIGINT)
            QVERIFY2(!r.err.contains("Ctrl-C"), qPrintable(r.err));
    }

    // Started by nohup, a log outlives the terminal's hangup.
    void logUnderNohup()
    {
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlStart start;
        start.portDir = sim.portDir();
        start.hangupIgnored = true;
        const auto ctl = StartCtl({"-p", "1", "log", "--interval", "0.05"}, start);
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += ctl->readAllStandardOutput()).count('\n') >= 3, 20000);
        ::kill(pid_t(ctl->processId()), SIGHUP);
        const qsizetype rows = out.count('\n');
        QTRY_VERIFY_WITH_TIMEOUT((out += ctl->readAllStandardOutput()).count('\n') >= rows + 5, 20000);
        QCOMPARE(ctl->state(), QProcess::Running);
        ::kill(pid_t(ctl->processId()), SIGINT);
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 130);
        QVERIFY2(r.err.contains("ended by Ctrl-C"), qPrintable(r.err));
    }

    // A poll waiting for a reply is abandoned at once, not after its timeout.
    void signalAbandonsPoll_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("log") << "log";
        QTest::newRow("watch") << "watch";
    }
    void signalAbandonsPoll()
    {
        QFETCH(QString, command);
        SimProcess sim({"--no-answer", "--verbose"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const auto ctl = StartCtl({"-p", "1", "--timeout", "60000", command}, sim.portDir());
        QVERIFY(QTest::qWaitFor([&] { return sim.error().contains("rx "); }, 20000));
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(ctl->processId()), SIGINT);
        const CtlResult r = FinishCtl(*ctl, 20000);
        QCOMPARE(r.code, 130);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(r.err.contains("0 rounds") || r.out.contains("0 rounds"), qPrintable(r.err + r.out));
    }

    // The adapter goes and comes back: the gap is port-error rows, then the
    // log goes on.
    void logReconnect()
    {
        QTemporaryDir dir;
        const QString csv = dir.filePath("t.csv");
        auto first = std::make_unique<SimProcess>(QStringList{"--hangup-after", "2"}, "COM1");
        QVERIFY2(first->isReady(), qPrintable(first->error()));
        const QString portDir = first->portDir();
        const auto ctl =
            StartCtl({"-p", "1", "log", "--interval", "0.3", "--reconnect", "--csv", csv}, portDir);
        QCOMPARE(first->nextLine(20000), QStringLiteral("hangup"));
        QVERIFY(first->waitForExit(5000));
        // Gone for a while: some rounds find no port.
        QTRY_VERIFY_WITH_TIMEOUT(parseLogFile(csv).rows.size() >= 5, 20000);
        SimProcess second({}, "COM1", portDir);
        QVERIFY2(second.isReady(), qPrintable(second.error()));
        QTRY_VERIFY_WITH_TIMEOUT(SimReplies(second) >= 2, 20000);
        ::kill(pid_t(ctl->processId()), SIGINT);
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 130);
        const tq84::LogParse log = parseLogFile(csv);
        QVERIFY2(log.ok(), qPrintable(log.error));
        QStringList statuses;
        for (const tq84::LogRow &row : log.rows)
            if (statuses.isEmpty() || statuses.last() != row.status)
                statuses << row.status;
        QCOMPARE(statuses, (QStringList{"ok", "port-error", "ok"}));
        // The gap's rows keep the poll's pace.
        qint64 gapRows = 0;
        for (const tq84::LogRow &row : log.rows)
            gapRows += row.status == "port-error";
        QVERIFY(gapRows >= 2);
        QVERIFY2(r.err.contains("port-error rows until the port is back") && r.err.contains("is back; the log goes on"),
                 qPrintable(r.err));
    }

    void logDuration()
    {
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r =
            RunCtl({"-p", "1", "log", "--interval", "0.1", "--duration", "0.3s"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const tq84::LogParse log = parseLog(r.out);
        QVERIFY2(log.ok() && !log.rows.isEmpty(), qPrintable(log.error));
        QVERIFY2(r.err.contains(", done"), qPrintable(r.err));
    }

    // One of each is one, not "1 rounds".
    void logSingular()
    {
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl({"-p", "1", "log", "--count", "1"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QVERIFY2(r.err.startsWith("1 round in ") && r.err.contains("station 0: 1 poll, 1 answered, 0 timeouts"),
                 qPrintable(r.err));
    }

    // Off a terminal: one plain line per poll, then the minimum and maximum.
    void watchPlain()
    {
        SimProcess sim({"--no-drift", "--temp", "1=25.3", "--fault", "3"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlResult r = RunCtl({"-p", "1", "watch", "--interval", "0", "--count", "3"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        const QRegularExpression poll("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\S* station 0  "
                                      "25\\.3 \\S+ fault .* ok [\\d.]+ ms  "
                                      "requests (\\d) timeouts 0 late 0 errors 0$");
        for (int i = 0; i < 3; ++i) {
            const QRegularExpressionMatch m = poll.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(m.captured(1).toInt(), i + 1);
        }
        QVERIFY2(lines[3].startsWith("min station 0  25.3 ") && lines[3].contains(" - "),
                 qPrintable(lines[3]));
        QVERIFY2(lines[4].startsWith("max station 0  25.3 "), qPrintable(lines[4]));
        QVERIFY2(!r.out.contains('\033'), qPrintable(r.out));

        QCOMPARE(sim.command("mode no-answer"), "ok");
        r = RunCtl(patient + QStringList{"-p", "1", "watch", "--interval", "0", "--count", "2"},
                   sim.portDir());
        QCOMPARE(r.code, 2);
        QVERIFY2(r.out.contains(" -  no-answer  requests 2 timeouts 2 late 0 errors 0"), qPrintable(r.out));
    }

    // Under --json one document at the end: each station's counts and its
    // last, lowest and highest value of every channel.
    void watchJson()
    {
        SimProcess sim({"--no-drift", "--temp", "1=25.3", "--temp", "2=-0.5", "--fault", "3"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QCOMPARE(sim.command("set 0x28 240"), "ok");
        const auto ctl = StartCtl(patient + QStringList{"-p", "1", "watch", "--station", "1,9", "--interval", "0.1",
                                                        "--count", "3", "--json"},
                                  sim.portDir());
        // The second reply is the lowest CH1 gets, the third the highest.
        QTRY_VERIFY_WITH_TIMEOUT(SimReplies(sim) >= 1, 20000);
        QCOMPARE(sim.command("set 0x28 231"), "ok");
        QTRY_VERIFY_WITH_TIMEOUT(SimReplies(sim) >= 2, 20000);
        QCOMPARE(sim.command("set 0x28 253"), "ok");
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out.count('\n'), 1);
        const QJsonObject doc = r.json();
        QCOMPARE(doc.value("rounds").toInt(), 3);
        QCOMPARE(doc.value("end").toString(), "done");
        const QJsonObject one = stationOf(doc, 1);
        QCOMPARE(one.value("polls").toInt(), 3);
        QCOMPARE(one.value("answered").toInt(), 3);
        const QJsonValue fault{QJsonValue::Null};
        QCOMPARE(one.value("last").toArray().toVariantList().mid(0, 3), (QJsonArray{25.3, -0.5, fault}).toVariantList());
        QCOMPARE(one.value("min").toArray().toVariantList().mid(0, 3), (QJsonArray{23.1, -0.5, fault}).toVariantList());
        QCOMPARE(one.value("max").toArray().toVariantList().mid(0, 3), (QJsonArray{25.3, -0.5, fault}).toVariantList());
        const QJsonObject none = stationOf(doc, 9);
        QCOMPARE(none.value("timeouts").toInt(), 3);
        QCOMPARE(none.value("answered").toInt(), 0);
        for (const char *key : {"last", "min", "max"})
            QCOMPARE(none.value(key).toArray(), (QJsonArray{fault, fault, fault, fault, fault, fault, fault, fault}));
    }

    // On a terminal the table is drawn again over itself; a terminal without
    // cursor movement (TERM=dumb) gets the plain lines.
    void watchLive_data()
    {
        QTest::addColumn<QString>("term");
        QTest::newRow("xterm") << "xterm";
        QTest::newRow("dumb") << "dumb";
    }
    void watchLive()
    {
        QFETCH(QString, term);
        SimProcess sim({"--no-drift", "--temp", "1=25.3"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        if (QStandardPaths::findExecutable("script").isEmpty())
            QSKIP("script (util-linux) is not installed");
        const QString command =
            QStringLiteral("%1 -p 1 watch --interval 0 --count 3").arg(qEnvironmentVariable("TQ84CTL"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TQ84_PORT_DIR", sim.portDir());
        env.insert("TERM", term);
        p.setProcessEnvironment(env);
        p.start("script", {"-qec", command, "/dev/null"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        if (term == "dumb") {
            QVERIFY2(!out.contains('\033'), qPrintable(out));
            QCOMPARE(out.count(QRegularExpression(" station 0  25\\.3 .* requests \\d")), 3);
            return;
        }
        // Drawn three times: twice more over the first, each time from its top.
        QCOMPARE(out.count("channel      value      min      max"), 3);
        QCOMPARE(out.count(QRegularExpression("\033\\[\\d+F\033\\[J")), 2);
        QVERIFY2(out.contains("station 0: 3 requests, 0 timeouts, 0 late, 0 errors"), qPrintable(out));
        QVERIFY2(QRegularExpression("CH1 +25\\.3 +25\\.3 +25\\.3").match(out).hasMatch(), qPrintable(out));
    }

    // Bad command lines: status 1, a reason, nothing sent.
    void badCommandLines_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("scan: rate the module lacks") << QStringList{"scan", "--rates", "300"} << "not a rate";
        QTest::newRow("scan: rate word") << QStringList{"scan", "--rates", "fast"} << "--rates";
        QTest::newRow("scan: station 0") << QStringList{"scan", "--stations", "0-3"} << "1 ... 247";
        QTest::newRow("scan: station 300") << QStringList{"scan", "--stations", "1-300"} << "1 ... 247";
        QTest::newRow("scan: backward range") << QStringList{"scan", "--stations", "9-2"} << "--stations";
        QTest::newRow("scan: stations and rates")
            << QStringList{"scan", "--stations", "1-5", "--rates", "9600"} << "one rate";
        QTest::newRow("scan: stations and formats")
            << QStringList{"scan", "--stations", "1-5", "--all-formats"} << "one rate";
        QTest::newRow("scan: a gateway") << QStringList{"scan", "tcp://127.0.0.1"} << "serial ports";
        QTest::newRow("log: negative interval") << QStringList{"log", "--interval", "-1"} << "--interval";
        QTest::newRow("log: interval word") << QStringList{"log", "--interval", "often"} << "--interval";
        QTest::newRow("log: interval of a week") << QStringList{"log", "--interval", "168h"} << "--interval";
        QTest::newRow("log: count 0") << QStringList{"log", "--count", "0"} << "--count";
        QTest::newRow("log: duration 0") << QStringList{"log", "--duration", "0"} << "--duration";
        QTest::newRow("log: duration unit") << QStringList{"log", "--duration", "5d"} << "--duration";
        QTest::newRow("log: an argument") << QStringList{"log", "1"} << "no arguments";
        QTest::newRow("log: JSON without a file") << QStringList{"log", "--json"} << "--csv";
        QTest::newRow("log: station 248") << QStringList{"log", "--station", "1,248"} << "--station";
        QTest::newRow("log: open range") << QStringList{"log", "--station", "1-"} << "--station";
        QTest::newRow("log: not a log file")
            << QStringList{"log", "--csv", "SELF"} << "not a temperature log";
        QTest::newRow("watch: count word") << QStringList{"watch", "--count", "many"} << "--count";
        QTest::newRow("watch: station list word") << QStringList{"watch", "--station", "1,x"} << "--station";
        QTest::newRow("temps: several stations") << QStringList{"temps", "--station", "1,2"} << "--station";
    }
    void badCommandLines()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        SimProcess sim({}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        // A file that is there and no log: the log leaves it alone.
        const QString other = sim.portDir() + "/notes.txt";
        QFile f(other);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a log\n");
        f.close();
        args.replaceInStrings(QRegularExpression("^SELF$"), other);
        const CtlResult r = RunCtl(QStringList{"-p", "1"} + args, sim.portDir());
        QVERIFY2(r.code == 1, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        if (args.contains("--json"))
            QCOMPARE(r.json().value("status").toString(), "bad-usage");
        else
            QVERIFY(r.out.isEmpty());
        QCOMPARE(SimReplies(sim), 0);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("not a log\n"));
    }
};

QTEST_GUILESS_MAIN(TestCtlOps)
#include "tst_ctl_ops.moc"

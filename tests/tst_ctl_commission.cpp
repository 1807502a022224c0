// tq84ctl commission end to end: three simulated modules at their factory
// settings connected one after another on one line (the simulator's control
// swaps them), one of which fails, one of which comes back; a second run over
// the same inventory; Ctrl-C; the dry run.

#include "CtlRun.h"
#include "SimProcess.h"

#include "module/Backup.h"
#include "module/Commission.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each run on this port goes with a simulator named COM3; the number here and that name have to
// change together.
const QStringList port3{QStringLiteral("-p"), QStringLiteral("3")};

// Three modules fresh from the factory (station 1, 9600 8N1); the second one
// answers every write but does not keep its sensor type.
QStringList factoryModules()
{
    // The first two numbers of a module are its station and its baud index, which status reports
    // as "address 1 baud-index 5" and the inventory as 9600. All three share station 1, so just
    // one of them may be on the line at a time.
    return SimProcess::busArgs({{1, 5, {"id=101", "no-drift"}},
                                {1, 5, {"id=102", "no-drift", "stuck=0x0258"}},
                                {1, 5, {"id=103", "no-drift"}}});
}

// The site: 19200 baud, PT1000, two offsets; its own station is never used.
QString writeTemplate(const QTemporaryDir &dir)
{
    tq84::Settings s;
    // Station 99 is there to show up if it were ever written: the tests expect stations from
    // --stations instead. Baud index 6 is the 19200 that the inventory rows report.
    s.info = {99, 6, 0, 0, 1, 4242};
    // Offsets are whole tenths: 1, -2 and 5 appear in the program's report as 0.1, -0.2 and 0.5.
    s.offsets = {1, -2, 0, 0, 0, 0, 0, 5};
    modbus::Line line;
    line.port = QStringLiteral("3");
    const QString path = dir.filePath("site.json");
    QFile f(path);
    // An empty path is returned when the file can't be made, so the failure shows up in the run
    // that is given it as its template.
    if (!f.open(QIODevice::WriteOnly))
        return {};
    // The file object closes when this function returns, so the JSON is complete on disk before a
    // caller starts the program on it.
    f.write(QJsonDocument(tq84::BackupJson(s, line, 99, QDateTime::currentDateTime())).toJson());
    return path;
}

// The program's standard output and error so far, read as they come.
struct Running
{
    // Owns the process. The struct is an aggregate filled from StartCtl's result plus an empty
    // out; err has its own default and can be left out of the braces.
    std::unique_ptr<QProcess> p;
    QString out;
    QString err{};

    // Until text is in standard output (or error: onErr).
    bool waitFor(const QString &text, int timeoutMs = 15000, bool onErr = false)
    {
        // The search covers everything read since the start, not just new output: a text that was
        // printed earlier matches at once. To wait for a new event, pass words that have not
        // appeared yet, such as the next module's ID.
        QElapsedTimer t;
        t.start();
        // A reference, not a copy, so the loop sees what read() appends.
        const QString &where = onErr ? err : out;
        // Also stops when the process ends, so that a run that died early fails the test at once
        // instead of using up the whole timeout.
        while (!where.contains(text) && t.elapsed() < timeoutMs && p->state() != QProcess::NotRunning) {
            // This waits on standard output, the channel QProcess reads by default. Text on
            // standard error alone does not end the wait, but the 50 ms limit means it is picked
            // up by the next read() soon after.
            p->waitForReadyRead(50);
            read();
        }
        // Takes in what arrived between the last pass and the end of the process or of the
        // timeout; last words printed just before an exit would be missed without it.
        read();
        return where.contains(text);
    }
    void read()
    {
        // Reading empties QProcess's buffers, so each piece of output is added once, and out and
        // err are the sole place where it is kept.
        out += QString::fromUtf8(p->readAllStandardOutput());
        err += QString::fromUtf8(p->readAllStandardError());
    }
    CtlResult finish()
    {
        // FinishCtl can return just what has not been read yet, so the text gathered so far is put
        // in front of it. The members stay as they were: after finish(), check the returned result
        // rather than out and err.
        CtlResult r = FinishCtl(*p);
        r.out = out + r.out;
        r.err = err + r.err;
        return r;
    }
};

// The frames a traced run sent, in hex.
QStringList sentFrames(const QString &trace)
{
    // With the multiline option $ matches at the end of each trace line, not just at the end of
    // the text. The captured class includes the space, hence the trim: a line ending in "  sent
    // 01 06 00 1E 00 0B A8 0B" gives "01 06 00 1E 00 0B A8 0B".
    static const QRegularExpression sent(QStringLiteral("  sent +([0-9A-F ]+)$"), QRegularExpression::MultilineOption);
    QStringList frames;
    for (auto it = sent.globalMatch(trace); it.hasNext();)
        frames << it.next().captured(1).trimmed();
    return frames;
}

// Reads the file afresh at each call, so it can be polled while a run is still adding rows. A file
// that can't be opened gives an empty list; check the size before indexing.
QList<tq84::InventoryRow> inventory(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return tq84::ParseInventory(f.readAll()).rows;
}

} // namespace

// Each test function starts its own simulator and temporary folder, so none depends on another's
// modules or inventory and each can be run alone.
class TestCtlCommission : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs none of the other functions when this one fails, so a missing variable gives
    // one clear message instead of a failure in every test.
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    void batch()
    {
        SimProcess sim(factoryModules(), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        // Takes the other two modules off the line. Left on it together, modules that share
        // station 1 answer at once, which is the case twoModulesAtOnce() tests.
        QCOMPARE(sim.command("connect 1"), QStringLiteral("ok"));
        QTemporaryDir dir;
        const QString tmpl = writeTemplate(dir);
        const QString inv = dir.filePath("batch.csv");
        const QStringList args =
            port3 + QStringList{"commission", "--template", tmpl, "--stations", "11-13", "--inventory", inv};

        // The count is of modules done. Four connections follow (101, 102, 101 again, 103), but
        // the failed one and the skipped one don't count, so the run ends by itself after 103.
        Running run{StartCtl(args + QStringList{"--count", "2"}, sim.portDir()), {}};
        QVERIFY2(run.waitFor("connect module 1 of 2…"), qPrintable(run.out));
        QVERIFY2(run.waitFor("module 1 done: ID 101 → station 11; connect the next one"), qPrintable(run.out));
        // Status shows what the module runs at now: station 11 and index 6, so the new settings
        // are in effect and not just stored.
        QVERIFY(sim.moduleCommand(1, "status").startsWith("address 11 baud-index 6"));
        // Register 0x1FB holds the last of the eight offsets, 5 in the template, so the whole
        // block arrived and not just its beginning.
        QCOMPARE(sim.moduleCommand(1, "get 0x1FB"), QStringLiteral("5"));
        QCOMPARE(sim.moduleCommand(1, "get 0x0258"), QStringLiteral("1"));

        // The one that fails: a row of what it holds (the offsets written,
        // the sensor not, nothing after it), and its station stays free.
        sim.command("connect 2");
        QVERIFY2(run.waitFor("connect the next one", 15000) && run.waitFor("ID 102"), qPrintable(run.out));
        // Polled because the row may reach the file a moment after the text with the ID has been
        // read.
        QTRY_COMPARE_WITH_TIMEOUT(inventory(inv).size(), 2, 15000);
        QCOMPARE(inventory(inv)[1].status, QStringLiteral("write:mismatch"));
        // The row has station 1, where the module still is, not 12, which it was meant to get.
        QCOMPARE(inventory(inv)[1].station, 1);

        // The first one back on the bench: seen already, skipped.
        sim.command("connect 1");
        // A skip uses up neither a station nor a place in the count.
        QVERIFY2(run.waitFor("ID 101 is done already (station 11): skipped"), qPrintable(run.out));
        sim.command("connect 3");
        // The failed module was called module 2 as well: the number is that of the place still to
        // be filled, and station 12, kept free by the failure, goes to ID 103.
        QVERIFY2(run.waitFor("module 2 done: ID 103 → station 12"), qPrintable(run.out));
        const CtlResult r = run.finish();
        // The status is 3 even though the count of 2 was reached, so a script can tell that a
        // module was set aside.
        QVERIFY2(r.code == 3, qPrintable(r.err + r.out)); // one module failed
        QVERIFY2(r.err.contains("module 2 failed: ID 102: sensor: wrote pt1000, the module holds pt100; station 12 "
                                "stays free"),
                 qPrintable(r.err));
        QVERIFY2(r.out.contains("batch done: 2 modules done, 1 failed"), qPrintable(r.out));
        QVERIFY(sim.moduleCommand(3, "status").startsWith("address 12 baud-index 6"));

        const QList<tq84::InventoryRow> rows = inventory(inv);
        // Two done and one failed make three rows; the skipped connection of ID 101 added none.
        QCOMPARE(rows.size(), 3);
        // In order: ID, station, status, baud, sensor. ID 102 keeps 9600 and pt100 because writing
        // stopped at its sensor, before the rate and the station.
        const QList<std::tuple<int, int, QString, int, QString>> expected{
            {101, 11, "ok", 19200, "pt1000"}, {102, 1, "write:mismatch", 9600, "pt100"}, {103, 12, "ok", 19200, "pt1000"}};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(int(rows[i].id), std::get<0>(expected[i]));
            QCOMPARE(rows[i].station, std::get<1>(expected[i]));
            QCOMPARE(rows[i].status, std::get<2>(expected[i]));
            QCOMPARE(rows[i].baud, std::get<3>(expected[i]));
            QCOMPARE(rows[i].format, QStringLiteral("8N1"));
            QCOMPARE(rows[i].sensor, std::get<4>(expected[i]));
            // The same for the failed module too, as its offsets were written before the sensor
            // was refused.
            QCOMPARE(rows[i].offsets, (std::array<int, 8>{1, -2, 0, 0, 0, 0, 0, 5}));
        }

        // A second run over the same inventory: what was done is skipped, the
        // stations given are not given again, and Ctrl-C leaves it whole.
        sim.command("connect 1");
        // Module 1 now answers at station 11 and 19200. This run gives no --from-rate, so the
        // search covers the new rate and finds it there.
        Running again{StartCtl(args, sim.portDir()), {}};
        // Without --count the total comes from the stations left: of 11 to 13, 11 and 12 have been
        // given, which leaves one.
        QVERIFY2(again.waitFor("connect module 1 of 1…"), qPrintable(again.out));
        QVERIFY2(again.waitFor("ID 101 is done already (station 11)"), qPrintable(again.out));
        ::kill(pid_t(again.p->processId()), SIGINT);
        const CtlResult stopped = again.finish();
        // 130 is 128 plus 2, the number of SIGINT, as a shell reports a program ended by it.
        QCOMPARE(stopped.code, 130);
        QVERIFY2(stopped.out.contains("ended by Ctrl-C: 0 modules done"), qPrintable(stopped.out));
        QCOMPARE(inventory(inv).size(), 3);
    }

    // Ctrl-C while a module is being written: it is finished and written
    // down first.
    void interruptedInTheMiddle()
    {
        // The delay stretches the writing so that the signal falls in the middle of it. The run's
        // --timeout of 400 is larger than the delay of 150, so the slow answers are still
        // accepted.
        SimProcess sim(SimProcess::busArgs({{1, 5, {"id=201", "no-drift", "delay=150"}}}), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString inv = dir.filePath("batch.csv");
        Running run{StartCtl(port3 + QStringList{"commission", "--template", writeTemplate(dir), "--stations", "20-21",
                                                  "--inventory", inv, "--from-rate", "9600", "--from-format", "8N1",
                                                  "--timeout", "400"},
                             sim.portDir()),
                    {}};
        // The signal is sent after this text and not earlier: before it the run would still be
        // searching, and Ctrl-C would end it with no module done.
        QVERIFY2(run.waitFor("writing station 20"), qPrintable(run.out));
        ::kill(pid_t(run.p->processId()), SIGINT);
        const CtlResult r = run.finish();
        // The module was completed, yet the status still tells of the interruption.
        QCOMPARE(r.code, 130);
        QVERIFY2(r.out.contains("module 1 done: ID 201 → station 20"), qPrintable(r.out));
        QCOMPARE(inventory(inv).size(), 1);
        QCOMPARE(inventory(inv)[0].status, QStringLiteral("ok"));
    }

    // A module that answers station 0 with station byte 0 (as a pymodbus one
    // does) is written at its own station: nothing goes to every module on
    // the line but the search's reads, in the dry run's frames neither.
    void stationByteZero_data()
    {
        QTest::addColumn<bool>("dryRun");
        QTest::newRow("written") << false;
        QTest::newRow("dry run") << true;
    }
    void stationByteZero()
    {
        QFETCH(bool, dryRun);
        // With echo-station the module answers a request to station 0 with 0 in the reply, so the
        // reply alone does not tell which station it has.
        SimProcess sim(SimProcess::busArgs({{1, 5, {"id=401", "no-drift", "echo-station"}}}), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        // The -v stands before the command and puts the frame trace on standard error, where
        // sentFrames() looks for it. One station means one module, so the run ends without
        // --count.
        QStringList args = port3 + QStringList{"-v",          "commission", "--template",    writeTemplate(dir),
                                               "--stations",  "11",         "--inventory",   dir.filePath("b.csv"),
                                               "--from-rate", "9600",       "--from-format", "8N1"};
        if (dryRun)
            args << "--dry-run";
        const CtlResult r = RunCtl(args, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QStringList sent = sentFrames(r.err);
        // With no frames found the loop below would pass without having checked anything.
        QVERIFY2(!sent.isEmpty(), qPrintable(r.err));
        // In Modbus station 0 is the broadcast address and 03 reads holding registers. A frame
        // that starts with 00 may be a read; with any other function code it could change every
        // module on the line.
        for (const QString &frame : sent)
            QVERIFY2(!frame.startsWith("00 ") || frame.startsWith("00 03 "), qPrintable(frame));
        QVERIFY2(r.out.contains("ID 401 ") && r.out.contains(" station 1, 9600 baud 8N1"), qPrintable(r.out));
        if (dryRun) {
            // Byte by byte: station 01, function 06 (write one register), register 00 1E, value 00
            // 0B, which is 11, then the CRC A8 0B. The leading 01 is the point: the write is
            // addressed to the module's own station.
            QVERIFY2(r.out.contains("01 06 00 1E 00 0B A8 0B    station = 11"), qPrintable(r.out));
            // The dry run lists its frames at the start of a line, so this finds one addressed to
            // station 0.
            QVERIFY2(!r.out.contains("\n00 "), qPrintable(r.out));
            QVERIFY(sim.command("status").startsWith("address 1 baud-index 5"));
        } else {
            QVERIFY(sent.contains("01 06 00 1E 00 0B A8 0B"));
            QVERIFY(sim.command("status").startsWith("address 11 baud-index 6"));
            // value(0) gives a default row when the list is empty, so a missing inventory fails
            // the comparison instead of indexing past the end.
            QCOMPARE(inventory(dir.filePath("b.csv")).value(0).status, QStringLiteral("ok"));
        }
    }

    // One run at a time on an inventory: a second one is refused with the
    // holder's process, sends nothing, and once the first has ended gives
    // the next station, never one given already.
    void twoRunsOneInventory()
    {
        SimProcess first(SimProcess::busArgs({{1, 5, {"id=501", "no-drift"}}}), "COM3");
        QVERIFY2(first.isReady(), qPrintable(first.error()));
        // Made in the first simulator's port folder, so that both runs can be given the same
        // folder and find COM3 and COM4 in it. The two are separate lines with one module each.
        SimProcess second(SimProcess::busArgs({{1, 5, {"id=502", "no-drift"}}}), "COM4", first.portDir());
        QVERIFY2(second.isReady(), qPrintable(second.error()));
        QTemporaryDir dir;
        const QString tmpl = writeTemplate(dir), inv = dir.filePath("batch.csv");
        // Both runs use exactly these arguments, the same inventory and stations included; just
        // the port differs.
        const QStringList job{"commission", "--template", tmpl,   "--stations", "11-12", "--inventory",
                              inv,          "--count",    "1",    "--from-rate", "9600", "--from-format",
                              "8N1"};
        // The first run waits at a line where nobody answers yet.
        QCOMPARE(first.command("mode no-answer"), QStringLiteral("ok"));
        Running a{StartCtl(port3 + job, first.portDir()), {}};
        // The second run must not start before this, or it could be the one that gets hold of the
        // inventory.
        QVERIFY2(a.waitFor("connect module 1 of 1…"), qPrintable(a.out));

        const CtlResult refused = RunCtl(QStringList{"-p", "4"} + job, first.portDir());
        QCOMPARE(refused.code, 1);
        // The process number is read while the first run is still alive; QProcess reports 0 once
        // it has ended.
        QVERIFY2(refused.err.contains(QStringLiteral("batch.csv: in use by process %1").arg(a.p->processId())) &&
                     refused.err.contains("nothing was sent"),
                 qPrintable(refused.err));
        // The refused run's own module is still at its factory settings, which bears out that
        // nothing was sent.
        QVERIFY(second.command("status").startsWith("address 1 baud-index 5"));

        QCOMPARE(first.command("mode normal"), QStringLiteral("ok"));
        QVERIFY2(a.waitFor("module 1 done: ID 501 → station 11"), qPrintable(a.out + a.err));
        // The first run has to have ended before the next line, as it holds the inventory until
        // then.
        QCOMPARE(a.finish().code, 0);
        // The very command that was refused before. Station 11 is now in the inventory, so the
        // next in 11-12 is 12.
        const CtlResult b = RunCtl(QStringList{"-p", "4"} + job, first.portDir());
        QVERIFY2(b.code == 0 && b.out.contains("module 1 done: ID 502 → station 12"), qPrintable(b.out + b.err));
        const QList<tq84::InventoryRow> rows = inventory(inv);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].station, 11);
        QCOMPARE(rows[1].station, 12);
    }

    // IDs are random and 16 bits wide: a new module whose ID a done one has
    // is commissioned all the same (both rows kept), while the done one,
    // back at its station, is skipped.
    void repeatedId()
    {
        // Same ID and same station on purpose: until one has been written, nothing the program
        // reads tells them apart.
        SimProcess sim(SimProcess::busArgs({{1, 5, {"id=601", "no-drift"}}, {1, 5, {"id=601", "no-drift"}}}), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QCOMPARE(sim.command("connect 1"), QStringLiteral("ok"));
        QTemporaryDir dir;
        const QString inv = dir.filePath("batch.csv");
        Running run{StartCtl(port3 + QStringList{"commission", "--template", writeTemplate(dir), "--stations", "11-13",
                                                  "--inventory", inv, "--count", "2"},
                             sim.portDir()),
                    {}};
        QVERIFY2(run.waitFor("module 1 done: ID 601 → station 11; connect the next one"), qPrintable(run.out));
        sim.command("connect 2");
        // What counts as the same module is ID and station together. 601 at station 11 is in the
        // inventory, 601 at station 1 is not, so this one is new.
        QVERIFY2(run.waitFor("ID 601 repeats: station 11 holds a module with it already; this one, at station 1, is "
                             "another"),
                 qPrintable(run.out));
        QVERIFY2(run.waitFor("module 2 done: ID 601 → station 12"), qPrintable(run.out));
        QCOMPARE(run.finish().code, 0);
        // The module done first is still at 11: the second one's writes did not reach it.
        QVERIFY(sim.moduleCommand(1, "status").startsWith("address 11 "));
        QVERIFY(sim.moduleCommand(2, "status").startsWith("address 12 "));
        const QList<tq84::InventoryRow> rows = inventory(inv);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].station, 11);
        QCOMPARE(rows[1].station, 12);
        QCOMPARE(int(rows[1].id), 601);

        // Back on the bench, the first one is known by its station and ID.
        sim.command("connect 1");
        Running again{StartCtl(port3 + QStringList{"commission", "--template", writeTemplate(dir), "--stations",
                                                    "11-13", "--inventory", inv},
                               sim.portDir()),
                      {}};
        // This run has no memory of the first one; it knows the module from the rows in the file.
        // Station 13 is still free, so the run goes on waiting and has to be ended by the signal.
        QVERIFY2(again.waitFor("ID 601 is done already (station 11): skipped"), qPrintable(again.out));
        ::kill(pid_t(again.p->processId()), SIGINT);
        QCOMPARE(again.finish().code, 130);
        // The skip added no third row for the same ID.
        QCOMPARE(inventory(inv).size(), 2);
    }

    // Two modules on the bench at once: at one station their IDs collide, at
    // two the search's answers do. Said once, nothing written to either;
    // with one of them left, it goes on.
    void twoModulesAtOnce_data()
    {
        QTest::addColumn<int>("second"); // the second module's station
        QTest::addColumn<QString>("says");
        QTest::newRow("one station") << 1 << "two modules answer at station 1: connect one at a time";
        QTest::newRow("two stations") << 2
                                      << "the search's answers collide at 9600 8N1: a reply with a bad CRC: two "
                                         "modules at once? connect one at a time";
    }
    void twoModulesAtOnce()
    {
        QFETCH(int, second);
        QFETCH(QString, says);
        // No connect command follows, so both modules stay on the line.
        SimProcess sim(SimProcess::busArgs({{1, 5, {"id=701", "no-drift"}}, {second, 5, {"id=702", "no-drift"}}}),
                       "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        Running run{StartCtl(port3 + QStringList{"commission", "--template", writeTemplate(dir), "--stations", "11",
                                                  "--inventory", dir.filePath("batch.csv"), "--from-rate", "9600",
                                                  "--from-format", "8N1"},
                             sim.portDir()),
                    {}};
        // The complaint goes to standard error, hence the last argument.
        QVERIFY2(run.waitFor(says, 15000, true), qPrintable(run.err));
        QTest::qWait(1000); // several searches more
        for (int m : {1, 2}) {
            // The expected station depends on the row: module 1 is at 1 in both, module 2 at 1 or
            // at 2. Both must still have index 5, the factory rate.
            QVERIFY(sim.moduleCommand(m, "status").startsWith(QStringLiteral("address %1 baud-index 5").arg(m == 1 ? 1 : second)));
            QCOMPARE(sim.moduleCommand(m, "get 0x1F4"), QStringLiteral("0"));
        }
        // Leaves module 2 alone on the line. In the second row it is at station 2, so the search
        // must find a new module there as well as at 1.
        sim.command("connect 2");
        QVERIFY2(run.waitFor("module 1 done: ID 702 → station 11"), qPrintable(run.out + run.err));
        const CtlResult r = run.finish();
        QCOMPARE(r.code, 0);
        // The searches repeat during the wait above, but the message must not: one situation is
        // reported once.
        QCOMPARE(r.err.count(says), 1);
        // Module 1, taken off the line, was not written at any point.
        QVERIFY(sim.moduleCommand(1, "status").startsWith("address 1 baud-index 5"));
    }

    // A station register that does not keep what is written: the module
    // failed, every write is accounted for (the pending rate included), and
    // its row says what the module holds, not the template at station 12.
    void stuckStation()
    {
        // 0x001E is the station register, the 00 1E in the write frames of the other tests.
        SimProcess sim(SimProcess::busArgs({{1, 5, {"id=801", "no-drift", "stuck=0x001E"}}}), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString inv = dir.filePath("batch.csv");
        Running run{StartCtl(port3 + QStringList{"commission", "--template", writeTemplate(dir), "--stations", "12",
                                                  "--inventory", inv, "--from-rate", "9600", "--from-format", "8N1"},
                             sim.portDir()),
                    {}};
        // Wait for this line because it belongs to the report of the failed module. The run then
        // waits for another module to put at station 12, so it is ended by the signal.
        QVERIFY2(run.waitFor("restart: not sent", 15000, true), qPrintable(run.err));
        ::kill(pid_t(run.p->processId()), SIGINT);
        const CtlResult r = run.finish();
        // Ctrl-C decides the status here: 130, not the 3 that a batch with a failed module ends
        // with by itself.
        QCOMPARE(r.code, 130);
        QVERIFY2(r.err.contains("module 1 failed: ID 801: station: wrote 12, the module holds 1; station 12 stays free"),
                 qPrintable(r.err));
        // Each text runs from its indent to its line end, so extra words at either end of a report
        // line would fail the check.
        for (const char *line : {"  offsets = 0.1 -0.2 0.0 0.0 0.0 0.0 0.0 0.5: written and read back\n",
                                 "  sensor = pt1000: written and read back\n", "  baud = 19200: written and read back\n",
                                 "  station = 12: written, but the module holds 1\n", "  restart: not sent\n"})
            QVERIFY2(r.err.contains(QLatin1String(line)), line);
        const QList<tq84::InventoryRow> rows = inventory(inv);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].status, QStringLiteral("write:mismatch"));
        QCOMPARE(rows[0].station, 1);
        QCOMPARE(rows[0].baud, 19200); // pending: taken at the next restart
        QCOMPARE(rows[0].sensor, QStringLiteral("pt1000"));
        QCOMPARE(rows[0].offsets, (std::array<int, 8>{1, -2, 0, 0, 0, 0, 0, 5}));
        // The rate register already holds index 6, 19200, which is what the row's baud is taken
        // from although the module has not restarted.
        QCOMPARE(sim.command("get 0x001F"), QStringLiteral("6"));
    }

    // A reader of its output that went away (| head -1) ends the wait for
    // the next module with status 5 and the summary on standard error.
    void outputClosed()
    {
        // A module that does not answer keeps the run waiting, so the closed output is met during
        // the wait and not while writing.
        SimProcess sim({"--no-drift", "--no-answer"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        QProcess shell;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The run is started by bash and not by StartCtl, so the port folder is passed in the
        // environment. TQ84CTL comes with the copied system environment.
        env.insert(QStringLiteral("TQ84_PORT_DIR"), sim.portDir());
        shell.setProcessEnvironment(env);
        // A group of its own, so that a run that hangs is ended whole.
        shell.setChildProcessModifier([] { ::setpgid(0, 0); });
        // The word after the script becomes $0 and the rest "$@", quoted so that each argument
        // stays whole. A pipeline's own status would be that of head, so the script exits with
        // PIPESTATUS[0], the program's.
        shell.start(QStringLiteral("bash"),
                    QStringList{"-c", "\"$TQ84CTL\" \"$@\" | head -1; exit \"${PIPESTATUS[0]}\"", "bash"} + port3 +
                        QStringList{"commission", "--template", writeTemplate(dir), "--stations", "12", "--inventory",
                                    dir.filePath("batch.csv"), "--from-rate", "9600", "--from-format", "8N1"});
        const bool ended = shell.waitForFinished(10000);
        // The negative number addresses the process group, which has the shell's process number
        // because of setpgid above: bash, the program and head all end. This comes before the
        // check, which leaves the function when it fails.
        if (!ended) {
            ::kill(-pid_t(shell.processId()), SIGKILL);
            shell.waitForFinished(3000);
        }
        QVERIFY(ended);
        const QString err = QString::fromUtf8(shell.readAllStandardError());
        QCOMPARE(shell.exitCode(), 5);
        // Just the prompt, the one line that head lets through before it goes.
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), QStringLiteral("connect module 1 of 1…\n"));
        QVERIFY2(err.contains("standard output closed: its reader has gone; 0 modules done; inventory"), qPrintable(err));
    }

    void dryRun()
    {
        SimProcess sim({"--id", "300", "--no-drift"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        // Twenty stations are offered and there is no --count, yet the run has to end after
        // listing one module.
        const CtlResult r =
            RunCtl(port3 + QStringList{"commission", "--template", writeTemplate(dir), "--stations", "11-30",
                                       "--inventory", dir.filePath("batch.csv"), "--dry-run"},
                   sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("module 1: ID 300 at station 1, 9600 baud 8N1; would be written:"), qPrintable(r.out));
        QVERIFY(r.out.contains("01 06 00 1E 00 0B A8 0B    station = 11"));
        QVERIFY(r.out.contains("restart"));
        QVERIFY(r.out.contains("dry run: nothing was written"));
        QVERIFY(sim.command("status").startsWith("address 1 baud-index 5"));
        // The register that reads 5 after a real run in batch().
        QCOMPARE(sim.command("get 0x1FB"), QStringLiteral("0"));
        // A dry run must not even create the inventory.
        QVERIFY(!QFile::exists(dir.filePath("batch.csv")));
    }

    void usage_data()
    {
        // In these rows @ stands for the temporary folder, which does not exist yet when the rows
        // are made; usage() puts its path in.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("no template") << QStringList{"--stations", "11-30", "--inventory", "@/b.csv"} << 1 << "--template";
        QTest::newRow("bad stations") << QStringList{"--template", "@/site.json", "--stations", "0-3", "--inventory",
                                                     "@/b.csv"}
                                      << 1 << "--stations";
        // b.csv exists but is empty, so it can be read and still is no template.
        QTest::newRow("bad template") << QStringList{"--template", "@/b.csv", "--stations", "11", "--inventory", "@/c.csv"}
                                      << 1 << "nothing was written";
        QTest::newRow("bad rate") << QStringList{"--template", "@/site.json", "--stations", "11", "--inventory",
                                                 "@/b.csv", "--from-rate", "1234"}
                                  << 1 << "--from-rate";
        // Inputs that are no file: refused with the reason, never waited on.
        QTest::newRow("template a named pipe")
            << QStringList{"--template", "@/fifo", "--stations", "11", "--inventory", "@/b.csv"} << 1
            << "fifo: a named pipe, not a file; nothing was written";
        QTest::newRow("template endless") << QStringList{"--template", "/dev/zero", "--stations", "11", "--inventory",
                                                         "@/b.csv"}
                                          << 1 << "/dev/zero: a device, not a file; nothing was written";
        QTest::newRow("template 2 MiB")
            << QStringList{"--template", "@/huge.json", "--stations", "11", "--inventory", "@/b.csv"} << 1
            << "huge.json: larger than 1 MiB; nothing was written";
        // Rows kept nowhere would be lost with status 0.
        QTest::newRow("inventory a device") << QStringList{"--template", "@/site.json", "--stations", "11",
                                                           "--inventory", "/dev/full"}
                                            << 1 << "/dev/full: a device; an inventory must be a file; nothing was sent";
        QTest::newRow("inventory a named pipe")
            << QStringList{"--template", "@/site.json", "--stations", "11", "--inventory", "@/fifo"} << 1
            << "fifo: a named pipe; an inventory must be a file; nothing was sent";
        // A dry run reads the inventory but adds nothing to it, so a pipe is refused here too, in
        // the words used for a file to be read.
        QTest::newRow("dry run, inventory a named pipe")
            << QStringList{"--template", "@/site.json", "--stations", "11", "--inventory", "@/fifo", "--dry-run"} << 1
            << "fifo: a named pipe, not a file";
        // The folder "none" is not created by usage(), so the inventory can't be opened for
        // writing.
        QTest::newRow("no such folder") << QStringList{"--template", "@/site.json", "--stations", "11", "--inventory",
                                                       "@/none/b.csv"}
                                        << 1 << "No such file or directory; nothing was sent";
        // Options it takes as every command does, but has no use for.
        const QStringList job{"--template", "@/site.json", "--stations", "11", "--inventory", "@/b.csv"};
        QTest::newRow("--station") << QStringList{"-s", "3"} + job << 1
                                   << "--station has no effect on commission: each module is asked at the station it answers";
        QTest::newRow("--baud") << QStringList{"--baud", "19200"} + job << 1
                                << "--baud has no effect on commission: the new modules are searched at every rate; "
                                   "--from-rate RATE searches one";
        // The message turns the option given into the one to use: even parity becomes 8E1.
        QTest::newRow("--parity") << QStringList{"--parity", "even"} + job << 1 << "--from-format 8E1";
        // done.csv has a row for station 11, the one station offered here, so none is left to
        // give.
        QTest::newRow("stations used up") << QStringList{"--template", "@/site.json", "--stations", "11", "--inventory",
                                                         "@/done.csv"}
                                          << 1 << "given already";
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        QTemporaryDir dir;
        // The path is not needed: the rows name the file as @/site.json.
        writeTemplate(dir);
        QFile done(dir.filePath("done.csv"));
        QVERIFY(done.open(QIODevice::WriteOnly));
        tq84::InventoryRow row;
        row.time = QDateTime::currentDateTime();
        row.id = 1;
        row.station = 11;
        // Header and row come from the program's own functions, so the file keeps to the format it
        // reads.
        done.write((tq84::InventoryHeader() + '\n' + tq84::FormatInventoryRow(row) + '\n').toUtf8());
        done.close();
        // Creates an empty file; the temporary object closes it at the end of the statement.
        QFile(dir.filePath("b.csv")).open(QIODevice::WriteOnly);
        // No process has the other end open, so a plain open for reading would block here. That is
        // how a program that does not look at the file type first would hang.
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
        QFile huge(dir.filePath("huge.json"));
        // Resizing alone gives 2 MiB, twice the limit named in the message, with no data to write.
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(2 * 1024 * 1024));
        huge.close();
        // Arguments without an @, such as /dev/zero, stay as they are.
        for (QString &a : args)
            a.replace("@", dir.path());
        SimProcess sim({"--no-drift"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(port3 + QStringList{"commission"} + args, CtlStart{sim.portDir(), {}, -1, {}}, 10000);
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        // Holds for every row: whatever the mistake in the arguments, the module keeps its factory
        // station and rate.
        QVERIFY(sim.command("status").startsWith("address 1 baud-index 5"));
    }
};

// A main with QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestCtlCommission)
#include "tst_ctl_commission.moc"

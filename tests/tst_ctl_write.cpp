// tq84ctl's writing commands end to end against the simulated module: every
// write lands and is read back, a restart is confirmed at the new settings, a
// backup clones onto another module, and a bad backup writes nothing.

#include "CtlRun.h"
#include "SimProcess.h"
#include "support.h"

#include "modbus/PortLock.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

namespace {

// The 3 matches the "COM3" each simulator here is started as, so RunCtl needs only that
// simulator's portDir to reach it. It is prepended to the arguments of a run, and writeNotKept
// alone names port 1 instead, on its own PtyPeer.
const QStringList port3{QStringLiteral("-p"), QStringLiteral("3")};

// An unreadable reply gives a value no register holds, signed or not, so a
// comparison with it fails.
constexpr int Unreadable = -100000;

int get(SimProcess &sim, int reg)
{
    // The register number goes out in decimal and the answer is parsed as decimal text. A reply
    // that is not a plain number clears ok and becomes Unreadable, so an error text never passes
    // for 0, the value many registers are expected to hold.
    bool ok = false;
    const int v = sim.command(QStringLiteral("get %1").arg(reg)).toInt(&ok);
    return ok ? v : Unreadable;
}

int getSigned(SimProcess &sim, int reg)
{
    // Unreadable must be passed through before the narrowing: cut to 16 bits, -100000 would turn
    // into 31072, which looks like a real value. A register holding 65531 (0xFFFB) comes out as
    // -5, an offset of -0.5.
    const int v = get(sim, reg);
    return v == Unreadable ? v : qint16(quint16(v));
}

// Every setting register a read may return, as the simulator holds it,
// written out: a register missing from the map must not drop out of the
// comparison. The temperatures are left out, they are not settings.
QMap<int, int> settingRegisters(SimProcess &sim)
{
    // These are the registers the before-and-after and module-to-module comparisons cover. A
    // setting added to the restore has to be added here too, or its loss would go unnoticed.
    // Register 0x0025, which the restart is written to, is no setting and stays out.
    const int settings[] = {0x0000, 0x0001, 0x0002, 0x0003, 0x0004, // the probe block
                            0x001E, 0x001F, 0x0021, 0x0022, 0x0023, // station, rate, ID, stop, parity
                            0x01F4, 0x01F5, 0x01F6, 0x01F7, 0x01F8, 0x01F9, 0x01FA, 0x01FB, // offsets
                            0x0258}; // sensor
    QMap<int, int> regs;
    // Each register is asked for by a command of its own to the simulator, not over the serial
    // line, so taking this snapshot does not count as a request from tq84ctl.
    for (int reg : settings)
        regs.insert(reg, get(sim, reg));
    return regs;
}

QString status(SimProcess &sim)
{
    // Unlike get, this shows the address and rate in force, not those merely written to the
    // registers. Tests match its beginning for those two, or compare the whole line before and
    // after a run that must not reach the module.
    return sim.command(QStringLiteral("status"));
}

// A backup of version 1 that restores: station 3, 19200 baud, odd parity,
// pt1000, offsets 1.5 on CH1 and -0.3 on CH8.
QByteArray goodBackup()
{
    // damagedRestore_data and the restore rows depend on this exact text. A replace() that finds
    // nothing leaves the file good, so spacing and spelling must stay in step with the search
    // strings there. The station 0 inside "line" differs from the module's 3, so replacing
    // "station": 3 touches only the module's. In registers the offsets 1.5 and -0.3 are 15 and -3
    // (00 0F and FF FD), as the frames in writeNotKept_data expect.
    return R"({"format": "tq84-backup", "version": 1, "time": "2026-12-31T08:00:00.125+01:00",
 "line": {"port": "COM4", "baud": 9600, "parity": "none", "stop": 1, "station": 0},
 "id": 4660, "station": 3, "baud_index": 6, "baud": 19200, "stop_index": 0, "stop": "1",
 "parity_index": 1, "parity": "odd", "sensor_index": 1, "sensor": "pt1000",
 "offsets": [1.5, 0, 0, 0, 0, 0, 0, -0.3]})";
}

// Register -> value.
using Holds = QMap<int, int>;

bool writeBackup(const QString &path)
{
    // The flush brings a failing disk write into the result, where otherwise it would only happen
    // in the destructor, unseen. The file is closed on return, before tq84ctl is started to read
    // it.
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(goodBackup()) == goodBackup().size() && f.flush();
}

// tq84ctl started against a module whose every reply comes delayMs late, the
// simulator logging each request it hears; BACKUP in args is a backup file.
struct SlowRun
{
    // Members are destroyed in reverse order, so the tq84ctl process goes first, then the
    // directory with its backup file, and the simulator last. Keep ctl below the other two.
    SimProcess sim;
    QTemporaryDir dir;
    std::unique_ptr<QProcess> ctl; // null when it could not be started

    // A constructor cannot end a test with QVERIFY, so a failure shows as a null ctl, which each
    // test checks before using the run. The simulator needs --verbose because waitFor() searches
    // its log for the requests.
    SlowRun(int delayMs, QStringList args)
        : sim({"--address", "1", "--delay", QString::number(delayMs), "--verbose"}, "COM3")
    {
        const QString file = dir.filePath("b.json");
        if (!sim.isReady() || !writeBackup(file))
            return;
        // This works on the constructor's own copy of the arguments and changes nothing in a row
        // that does not mention BACKUP.
        args.replaceInStrings("BACKUP", file);
        ctl = StartCtl(port3 + args, sim.portDir());
    }
    // Waits until the module heard text; where it is in its log, -1 if never.
    qsizetype waitFor(const QString &text)
    {
        // Relies on sim.error() returning the whole log from its start each time: the text is
        // searched for again once it has been seen, and signalInAWrite later cuts the log at the
        // position returned. The position is that of the first match. After 20 seconds without a
        // match the result is -1.
        return QTest::qWaitFor([&] { return sim.error().contains(text); }, 20000) ? sim.error().indexOf(text) : -1;
    }
    QString lockPath() const { return modbus::PortLockPath(sim.linkPath()); }
    // Neither the port's lock file nor that of the device behind it is left.
    bool locksGone() const
    {
        return !QFile::exists(lockPath()) && !QFile::exists(modbus::PortLockPath(sim.devicePath()));
    }
};

QByteArray hexBytes(const char *text)
{
    // Turns "01 06 01 F4" into four bytes. The CRC is not part of the text; callers add it with
    // WithTestCrc.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

} // namespace

// Qt Test runs each private slot as a test, once per row of the _data slot of the same name. Each
// test starts its own module, so nothing carries over from one row to the next. The exit statuses
// pinned here are 0 for success, 1 for a command refused before a write is sent, 2 for no usable
// answer, 3 for a module that refused, did not keep a value or whose station is taken, 6 for a
// collided broadcast, and 128 plus the signal number for an interrupted write.
class TestCtlWrite : public QObject
{
    Q_OBJECT

private slots:
    // A failure in initTestCase keeps the other tests from running, so a missing variable gives
    // this one message instead of a failure in each row.
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    // Each offset lands in its own register and is read back, at the
    // module's station and through a broadcast alike.
    void offsets_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<int>>("tenths"); // the eight registers afterwards
        QTest::addColumn<QString>("says");      // on standard output; empty: under --json
        QTest::newRow("set-offset") << QStringList{"-s", "4", "set-offset", "2", "-0.5"}
                                    << QList<int>{0, -5, 0, 0, 0, 0, 0, 0}
                                    << "offset CH2 = -0.5: written and read back\n";
        // Besides both limits, -12.8 and 12.7 (registers -128 and 127), this row covers the
        // spellings the parser accepts: ".3" is 3 tenths, "0." is 0 and "-.1" is -1. The values
        // starting with a minus must be taken as offsets, not as options.
        QTest::newRow("set-offsets, the ends of the range")
            << QStringList{"-s", "4", "set-offsets", "1", "-2", ".3", "0", "-12.8", "12.7", "0.", "-.1", "--json"}
            << QList<int>{10, -20, 3, 0, -128, 127, 0, -1} << "";
        // With a single module on the line a broadcast still gets one clean reply, so the value
        // can be read back and the run succeeds. broadcastCollides covers the same command with
        // two modules.
        QTest::newRow("set-offset by broadcast") << QStringList{"-s", "0", "--broadcast", "set-offset", "1", "1.5"}
                                                 << QList<int>{15, 0, 0, 0, 0, 0, 0, 0}
                                                 << "offset CH1 = 1.5: written and read back\n";
        QTest::newRow("set-offsets by broadcast")
            << QStringList{"-s", "0", "--broadcast", "set-offsets", "0", "0", "0", "0", "0", "0", "0", "0.9", "--json"}
            << QList<int>{0, 0, 0, 0, 0, 0, 0, 9} << "";
    }
    void offsets()
    {
        QFETCH(QStringList, args);
        QFETCH(QList<int>, tenths);
        QFETCH(QString, says);
        SimProcess sim({"--address", "4"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(port3 + args, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QList<int> held;
        // CH1 is at 0x01F4 and CH8 at 0x01FB. The signed read is needed because a negative offset
        // is held in two's complement.
        for (int ch = 0; ch < 8; ++ch)
            held << getSigned(sim, 0x01F4 + ch);
        QCOMPARE(held, tenths);
        if (!says.isEmpty()) {
            QCOMPARE(r.out, says);
            return;
        }
        const QJsonArray writes = r.json().value("writes").toArray();
        // All eight offsets go out in one frame, so set-offsets too reports one write, not eight.
        QCOMPARE(writes.size(), 1);
        QCOMPARE(writes[0].toObject().value("status").toString(), "ok");
    }

    // Several modules on one line: each station is its own, and station 0
    // is a collision there.
    void severalStations()
    {
        // --no-drift holds the temperatures at the values given, so the printed text can be
        // compared exactly.
        SimProcess sim({"--no-drift", "--module", "address=1,temp=1=20.5", "--module", "address=2,temp=1=18.5"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlResult r = RunCtl(port3 + QStringList{"-s", "2", "temps", "1"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("CH1  18.5\n"));
        r = RunCtl(port3 + QStringList{"-s", "1", "set-offset", "1", "0.5"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The simulator is asked for each module separately. Module 2 still holding 0 shows that
        // the write for station 1 was not taken by its neighbour.
        QCOMPARE(sim.command("module 1 get 0x1F4"), QStringLiteral("5"));
        QCOMPARE(sim.command("module 2 get 0x1F4"), QStringLiteral("0"));
        // No station is given, so both modules reply to the same request. For a command that only
        // reads this ends as status 2; a broadcast write that collides has status 6 of its own,
        // see broadcastCollides.
        r = RunCtl(port3 + QStringList{"--retries", "0", "temps"}, sim.portDir());
        QVERIFY2(r.code == 2, qPrintable(r.err));
    }

    // The settings land at once; the module takes station and rate at its restart.
    void setAndRestart()
    {
        SimProcess sim({"--address", "1"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlResult r = RunCtl(port3 + QStringList{"-s", "1", "set", "sensor=pt1000", "stop=2", "parity=odd"},
                             sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(get(sim, 0x0258), 1);
        // The register holds an index, not the number of stop bits: 0 stands for 1, 1 for 1.5 and
        // 2 for 2. Only the last happens to equal its setting.
        QCOMPARE(get(sim, 0x0022), 2);
        QCOMPARE(get(sim, 0x0023), 1);

        // The run still uses the old line settings, although stop bits and parity were already
        // written: the module keeps answering as before until this restart. Later calls must name
        // the new station 9 and 19200 baud.
        r = RunCtl(port3 + QStringList{"-s", "1", "set", "station=9", "baud=19200", "--restart", "--json"},
                   sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(status(sim).startsWith("address 9 baud-index 6 baud 19200"), qPrintable(status(sim)));
        const QJsonObject answers = r.json().value("answers").toObject();
        QCOMPARE(answers.value("station").toInt(), 9);
        QCOMPARE(answers.value("baud").toInt(), 19200);
        // Parity and stop bits were not part of this command. They come from the earlier set and
        // show that the module has them after the restart.
        QCOMPARE(answers.value("parity").toString(), "odd");
        // Compared as a JSON value so that the type counts as well: the number 2 passes, the
        // string "2" would not.
        QCOMPARE(answers.value("stop"), QJsonValue(2));

        // Written without --restart, the new rate counts from the restart,
        // which then finds the module there.
        r = RunCtl(port3 + QStringList{"-b", "19200", "--stop", "2", "-s", "9", "set", "baud=9600"},
                   sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The register was just given index 5, but the status shows the rate in force, which is
        // still index 6. That is why the restart below has to be sent at 19200 baud and then finds
        // the module at 9600.
        QVERIFY(status(sim).startsWith("address 9 baud-index 6"));
        r = RunCtl(port3 + QStringList{"-b", "19200", "--stop", "2", "-s", "9", "restart"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("station 9, 9600 baud"), qPrintable(r.out));
        QVERIFY(status(sim).startsWith("address 9 baud-index 5"));
    }

    void restartWithoutAnswer()
    {
        // A restart that nobody answers must not be reported as done: it ends with status 2 like
        // other unanswered commands.
        SimProcess sim({"--address", "2", "--no-answer"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(port3 + QStringList{"-s", "2", "restart"}, sim.portDir());
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("no answer"), qPrintable(r.err));
    }

    // A write the module does not keep: every register of it is read back,
    // and the first that differs ends the run with status 3, named, before
    // anything else is sent.
    void writeNotKept_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("exchanges"); // "request > reply", without CRC
        QTest::addColumn<QString>("says");
        // A restore first reads the current settings, so these three exchanges have to be scripted
        // ahead of its first write: station 1 and rate index 5, then ID 0x1234 (4660) with stop
        // and parity 0, then sensor 0.
        const QString info = "01 03 00 1E 00 02 > 01 03 04 00 01 00 05";
        const QString id = "01 03 00 21 00 03 > 01 03 06 12 34 00 00 00 00";
        const QString sensor = "01 03 02 58 00 01 > 01 03 02 00 00";
        // In the frames, 01 is the station, 06 writes one register, 10 writes several and 03
        // reads. The first request puts 00 05 (0.5) into 0x01F4 and gets a correct echo. Only the
        // read-back, 00 04, shows that the module holds 0.4.
        QTest::newRow("set-offset: held another value")
            << QStringList{"set-offset", "1", "0.5"}
            << QStringList{"01 06 01 F4 00 05 > 01 06 01 F4 00 05", "01 03 01 F4 00 01 > 01 03 02 00 04"}
            << "tq84ctl: CH1: wrote 0.5, the module holds 0.4\n";
        // The echo already contradicts the request, which sent FF FC (-4 tenths). The run still
        // reads the register back, and the message names the value found there, not the echoed
        // one.
        QTest::newRow("set-offset: the echo differs")
            << QStringList{"set-offset", "4", "-0.4"}
            << QStringList{"01 06 01 F7 FF FC > 01 06 01 F7 00 00", "01 03 01 F7 00 01 > 01 03 02 00 00"}
            << "tq84ctl: CH4: wrote -0.4, the module holds 0.0\n";
        // An exception reply is the function code with its top bit set, 06 becoming 86, and a
        // reason, here 03. Nothing was written, so no read-back follows and there is one exchange
        // only.
        QTest::newRow("set: refused") << QStringList{"set", "sensor=pt1000"}
                                      << QStringList{"01 06 02 58 00 01 > 01 86 03"}
                                      << "tq84ctl: sensor = pt1000: the module refused: illegal data value\n";
        // Seven of the eight registers match and only the last differs, so a comparison that
        // stopped at the first register would miss it. The byte count 10 is hexadecimal: 16 bytes
        // for eight registers.
        QTest::newRow("set-offsets: CH8 held another value")
            << QStringList{"set-offsets", "0", "0", "0", "0", "0", "0", "0", "-0.1"}
            << QStringList{"01 10 01 F4 00 08 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF > 01 10 01 F4 00 08",
                           "01 03 01 F4 00 08 > 01 03 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}
            << "tq84ctl: CH8: wrote -0.1, the module holds 0.0\n";
        // The report lists the writes in the order in which they are sent: offsets, sensor, stop,
        // parity, baud. The offsets are one write, so a single wrong channel marks all of them as
        // not kept, and the rest are not sent.
        QTest::newRow("restore: the offsets' CH8 held another value")
            << QStringList{"restore", "BACKUP"}
            << QStringList{info, id, sensor,
                           "01 10 01 F4 00 08 10 00 0F 00 00 00 00 00 00 00 00 00 00 00 00 FF FD > 01 10 01 F4 00 08",
                           "01 03 01 F4 00 08 > 01 03 10 00 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}
            << "tq84ctl: CH8: wrote -0.3, the module holds 0.0\n"
               "tq84ctl: what became of each write:\n"
               "  offsets = 1.5 0.0 0.0 0.0 0.0 0.0 0.0 -0.3: written, but the module holds 1.5 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n"
               "  sensor = pt1000: not sent\n  stop = 1: not sent\n  parity = odd: not sent\n  baud = 19200: not sent\n";
        // The failure comes at the third write, so the report has to tell three cases apart: read
        // back, written but different, and not sent. The module returns stop index 2 where 0 was
        // written, reported as 2 and 1 stop bits.
        QTest::newRow("restore: the stop bits held another value")
            << QStringList{"restore", "BACKUP"}
            << QStringList{info, id, sensor,
                           "01 10 01 F4 00 08 10 00 0F 00 00 00 00 00 00 00 00 00 00 00 00 FF FD > 01 10 01 F4 00 08",
                           "01 03 01 F4 00 08 > 01 03 10 00 0F 00 00 00 00 00 00 00 00 00 00 00 00 FF FD",
                           "01 06 02 58 00 01 > 01 06 02 58 00 01", "01 03 02 58 00 01 > 01 03 02 00 01",
                           "01 06 00 22 00 00 > 01 06 00 22 00 00", "01 03 00 22 00 01 > 01 03 02 00 02"}
            << "tq84ctl: stop: wrote 1, the module holds 2\n"
               "tq84ctl: what became of each write:\n"
               "  offsets = 1.5 0.0 0.0 0.0 0.0 0.0 0.0 -0.3: written and read back\n"
               "  sensor = pt1000: written and read back\n  stop = 1: written, but the module holds 2\n"
               "  parity = odd: not sent\n  baud = 19200: not sent\n";
    }
    void writeNotKept()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, exchanges);
        QFETCH(QString, says);
        QTemporaryDir dir;
        QFile backup(dir.filePath("b.json"));
        QVERIFY(backup.open(QIODevice::WriteOnly) && backup.write(goodBackup()) == goodBackup().size());
        // Needed before tq84ctl starts: what was written may still be in the QFile's buffer, and
        // the other process would then read an incomplete file.
        backup.close();
        args.replaceInStrings("BACKUP", backup.fileName());
        // Here the test plays the module itself, because the replies have to contradict what was
        // written.
        PtyPeer line;
        QVERIFY(line.isReady());
        const auto p = StartCtl(QStringList{"-p", "1", "-s", "1"} + args, line.portDir());
        // Strict lockstep: the reply goes out only once the expected request has arrived byte for
        // byte, so a request that is missing, extra or out of order fails at its own place in the
        // list. Both sides are compared as hex to make a difference readable.
        for (const QString &e : exchanges) {
            const QByteArray request = WithTestCrc(hexBytes(qPrintable(e.section(" > ", 0, 0))));
            QCOMPARE(line.read(int(request.size())).toHex(' '), request.toHex(' '));
            line.write(WithTestCrc(hexBytes(qPrintable(e.section(" > ", 1)))));
        }
        const CtlResult r = FinishCtl(*p);
        QCOMPARE(r.code, 3);
        QCOMPARE(r.err, says);
        QCOMPARE(line.read(1, 100), QByteArray()); // nothing after the write that failed
    }

    // One module's configuration onto the next.
    void backupAndRestore()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("a.json");
        // Stop bits, parity, sensor and two offsets are all non-zero, so a value that the restore
        // leaves out shows up in the comparison with module b. The backup below gives no station;
        // the file must still record the module's own, 3.
        SimProcess a({"--address", "3", "--baud-index", "5", "--stop-index", "1", "--parity-index", "2",
                      "--sensor", "1", "--id", "4660", "--offset", "1=1.5", "--offset", "8=-0.3"},
                     "COM3");
        QVERIFY2(a.isReady(), qPrintable(a.error()));
        CtlResult r = RunCtl(port3 + QStringList{"--stop", "2", "backup", file}, a.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject backup = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(backup.value("version").toInt(), 2);
        // Version 2 writes the stop bits as a number, which can be 1.5, while version 1 had a
        // string such as "1". damagedRestore checks that both versions can be restored and that a
        // mixture is refused.
        QCOMPARE(backup.value("stop"), QJsonValue(1.5));
        QCOMPARE(backup.value("id").toInt(), 4660);
        QCOMPARE(backup.value("station").toInt(), 3);
        QCOMPARE(backup.value("baud_index").toInt(), 5);
        QCOMPARE(backup.value("stop_index").toInt(), 1);
        QCOMPARE(backup.value("parity_index").toInt(), 2);
        QCOMPARE(backup.value("sensor_index").toInt(), 1);
        // The expected array stands in parentheses because QCOMPARE is a macro: without them the
        // commas inside the braces would split it into several arguments.
        QCOMPARE(backup.value("offsets").toArray(), (QJsonArray{1.5, 0, 0, 0, 0, 0, 0, -0.3}));
        QCOMPARE(backup.value("line").toObject().value("baud").toInt(), 9600);
        QVERIFY(QDateTime::fromString(backup.value("time").toString(), Qt::ISODateWithMs).isValid());

        // Both simulators are called COM3 and run at the same time. The portDir handed to RunCtl
        // decides which of them a command reaches.
        SimProcess b({"--address", "1", "--id", "1"}, "COM3");
        QVERIFY2(b.isReady(), qPrintable(b.error()));
        r = RunCtl(port3 + QStringList{"-s", "1", "restore", file}, b.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The whole register map of a is the expectation, with two exceptions that must stay as b
        // had them. This also catches a restore that writes to a register it should leave alone,
        // such as those of the probe block.
        QMap<int, int> want = settingRegisters(a);
        want[0x0021] = 1; // the random ID is the module's own
        want[0x001E] = 1; // and so is its station
        QCOMPARE(settingRegisters(b), want);

        // The restart: the module kept its own station, and takes 1.5 stop
        // bits, which the line is reopened with as 2.
        r = RunCtl(port3 + QStringList{"-s", "1", "restart"}, b.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The E is parity index 2 taken from the backup, so the line shows that parity and stop
        // bits came into force with the restart, not only into the registers.
        QCOMPARE(r.out, QStringLiteral("restarted: the module answers at station 1, 9600 baud 8E2\n"));
        QVERIFY(status(b).startsWith("address 1 "));
    }

    // Cloning onto the next module of a bus keeps the addresses apart; the
    // backup's station is written only on request, and only where no other
    // module answers.
    void restoreStation()
    {
        // Module 3 gets a sensor and a CH2 offset that module 1 does not have, so it can be seen
        // on module 1 whether a restore wrote anything.
        SimProcess bus(SimProcess::busArgs({{1, 5, {"id=10"}}, {3, 5, {"id=30", "sensor=1", "offset=2=0.7"}}}),
                       "COM3");
        QVERIFY2(bus.isReady(), qPrintable(bus.error()));
        QTemporaryDir dir;
        const QString file = dir.filePath("m3.json");
        CtlResult r = RunCtl(port3 + QStringList{"-s", "3", "backup", file}, bus.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));

        r = RunCtl(port3 + QStringList{"-s", "1", "restore", file, "--with-station"}, bus.portDir());
        QVERIFY2(r.code == 3, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        // The ID in the message is that of module 3, the source of the backup: it is still on the
        // bus, so its station cannot be given to module 1 as well.
        QVERIFY2(r.err.contains("another module answers at station 3 (id 30)") &&
                     r.err.contains("nothing was written"),
                 qPrintable(r.err));
        // The sensor still at 0 confirms the message from the module's side: the check for a taken
        // station comes before the first write.
        QCOMPARE(bus.moduleCommand(1, "get 0x258"), QStringLiteral("0"));
        // Its document says the same: refused, no write.
        r = RunCtl(port3 + QStringList{"-s", "1", "restore", file, "--with-station", "--json"}, bus.portDir());
        QCOMPARE(r.code, 3);
        QCOMPARE(r.json().value("status").toString(), QStringLiteral("station-taken"));
        // isArray() is needed because toArray() also gives an empty array for a missing key. The
        // document must contain "writes", and it must be empty.
        QVERIFY2(r.json().value("writes").isArray() && r.json().value("writes").toArray().isEmpty(), qPrintable(r.out));

        r = RunCtl(port3 + QStringList{"-s", "1", "restore", file}, bus.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // Keeping the station is not an error, but the user is told both stations and the option
        // that would write the backup's.
        QVERIFY2(r.out.contains("its own station 1 kept (the backup's is 3; --with-station writes it)"),
                 qPrintable(r.out));
        QCOMPARE(bus.moduleCommand(1, "get 0x1E"), QStringLiteral("1"));
        QCOMPARE(bus.moduleCommand(1, "get 0x258"), QStringLiteral("1"));
        QCOMPARE(bus.moduleCommand(1, "get 0x1F5"), QStringLiteral("7"));

        // A replacement for a failed module 3, alone on its line, takes its station.
        SimProcess spare({"--address", "1"}, "COM3");
        QVERIFY2(spare.isReady(), qPrintable(spare.error()));
        r = RunCtl(port3 + QStringList{"-s", "1", "restore", file, "--with-station", "--restart", "--json"},
                   spare.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(status(spare).startsWith("address 3 "), qPrintable(status(spare)));
        QCOMPARE(r.json().value("answers").toObject().value("station").toInt(), 3);
    }

    // Station 0 reaches every module of the bus; their replies collide, which
    // is said as such, and every module holds the value.
    void broadcastCollides_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("reg");
        QTest::addColumn<QString>("value");
        // Giving one station to all modules needs --yes here, since a test run has no terminal to
        // ask at; see broadcastStationAsks. The offset in the next row needs no such consent.
        QTest::newRow("set station") << QStringList{"set", "station=5", "--yes"} << 0x1E << "5";
        QTest::newRow("set-offset") << QStringList{"set-offset", "1", "0.5"} << 0x1F4 << "5";
    }
    void broadcastCollides()
    {
        QFETCH(QStringList, args);
        QFETCH(int, reg);
        QFETCH(QString, value);
        SimProcess bus(SimProcess::busArgs({{1, 5, {}}, {2, 5, {}}}), "COM3");
        QVERIFY2(bus.isReady(), qPrintable(bus.error()));
        const CtlResult r =
            RunCtl(port3 + QStringList{"-s", "0", "--broadcast", "--json"} + args, bus.portDir());
        QVERIFY2(r.code == 6, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains("sent to every module on the line; their replies collided, so nothing could "
                                "be read back: check each with --station N"),
                 qPrintable(r.err));
        // Collided is a status of its own because the outcome is unknown to tq84ctl, not failed:
        // the checks below find the value in both modules.
        QCOMPARE(r.json().value("status").toString(), "collided");
        // Inside this function the name get means this command text and hides the helper function
        // get().
        const QString get = QStringLiteral("get %1").arg(reg);
        // Both modules are still addressed as 1 and 2 here, even in the row that has just written
        // station 5 to them.
        QCOMPARE(bus.moduleCommand(1, get), value);
        QCOMPARE(bus.moduleCommand(2, get), value);
    }

    // A broadcast that gives every module one address is not sent unasked.
    void broadcastStationAsks_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("set") << QStringList{"set", "station=5"};
        QTest::newRow("restore --with-station") << QStringList{"restore", "BACKUP", "--with-station"};
    }
    void broadcastStationAsks()
    {
        QFETCH(QStringList, args);
        SimProcess sim({"--address", "4"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString file = dir.filePath("b.json");
        QCOMPARE(RunCtl(port3 + QStringList{"backup", file}, sim.portDir()).code, 0);
        // Counted after the backup, which itself caused replies. An unchanged count at the end
        // then means that the refused command got no reply from the module, not even to a read.
        const int before = SimReplies(sim);
        args.replaceInStrings("BACKUP", file);
        const CtlResult r = RunCtl(port3 + QStringList{"-s", "0", "--broadcast"} + args, sim.portDir());
        QVERIFY2(r.code == 1, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains("every module on the line station") && r.err.contains("--yes"),
                 qPrintable(r.err));
        QCOMPARE(SimReplies(sim), before);
    }

    // At a terminal the question is asked; only "yes" sends it.
    void broadcastStationTyped_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("station");
        QTest::newRow("yes") << "yes" << 0 << "9";
        QTest::newRow("no") << "no" << 1 << "4";
    }
    void broadcastStationTyped()
    {
        QFETCH(QString, typed);
        QFETCH(int, code);
        QFETCH(QString, station);
        // script runs the command on a pseudo-terminal, without which tq84ctl would refuse instead
        // of asking. Where it is not installed the row is skipped, not failed.
        if (QStandardPaths::findExecutable("script").isEmpty())
            QSKIP("script (util-linux) is not installed");
        SimProcess sim({"--address", "4"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // RunCtl is not used here, so the test itself has to tell tq84ctl where the simulated port
        // is.
        env.insert("TQ84_PORT_DIR", sim.portDir());
        p.setProcessEnvironment(env);
        // -e makes script return the exit status of the command, which the test compares; -c gives
        // the command and -q keeps script's own messages out. The session record goes to
        // /dev/null.
        p.start("script", {"-qec", qEnvironmentVariable("TQ84CTL") + " -p 3 -s 0 --broadcast set station=9",
                           "/dev/null"});
        QVERIFY(p.waitForStarted(5000));
        // A failing QVERIFY or QCOMPARE returns from the function at once. The guard ends the
        // process on that path too, and as it is declared after p it runs while p still exists.
        const auto stop = qScopeGuard([&] {
            p.kill();
            p.waitForFinished(3000);
        });
        QByteArray seen;
        // The macro evaluates its expression again and again until it holds, so each round appends
        // what has arrived since. The question may come in pieces and is still found, and the
        // answer is typed only after it was seen.
        QTRY_VERIFY_WITH_TIMEOUT((seen += p.readAllStandardOutput()).contains("Type yes to send it"), 10000);
        p.write((typed + "\n").toUtf8());
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), code);
        QCOMPARE(sim.command("get 0x1E"), station);
    }

    void damagedRestore_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("says");
        // Each damaged row copies this text and spoils one thing, so the message has to name just
        // that. The copy matters, as replace() changes the array it is called on.
        const QByteArray good = goodBackup();
        QTest::newRow("cut short") << good.left(good.size() / 2) << "not JSON";
        // 13.5 is above the upper limit of 12.7. The message has to name the channel, so that the
        // user can find the value in the file.
        QTest::newRow("offset out of range") << QByteArray(good).replace("[1.5,", "[13.5,") << "CH1";
        QTest::newRow("last offset missing") << QByteArray(good).replace(", -0.3]", "]") << "eight";
        // Index 8 lies within the list's range of 0 to 11 and is refused all the same, which makes
        // it a different case from index 12 in the next row.
        QTest::newRow("43000 baud") << QByteArray(good).replace("\"baud_index\": 6", "\"baud_index\": 8")
                                    << "baud_index";
        // One past each list, and the ends of the station's range.
        QTest::newRow("baud index 12") << QByteArray(good).replace("\"baud_index\": 6", "\"baud_index\": 12")
                                       << "\"baud_index\" is not a number of 0 ... 11";
        QTest::newRow("stop index 3")
            << QByteArray(good).replace("\"stop_index\": 0", "\"stop_index\": 3")
            << "\"stop_index\" is not a number of 0 ... 2";
        QTest::newRow("parity index 3")
            << QByteArray(good).replace("\"parity_index\": 1", "\"parity_index\": 3")
            << "\"parity_index\" is not a number of 0 ... 2";
        QTest::newRow("sensor index 2")
            << QByteArray(good).replace("\"sensor_index\": 1", "\"sensor_index\": 2")
            << "\"sensor_index\" is not a number of 0 ... 1";
        // Station 0 is the Modbus broadcast address and 247 the highest address of a single
        // device, so 0 and 248 are the nearest values that must fail.
        QTest::newRow("station 0") << QByteArray(good).replace("\"station\": 3", "\"station\": 0")
                                   << "\"station\" is not a number of 1 ... 247";
        QTest::newRow("station 248") << QByteArray(good).replace("\"station\": 3", "\"station\": 248")
                                     << "\"station\"";
        QTest::newRow("station 300") << QByteArray(good).replace("\"station\": 3", "\"station\": 300")
                                     << "station";
        QTest::newRow("newer version")
            << QByteArray(good).replace("\"version\": 1", "\"version\": 3") << "version";
        // Only the version changes, while "stop" remains the string of version 1. The last row
        // changes both and has to restore.
        QTest::newRow("version 2 with stop as a string")
            << QByteArray(good).replace("\"version\": 1", "\"version\": 2") << "\"stop\"";
        QTest::newRow("empty file") << QByteArray() << "not JSON";
        // Without a row that succeeds, a restore that refused every file would pass all the
        // others. The empty text selects the success branch of damagedRestore.
        QTest::newRow("the good file of version 1, as a check") << good << "";
        QTest::newRow("the same as version 2")
            << QByteArray(good).replace("\"version\": 1", "\"version\": 2").replace("\"stop\": \"1\"", "\"stop\": 1")
            << "";
    }
    void damagedRestore()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, says);
        QTemporaryDir dir;
        QFile f(dir.filePath("b.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        SimProcess sim({"--address", "1"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        // Both snapshots are taken before the run: the registers show that nothing was changed,
        // and the status shows that nothing was even asked.
        const QMap<int, int> before = settingRegisters(sim);
        const QString statusBefore = status(sim);
        const CtlResult r = RunCtl(port3 + QStringList{"-s", "1", "restore", f.fileName()}, sim.portDir());
        if (says.isEmpty()) {
            QVERIFY2(r.code == 0, qPrintable(r.err));
            QVERIFY(settingRegisters(sim) != before);
            return;
        }
        QVERIFY2(r.code == 1, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says) && r.err.contains("nothing was written"), qPrintable(r.err));
        QCOMPARE(settingRegisters(sim), before);
        QCOMPARE(status(sim), statusBefore); // not one request reached it
    }

    // A module holding a value its list lacks is backed up as it is; the
    // restore of that file refuses it before a single request.
    void restoreOfAnUnknownValue_data()
    {
        QTest::addColumn<int>("reg");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("says");
        QTest::newRow("stop index 3") << 0x22 << 3 << "\"stop_index\" is not a number of 0 ... 2";
        QTest::newRow("parity index 3") << 0x23 << 3 << "\"parity_index\" is not a number of 0 ... 2";
        QTest::newRow("sensor index 2") << 0x258 << 2 << "\"sensor_index\" is not a number of 0 ... 1";
        // Writing this register does not change the rate in force, so the backup below can still
        // talk to the module although the value is one the restore refuses.
        QTest::newRow("baud index 8, 43000") << 0x1F << 8 << "\"baud_index\" 8";
        QTest::newRow("baud index 0") << 0x1F << 0 << "\"baud_index\" 0";
    }
    void restoreOfAnUnknownValue()
    {
        QFETCH(int, reg);
        QFETCH(int, value);
        QFETCH(QString, says);
        SimProcess sim({"--address", "1"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        // The value is put in through the simulator's own command, past the checks tq84ctl makes
        // on its arguments.
        QCOMPARE(sim.command(QStringLiteral("set %1 %2").arg(reg).arg(value)), QStringLiteral("ok"));
        QTemporaryDir dir;
        const QString file = dir.filePath("b.json");
        CtlResult r = RunCtl(port3 + QStringList{"-s", "1", "backup", file}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // Taken between backup and restore: the backup has to reach the module, and the restore of
        // its file must not.
        const int before = SimReplies(sim);
        r = RunCtl(port3 + QStringList{"-s", "1", "restore", file}, sim.portDir());
        QVERIFY2(r.code == 1, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says) && r.err.contains("nothing was written"), qPrintable(r.err));
        QCOMPARE(SimReplies(sim), before);
    }

    // Every write shows its frames instead of sending them, though the module
    // is there to be reached.
    void dryRun_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("frames"); // without CRC
        // The module backed up has all offsets at 0. The frames start with 05 because the dry run
        // is told station 5, while the module that answers is at 1.
        const QString offsets = "05 10 01 F4 00 08 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
        QTest::newRow("restore") << QStringList{"restore", "BACKUP"}
                                 << QStringList{offsets, "05 06 02 58 00 00", "05 06 00 22 00 00",
                                                "05 06 00 23 00 00", "05 06 00 1F 00 05"};
        // The station comes after the other settings, and its value 1 is the one in the backup,
        // not the 5 the frames are addressed to.
        QTest::newRow("restore --with-station")
            << QStringList{"restore", "BACKUP", "--with-station"}
            << QStringList{offsets, "05 06 02 58 00 00", "05 06 00 22 00 00", "05 06 00 23 00 00",
                           "05 06 00 1F 00 05", "05 06 00 1E 00 01"};
        // The restart has to be the last frame, since station and rate count only from then on and
        // a write sent after it might no longer find the module.
        QTest::newRow("restore --restart")
            << QStringList{"restore", "BACKUP", "--restart"}
            << QStringList{offsets, "05 06 02 58 00 00", "05 06 00 22 00 00", "05 06 00 23 00 00",
                           "05 06 00 1F 00 05", "05 06 00 25 55 AA"};
        QTest::newRow("set-offset") << QStringList{"set-offset", "4", "-0.4"} << QStringList{"05 06 01 F7 FF FC"};
        QTest::newRow("set-offsets") << QStringList{"set-offsets", "0", "0", "0", "0", "0", "0", "0", "0"}
                                     << QStringList{offsets};
        QTest::newRow("set --restart") << QStringList{"set", "baud=19200", "--restart"}
                                       << QStringList{"05 06 00 1F 00 06", "05 06 00 25 55 AA"};
        QTest::newRow("restart") << QStringList{"restart"} << QStringList{"05 06 00 25 55 AA"};
    }
    void dryRun()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, frames);
        SimProcess sim({"--address", "1"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString file = dir.filePath("a.json");
        CtlResult r = RunCtl(port3 + QStringList{"-s", "1", "backup", file}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        args.replaceInStrings("BACKUP", file);
        const QString statusBefore = status(sim);
        QStringList want;
        for (const QString &f : frames)
            want << QString::fromLatin1(WithTestCrc(hexBytes(qPrintable(f))).toHex(' ').toUpper());

        r = RunCtl(port3 + QStringList{"-s", "5", "--dry-run"} + args, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QStringList shown;
        // A line shows the frame, four blanks and then more text. The bytes of a frame are one
        // blank apart, so cutting at four blanks cannot shorten it.
        for (const QString &line : r.out.trimmed().split('\n'))
            shown << line.section("    ", 0, 0);
        QCOMPARE(shown, want);

        r = RunCtl(port3 + QStringList{"-s", "5", "--dry-run", "--json"} + args, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.json().value("dry_run"), QJsonValue(true));
        shown.clear();
        for (const QJsonValue &f : r.json().value("frames").toArray())
            shown << f.toObject().value("frame").toString();
        QCOMPARE(shown, want);
        // Compared after both dry runs: neither the text nor the JSON form may send anything, not
        // even a read to prepare the restore.
        QCOMPARE(status(sim), statusBefore);
    }

    // Under --json a failure is one document with the status and the message.
    void jsonFailure()
    {
        SimProcess sim({"--address", "1", "--no-answer"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(port3 + QStringList{"--retries", "0", "-s", "1", "set-offset", "1", "0.5", "--json"},
                                   sim.portDir());
        QCOMPARE(r.code, 2);
        const QJsonObject doc = r.json();
        QCOMPARE(doc.value("status").toString(), "no-answer");
        QVERIFY2(doc.value("error").toString().contains("no answer"), qPrintable(r.out));
        // The write that got no answer is still listed, as it was attempted. In restoreStation the
        // list is empty because the refusal came before any write.
        QCOMPARE(doc.value("writes").toArray().size(), 1);
        // One line break means that the document is on a single line, with no other output before
        // or after it.
        QCOMPARE(r.out.count('\n'), 1);
    }

    // A write answered too late failed, but the module heard it: said so.
    void lateWrite()
    {
        // The reply comes after 1.5 seconds, later than tq84ctl waits by default, and --retries 0
        // keeps it from sending the write again. The status is 2 as for no answer at all, so only
        // the message tells the two cases apart.
        SimProcess sim({"--address", "1", "--delay", "1500"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(port3 + QStringList{"--retries", "0", "-s", "1", "set-offset", "1", "0.4"}, sim.portDir());
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("offset CH1 = 0.4: station 1 answered later than") &&
                     r.err.contains("\n  the module answered, only late: it most likely holds the new value"),
                 qPrintable(r.err));
        QCOMPARE(get(sim, 0x1F4), 4);
    }

    // A signal while a write waits for its reply: the reply is waited for,
    // nothing after it is sent, and what was written and what not is said.
    void signalInAWrite_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("sentBeforeSignal"); // the request under way
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("says");
        QTest::addColumn<Holds>("holds"); // register -> value afterwards
        const QString restoreFirst = "rx 01 10 01 F4"; // the offsets, the first write
        // The backup's -0.3 is held as 65533, and get() returns registers unsigned, hence the
        // quint16. The registers of the writes not sent must still have the module's old values:
        // 0, 0 and rate index 5.
        QTest::newRow("restore, Ctrl-C in the first write")
            << QStringList{"restore", "BACKUP"} << restoreFirst << int(SIGINT)
            << "ended by Ctrl-C: offsets written, sensor, stop, parity and baud not: the module holds a mix of old "
               "and new values; restore again"
            << Holds{{0x1F4, 15}, {0x1FB, quint16(-3)}, {0x258, 0}, {0x23, 0}, {0x1F, 5}};
        // The stop register is left out of the list on purpose of the comparison: old and new
        // value are both 0 there, so it would prove nothing. The sensor at 1 and the parity still
        // at 0 mark where the restore ended.
        QTest::newRow("restore, SIGTERM in the third write")
            << QStringList{"restore", "BACKUP"} << "rx 01 06 00 22" << int(SIGTERM)
            << "ended by SIGTERM: offsets, sensor and stop written, parity and baud not: the module holds a mix "
               "of old and new values; restore again"
            << Holds{{0x1F4, 15}, {0x258, 1}, {0x23, 0}, {0x1F, 5}};
        // The first request of a restore is a read of station and rate. A signal there must end
        // the run before the offsets, and the message must not speak of a mix of values.
        QTest::newRow("restore --json, SIGHUP before any write")
            << QStringList{"restore", "BACKUP", "--json"} << "rx 01 03 00 1E" << int(SIGHUP)
            << "ended by SIGHUP: nothing was written" << Holds{{0x1F4, 0}, {0x258, 0}};
        // Here the setting is complete and only the restart is missing, so the advice is to send
        // the restart, not to repeat the command.
        QTest::newRow("set --restart, Ctrl-C in the last write")
            << QStringList{"set", "sensor=pt1000", "--restart"} << "rx 01 06 02 58" << int(SIGINT)
            << "ended by Ctrl-C: sensor written, the restart not sent (tq84ctl restart sends it)"
            << Holds{{0x258, 1}};
    }
    void signalInAWrite()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, sentBeforeSignal);
        QFETCH(int, signal);
        QFETCH(QString, says);
        QFETCH(Holds, holds);
        // Every reply comes late enough for the signal to land while it is awaited.
        SlowRun run(300, QStringList{"--timeout", "3000", "-s", "1"} + args);
        QVERIFY2(run.ctl, qPrintable(run.sim.error()));
        const qsizetype seen = run.waitFor(sentBeforeSignal);
        QVERIFY(seen >= 0);
        ::kill(pid_t(run.ctl->processId()), signal);
        const CtlResult r = FinishCtl(*run.ctl);
        // tq84ctl ends by itself here, with the shell's usual status for a signal: 130 for SIGINT,
        // 143 for SIGTERM. Ended by the signal directly, as in signalEndsAtOnce, the process would
        // have no such status.
        QCOMPARE(r.code, 128 + signal);
        QVERIFY2(r.err.contains("tq84ctl: " + says + "\n"), qPrintable(r.err));
        // The request under way got its reply (and its read-back), and no
        // write went out after it.
        const QString after = run.sim.error().mid(seen).section(u'\n', 1);
        QVERIFY2(!after.contains(QRegularExpression("rx 01 (06|10) ")), qPrintable(after));
        for (auto it = holds.begin(); it != holds.end(); ++it)
            QVERIFY2(get(run.sim, it.key()) == it.value(),
                     qPrintable(QStringLiteral("register %1: %2, not %3")
                                    .arg(it.key())
                                    .arg(get(run.sim, it.key()))
                                    .arg(it.value())));
        if (args.contains("--json")) {
            QCOMPARE(r.json().value("status").toString(), QStringLiteral("interrupted"));
            QCOMPARE(r.json().value("signal").toInt(), signal);
        }
        QVERIFY2(run.locksGone(), qPrintable(run.lockPath()));
    }

    // A command that only reads ends at once on a signal, and a second
    // signal ends a write at once: either way the port's lock file goes.
    void signalEndsAtOnce_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("count"); // of signals
        QTest::newRow("temps, one SIGTERM") << QStringList{"temps"} << int(SIGTERM) << 1;
        QTest::newRow("read, one SIGHUP") << QStringList{"read"} << int(SIGHUP) << 1;
        // A restore counts as a writing command from its start, even though its first request only
        // reads. One signal would let it wait for the reply, so it takes the second to end it at
        // once.
        QTest::newRow("restore, Ctrl-C twice") << QStringList{"-s", "1", "restore", "BACKUP"} << int(SIGINT) << 2;
    }
    void signalEndsAtOnce()
    {
        QFETCH(QStringList, args);
        QFETCH(int, signal);
        QFETCH(int, count);
        // The reply is due after 4 seconds and the timeout is 8, so neither can end the run within
        // the 3 seconds allowed below.
        SlowRun run(4000, QStringList{"--timeout", "8000"} + args);
        QVERIFY2(run.ctl, qPrintable(run.sim.error()));
        // "rx 0" fits the first byte of any request sent here, to station 00 as well as to 01.
        // Waiting for it makes sure that the signal comes while a reply is awaited and not during
        // startup.
        QVERIFY(run.waitFor("rx 0") >= 0);
        // Without this check the test for removed lock files at the end would also pass if no lock
        // had ever been taken.
        QVERIFY2(QFile::exists(run.lockPath()), qPrintable(run.lockPath()));
        QElapsedTimer clock;
        clock.start();
        // The pause after each signal matters: two equal signals pending at the same time are
        // merged into one, and the restore would then see only the first.
        for (int i = 0; i < count; ++i) {
            ::kill(pid_t(run.ctl->processId()), signal);
            QTest::qWait(50);
        }
        // The process may already have been noticed as finished during the pauses, and
        // waitForFinished() returns false for a process that is no longer running, so the state is
        // asked first.
        QVERIFY(run.ctl->state() == QProcess::NotRunning || run.ctl->waitForFinished(20000));
        // Ended by the signal itself, well before the reply was due.
        QCOMPARE(run.ctl->exitStatus(), QProcess::CrashExit);
        // For a process ended by a signal QProcess gives the bare signal number on Unix, such as 2
        // for SIGINT, without the 128 that signalInAWrite expects.
        QCOMPARE(run.ctl->exitCode(), signal);
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(run.locksGone(), qPrintable(run.lockPath()));
    }
};

// Sets up an application object without a GUI, which the process handling and the waiting here
// need no more than. The .moc file has to be included after the class, because a Q_OBJECT class
// defined in a source file has its generated code compiled there.
QTEST_GUILESS_MAIN(TestCtlWrite)
#include "tst_ctl_write.moc"

// tq84ctl's writing commands end to end against the simulated module: every
// write lands and is read back, a restart is confirmed at the new settings, a
// backup clones onto another module, and a bad backup writes nothing.

#include "CtlRun.h"
#include "SimProcess.h"
#include "module/Map.h"
#include "support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

namespace {

const QStringList port3{QStringLiteral("-p"), QStringLiteral("3")};

// An unreadable reply gives a value no register holds, signed or not, so a
// comparison with it fails.
constexpr int Unreadable = -100000;

int get(SimProcess &sim, int reg)
{
    bool ok = false;
    const int v = sim.command(QStringLiteral("get %1").arg(reg)).toInt(&ok);
    return ok ? v : Unreadable;
}

int getSigned(SimProcess &sim, int reg)
{
    const int v = get(sim, reg);
    return v == Unreadable ? v : qint16(quint16(v));
}

// Every register a read may return, as the simulator holds it; the
// temperatures are left out, they are not settings.
QMap<int, int> settingRegisters(SimProcess &sim)
{
    QMap<int, int> regs;
    for (const tq84::RegisterInfo &r : tq84::RegisterMap())
        if (r.readable && r.field != tq84::Field::Temperatures)
            for (int i = 0; i < r.count; ++i)
                regs.insert(r.reg + i, get(sim, r.reg + i));
    return regs;
}

QString status(SimProcess &sim)
{
    return sim.command(QStringLiteral("status"));
}

QByteArray hexBytes(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

} // namespace

class TestCtlWrite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    void offsets()
    {
        SimProcess sim({"--address", "4"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlResult r = RunCtl(port3 + QStringList{"-s", "4", "set-offset", "2", "-0.5"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("read back"), qPrintable(r.out));
        QCOMPARE(getSigned(sim, 0x01F5), -5);

        r = RunCtl(port3 + QStringList{"-s", "4", "set-offsets", "1", "-2", "0.3", "0", "-12.8", "12.7", "0",
                                       "-0.1", "--json"},
                   sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const int expected[] = {10, -20, 3, 0, -128, 127, 0, -1};
        for (int ch = 0; ch < 8; ++ch)
            QCOMPARE(getSigned(sim, 0x01F4 + ch), expected[ch]);
        const QJsonArray writes = r.json().value("writes").toArray();
        QCOMPARE(writes.size(), 1);
        QCOMPARE(writes[0].toObject().value("status").toString(), "ok");
    }

    void broadcast()
    {
        SimProcess sim({"--address", "4"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r =
            RunCtl(port3 + QStringList{"-s", "0", "--broadcast", "set-offset", "1", "1.5"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(getSigned(sim, 0x01F4), 15);
    }

    // Several modules on one line: each station is its own, and station 0
    // is a collision there.
    void severalStations()
    {
        SimProcess sim({"--no-drift", "--module", "address=1,temp=1=20.5", "--module", "address=2,temp=1=18.5"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlResult r = RunCtl(port3 + QStringList{"-s", "2", "temps", "1"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("CH1  18.5\n"));
        r = RunCtl(port3 + QStringList{"-s", "1", "set-offset", "1", "0.5"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(sim.command("module 1 get 0x1F4"), QStringLiteral("5"));
        QCOMPARE(sim.command("module 2 get 0x1F4"), QStringLiteral("0"));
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
        QCOMPARE(get(sim, 0x0022), 2);
        QCOMPARE(get(sim, 0x0023), 1);

        r = RunCtl(port3 + QStringList{"-s", "1", "set", "station=9", "baud=19200", "--restart", "--json"},
                   sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(status(sim).startsWith("address 9 baud-index 6 baud 19200"), qPrintable(status(sim)));
        const QJsonObject answers = r.json().value("answers").toObject();
        QCOMPARE(answers.value("station").toInt(), 9);
        QCOMPARE(answers.value("baud").toInt(), 19200);
        QCOMPARE(answers.value("parity").toString(), "odd");
        QCOMPARE(answers.value("stop").toString(), "2");

        // Written without --restart, the new rate counts from the restart,
        // which then finds the module there.
        r = RunCtl(port3 + QStringList{"-b", "19200", "--stop", "2", "-s", "9", "set", "baud=9600"},
                   sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(status(sim).startsWith("address 9 baud-index 6"));
        r = RunCtl(port3 + QStringList{"-b", "19200", "--stop", "2", "-s", "9", "restart"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("station 9, 9600 baud"), qPrintable(r.out));
        QVERIFY(status(sim).startsWith("address 9 baud-index 5"));
    }

    void restartWithoutAnswer()
    {
        SimProcess sim({"--address", "2", "--no-answer"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(port3 + QStringList{"-s", "2", "restart"}, sim.portDir());
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("no answer"), qPrintable(r.err));
    }

    // The module acknowledges the write but holds another value.
    void readBackDiffers()
    {
        PtyPeer line;
        QVERIFY(line.isReady());
        const auto p = StartCtl({"-p", "1", "-s", "1", "set-offset", "1", "0.5"}, line.portDir());
        const QByteArray write = line.read(8);
        QCOMPARE(write, WithTestCrc(hexBytes("01 06 01 F4 00 05")));
        line.write(write);
        QCOMPARE(line.read(8), WithTestCrc(hexBytes("01 03 01 F4 00 01")));
        line.write(WithTestCrc(hexBytes("01 03 02 00 04")));
        const CtlResult r = FinishCtl(*p);
        QCOMPARE(r.code, 3);
        QVERIFY2(r.err.contains("reads back 0.4"), qPrintable(r.err));
    }

    void refusedWrite()
    {
        PtyPeer line;
        QVERIFY(line.isReady());
        const auto p = StartCtl({"-p", "1", "-s", "1", "set", "sensor=pt1000"}, line.portDir());
        QCOMPARE(line.read(8), WithTestCrc(hexBytes("01 06 02 58 00 01")));
        line.write(WithTestCrc(hexBytes("01 86 03")));
        const CtlResult r = FinishCtl(*p);
        QCOMPARE(r.code, 3);
        QVERIFY2(r.err.contains("illegal data value"), qPrintable(r.err));
    }

    // One module's configuration onto the next.
    void backupAndRestore()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("a.json");
        SimProcess a({"--address", "3", "--baud-index", "5", "--stop-index", "1", "--parity-index", "2",
                      "--sensor", "1", "--id", "4660", "--offset", "1=1.5", "--offset", "8=-0.3"},
                     "COM3");
        QVERIFY2(a.isReady(), qPrintable(a.error()));
        CtlResult r = RunCtl(port3 + QStringList{"backup", file}, a.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject backup = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(backup.value("version").toInt(), 1);
        QCOMPARE(backup.value("id").toInt(), 4660);
        QCOMPARE(backup.value("station").toInt(), 3);
        QCOMPARE(backup.value("baud_index").toInt(), 5);
        QCOMPARE(backup.value("stop_index").toInt(), 1);
        QCOMPARE(backup.value("parity_index").toInt(), 2);
        QCOMPARE(backup.value("sensor_index").toInt(), 1);
        QCOMPARE(backup.value("offsets").toArray(), (QJsonArray{1.5, 0, 0, 0, 0, 0, 0, -0.3}));
        QCOMPARE(backup.value("line").toObject().value("baud").toInt(), 9600);
        QVERIFY(QDateTime::fromString(backup.value("time").toString(), Qt::ISODateWithMs).isValid());

        SimProcess b({"--address", "1", "--id", "1"}, "COM3");
        QVERIFY2(b.isReady(), qPrintable(b.error()));
        r = RunCtl(port3 + QStringList{"-s", "1", "restore", file}, b.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QMap<int, int> want = settingRegisters(a);
        want[0x0021] = 1; // the random ID is the module's own
        QCOMPARE(settingRegisters(b), want);

        // The restart takes the restored station.
        r = RunCtl(port3 + QStringList{"-s", "1", "--stop", "2", "restart"}, b.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(status(b).startsWith("address 3 "));
    }

    void damagedRestore_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("says");
        const QByteArray good =
            R"({"format": "tq84-backup", "version": 1, "time": "2026-12-31T08:00:00.125+01:00",
 "line": {"port": "COM4", "baud": 9600, "parity": "none", "stop": 1, "station": 0},
 "id": 4660, "station": 3, "baud_index": 6, "baud": 19200, "stop_index": 0, "stop": "1",
 "parity_index": 1, "parity": "odd", "sensor_index": 1, "sensor": "pt1000",
 "offsets": [1.5, 0, 0, 0, 0, 0, 0, -0.3]})";
        QTest::newRow("cut short") << good.left(good.size() / 2) << "not JSON";
        QTest::newRow("offset out of range") << QByteArray(good).replace("[1.5,", "[13.5,") << "CH1";
        QTest::newRow("last offset missing") << QByteArray(good).replace(", -0.3]", "]") << "eight";
        QTest::newRow("43000 baud") << QByteArray(good).replace("\"baud_index\": 6", "\"baud_index\": 8")
                                    << "baud_index";
        QTest::newRow("station 300") << QByteArray(good).replace("\"station\": 3", "\"station\": 300")
                                     << "station";
        QTest::newRow("newer version")
            << QByteArray(good).replace("\"version\": 1", "\"version\": 2") << "version";
        QTest::newRow("empty file") << QByteArray() << "not JSON";
        QTest::newRow("the good file, as a check") << good << "";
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

    void dryRun()
    {
        SimProcess sim({"--address", "1"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString file = dir.filePath("a.json");
        CtlResult r = RunCtl(port3 + QStringList{"-s", "1", "backup", file}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QString statusBefore = status(sim);
        // The frames are only shown, though the module is there to be reached.
        r = RunCtl(port3 + QStringList{"-s", "5", "restore", file, "--dry-run"}, sim.portDir());
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(status(sim), statusBefore);
        const QStringList lines = r.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 6); // the offsets, then sensor, stop, parity, baud, station
        QVERIFY2(
            lines[0].startsWith(QString::fromLatin1(
                WithTestCrc(hexBytes("05 10 01 F4 00 08 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"))
                    .toHex(' ')
                    .toUpper())),
            qPrintable(lines[0]));
        QVERIFY2(lines[5].startsWith(
                     QString::fromLatin1(WithTestCrc(hexBytes("05 06 00 1E 00 01")).toHex(' ').toUpper())),
                 qPrintable(lines[5]));
    }
};

QTEST_GUILESS_MAIN(TestCtlWrite)
#include "tst_ctl_write.moc"

// tq84ctl calibrate end to end against the simulated module: the offsets
// land and the module then reads the reference, a second run changes
// nothing, refused channels keep their offsets and say why, a module that
// takes its time to settle is caught by the residual, and the certificate.

#include "CtlRun.h"
#include "SimProcess.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

const QStringList port3{QStringLiteral("-p"), QStringLiteral("3")};
// Quick readings: the simulator holds still unless told otherwise.
const QStringList quick{"--samples", "3", "--interval", "0.02", "--settle", "0"};
constexpr int RegOffset = 0x01F4;

int offsetOf(SimProcess &sim, int ch)
{
    bool ok = false;
    const int v = sim.command(QStringLiteral("get %1").arg(RegOffset + ch - 1)).toInt(&ok);
    return ok ? qint16(quint16(v)) : -100000;
}

// The module of most cases: CH1 reads 25.3 without offset, CH2 24.6 with +0.2
// in it, CH3 is off by 15 degrees, CH4 faulty.
QStringList moduleArgs()
{
    return {"--address", "5",        "--id",   "884",      "--no-drift", "--temp",  "1=25.3", "--temp",
            "2=24.4",    "--offset", "2=0.2",  "--temp",   "3=40.0",     "--fault", "4",      "--temp",
            "5=25.0",    "--temp",   "6=24.9", "--temp",   "7=25.1",     "--temp",  "8=26.0"};
}

CtlResult calibrate(SimProcess &sim, const QStringList &args)
{
    return RunCtl(port3 + QStringList{"-s", "5", "calibrate"} + args, sim.portDir());
}

} // namespace

class TestCtlCalibrate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set");
        QFile other(m_dir.filePath("other.csv"));
        QVERIFY(other.open(QIODevice::WriteOnly) && other.write("a,b\n1,2\n") == 8);
    }

    // The new offset adds the difference to the one in force, so a
    // non-zero start is not compounded, and a second run finds nothing to do.
    void oneChannelTwice()
    {
        SimProcess sim(moduleArgs(), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlResult r = calibrate(sim, QStringList{"2", "--ref", "25.0"} + quick);
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
        QCOMPARE(offsetOf(sim, 2), 6);
        QCOMPARE(offsetOf(sim, 1), 0);
        QVERIFY2(r.out.contains("offset CH2 = 0.6: written and read back"), qPrintable(r.out));
        QVERIFY2(r.out.contains(QRegularExpression("CH2 +24.60 +0.0 +0.2 +0.6 +\\+0.4 +25.00 +0.00")),
                 qPrintable(r.out));
        const int replies = SimReplies(sim);
        r = calibrate(sim, QStringList{"2", "--ref", "25.0"} + quick);
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
        QVERIFY2(r.out.contains("no offset changes: nothing was written"), qPrintable(r.out));
        QCOMPARE(offsetOf(sim, 2), 6);
        // Settings, offsets and the readings: nothing more.
        QCOMPARE(SimReplies(sim) - replies, 3 + 1 + 3);
    }

    // Ctrl-C while the offsets' write waits for its reply: the write is
    // finished and read back, and nothing is measured after it.
    void signalInTheWrite()
    {
        SimProcess sim(moduleArgs() + QStringList{"--delay", "300", "--verbose"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const auto ctl = StartCtl(port3 + QStringList{"-s", "5", "calibrate", "2", "--ref", "25.0"} + quick,
                                  sim.portDir());
        const QString write = "rx 05 06 01 F5";
        QVERIFY(QTest::qWaitFor([&] { return sim.error().contains(write); }, 20000));
        const qsizetype seen = sim.error().indexOf(write);
        ::kill(pid_t(ctl->processId()), SIGINT);
        const CtlResult r = FinishCtl(*ctl);
        QCOMPARE(r.code, 130);
        QVERIFY2(r.err.contains("tq84ctl: ended by Ctrl-C: the offsets were written, but not measured again\n"),
                 qPrintable(r.err));
        QVERIFY2(r.out.contains("offset CH2 = 0.6: written and read back"), qPrintable(r.out));
        QCOMPARE(offsetOf(sim, 2), 6);
        const QString after = sim.error().mid(seen);
        QVERIFY2(after.contains("rx 05 03 01 F5") && !after.contains("rx 05 03 00 28"), qPrintable(after));
    }

    // Every channel in one request; the refused ones stay as they were and
    // are named, with the cause, in the table and the status.
    void allChannels()
    {
        SimProcess sim(moduleArgs(), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = calibrate(sim, QStringList{"all", "--ref", "25.0", "--json"} + quick);
        QVERIFY2(r.code == 3, qPrintable(r.err + r.out));
        const int expected[] = {-3, 6, 0, 0, 0, 1, -1, -10};
        for (int ch = 1; ch <= 8; ++ch)
            QCOMPARE(offsetOf(sim, ch), expected[ch - 1]);
        const QJsonObject doc = r.json();
        QCOMPARE(doc.value("write").toObject().value("what").toString(),
                 QStringLiteral("offsets = -0.3 0.6 0.0 0.0 0.0 0.1 -0.1 -1.0"));
        QCOMPARE(doc.value("refused").toArray(), (QJsonArray{3, 4}));
        QCOMPARE(doc.value("residual_above").toArray(), QJsonArray());
        const QJsonArray rows = doc.value("channels").toArray();
        QCOMPARE(rows.size(), 8);
        QCOMPARE(rows[2].toObject().value("status").toString(), "out-of-range");
        QVERIFY(rows[2].toObject().value("why").toString().contains("in the bath"));
        QCOMPARE(rows[3].toObject().value("status").toString(), "fault");
        QCOMPARE(rows[0].toObject().value("residual").toDouble(), 0.0);
        QVERIFY2(r.err.contains("CH3, CH4 refused"), qPrintable(r.err));
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("why");
        QTest::newRow("out of range, low") << QStringList{"--temp", "1=40.0"} << QStringList{"--ref", "25.0"}
                                           << "would be needed";
        QTest::newRow("out of range, high") << QStringList{"--temp", "1=10.0", "--offset", "1=2.0"}
                                            << QStringList{"--ref", "25.0"} << "would be needed";
        QTest::newRow("wrong sensor type") << QStringList{"--temp", "1=300.0"} << QStringList{"--ref", "25.0"}
                                           << "sensor type";
        QTest::newRow("faulty") << QStringList{"--fault", "1"} << QStringList{"--ref", "25.0"} << "broken wire";
        // Readings off by up to half a degree either way move more than 0.3.
        QTest::newRow("unsettled") << QStringList{"--noise", "0.5"}
                                   << QStringList{"--ref", "25.0", "--samples", "20"} << "not settled";
    }
    void refused()
    {
        QFETCH(QStringList, simArgs);
        QFETCH(QStringList, args);
        QFETCH(QString, why);
        SimProcess sim(QStringList{"--address", "5", "--no-drift"} + simArgs, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const int before = offsetOf(sim, 1);
        const CtlResult r = calibrate(sim, QStringList{"1", "--interval", "0.02"} + args);
        QCOMPARE(r.code, 3);
        QVERIFY2(r.out.contains("refused: ") && r.out.contains(why), qPrintable(r.out));
        QVERIFY2(r.err.contains("CH1 refused"), qPrintable(r.err));
        QCOMPARE(offsetOf(sim, 1), before);
    }

    // --force takes an unsettled channel all the same, and says so.
    void forced()
    {
        SimProcess sim({"--address", "5", "--no-drift", "--noise", "0.5", "--temp", "1=24.0"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = calibrate(sim, {"1", "--ref", "25.0", "--samples", "20", "--interval", "0.01", "--settle",
                                            "0", "--force", "--json"});
        QVERIFY2(r.code == 0 || r.code == 3, qPrintable(r.err));
        QCOMPARE(r.json().value("channels").toArray()[0].toObject().value("status").toString(),
                 r.code == 0 ? "forced" : "residual");
        QVERIFY(qAbs(offsetOf(sim, 1) - 10) <= 3);
    }

    // A module whose reading takes 1.5 s to follow a new offset: measured
    // again at once it is off, and the channel is named; given its time, it is not.
    void settle_data()
    {
        QTest::addColumn<QString>("settle");
        QTest::addColumn<int>("code");
        QTest::newRow("measured at once") << "0" << 3;
        QTest::newRow("given 2 s") << "2" << 0;
    }
    void settle()
    {
        QFETCH(QString, settle);
        QFETCH(int, code);
        SimProcess sim({"--address", "5", "--no-drift", "--settle", "1500", "--temp", "1=24.0"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r =
            calibrate(sim, {"1", "--ref", "25.0", "--samples", "3", "--interval", "0.05", "--settle", settle});
        QVERIFY2(r.code == code, qPrintable(r.err + r.out));
        QCOMPARE(offsetOf(sim, 1), 10);
        if (code == 3)
            QVERIFY2(r.err.contains("CH1: more than 0.1 off the reference"), qPrintable(r.err));
    }

    void dryRun()
    {
        SimProcess sim(moduleArgs(), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r =
            calibrate(sim, QStringList{"1-2", "--ref", "25.0", "--dry-run"} + quick);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.contains("dry run: nothing was written"));
        QVERIFY(r.out.contains(QRegularExpression("CH1 +25.30 +0.0 +0.0 +-0.3")));
        QCOMPARE(offsetOf(sim, 1), 0);
    }

    // The certificate: a header once, a row per channel and run, appended.
    void record()
    {
        SimProcess sim(moduleArgs(), "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString path = dir.filePath("cert.csv");
        for (int run = 0; run < 2; ++run) {
            const CtlResult r =
                calibrate(sim, QStringList{"1", "3", "--ref", "25.0", "--record", path, "--by", "J. Smith"} + quick);
            QCOMPARE(r.code, 3); // CH3 is out of range
            if (run == 0) {
                // A row torn by a full disk is dropped before the next run's rows.
                QFile torn(path);
                QVERIFY(torn.open(QIODevice::Append));
                QVERIFY(torn.write("2026-12-31T12:00:00.000+00:00,884,5,1,25") > 0);
            } else {
                QVERIFY2(r.err.contains("its last row was incomplete; 40 bytes cut off"), qPrintable(r.err));
            }
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[0], QStringLiteral("time,id,station,channel,reference,mean_before,spread,old_offset,new_offset,"
                                          "mean_after,residual,by,status"));
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d,884,5,1,25.0,"
                                    "25.30,0.0,0.0,-0.3,25.00,0.00,J. Smith,ok$")
                     .match(lines[1])
                     .hasMatch(),
                 qPrintable(lines[1]));
        QVERIFY2(lines[2].endsWith(",884,5,3,25.0,40.00,0.0,0.0,0.0,,,J. Smith,out-of-range"), qPrintable(lines[2]));
        QVERIFY2(lines[3].contains(",884,5,1,25.0,25.00,0.0,-0.3,-0.3,25.00,0.00,"), qPrintable(lines[3]));
    }

    // Two benches, one certificate: the second run is refused with the
    // holder's process before it sends anything, and the first one's rows
    // stay whole (a run rewrites its own rows once measured again).
    void twoRunsOneCertificate()
    {
        SimProcess first(moduleArgs(), "COM3");
        QVERIFY2(first.isReady(), qPrintable(first.error()));
        SimProcess second(moduleArgs(), "COM4", first.portDir());
        QVERIFY2(second.isReady(), qPrintable(second.error()));
        QTemporaryDir dir;
        const QString path = dir.filePath("cert.csv");
        const QStringList job{"-s", "5", "calibrate", "1", "--ref", "25.0", "--record", path,
                              "--samples", "2", "--interval", "0.02"};
        const auto a = StartCtl(port3 + job + QStringList{"--settle", "2"}, first.portDir());
        QString out;
        QVERIFY(QTest::qWaitFor(
            [&] {
                out += QString::fromUtf8(a->readAllStandardOutput());
                return out.contains("written and read back");
            },
            20000));
        const int replies = SimReplies(second);
        const CtlResult refused = RunCtl(QStringList{"-p", "4"} + job + QStringList{"--settle", "0"}, first.portDir());
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("cert.csv: in use by process %1").arg(a->processId())) &&
                     refused.err.contains("nothing was sent"),
                 qPrintable(refused.err));
        QCOMPARE(offsetOf(second, 1), 0);
        QCOMPARE(SimReplies(second) - replies, 0);

        QCOMPARE(FinishCtl(*a).code, 0);
        const CtlResult b = RunCtl(QStringList{"-p", "4"} + job + QStringList{"--settle", "0"}, first.portDir());
        QCOMPARE(b.code, 0);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(!bytes.contains('\0'));
        const QStringList lines = QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        for (int i = 1; i < 3; ++i)
            QVERIFY2(lines[i].contains(",884,5,1,25.0,25.30,0.0,0.0,-0.3,25.00,0.00,,ok"), qPrintable(lines[i]));
    }

    // What a new user gets wrong, and a certificate that cannot be written.
    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("no --ref") << QStringList{"-s", "5", "calibrate", "1"} << 1 << "needs --ref";
        QTest::newRow("bad channel") << QStringList{"-s", "5", "calibrate", "9", "--ref", "25"} << 1 << "channels";
        QTest::newRow("bad reference") << QStringList{"-s", "5", "calibrate", "1", "--ref", "warm"} << 1 << "--ref";
        QTest::newRow("no station") << QStringList{"calibrate", "1", "--ref", "25"} << 1 << "--station";
        QTest::newRow("two decimals in the reference")
            << QStringList{"-s", "5", "calibrate", "1", "--ref", "25.05"} << 1 << "at most one decimal";
        QTest::newRow("a reference out of range")
            << QStringList{"-s", "5", "calibrate", "1", "--ref", "9999"} << 1 << "-3276.8 ... 3276.7, not 9999";
        QTest::newRow("bad spread") << QStringList{"-s", "5", "calibrate", "1", "--ref", "25", "--max-spread", "-1"}
                                    << 1 << "--max-spread";
        // Rows sent where nothing keeps them would be lost.
        QTest::newRow("record a device")
            << QStringList{"-s", "5", "calibrate", "1", "--ref", "25", "--record", "/dev/full"} << 1
            << "/dev/full: a device; a certificate must be a file; nothing was sent";
        QTest::newRow("no such folder")
            << QStringList{"-s", "5", "calibrate", "1", "--ref", "25", "--record", m_dir.filePath("none/cert.csv")}
            << 1 << "No such file or directory; nothing was sent";
        QTest::newRow("--by without --record") << QStringList{"-s", "5", "calibrate", "1", "--ref", "25", "--by", "J. Smith"}
                                               << 1 << "without --record it has nowhere to go";
        QTest::newRow("--record with --dry-run")
            << QStringList{"-s", "5", "calibrate", "1", "--ref", "25", "--dry-run", "--record", m_dir.filePath("c.csv")}
            << 1 << "a dry run writes none: nothing was sent";
        QTest::newRow("not a certificate")
            << QStringList{"-s", "5", "calibrate", "1", "--ref", "25", "--record", m_dir.filePath("other.csv")}
            << 1 << "left as it is";
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        SimProcess sim({"--address", "5"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(port3 + args, sim.portDir());
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QCOMPARE(offsetOf(sim, 1), 0);
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestCtlCalibrate)
#include "tst_ctl_calibrate.moc"

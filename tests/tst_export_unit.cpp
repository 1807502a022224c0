// The packaged unit's file-system restrictions, as the kernel applies them
// (systemd does not run here): the collector in a mount namespace of its own
// where, as under ProtectSystem=strict, the folders are read-only but for the
// unit's ReadWritePaths=, with a private /tmp and the unit's umask. Its port's
// lock (and the share beside it) must be one other programs on the machine see.

#include "Broker.h"
#include "CtlRun.h"
#include "SimProcess.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

namespace
{

// The values of a directive in the packaged unit, each line's words.
QStringList directive(const QString &unit, const QString &name)
{
    QStringList values;
    const QRegularExpression line(QStringLiteral("(?m)^%1=(.*)$").arg(name));
    for (const QRegularExpressionMatch &m : line.globalMatch(unit))
        values += m.captured(1).split(u' ', Qt::SkipEmptyParts);
    return values;
}

// sh -c text that sets up the unit's view of the files, then runs command.
QString restricted(const QString &unit, bool readWritePaths, const QString &command)
{
    QStringList steps;
    if (readWritePaths)
        for (const QString &path : directive(unit, "ReadWritePaths"))
            steps << QStringLiteral("mount --bind %1 %1").arg(path);
    if (directive(unit, "ProtectSystem") == QStringList{"strict"})
        // Every folder a lock may go to (/var/lock is /run/lock), submounts kept.
        for (const char *folder : {"/run", "/var", "/etc"})
            steps << QStringLiteral("mount --rbind %1 %1 && mount -o remount,bind,ro %1").arg(folder);
    if (directive(unit, "PrivateTmp") == QStringList{"yes"}) {
        // A build under /tmp (a CI's clone) keeps its programs in sight: set
        // aside on /mnt, of this mount namespace only, and put back.
        const QString programs = QFileInfo(qEnvironmentVariable("TQ84CTL")).absolutePath();
        const bool underTmp = programs.startsWith(QLatin1String("/tmp/")) || programs.startsWith(QLatin1String("/var/tmp/"));
        if (underTmp)
            steps << QStringLiteral("mount --bind %1 /mnt").arg(programs);
        steps << "mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /var/tmp";
        if (underTmp)
            steps << QStringLiteral("mkdir -p %1 && mount --bind /mnt %1").arg(programs);
    }
    for (const QString &mask : directive(unit, "UMask"))
        steps << "umask " + mask;
    steps << "exec " + command;
    return steps.join(QStringLiteral(" && "));
}

} // namespace

class TestExportUnit : public QObject
{
    Q_OBJECT

    QString m_unit;

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set");
        const QString packaging = qEnvironmentVariable("TQ84_PACKAGING");
        QVERIFY2(!packaging.isEmpty(), "TQ84_PACKAGING is not set");
        QFile f(packaging + "/tq84-export@.service");
        QVERIFY(f.open(QIODevice::ReadOnly));
        m_unit = QString::fromUtf8(f.readAll());
        QVERIFY(!directive(m_unit, "ReadWritePaths").isEmpty());
        QProcess probe;
        probe.start("unshare", {"--mount", "--propagation", "private", "true"});
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP("no mount namespace for this user (unshare --mount)");
    }

    void lock_data()
    {
        QTest::addColumn<bool>("readWritePaths");
        QTest::addColumn<bool>("seen");
        QTest::newRow("as the unit has it") << true << true;
        // The fixture shows the fault it guards against: without the lock
        // folder the lock went into the private /tmp, and another program
        // got onto the held port.
        QTest::newRow("without its ReadWritePaths") << false << false;
    }

    // The collector polls under the restrictions, and tq84ctl outside finds
    // the port taken, by a lock it may read.
    void lock()
    {
        QFETCH(bool, readWritePaths);
        QFETCH(bool, seen);
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        // The link to the line is in a /tmp the collector does not see.
        const QString device = sim.devicePath();
        const QString ctl = qEnvironmentVariable("TQ84CTL");
        const QString command =
            QStringLiteral("%1 -p %2 export --interval 0.3 --prometheus 127.0.0.1:0").arg(ctl, device);
        QProcess collector;
        collector.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                                    restricted(m_unit, readWritePaths, command)});
        QVERIFY(collector.waitForStarted());
        QString err;
        int port = 0;
        QElapsedTimer clock;
        clock.start();
        const QRegularExpression started(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/"));
        while (!port && clock.elapsed() < 10000 && collector.state() != QProcess::NotRunning) {
            collector.waitForReadyRead(100);
            err += QString::fromUtf8(collector.readAllStandardError());
            if (const QRegularExpressionMatch m = started.match(err); m.hasMatch())
                port = m.captured(1).toInt();
        }
        QVERIFY2(port, qPrintable(err));
        // It polls: the station answered.
        bool up = false;
        const QRegularExpression answered(
            QStringLiteral("(?m)^tq84_up\\{.*,port=\"%1\",station=\"0\",name=\"[^\"]*\"\\} 1$")
                .arg(QRegularExpression::escape(device)));
        for (clock.restart(); !up && clock.elapsed() < 10000; QTest::qWait(100))
            up = answered.match(QString::fromUtf8(HttpGet(port).value_or(QByteArray()))).hasMatch();
        QVERIFY2(up, qPrintable(err + QString::fromUtf8(collector.readAllStandardError())));

        // Seen, it is taken or shared, never opened beside the collector.
        const CtlResult outside = RunCtl({"-p", device, "temps"});
        const bool found = outside.err.contains("shared by tq84ctl export") || outside.err.contains("busy");
        QVERIFY2(found == seen, qPrintable(outside.err + outside.out));
        const QString lockPath = "/run/lock/LCK.." + device.mid(5).replace(u'/', u'_');
        if (seen) {
            // Readable by others, whatever the unit's umask.
            struct stat st{};
            QCOMPARE(::stat(QFile::encodeName(lockPath).constData(), &st), 0);
            QCOMPARE(st.st_mode & 0777, mode_t(0644));
        } else {
            QVERIFY2(outside.code == 0, qPrintable(outside.err));
            QVERIFY(!QFile::exists(lockPath));
        }
        // Stopped as systemd stops it: the summary, and the lock gone with it.
        collector.terminate();
        QVERIFY(collector.waitForFinished(10000));
        err += QString::fromUtf8(collector.readAllStandardError());
        QVERIFY2(err.contains("ended by SIGTERM"), qPrintable(err));
        QVERIFY2(!QFile::exists(lockPath), qPrintable(lockPath));
    }
};

QTEST_GUILESS_MAIN(TestExportUnit)
#include "tst_export_unit.moc"

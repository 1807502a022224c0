// The packaged units, the site's (every line of one file) and a line's (an
// instance per line): as systemd reads and rates them, the devices they let
// the collector open, and their file-system restrictions as the kernel
// applies them (systemd does not run here): the collector in a mount
// namespace of its own where, as under ProtectSystem=strict, the folders are
// read-only but for the unit's ReadWritePaths=, with a private /tmp and the
// unit's umask. Its ports' locks (and the shares beside them) must be ones
// other programs on the machine see.

#include "Broker.h"
#include "CtlRun.h"
#include "SimProcess.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fnmatch.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether the unit lets the collector open the character devices of this
// driver (its name in /proc/devices), as systemd matches DeviceAllow=.
bool deviceAllowed(const QString &unit, const QString &driver)
{
    const QStringList words = directive(unit, "DeviceAllow");
    for (qsizetype i = 0; i + 1 < words.size(); i += 2)
        if (words[i].startsWith(QLatin1String("char-")) && words[i + 1].contains(u'r') && words[i + 1].contains(u'w') &&
            ::fnmatch(words[i].mid(5).toUtf8().constData(), driver.toUtf8().constData(), 0) == 0)
            return true;
    return false;
}

// The unit's ExecStart= as this build runs it: this build's program, and the
// settings systemd would put in.
QString execStart(const QString &unit, const QMap<QString, QString> &settings)
{
    QString command = directive(unit, "ExecStart").join(u' ');
    command.replace(QLatin1String("/usr/bin/tq84ctl"), qEnvironmentVariable("TQ84CTL"));
    for (auto it = settings.begin(); it != settings.end(); ++it)
        command.replace(it.key(), it.value());
    return command;
}

// A user of the range systemd gives DynamicUser= its users from, unknown to
// the machine as they are.
constexpr uid_t DynamicUid = 61984;

// sh -c text that sets up the unit's view of the files, then runs command;
// with asItsUser, as DynamicUser= and SupplementaryGroups= run it.
QString restricted(const QString &unit, bool readWritePaths, const QString &command, bool asItsUser = false)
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
    QString as;
    if (asItsUser) {
        QStringList gids;
        for (const QString &name : directive(unit, "SupplementaryGroups"))
            if (const group *g = ::getgrnam(name.toUtf8().constData()))
                gids << QString::number(g->gr_gid);
        as = QStringLiteral("setpriv --reuid %1 --regid %1 --groups %2 --inh-caps=-all --bounding-set=-all "
                            "--no-new-privs -- ")
                 .arg(DynamicUid)
                 .arg(gids.join(u','));
    }
    steps << "exec " + as + command;
    return steps.join(QStringLiteral(" && "));
}

} // namespace

class TestExportUnit : public QObject
{
    Q_OBJECT

    QMap<QString, QString> m_units; // file name: text
    bool m_namespaces = false;

    static void unitRows()
    {
        QTest::addColumn<QString>("unit");
        QTest::newRow("the site's") << QStringLiteral("tq84-export.service");
        QTest::newRow("a line's") << QStringLiteral("tq84-export@.service");
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set");
        const QString packaging = qEnvironmentVariable("TQ84_PACKAGING");
        QVERIFY2(!packaging.isEmpty(), "TQ84_PACKAGING is not set");
        for (const char *name : {"tq84-export.service", "tq84-export@.service"}) {
            QFile f(packaging + u'/' + QLatin1String(name));
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
            m_units.insert(QLatin1String(name), QString::fromUtf8(f.readAll()));
            QVERIFY(!directive(m_units.value(name), "ReadWritePaths").isEmpty());
        }
        QProcess probe;
        probe.start("unshare", {"--mount", "--propagation", "private", "true"});
        m_namespaces = probe.waitForFinished(10000) && probe.exitCode() == 0;
    }

    // systemd takes the unit as it is (every directive known, every program
    // there) and rates its exposure at most 2.5, "OK", as the package check
    // requires.
    void systemdReads_data() { unitRows(); }
    void systemdReads()
    {
        QFETCH(QString, unit);
        const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString text = m_units.value(unit);
        text.replace(QLatin1String("/usr/bin/tq84ctl"), qEnvironmentVariable("TQ84CTL"));
        text.replace(QLatin1String("/etc/tq84/export-%i.env"), dir.filePath("export.env"));
        text.remove(QRegularExpression("(?m)^Documentation=.*$")); // man pages are not installed here
        const QString path = dir.filePath(QString(unit).replace(QLatin1String("@."), QLatin1String("@hall.")));
        QFile f(path), env(dir.filePath("export.env"));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) == text.toUtf8().size() && f.flush());
        QVERIFY(env.open(QIODevice::WriteOnly) && env.write("TQ84_PORT=/dev/ttyUSB0\n") > 0 && env.flush());

        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        verify.start(analyze, {"verify", path});
        QVERIFY(verify.waitForFinished(30000));
        const QByteArray said = verify.readAll();
        QVERIFY2(verify.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());

        QProcess security;
        security.setProcessChannelMode(QProcess::MergedChannels);
        security.start(analyze, {"security", "--offline=true", path});
        QVERIFY(security.waitForFinished(30000));
        const QString rating = QString::fromUtf8(security.readAll());
        const QRegularExpressionMatch m =
            QRegularExpression("Overall exposure level for [^:]*: ([0-9.]+)").match(rating);
        QVERIFY2(m.hasMatch(), qPrintable(rating));
        QVERIFY2(m.captured(1).toDouble() <= 2.5, qPrintable(rating));
    }

    // Every serial adapter a site's file or a line's settings may name, and
    // no other device (/dev/null and the like aside, which systemd adds).
    void devices_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("driver");
        QTest::addColumn<bool>("allowed");
        for (const char *unit : {"tq84-export.service", "tq84-export@.service"}) {
            // The drivers' names in /proc/devices.
            for (const char *serial : {"ttyS", "ttyUSB", "ttyACM"})
                QTest::addRow("%s: %s", unit, serial) << QString(unit) << QString(serial) << true;
            for (const char *other : {"pts", "hidraw", "input", "mem"})
                QTest::addRow("%s: %s", unit, other) << QString(unit) << QString(other) << false;
        }
    }
    void devices()
    {
        QFETCH(QString, unit);
        QFETCH(QString, driver);
        QFETCH(bool, allowed);
        const QString text = m_units.value(unit);
        QCOMPARE(directive(text, "DevicePolicy"), QStringList{"closed"});
        QCOMPARE(deviceAllowed(text, driver), allowed);
    }

    void lock_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<bool>("readWritePaths");
        QTest::addColumn<bool>("seen");
        QTest::addColumn<bool>("asItsUser");  // not root: its own user, in dialout
        QTest::addColumn<int>("fileMode");    // of the site's file
        QTest::addColumn<QString>("refused"); // what it says when it does not start, with status 1
        QTest::newRow("a line's, as the unit has it") << "tq84-export@.service" << true << true << false << 0644 << "";
        // The fixture shows the fault it guards against: without the lock
        // folder the lock went into the private /tmp, and another program
        // got onto the held port.
        QTest::newRow("a line's, without its ReadWritePaths") << "tq84-export@.service" << false << false << false << 0644 << "";
        QTest::newRow("a line's, as its own user") << "tq84-export@.service" << true << true << true << 0644 << "";
        QTest::newRow("the site's, as the unit has it") << "tq84-export.service" << true << true << false << 0644 << "";
        QTest::newRow("the site's, without its ReadWritePaths") << "tq84-export.service" << false << false << false << 0644 << "";
        QTest::newRow("the site's, as its own user") << "tq84-export.service" << true << true << true << 0644 << "";
        // Why the file must stay readable by all: the unit's user is no owner.
        QTest::newRow("the site's, as its own user, the file the owner's only")
            << "tq84-export.service" << true << true << true << 0600 << "Permission denied";
    }

    // The collector polls under the restrictions, and tq84ctl outside finds
    // each port taken, by a lock it may read.
    void lock()
    {
        QFETCH(QString, unit);
        QFETCH(bool, readWritePaths);
        QFETCH(bool, seen);
        QFETCH(bool, asItsUser);
        QFETCH(int, fileMode);
        QFETCH(QString, refused);
        if (!m_namespaces)
            QSKIP("no mount namespace for this user (unshare --mount)");
        if (asItsUser && ::geteuid() != 0)
            QSKIP("another user is root's to become (setpriv)");
        const QString text = m_units.value(unit);
        const bool site = unit == QLatin1String("tq84-export.service");
        // The site's lines, two; a line's one.
        SimProcess east({"--no-drift"}), west({"--no-drift"});
        QVERIFY2(east.isReady(), qPrintable(east.error()));
        QVERIFY2(west.isReady(), qPrintable(west.error()));
        // The links to the lines are in a /tmp the collector does not see.
        QStringList devices{east.devicePath()};
        if (site)
            devices << west.devicePath();
        // A serial port's owner and mode, which a pseudo-terminal has not.
        if (asItsUser)
            for (const QString &device : devices) {
                const group *dialout = ::getgrnam("dialout");
                QVERIFY(dialout);
                QCOMPARE(::chown(QFile::encodeName(device).constData(), 0, dialout->gr_gid), 0);
                QCOMPARE(::chmod(QFile::encodeName(device).constData(), 0660), 0);
            }
        const QString ctl = qEnvironmentVariable("TQ84CTL");
        // The site's file beside the programs, which stay in sight.
        QTemporaryDir files(QFileInfo(ctl).absolutePath() + QStringLiteral("/tst_export_unit-XXXXXX"));
        QVERIFY(files.isValid());
        QVERIFY(QFile::setPermissions(files.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                        QFile::ExeOther));
        QString command;
        if (site) {
            const QString path = files.filePath("site.toml");
            const QByteArray file = QStringLiteral("[site]\nname = \"hall\"\n[prometheus]\nlisten = \"127.0.0.1:0\"\n"
                                                   "[[line]]\nname = \"east\"\nport = \"%1\"\ninterval = 0.3\n"
                                                   "  [[line.station]]\n  station = 1\n"
                                                   "[[line]]\nname = \"west\"\nport = \"%2\"\ninterval = 0.3\n"
                                                   "  [[line.station]]\n  station = 1\n")
                                        .arg(devices[0], devices[1])
                                        .toUtf8();
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(file) == file.size() && f.flush());
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(fileMode)), 0);
            command = execStart(text, {{"/etc/tq84/site.toml", path}});
        } else {
            command = execStart(text, {{"${TQ84_PORT}", devices[0]},
                                       {"$TQ84_EXPORT_OPTIONS", "--interval 0.3 --prometheus 127.0.0.1:0"}});
        }
        QProcess collector;
        collector.start("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                                    restricted(text, readWritePaths, command, asItsUser)});
        QVERIFY(collector.waitForStarted());
        if (!refused.isEmpty()) {
            QVERIFY(collector.waitForFinished(10000));
            const QString said = QString::fromUtf8(collector.readAllStandardError());
            QVERIFY2(collector.exitCode() == 1 && said.contains(refused), qPrintable(said));
            return;
        }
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
        // It polls: every line's station answered.
        for (const QString &device : devices) {
            const QRegularExpression up(QStringLiteral("(?m)^tq84_up\\{[^}]*port=\"%1\"[^}]*\\} 1$")
                                            .arg(QRegularExpression::escape(device)));
            bool answered = false;
            for (clock.restart(); !answered && clock.elapsed() < 10000; QTest::qWait(100))
                answered = up.match(QString::fromUtf8(HttpGet(port).value_or(QByteArray()))).hasMatch();
            QVERIFY2(answered, qPrintable(device + u'\n' + err + QString::fromUtf8(collector.readAllStandardError())));
        }

        QStringList lockPaths;
        for (const QString &device : devices) {
            // Seen, it is taken or shared, never opened beside the collector.
            const CtlResult outside = RunCtl({"-p", device, "temps"});
            const bool found = outside.err.contains("shared by tq84ctl export") || outside.err.contains("busy");
            QVERIFY2(found == seen, qPrintable(outside.err + outside.out));
            const QString lockPath = "/run/lock/LCK.." + device.mid(5).replace(u'/', u'_');
            lockPaths << lockPath;
            if (seen) {
                // Readable by others, whatever the unit's umask.
                struct stat st{};
                QCOMPARE(::stat(QFile::encodeName(lockPath).constData(), &st), 0);
                QCOMPARE(st.st_mode & 0777, mode_t(0644));
            } else {
                QVERIFY2(outside.code == 0, qPrintable(outside.err));
                QVERIFY(!QFile::exists(lockPath));
            }
        }
        // Stopped as systemd stops it: the summary, and the locks gone with it.
        collector.terminate();
        QVERIFY(collector.waitForFinished(10000));
        err += QString::fromUtf8(collector.readAllStandardError());
        QVERIFY2(err.contains("ended by SIGTERM"), qPrintable(err));
        for (const QString &lockPath : lockPaths)
            QVERIFY2(!QFile::exists(lockPath), qPrintable(lockPath));
    }
};

QTEST_GUILESS_MAIN(TestExportUnit)
#include "tst_export_unit.moc"

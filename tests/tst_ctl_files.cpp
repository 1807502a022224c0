// What tq84ctl says it wrote is on disk, or it says why not with status 5:
// logs and backups on a full disk, on /dev/full, on a file whose writes fail,
// a log whose last row is torn, a symlink in the way, inputs that never end.

#include "CtlRun.h"
#include "DiskFaults.h"
#include "SimProcess.h"
#include "module/LogCsv.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>

namespace
{

enum class Fault { None, DevFull, TinyDisk, FileSizeLimit, StandardOutputFull };

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The files of a folder but the tiny disk's filler.
QStringList files(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.removeAll(QStringLiteral(".filler"));
    return names;
}

// Where the fault puts the output, and the start that forces it.
struct Forced
{
    QString dir;
    QString path;
    CtlStart start;
};

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestCtlFiles : public QObject
{
    Q_OBJECT

    std::unique_ptr<SimProcess> m_sim;

    // The output named name in the place the fault needs; false (and skipped) when it cannot be had.
    bool force(Fault fault, const QString &name, TinyDisk &disk, QTemporaryDir &tmp, Forced &f)
    {
        f.start.portDir = m_sim->portDir();
        f.dir = fault == Fault::TinyDisk ? disk.path() : tmp.path();
        f.path = fault == Fault::DevFull ? QStringLiteral("/dev/full") : QDir(f.dir).filePath(name);
        if (fault == Fault::FileSizeLimit)
            f.start.fileSizeLimit = 2000;
        if (fault == Fault::StandardOutputFull)
            f.start.stdoutFile = QStringLiteral("/dev/full");
        return fault != Fault::TinyDisk || disk.isReady();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set");
        m_sim = std::make_unique<SimProcess>(QStringList{"--no-drift", "--address", "1"}, "COM1");
        QVERIFY2(m_sim->isReady(), qPrintable(m_sim->error()));
    }
    void cleanupTestCase() { m_sim.reset(); }

    void log_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("says");
        QTest::newRow("written") << Fault::None << "";
        QTest::newRow("/dev/full") << Fault::DevFull << "/dev/full: No space left on device; the log ends here";
        QTest::newRow("full disk") << Fault::TinyDisk << "hall.csv: No space left on device; the log ends here";
        QTest::newRow("failing write") << Fault::FileSizeLimit << "hall.csv: File too large; the log ends here";
        QTest::newRow("standard output full") << Fault::StandardOutputFull
                                              << "standard output: No space left on device; the log ends here";
    }
    void log()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, says);
        TinyDisk disk(16);
        QTemporaryDir tmp;
        Forced f;
        if (!force(fault, QStringLiteral("hall.csv"), disk, tmp, f))
            QSKIP(qPrintable(disk.why()));
        if (fault == Fault::TinyDisk) {
            disk.fill();
            // A few KiB free: the log fills them and then some.
            QFile::remove(disk.filePath(QStringLiteral(".filler")));
            write(disk.filePath(QStringLiteral("ballast")), QByteArray(12 * 1024, 'b'));
        }
        QStringList args{"-p", "1", "log", "--interval", "0", "--count", "200"};
        if (fault != Fault::StandardOutputFull)
            args << "--csv" << f.path;
        const CtlResult r = RunCtl(args, f.start);
        QVERIFY2(r.code == (says.isEmpty() ? 0 : 5), qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        // The summary still comes, and says how it ended.
        const QString summary = fault == Fault::StandardOutputFull ? r.err : r.out;
        QVERIFY2(summary.contains(says.isEmpty() ? "200 rounds" : "ended: the rows could not be written"),
                 qPrintable(summary));
        if (fault == Fault::DevFull || fault == Fault::StandardOutputFull)
            return;
        // What was written is whole rows, each one parsed.
        const QByteArray log = contents(f.path);
        QVERIFY(log.endsWith('\n'));
        const tq84::LogParse parsed = tq84::ParseLogCsv(log);
        QVERIFY2(parsed.ok(), qPrintable(parsed.error));
        QVERIFY(!parsed.rows.isEmpty());
        if (says.isEmpty())
            QCOMPARE(parsed.rows.size(), 200);
        else
            QVERIFY(parsed.rows.size() < 200);
        const QStringList expected =
            fault == Fault::TinyDisk ? QStringList{"ballast", "hall.csv"} : QStringList{"hall.csv"};
        QCOMPARE(files(f.dir), expected);
    }

    // watch without end to an output that takes nothing ends at once.
    void watchToFullOutput()
    {
        const CtlResult r = RunCtl({"-p", "1", "watch", "--interval", "0"},
                                   CtlStart{m_sim->portDir(), QStringLiteral("/dev/full"), -1});
        QCOMPARE(r.code, 5);
        QVERIFY2(r.err.contains("ended: the rows could not be written") &&
                     r.err.endsWith("tq84ctl: standard output: No space left on device\n"),
                 qPrintable(r.err));
    }

    // Output that cannot be written is never "done": the help too, and a
    // standard output the program was started without (which the lock file
    // or the port would otherwise take, and receive the rows).
    void standardOutputFails_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QString>("says");
        const QString full = QStringLiteral("standard output: No space left on device");
        const QString closed = QStringLiteral("standard output: Bad file descriptor");
        QTest::newRow("--help, full") << QStringList{"--help"} << false << full;
        QTest::newRow("temps --help, full") << QStringList{"temps", "--help"} << false << full;
        QTest::newRow("--version, full") << QStringList{"--version"} << false << full;
        QTest::newRow("--help, closed") << QStringList{"--help"} << true << closed;
        QTest::newRow("temps, closed") << QStringList{"-p", "1", "temps"} << true << closed;
        QTest::newRow("log, closed") << QStringList{"-p", "1", "log", "--count", "3", "--interval", "0"} << true
                                     << closed + QStringLiteral("; the log ends here");
    }
    void standardOutputFails()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, closed);
        QFETCH(QString, says);
        CtlStart start;
        start.portDir = m_sim->portDir();
        start.stdoutFile = closed ? QString() : QStringLiteral("/dev/full");
        start.stdoutClosed = closed;
        const CtlResult r = RunCtl(args, start);
        QVERIFY2(r.code == 5, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(QStringLiteral("tq84ctl: ") + says + u'\n'), qPrintable(r.err));
    }

    // A log whose last row was cut short is cut back to its last whole row
    // before more are added, and says so.
    void tornLastRow()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("hall.csv"));
        const QByteArray good = tq84::LogCsvHeader().toUtf8() +
                                "\n2026-12-31T12:36:26.000+00:00,1,23.5,,,,,,,,,ok,5.7\n";
        const QByteArray torn = "2026-12-31T12:36:27.000+00:00,1,-123.4";
        write(path, good + torn);
        const CtlResult r = RunCtl({"-p", "1", "log", "--count", "2", "--interval", "0", "--csv", path},
                                   CtlStart{m_sim->portDir(), {}, -1});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("its last row was incomplete; %1 bytes cut off").arg(torn.size())),
                 qPrintable(r.err));
        const QByteArray log = contents(path);
        QVERIFY(log.startsWith(good));
        const tq84::LogParse parsed = tq84::ParseLogCsv(log);
        QVERIFY2(parsed.ok(), qPrintable(parsed.error));
        QCOMPARE(parsed.rows.size(), 3);
    }

    // The log is opened once, and never through a symlink at its name.
    void logRefusesSymlink()
    {
        QTemporaryDir tmp;
        const QString target = tmp.filePath(QStringLiteral("elsewhere.csv")), link = tmp.filePath(QStringLiteral("hall.csv"));
        QVERIFY(QFile::link(target, link));
        const int before = SimReplies(*m_sim);
        const CtlResult r = RunCtl({"-p", "1", "log", "--count", "1", "--csv", link}, CtlStart{m_sim->portDir(), {}, -1});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("a symbolic link"), qPrintable(r.err));
        QVERIFY(!QFile::exists(target));
        QCOMPARE(SimReplies(*m_sim), before);
    }

    void backup_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("says");
        QTest::newRow("saved") << Fault::None << "";
        QTest::newRow("/dev/full") << Fault::DevFull << "/dev/full: No space left on device; the backup was not saved";
        QTest::newRow("full disk") << Fault::TinyDisk << "m.json: No space left on device; the backup was not saved";
        QTest::newRow("failing write") << Fault::FileSizeLimit << "m.json: File too large; the backup was not saved";
        QTest::newRow("standard output full") << Fault::StandardOutputFull << "standard output: No space left on device";
    }
    void backup()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, says);
        TinyDisk disk(16);
        QTemporaryDir tmp;
        Forced f;
        if (!force(fault, QStringLiteral("m.json"), disk, tmp, f))
            QSKIP(qPrintable(disk.why()));
        // The good backup already there; the new one is larger than the limit lets through.
        const QByteArray old = "{\"an earlier backup\": true}\n";
        if (fault != Fault::DevFull)
            write(f.path, old);
        if (fault == Fault::TinyDisk)
            disk.fill();
        if (fault == Fault::FileSizeLimit)
            f.start.fileSizeLimit = 100;
        const CtlResult r = RunCtl({"-p", "1", "backup", fault == Fault::StandardOutputFull ? "-" : f.path}, f.start);
        QVERIFY2(r.code == (says.isEmpty() ? 0 : 5), qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        QVERIFY2(says.isEmpty() == r.out.contains("saved"), qPrintable(r.out));
        if (fault == Fault::DevFull) {
            struct stat st{};
            QVERIFY(::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));
            return;
        }
        if (says.isEmpty())
            QVERIFY(contents(f.path).contains("\"format\": \"tq84-backup\""));
        else
            QCOMPARE(contents(f.path), old);
        QCOMPARE(files(f.dir), QStringList{"m.json"});
    }

    // An input is refused before it is parsed, and never waited on, when it
    // is larger than any backup or no file at all.
    void restoreBounded_data()
    {
        QTest::addColumn<QString>("path"); // "@" and a name: made in a temporary folder
        QTest::addColumn<QString>("says");
        QTest::newRow("endless device") << "/dev/zero" << "/dev/zero: a device, not a file";
        QTest::newRow("2 MiB file") << "@huge.json" << "@huge.json: larger than 1 MiB";
        QTest::newRow("named pipe nobody writes") << "@fifo" << "@fifo: a named pipe, not a file";
        QTest::newRow("folder") << "@" << "@: a folder, not a file";
    }
    void restoreBounded()
    {
        QFETCH(QString, path);
        QFETCH(QString, says);
        QTemporaryDir tmp;
        path.replace(u'@', tmp.path() + u'/');
        says.replace(u'@', tmp.path() + u'/');
        if (path.endsWith("huge.json"))
            write(path, "{" + QByteArray(2 * 1024 * 1024, ' ') + "}");
        if (path.endsWith("fifo"))
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        const int before = SimReplies(*m_sim);
        const CtlResult r = RunCtl({"-p", "1", "-s", "1", "restore", path}, CtlStart{m_sim->portDir(), {}, -1}, 10000);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(says + "; nothing was written"), qPrintable(r.err));
        QCOMPARE(SimReplies(*m_sim), before);
    }
};

QTEST_GUILESS_MAIN(TestCtlFiles)
#include "tst_ctl_files.moc"

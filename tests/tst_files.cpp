// Files replaced as a whole, grown by records, and read with a bound, when
// the disk fills, a write fails or a symlink is in the way.

#include "DiskFaults.h"

#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// A disk that takes the bytes but cannot make them durable: fsync fails while
// set. This program's own fsync, which the library linked into it calls.
static std::atomic<bool> g_syncFails{false};
extern "C" int fsync(int fd)
{
    if (g_syncFails) {
        errno = EIO;
        return -1;
    }
    return int(::syscall(SYS_fsync, fd));
}

namespace
{

enum class Where { Folder, TinyDiskFull, DevFull, FileSizeLimited, SyncFails, MissingFolder };

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Names in a folder other than the ones expected: a temporary left behind.
// "done", or the reason a call gives for failing.
template <class T>
QString outcome(const platform::Expected<T> &e)
{
    return e ? QStringLiteral("done") : e.error();
}

QStringList leftovers(const QString &dir, const QStringList &expected)
{
    QStringList extra;
    for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (!expected.contains(name) && name != QLatin1String(".filler"))
            extra << name;
    return extra;
}

} // namespace

class TestFiles : public QObject
{
    Q_OBJECT

private slots:
    void replace_data()
    {
        QTest::addColumn<Where>("where");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("reason"); // empty: written
        QTest::newRow("new file") << Where::Folder << false << QString();
        QTest::newRow("old file replaced") << Where::Folder << true << QString();
        QTest::newRow("full disk, old file kept") << Where::TinyDiskFull << true << "No space left on device";
        QTest::newRow("full disk, none made") << Where::TinyDiskFull << false << "No space left on device";
        QTest::newRow("failing write, old file kept") << Where::FileSizeLimited << true << "File too large";
        QTest::newRow("sync fails, old file kept") << Where::SyncFails << true << "Input/output error";
        QTest::newRow("sync fails, none made") << Where::SyncFails << false << "Input/output error";
        QTest::newRow("/dev/full") << Where::DevFull << true << "No space left on device";
        QTest::newRow("no such folder") << Where::MissingFolder << false << "No such file or directory";
    }
    void replace()
    {
        QFETCH(Where, where);
        QFETCH(bool, existing);
        QFETCH(QString, reason);
        QTemporaryDir tmp;
        TinyDisk disk(64);
        if (where == Where::TinyDiskFull && !disk.isReady())
            QSKIP(qPrintable(disk.why()));
        const QString dir = where == Where::TinyDiskFull ? disk.path() : tmp.path();
        QString path = where == Where::DevFull         ? QStringLiteral("/dev/full")
                       : where == Where::MissingFolder ? tmp.filePath(QStringLiteral("no/m.json"))
                                                       : QDir(dir).filePath(QStringLiteral("m.json"));
        const QByteArray old = "{\"old\": true}\n";
        if (existing && where != Where::DevFull) {
            write(path, old);
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        }
        if (where == Where::TinyDiskFull)
            disk.fill();
        const QByteArray data(20000, 'n');
        QString error;
        {
            std::optional<FileSizeLimit> limit;
            if (where == Where::FileSizeLimited)
                limit.emplace(100);
            g_syncFails = where == Where::SyncFails;
            error = outcome(platform::ReplaceFile(path, data));
            g_syncFails = false;
        }
        if (reason.isEmpty()) {
            QCOMPARE(error, QStringLiteral("done"));
            QCOMPARE(contents(path), data);
            if (existing) {
                struct stat st{};
                QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
                QCOMPARE(st.st_mode & 0777, 0640u);
            }
        } else {
            QCOMPARE(error, path + QStringLiteral(": ") + reason);
            if (where != Where::DevFull && where != Where::MissingFolder)
                QCOMPARE(existing ? contents(path) : QByteArray("<unreadable>"), existing ? old : "<unreadable>");
        }
        if (where != Where::DevFull)
            QCOMPARE(leftovers(dir, existing || reason.isEmpty() ? QStringList{"m.json"} : QStringList{}),
                     QStringList());
    }

    // A named pipe is written in place when a reader has it, and refused at
    // once, not waited on, when nobody does.
    void replaceIntoPipe_data()
    {
        QTest::addColumn<bool>("reader");
        QTest::newRow("read") << true;
        QTest::newRow("nobody reads") << false;
    }
    void replaceIntoPipe()
    {
        QFETCH(bool, reader);
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("m.json"));
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        const int in = reader ? ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK) : -1;
        QCOMPARE(in >= 0, reader);
        const QByteArray data(20000, 'n');
        const QString error = outcome(platform::ReplaceFile(path, data));
        if (!reader) {
            QCOMPARE(error, path + QStringLiteral(": a named pipe that nobody reads"));
            return;
        }
        QCOMPARE(error, QStringLiteral("done"));
        QByteArray got(data.size() + 1, '\0');
        const ssize_t n = ::read(in, got.data(), size_t(got.size()));
        ::close(in);
        QCOMPARE(got.left(int(n)), data);
    }

    // A symlink is followed to the file it names, which is replaced; the link stays.
    void replaceThroughSymlink()
    {
        QTemporaryDir tmp;
        const QString real = tmp.filePath(QStringLiteral("real.json")), link = tmp.filePath(QStringLiteral("m.json"));
        write(real, "old");
        QVERIFY(QFile::link(real, link));
        QCOMPARE(outcome(platform::ReplaceFile(link, "new")), QStringLiteral("done"));
        QCOMPARE(contents(real), QByteArray("new"));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(leftovers(tmp.path(), {"real.json", "m.json"}), QStringList());
    }

    // Opened early, never committed (the module did not answer): nothing stays.
    void uncommittedLeavesNothing()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("m.json"));
        write(path, "old");
        {
            platform::ReplacingFile file;
            QCOMPARE(outcome(file.open(path)), QStringLiteral("done"));
            QCOMPARE(leftovers(tmp.path(), {"m.json"}).size(), 1); // the temporary, while open
        }
        QCOMPARE(contents(path), QByteArray("old"));
        QCOMPARE(leftovers(tmp.path(), {"m.json"}), QStringList());
    }

    void readBounded_data()
    {
        QTest::addColumn<QString>("path"); // "@" and a size: a file of that many bytes
        QTest::addColumn<QString>("reason");
        QTest::newRow("at the limit") << "@1024" << QString();
        QTest::newRow("empty") << "@0" << QString();
        QTest::newRow("one byte over") << "@1025" << "larger than 1 KiB";
        QTest::newRow("endless device") << "/dev/zero" << "a device, not a file";
        QTest::newRow("a folder") << "/" << "a folder, not a file";
        QTest::newRow("a named pipe nobody writes") << "fifo" << "a named pipe, not a file";
        QTest::newRow("absent") << "/nonexistent/m.json" << "No such file or directory";
    }
    void readBounded()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        QTemporaryDir tmp;
        QByteArray expected;
        if (path.startsWith(u'@')) {
            expected = QByteArray(path.mid(1).toInt(), 'b');
            path = tmp.filePath(QStringLiteral("f"));
            write(path, expected);
        } else if (path == QLatin1String("fifo")) {
            path = tmp.filePath(path);
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        }
        const platform::Expected<QByteArray> data = platform::ReadFileBounded(path, 1024);
        if (reason.isEmpty()) {
            QCOMPARE(outcome(data), QStringLiteral("done"));
            QCOMPARE(*data, expected);
        } else {
            QCOMPARE(outcome(data), path + QStringLiteral(": ") + reason);
        }
    }

    // A symlink at the last component is refused, and its target is not created.
    void appendRefusesSymlink()
    {
        QTemporaryDir tmp;
        const QString target = tmp.filePath(QStringLiteral("elsewhere.csv")), link = tmp.filePath(QStringLiteral("log.csv"));
        QVERIFY(QFile::link(target, link));
        platform::AppendFile f;
        QCOMPARE(outcome(f.open(link)), link + QStringLiteral(": a symbolic link; give the file it names"));
        QVERIFY(!f.isOpen());
        QVERIFY(!QFile::exists(target));
    }

    // A record that does not fit leaves nothing of itself behind.
    void appendCutsBackAFailedRecord_data()
    {
        QTest::addColumn<Where>("where");
        QTest::newRow("full disk") << Where::TinyDiskFull;
        QTest::newRow("failing write") << Where::FileSizeLimited;
    }
    void appendCutsBackAFailedRecord()
    {
        QFETCH(Where, where);
        TinyDisk disk(64);
        QTemporaryDir tmp;
        if (where == Where::TinyDiskFull && !disk.isReady())
            QSKIP(qPrintable(disk.why()));
        const QString path = (where == Where::TinyDiskFull ? disk.path() : tmp.path()) + QStringLiteral("/log.csv");
        platform::AppendFile f;
        QCOMPARE(outcome(f.open(path)), QStringLiteral("done"));
        QCOMPARE(outcome(f.append("header\n")), QStringLiteral("done"));
        if (where == Where::TinyDiskFull)
            disk.fill();
        const QByteArray record = QByteArray(99, 'r') + '\n';
        QString error;
        qint64 written = 7;
        {
            std::optional<FileSizeLimit> limit;
            if (where == Where::FileSizeLimited)
                limit.emplace(1000);
            for (int i = 0; i < 1000 && error.isEmpty(); ++i) {
                const platform::Expected<> appended = f.append(record);
                error = appended.error();
                if (appended)
                    written += record.size();
            }
        }
        QVERIFY2(error.endsWith(where == Where::TinyDiskFull ? "No space left on device" : "File too large"),
                 qPrintable(error));
        QVERIFY(error.startsWith(path + QStringLiteral(": ")));
        QCOMPARE(f.size(), written);
        QCOMPARE(f.read(written - 1, 1), QByteArray("\n"));
        QCOMPARE(outcome(f.close()), QStringLiteral("done"));
    }

    // A torn last record is cut off, never completed, whatever wrote the file.
    void cutToLastLine_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<qint64>("cut");
        QTest::newRow("whole") << QByteArray("h\nrow 1\n") << QByteArray("h\nrow 1\n") << qint64(0);
        QTest::newRow("torn row") << QByteArray("h\nrow 1\nrow") << QByteArray("h\nrow 1\n") << qint64(3);
        QTest::newRow("torn after the header") << QByteArray("h\nr") << QByteArray("h\n") << qint64(1);
        QTest::newRow("header without its end") << QByteArray("h") << QByteArray("h\n") << qint64(0);
        const QByteArray longRow = "h\n" + QByteArray(10000, 'x');
        QTest::newRow("torn row longer than a read") << longRow << QByteArray("h\n") << qint64(10000);
        QTest::newRow("empty") << QByteArray() << QByteArray() << qint64(0);
    }
    void cutToLastLine()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(qint64, cut);
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("rows.csv"));
        write(path, before);
        platform::AppendFile f;
        QCOMPARE(outcome(f.open(path)), QStringLiteral("done"));
        const platform::Expected<qint64> dropped = f.cutToLastLine();
        QCOMPARE(outcome(dropped), QStringLiteral("done"));
        QCOMPARE(*dropped, cut);
        QCOMPARE(outcome(f.close()), QStringLiteral("done"));
        QCOMPARE(contents(path), after);
    }

    void appendToDevFull()
    {
        platform::AppendFile f;
        QCOMPARE(outcome(f.open(QStringLiteral("/dev/full"))), QStringLiteral("done"));
        QCOMPARE(outcome(f.append("row\n")), QStringLiteral("/dev/full: No space left on device"));
    }
};

QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"

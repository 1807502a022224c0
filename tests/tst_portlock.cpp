// tq84ctl and the window keep out of each other's way on a port, as root too:
// the window's lock file (Qt Serial Port's) is honoured and taken, a port held
// by the other program is busy with the holder's process id, and the
// terminal's exclusive flag is left cleared for the next program.

#include "CtlRun.h"
#include "SimProcess.h"
#include "modbus/PortLock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSerialPort>
#include <QtTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

enum class Holder { Window, WindowOnDevice, AnotherCtl, OlderProgram, StaleLock, AliveWithoutPort, Nobody };

// The terminal's exclusive flag: 1 set, 0 clear, -1 unknown.
int exclusiveFlag(const QString &device)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int on = -1;
    if (::ioctl(fd, TIOCGEXCL, &on) != 0)
        on = -1;
    ::close(fd);
    return on;
}

} // namespace

Q_DECLARE_METATYPE(Holder)

class TestPortLock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    // The lock file named as Qt Serial Port names it.
    void lockPath()
    {
        const QString folder = QFileInfo(modbus::PortLockPath(QStringLiteral("/dev/ttyS0"))).path();
        QVERIFY(!folder.isEmpty());
        QCOMPARE(modbus::PortLockPath(QStringLiteral("/dev/ttyS0")), folder + QStringLiteral("/LCK..ttyS0"));
        QCOMPARE(modbus::PortLockPath(QStringLiteral("/dev/serial/by-id/usb-x")),
                 folder + QStringLiteral("/LCK..serial_by-id_usb-x"));
        QCOMPARE(modbus::PortLockPath(QStringLiteral("/tmp/ports/COM1")), folder + QStringLiteral("/LCK.._tmp_ports_COM1"));
    }

    void heldPort_data()
    {
        QTest::addColumn<Holder>("holder");
        QTest::newRow("the window's serial layer") << Holder::Window;
        QTest::newRow("another tq84ctl") << Holder::AnotherCtl;
        QTest::newRow("the window on the device behind the link") << Holder::WindowOnDevice;
        QTest::newRow("a program without Qt's lock, the device open") << Holder::OlderProgram;
        QTest::newRow("a stale lock, its process gone") << Holder::StaleLock;
        QTest::newRow("a stale lock, its process id another's now") << Holder::AliveWithoutPort;
        QTest::newRow("nobody") << Holder::Nobody;
    }
    void heldPort()
    {
        QFETCH(Holder, holder);
        SimProcess sim({"--no-drift"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const QString named = modbus::PortLockPath(sim.linkPath());
        if (named.isEmpty() || !QFileInfo(QFileInfo(named).path()).isWritable())
            QSKIP("no lock folder this user may write");
        // The lock the busy message must name: the one actually held.
        const QString lock = holder == Holder::WindowOnDevice ? modbus::PortLockPath(sim.devicePath()) : named;
        qint64 pid = 0;
        QSerialPort window;
        std::unique_ptr<QProcess> ctl;
        QProcess older;
        switch (holder) {
        case Holder::Window:
            window.setPortName(sim.linkPath());
            QVERIFY2(window.open(QIODevice::ReadWrite), qPrintable(window.errorString()));
            pid = QCoreApplication::applicationPid();
            break;
        case Holder::WindowOnDevice:
            window.setPortName(sim.devicePath());
            QVERIFY2(window.open(QIODevice::ReadWrite), qPrintable(window.errorString()));
            pid = QCoreApplication::applicationPid();
            break;
        case Holder::AnotherCtl:
            ctl = StartCtl({"-p", "1", "log", "--interval", "0.1", "--count", "300"}, sim.portDir());
            QVERIFY(QTest::qWaitFor([&] { return QFile::exists(lock); }, 10000));
            pid = ctl->processId();
            break;
        case Holder::OlderProgram: {
            // As minicom and its kind lock: the process id in the file, no flock.
            older.start(QStringLiteral("bash"),
                        {"-c", QStringLiteral("exec 3<>'%1'; echo open; exec sleep 60").arg(sim.devicePath())});
            QVERIFY(older.waitForReadyRead(5000));
            pid = older.processId();
            QFile f(lock);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(pid).rightJustified(10) + '\n');
            break;
        }
        case Holder::StaleLock: {
            QProcess gone;
            gone.start(QStringLiteral("true"));
            QVERIFY(gone.waitForFinished());
            QFile f(lock);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(gone.processId()) + "\ntq84\n" + QSysInfo::machineHostName().toUtf8() + '\n');
            break;
        }
        case Holder::AliveWithoutPort: {
            // This test's own process: alive, but without the port open.
            QFile f(lock);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(QCoreApplication::applicationPid()) + "\ntq84\n" +
                    QSysInfo::machineHostName().toUtf8() + '\n');
            break;
        }
        case Holder::Nobody:
            break;
        }
        const CtlResult r = RunCtl({"-p", "1", "temps", "1"}, sim.portDir());
        if (pid) {
            QVERIFY2(r.code == 4, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
            QVERIFY2(r.err.contains(QStringLiteral("busy: another program has it open (process %1, %2)").arg(pid).arg(lock)),
                     qPrintable(r.err));
        } else {
            QVERIFY2(r.code == 0, qPrintable(r.err));
            QVERIFY2(!QFile::exists(lock), "tq84ctl left its lock behind");
        }
        if (ctl) {
            ctl->terminate();
            FinishCtl(*ctl);
        }
        if (older.state() != QProcess::NotRunning) {
            older.kill();
            older.waitForFinished(3000);
            QFile::remove(lock); // its holder is gone: as such a program leaves it
        }
        window.close();
        QVERIFY(!QFile::exists(lock));
        QVERIFY(!QFile::exists(named));
        // Whoever held it, the terminal's exclusive flag is clear again.
        QCOMPARE(exclusiveFlag(sim.devicePath()), 0);
    }

    // While tq84ctl holds the port, the window's open is refused.
    void windowKeptOut()
    {
        SimProcess sim({"--no-drift"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        if (!QFileInfo(QFileInfo(modbus::PortLockPath(sim.linkPath())).path()).isWritable())
            QSKIP("no lock folder this user may write");
        const auto ctl = StartCtl({"-p", "1", "log", "--interval", "0.1", "--count", "300"}, sim.portDir());
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(modbus::PortLockPath(sim.linkPath())); }, 10000));
        QSerialPort window;
        window.setPortName(sim.linkPath());
        QVERIFY(!window.open(QIODevice::ReadWrite));
        ctl->terminate();
        const CtlResult ended = FinishCtl(*ctl);
        // Once tq84ctl has ended, the port is the window's. Seen once in a
        // full sanitizer run under load: the first open after the end was
        // still refused, and what held it was not known then; the files in
        // the lock folder are said if it happens again past a second.
        QElapsedTimer clock;
        clock.start();
        bool opened = window.open(QIODevice::ReadWrite);
        while (!opened && clock.elapsed() < 1000) {
            QTest::qWait(50);
            opened = window.open(QIODevice::ReadWrite);
        }
        QString held;
        const QString lock = modbus::PortLockPath(sim.linkPath());
        for (const QFileInfo &f : QDir(QFileInfo(lock).path()).entryInfoList({QStringLiteral("*tst_portlock*")}, QDir::Files)) {
            QFile file(f.filePath());
            held += f.fileName() + u':' + (file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString()) + u'\n';
        }
        QVERIFY2(opened, qPrintable(window.errorString() + QStringLiteral(" after tq84ctl ended with %1; lock folder:\n").arg(ended.code) + held));
    }
};

QTEST_GUILESS_MAIN(TestPortLock)
#include "tst_portlock.moc"

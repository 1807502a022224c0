// The QSerialPort layer over a pseudo-terminal pair: the test holds the master
// end, the program opens the slave through $TQ84_PORT_DIR/COM<n>.

#include "platform/PortNames.h"
#include "serial/QtSerialLib.h"
#include "serial/cComm.h"
#include "platform/Platform.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int PtyPort = 5;

struct PtyPair
{
    int master = -1;
    int slave = -1; // kept open so the test can read the line settings back
    QString slaveName;

    bool open()
    {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return false;
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        slaveName = QString::fromLocal8Bit(name);
        return true;
    }
    void closeMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    ~PtyPair()
    {
        closeMaster();
        if (slave >= 0)
            ::close(slave);
    }

    QByteArray readMaster()
    {
        QByteArray out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
        return out;
    }
    bool writeMaster(const QByteArray &bytes)
    {
        return ::write(master, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
    }
};

double cpuSeconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Bytes a terminal would cook if the line were not raw: CR, LF, ^C, XON, XOFF, DEL.
const QByteArray Frame = QByteArray::fromHex("010300280001040d0a0311137fff00");

} // namespace

class TestSerialPty : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        qputenv("TQ84_PORT_DIR", m_dir.path().toLocal8Bit());
        m_pty = std::make_unique<PtyPair>();
        QVERIFY(m_pty->open());
        QFile::remove(linkPath(PtyPort));
        QVERIFY(QFile::link(m_pty->slaveName, linkPath(PtyPort)));
    }

    void cleanup()
    {
        DefaultSerialLib().sio_close(PtyPort);
        QFile::remove(linkPath(PtyPort));
        m_pty.reset();
    }

    void portNames_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("unixName");
        QTest::addColumn<QString>("windowsName");
        QTest::newRow("COM1") << 1 << "/dev/ttyS0" << "COM1";
        QTest::newRow("COM32") << 32 << "/dev/ttyS31" << "COM32";
        QTest::newRow("COM33") << 33 << "/dev/ttyUSB0" << "COM33";
        QTest::newRow("COM64") << 64 << "/dev/ttyUSB31" << "COM64";
        QTest::newRow("COM65") << 65 << "/dev/ttyACM0" << "COM65";
        QTest::newRow("COM96") << 96 << "/dev/ttyACM31" << "COM96";
        QTest::newRow("COM97") << 97 << "" << "COM97";
        QTest::newRow("COM100") << 100 << "" << "COM100";
        QTest::newRow("COM0") << 0 << "" << "";
    }
    void portNames()
    {
        QFETCH(int, port);
        QFETCH(QString, unixName);
        QFETCH(QString, windowsName);
        const QString inDir = port >= 1 ? QStringLiteral("/some/dir/COM%1").arg(port) : QString();
        QCOMPARE(PortNameFor(port, PortNaming::Unix, {}), unixName);
        QCOMPARE(PortNameFor(port, PortNaming::Unix, QStringLiteral("/some/dir")), inDir);
        // Windows has no port folder: the variable is not consulted there.
        QCOMPARE(PortNameFor(port, PortNaming::Windows, {}), windowsName);
        QCOMPARE(PortNameFor(port, PortNaming::Windows, QStringLiteral("/some/dir")), windowsName);

        qunsetenv("TQ84_PORT_DIR");
        QCOMPARE(SystemPortName(port), unixName);
        qputenv("TQ84_PORT_DIR", "/some/dir");
        QCOMPARE(SystemPortName(port), inDir);
    }

    void ioctlCodes_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<long>("rate");
        QTest::addColumn<bool>("twoStop");
        QTest::newRow("9600 8N1") << 12 << 3 << true << 9600L << false;
        QTest::newRow("50 8N2") << 0 << 7 << true << 50L << true;
        QTest::newRow("115200 8E2") << 16 << 31 << true << 115200L << true;
        QTest::newRow("7200 8O1") << 11 << 11 << true << 7200L << false;
        QTest::newRow("921600") << 19 << 3 << true << 921600L << false;
        QTest::newRow("code 20") << 20 << 3 << false << 0L << false;
        QTest::newRow("code -1") << -1 << 3 << false << 0L << false;
        QTest::newRow("parity bits 16") << 12 << 19 << false << 0L << false;
        QTest::newRow("stray bit 32") << 12 << 35 << false << 0L << false;
    }
    void ioctlCodes()
    {
        QFETCH(int, baud);
        QFETCH(int, mode);
        QFETCH(bool, ok);
        QFETCH(long, rate);
        QFETCH(bool, twoStop);
        QtSerialLib lib;
        QCOMPARE(lib.sio_open(PtyPort), 0);
        QCOMPARE(lib.sio_ioctl(PtyPort, 12, 3), 0);
        QCOMPARE(lib.sio_ioctl(PtyPort, baud, mode) == 0, ok);
        if (ok) {
            QCOMPARE(lib.sio_getbaud(PtyPort), rate);
            termios t{};
            QCOMPARE(::tcgetattr(m_pty->slave, &t), 0);
            QCOMPARE((t.c_cflag & CSTOPB) != 0, twoStop);
        } else {
            QCOMPARE(lib.sio_getbaud(PtyPort), 9600L); // a refused setting leaves the line as it was
        }
        QCOMPARE(lib.sio_close(PtyPort), 0);
        QCOMPARE(lib.sio_ioctl(PtyPort, 12, 3) == 0, false); // closed
    }

    // A pty has no modem lines and keeps no parity: both are accepted, so a pty
    // opens at every setting the window offers.
    void opensAtEveryParity_data()
    {
        QTest::addColumn<int>("parity");
        QTest::newRow("none") << 0;
        QTest::newRow("odd") << 1;
        QTest::newRow("even") << 2;
    }
    void opensAtEveryParity()
    {
        QFETCH(int, parity);
        cTimer timer;
        cComm comm;
        comm.InitObject(&timer);
        QCOMPARE(comm.OpenComm(PtyPort, 9600, 1, parity), 0);
        QVERIFY(comm.PortOpen());
        QVERIFY(timer.isEnabled());
        comm.CloseComm();
    }

    void frameBothWays()
    {
        cTimer timer;
        cComm comm;
        comm.InitObject(&timer);
        QSignalSpy sent(&comm, &cComm::OnSend);
        QSignalSpy bursts(&comm, &cComm::OnComm);
        QCOMPARE(comm.OpenComm(PtyPort, 19200, 0, 0), 0);

        comm.SendData(Frame);
        QCOMPARE(sent.count(), 1);
        QByteArray got;
        QTRY_COMPARE_WITH_TIMEOUT((got += m_pty->readMaster()), Frame, 2000);

        const QByteArray reply = Frame + QByteArray(3000, '\x5a') + Frame;
        QVERIFY(m_pty->writeMaster(reply));
        QVERIFY(bursts.wait(3000));
        QCOMPARE(bursts.count(), 1);
        QCOMPARE(comm.GetData(), reply);
        QCOMPARE(comm.DataLen(), 0);
        QVERIFY(!DefaultSerialLib().sio_lost(PtyPort));
        comm.CloseComm();
    }

    // Writes are buffered: a frame far larger than the pty takes, with nobody
    // reading the other end, returns with the line holding only part of it,
    // long before its write timeout could have run out. The timeout is only kept.
    void writeNeverWaits()
    {
        // ./bench (8d) measures the write at about a millisecond: a write
        // that waited for its timeout is told apart by far more than load.
        constexpr int WriteTimeoutMs = 10000;
        QtSerialLib lib;
        QCOMPARE(lib.sio_SetWriteTimeouts(PtyPort, WriteTimeoutMs), 0);
        QCOMPARE(lib.sio_SetWriteTimeouts(PtyPort + 1, 40), 0);
        QCOMPARE(lib.sio_open(PtyPort), 0);
        quint32 t = 0;
        QCOMPARE(lib.sio_GetWriteTimeouts(PtyPort, t), 0);
        QCOMPARE(t, quint32(WriteTimeoutMs));
        QCOMPARE(lib.sio_GetWriteTimeouts(PtyPort + 1, t), 0);
        QCOMPARE(t, 40u);

        const QByteArray big(256 * 1024, '\x55');
        QElapsedTimer wall;
        wall.start();
        QCOMPARE(lib.sio_write(PtyPort, big.constData(), int(big.size())), int(big.size()));
        QVERIFY2(wall.elapsed() < WriteTimeoutMs, qPrintable(QString::number(wall.elapsed())));
        QVERIFY(m_pty->readMaster().size() < big.size());

        QCOMPARE(lib.sio_close(PtyPort), 0);
        QCOMPARE(lib.sio_GetWriteTimeouts(PtyPort, t), 0);
        QCOMPARE(t, quint32(WriteTimeoutMs));
    }

    // A line faster than the poll drains it must not grow this process: past
    // its read buffer Qt leaves the bytes to the driver, which pushes back.
    void unreadBytesAreBounded()
    {
        QtSerialLib lib;
        QCOMPARE(lib.sio_open(PtyPort), 0);
        QByteArray sent;
        const QByteArray chunk(16 * 1024, '\0');
        QElapsedTimer wall;
        wall.start();
        while (wall.elapsed() < 300) {
            QByteArray numbered = chunk;
            for (qsizetype i = 0; i < numbered.size(); ++i)
                numbered[i] = char((sent.size() + i) % 251);
            const ssize_t n = ::write(m_pty->master, numbered.constData(), size_t(numbered.size()));
            if (n > 0)
                sent.append(numbered.constData(), n);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QVERIFY2(sent.size() < 4 * QtSerialLib::ReadBufferBytes, qPrintable(QString::number(sent.size())));

        // Nothing was lost on the way: reading takes everything, in order.
        QByteArray got;
        char buf[1024];
        QElapsedTimer drain;
        drain.start();
        while (got.size() < sent.size() && drain.elapsed() < 5000) {
            const int n = lib.sio_read(PtyPort, buf, int(sizeof buf));
            if (n > 0)
                got.append(buf, n);
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QCOMPARE(got.size(), sent.size());
        QVERIFY(got == sent);
        QCOMPARE(lib.sio_close(PtyPort), 0);
    }

    void hangUpClosesTheDevice()
    {
        SerialLib &lib = DefaultSerialLib();
        cTimer timer;
        cComm comm;
        comm.InitObject(&timer);
        QCOMPARE(comm.OpenComm(PtyPort, 9600, 0, 0), 0);
        QVERIFY(!lib.sio_lost(PtyPort));

        m_pty->closeMaster();
        QTRY_VERIFY_WITH_TIMEOUT(lib.sio_lost(PtyPort), 2000);

        // Were the device left open, Qt would repeat the error as fast as it
        // can: a whole core, where the poll costs about 1 %.
        const double cpu0 = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(500);
        const double cpu = cpuSeconds() - cpu0;
        QVERIFY2(cpu < 0.25 * wall.elapsed() / 1000.0, qPrintable(QStringLiteral("%1 s of CPU").arg(cpu)));

        char buf[16];
        QCOMPARE(lib.sio_read(PtyPort, buf, sizeof buf), 0);
        QCOMPARE(comm.DataLen(), 0);
        QVERIFY(lib.sio_lost(PtyPort));
        QVERIFY(lib.sio_write(PtyPort, buf, 4) < 0);

        // The loss is remembered until the next open.
        comm.CloseComm();
        QVERIFY(lib.sio_lost(PtyPort));
        QVERIFY(lib.sio_open(PtyPort) != 0); // the slave of a closed master is gone
        QVERIFY(!lib.sio_lost(PtyPort));
    }

    // A missing number costs a stat, not a lock file and its retries: the list
    // of a hundred takes a few ms.
    void missingPortFailsFast()
    {
        QVERIFY(DefaultSerialLib().sio_open(PtyPort + 1) != 0);

        cComm comm;
        QVector<int> list;
        QElapsedTimer t;
        t.start();
        QCOMPARE(comm.GetComPortList(list), 1);
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(list.size(), 100);
        QCOMPARE(list[0], PtyPort);
        QCOMPARE(list.count(0), 99);
        QVERIFY(!DefaultSerialLib().sio_lost(PtyPort));
        QCOMPARE(DefaultSerialLib().sio_read(PtyPort, nullptr, 0), 0);
    }

private:
    QString linkPath(int port) const { return m_dir.filePath(QStringLiteral("COM%1").arg(port)); }

    QTemporaryDir m_dir;
    std::unique_ptr<PtyPair> m_pty;
};

QTEST_GUILESS_MAIN(TestSerialPty)
#include "tst_serialpty.moc"

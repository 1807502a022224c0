// Direction control on lines without an automatic one: the kernel's RS-485
// mode as it is handed to the driver and put back, RTS switched around each
// frame in the right order and time, and the refusals where a port has
// neither (a pseudo-terminal, a driver without the mode). The port's system
// calls go through a fake that records them; the bytes reach a real line.

#include "CtlRun.h"
#include "SimProcess.h"
#include "modbus/Master.h"
#include "modbus/Transport.h"
#include "module/LineOptions.h"

#include <QTemporaryDir>
#include <QtTest>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace
{

using Clock = std::chrono::steady_clock;

// A port whose driver the test plays: modem lines and an RS-485 mode as
// told, every switch of RTS, write and drain recorded with its time.
class FakeCalls : public modbus::PortCalls
{
public:
    struct Event
    {
        QString what; // "rts up", "rts down", "write", "drained"
        qint64 us;    // since the fake's start
        int bytes = 0;
    };
    QList<Event> events;
    bool realClock = false; // the system's clock and sleep instead of the fake time
    double charUs = 0;      // a character's time on the wire, for the fake drain
    bool modemLines = true;
    int rs485Refused = 0;  // an errno for the RS-485 ioctls
    bool delaysIgnored = false; // a driver that takes the mode but not its delays
    serial_rs485 driver{}; // what the driver holds
    QList<serial_rs485> sets; // every TIOCSRS485 as it was passed

    int ioctl(int fd, unsigned long request, void *arg) override
    {
        switch (request) {
        case TIOCMGET:
            if (!modemLines) {
                errno = EINVAL;
                return -1;
            }
            *static_cast<int *>(arg) = 0;
            return 0;
        case TIOCMBIS:
        case TIOCMBIC:
            if (*static_cast<int *>(arg) == TIOCM_RTS)
                events << Event{request == TIOCMBIS ? QStringLiteral("rts up") : QStringLiteral("rts down"), us()};
            return 0;
        case TIOCGRS485:
        case TIOCSRS485: {
            if (rs485Refused) {
                errno = rs485Refused;
                return -1;
            }
            auto *r = static_cast<serial_rs485 *>(arg);
            if (request == TIOCSRS485) {
                sets << *r;
                driver = *r;
                if (delaysIgnored)
                    driver.delay_rts_before_send = driver.delay_rts_after_send = 0;
            }
            *r = driver;
            return 0;
        }
        default:
            return ::ioctl(fd, request, arg);
        }
    }
    qint64 write(int fd, const void *data, size_t n) override
    {
        events << Event{QStringLiteral("write"), us(), int(n)};
        m_wroteAt = us();
        m_wrote = int(n);
        return ::write(fd, data, n);
    }
    // A UART whose buffer is empty while its last byte is still being
    // shifted out: the worst case the master must wait past.
    int drain(int fd) override
    {
        if (!realClock)
            m_fakeUs = std::max(m_fakeUs, m_wroteAt + qint64((m_wrote - 1) * charUs));
        const int rc = ::tcdrain(fd);
        events << Event{QStringLiteral("drained"), us()};
        return rc;
    }
    Clock::time_point now() override
    {
        return realClock ? Clock::now() : m_start + std::chrono::microseconds(m_fakeUs);
    }
    void sleepUntil(Clock::time_point t) override
    {
        if (realClock)
            PortCalls::system().sleepUntil(t);
        else
            m_fakeUs = std::max<qint64>(m_fakeUs, std::chrono::duration_cast<std::chrono::microseconds>(t - m_start).count());
    }
    bool isPseudoTerminal(int) override { return false; }

    qint64 us() { return std::chrono::duration_cast<std::chrono::microseconds>(now() - m_start).count(); }
    // The first event of what after index from.
    const Event *find(const QString &what, int &from) const
    {
        for (; from < events.size(); ++from)
            if (events[from].what == what)
                return &events[from++];
        return nullptr;
    }

private:
    Clock::time_point m_start = Clock::now();
    qint64 m_fakeUs = 0;
    qint64 m_wroteAt = 0;
    int m_wrote = 0;
};

// A sysfs of one tty for the test: its driver, and a USB adapter's latency
// timer when latencyMs >= 0.
class FakeSysfs
{
public:
    FakeSysfs(const QString &tty, const QString &driver, int latencyMs = -1)
    {
        const QString root = m_dir.path();
        QDir(root).mkpath(QStringLiteral("devices/port/") + tty);
        QDir(root).mkpath(QStringLiteral("bus/drivers/") + driver);
        QDir(root).mkpath(QStringLiteral("class/tty/") + tty);
        QFile::link(root + QStringLiteral("/devices/port/") + tty, root + QStringLiteral("/class/tty/%1/device").arg(tty));
        QFile::link(root + QStringLiteral("/bus/drivers/") + driver,
                    root + QStringLiteral("/devices/port/%1/driver").arg(tty));
        if (latencyMs >= 0) {
            const QString port = root + QStringLiteral("/bus/usb-serial/devices/") + tty;
            QDir(root).mkpath(port);
            QFile::link(root + QStringLiteral("/bus/drivers/") + driver, port + QStringLiteral("/driver"));
            QFile f(port + QStringLiteral("/latency_timer"));
            m_ok = f.open(QIODevice::WriteOnly) && f.write(QByteArray::number(latencyMs) + '\n') > 0 && f.flush();
        }
        qputenv("TQ84_SYS_DIR", root.toLocal8Bit());
    }
    ~FakeSysfs() { qunsetenv("TQ84_SYS_DIR"); }
    bool isReady() const { return m_dir.isValid() && m_ok; }
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_ok = true;
};

// master opened on port through calls, with --rs485 or --rts (option) value.
modbus::Result openWith(modbus::Master &master, FakeCalls &calls, const QString &port, const char *option,
                        const QString &value, int baud = 9600)
{
    modbus::Line line;
    line.port = port;
    line.baud = baud;
    const platform::Expected<> read = qstrcmp(option, "rts") == 0 ? tq84::ParseRts(value, line.rts)
                                                                   : tq84::ParseRs485(value, line.rs485);
    if (!read)
        return modbus::Result::fail(modbus::Status::BadReply, read.error());
    master.setPortCalls(&calls);
    return master.open(line);
}

QString linkOf(const PtyPeer &peer)
{
    return peer.portDir() + QStringLiteral("/COM1");
}

QString ttyOf(const PtyPeer &peer)
{
    return QFileInfo(peer.portDir() + QStringLiteral("/COM1")).canonicalFilePath().mid(5); // "pts/N"
}

} // namespace

class TestDirection : public QObject
{
    Q_OBJECT

private slots:
    // Each form of --rs485 as the kernel gets it; the bus termination the
    // driver had is kept, and what it had is back after close.
    void rs485Structure_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<unsigned>("flags");
        QTest::addColumn<unsigned>("before");
        QTest::addColumn<unsigned>("after");
        const unsigned on = SER_RS485_ENABLED;
        QTest::newRow("bare") << "" << (on | SER_RS485_RTS_ON_SEND) << 0u << 0u;
        QTest::newRow("rts-on-send") << "rts-on-send" << (on | SER_RS485_RTS_ON_SEND) << 0u << 0u;
        QTest::newRow("rts-after-send") << "rts-after-send" << (on | SER_RS485_RTS_AFTER_SEND) << 0u << 0u;
        QTest::newRow("delays") << "rts-on-send,before=2,after=100" << (on | SER_RS485_RTS_ON_SEND) << 2u << 100u;
        QTest::newRow("delay alone") << "after=5" << (on | SER_RS485_RTS_ON_SEND) << 0u << 5u;
        QTest::newRow("rx-during-tx") << "rts-after-send,rx-during-tx"
                                      << (on | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX) << 0u << 0u;
    }
    void rs485Structure()
    {
        QFETCH(QString, value);
        QFETCH(unsigned, flags);
        QFETCH(unsigned, before);
        QFETCH(unsigned, after);
        PtyPeer peer;
        QVERIFY(peer.isReady());
        FakeCalls calls;
        // What the driver had: off, with its termination resistor on and an old delay.
        calls.driver.flags = SER_RS485_TERMINATE_BUS;
        calls.driver.delay_rts_after_send = 7;
        const serial_rs485 had = calls.driver;
        {
            modbus::Master master;
            const modbus::Result r = openWith(master, calls, linkOf(peer), "rs485", value);
            QVERIFY2(r.ok(), qPrintable(r.text));
            QCOMPARE(calls.sets.size(), 1);
            QCOMPARE(calls.sets[0].flags, flags | SER_RS485_TERMINATE_BUS);
            QCOMPARE(calls.sets[0].delay_rts_before_send, before);
            QCOMPARE(calls.sets[0].delay_rts_after_send, after);
        }
        QCOMPARE(calls.sets.size(), 2);
        QCOMPARE(calls.sets.last().flags, had.flags);
        QCOMPARE(calls.sets.last().delay_rts_after_send, had.delay_rts_after_send);
    }

    // A driver without the mode, or one that drops part of it, and a port
    // without modem lines for --rts: refused at open with the device, its
    // driver and the ways out; what was changed is put back, nothing sent.
    void refusedAtOpen_data()
    {
        QTest::addColumn<QByteArray>("option");
        QTest::addColumn<QString>("driver");
        QTest::addColumn<int>("refused");
        QTest::addColumn<bool>("delaysIgnored");
        QTest::addColumn<bool>("modemLines");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("says"); // the first after the device's name; none: it opens
        QTest::newRow("no such mode") << QByteArray("rs485") << "ch341" << int(ENOTTY) << false << true << "rts-on-send"
                                      << QStringList{"(ch341) has no RS-485 mode: use an adapter with automatic "
                                                     "direction, or --rts to switch RTS from this program"};
        QTest::newRow("invalid") << QByteArray("rs485") << "ch341" << int(EINVAL) << false << true << "rts-on-send"
                                 << QStringList{"(ch341) has no RS-485 mode"};
        QTest::newRow("delay dropped") << QByteArray("rs485") << "ch341" << 0 << true << true << "after=5"
                                       << QStringList{"(ch341) ignored part of the RS-485 mode (after=5 is 0 ms)"};
        QTest::newRow("no delay asked, none dropped")
            << QByteArray("rs485") << "ch341" << 0 << true << true << "rts-on-send" << QStringList{};
        QTest::newRow("rts without modem lines")
            << QByteArray("rts") << "serial8250" << 0 << false << false << "up"
            << QStringList{"(serial8250) has no RTS line to switch", "--rs485"};
    }
    void refusedAtOpen()
    {
        QFETCH(QByteArray, option);
        QFETCH(QString, driver);
        QFETCH(int, refused);
        QFETCH(bool, delaysIgnored);
        QFETCH(bool, modemLines);
        QFETCH(QString, value);
        QFETCH(QStringList, says);
        PtyPeer peer;
        QVERIFY(peer.isReady());
        FakeSysfs sys(ttyOf(peer), driver);
        QVERIFY(sys.isReady());
        FakeCalls calls;
        calls.rs485Refused = refused;
        calls.delaysIgnored = delaysIgnored;
        calls.modemLines = modemLines;
        modbus::Master master;
        const modbus::Result r = openWith(master, calls, linkOf(peer), option.constData(), value);
        if (says.isEmpty()) {
            QVERIFY2(r.ok(), qPrintable(r.text));
            return;
        }
        QCOMPARE(r.status, modbus::Status::PortError);
        QVERIFY2(r.text.contains(ttyOf(peer) + QLatin1Char(' ') + says[0]), qPrintable(r.text));
        for (const QString &more : says.mid(1))
            QVERIFY2(r.text.contains(more), qPrintable(r.text));
        QVERIFY(!master.isOpen());
        if (delaysIgnored) {
            QCOMPARE(calls.sets.size(), 2);
            QCOMPARE(calls.sets.last().flags, 0u);
        }
        QCOMPARE(peer.read(1, 100), QByteArray());
    }

    // RTS up before the first byte, down only once the last byte has left
    // the UART (drained, then its own time) and after= more, and before the
    // earliest reply could start, 3.5 characters after the request; listening
    // from the open on. The fake clock holds the schedule to the microsecond;
    // the system's shows it keeps it on this machine.
    void rtsAroundFrame_data()
    {
        QTest::addColumn<int>("baudIndex");
        QTest::addColumn<int>("baud");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("beforeUs");
        QTest::addColumn<int>("afterUs");
        QTest::addColumn<bool>("realClock");
        QTest::newRow("9600") << 5 << 9600 << "up" << 0 << 0 << false;
        QTest::newRow("115200") << 11 << 115200 << "up" << 0 << 0 << false;
        QTest::newRow("9600 with delays") << 5 << 9600 << "up,before=300,after=1000" << 300 << 1000 << false;
        QTest::newRow("115200 down, delays") << 11 << 115200 << "down,before=20,after=50" << 20 << 50 << false;
        QTest::newRow("9600, system clock") << 5 << 9600 << "up" << 0 << 0 << true;
        QTest::newRow("115200, system clock") << 11 << 115200 << "up,after=20" << 0 << 20 << true;
    }
    void rtsAroundFrame()
    {
        QFETCH(int, baudIndex);
        QFETCH(int, baud);
        QFETCH(QString, value);
        QFETCH(int, beforeUs);
        QFETCH(int, afterUs);
        QFETCH(bool, realClock);
        SimProcess sim({"--baud-index", QString::number(baudIndex)});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        FakeCalls calls;
        calls.realClock = realClock;
        calls.charUs = 10 * 1e6 / baud; // start, 8 data, stop
        const bool up = value.startsWith(QLatin1String("up"));
        const QString enable = up ? QStringLiteral("rts up") : QStringLiteral("rts down");
        const QString release = up ? QStringLiteral("rts down") : QStringLiteral("rts up");
        modbus::Master master;
        const modbus::Result opened = openWith(master, calls, sim.linkPath(), "rts", value, baud);
        QVERIFY2(opened.ok(), qPrintable(opened.text));
        QVERIFY(!calls.events.isEmpty());
        QCOMPARE(calls.events.first().what, release);

        constexpr int Requests = 15;
        QList<qint64> releasedAfterDrain;
        for (int n = 0; n < Requests; ++n) {
            int at = int(calls.events.size());
            QList<quint16> values;
            const modbus::Result r = master.readRegisters(1, 0x0028, 8, values); // the temperatures
            QVERIFY2(r.ok(), qPrintable(r.text));
            const FakeCalls::Event *up = calls.find(enable, at);
            const FakeCalls::Event *wrote = calls.find(QStringLiteral("write"), at);
            const FakeCalls::Event *drained = calls.find(QStringLiteral("drained"), at);
            const FakeCalls::Event *down = calls.find(release, at);
            QVERIFY(up && wrote && drained && down);
            QCOMPARE(wrote->bytes, 8);
            QVERIFY(calls.find(QStringLiteral("write"), at) == nullptr); // the frame in one piece, all before RTS went
            QVERIFY2(wrote->us - up->us >= beforeUs, qPrintable(QString::number(wrote->us - up->us)));
            const qint64 held = down->us - drained->us;
            QVERIFY2(held >= qint64(calls.charUs) + afterUs, qPrintable(QString::number(held)));
            releasedAfterDrain << held;
            if (!realClock) {
                const double wireEnd = wrote->us + 8 * calls.charUs;
                QVERIFY2(down->us < wireEnd + 3.5 * calls.charUs,
                         qPrintable(QStringLiteral("released %1 us after the frame").arg(down->us - wireEnd)));
            }
        }
        // On the system's clock the drain is the frame's end at the latest:
        // a typical request releases well before a reply could start.
        std::sort(releasedAfterDrain.begin(), releasedAfterDrain.end());
        const qint64 median = releasedAfterDrain[Requests / 2];
        QVERIFY2(median < 3.5 * calls.charUs, qPrintable(QStringLiteral("median %1 us").arg(median)));
        qInfo("RTS released %lld us (median) / %lld us (most) after the drain at %d baud", median,
              releasedAfterDrain.last(), baud);
    }

    // A gateway's line is its own: refused before anything is connected.
    void refusedOverTcp()
    {
        FakeCalls calls;
        modbus::Master master;
        const modbus::Result r = openWith(master, calls, QStringLiteral("tcp://127.0.0.1:1"), "rts", "up");
        QCOMPARE(r.status, modbus::Status::PortError);
        QVERIFY2(r.text.contains(QStringLiteral("direction control is for a serial line")), qPrintable(r.text));
        QVERIFY(calls.events.isEmpty());
    }

    // On a real pseudo-terminal both are refused by tq84ctl with the reason,
    // status 4, scan's probes too; bad values are bad usage, status 1. Either
    // way nothing reaches the line.
    void refusedByCtl_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        const QString noRs485 = QStringLiteral("is a pseudo-terminal, which has no RS-485 mode");
        const QString noRts = QStringLiteral("is a pseudo-terminal, which has no modem lines");
        const auto temps = [](const QStringList &options) {
            return QStringList{"--port", "COM1"} + options + QStringList{"temps"};
        };
        QTest::newRow("--rs485") << temps({"--rs485"}) << 4 << noRs485;
        QTest::newRow("--rts") << temps({"--rts", "up"}) << 4 << noRts;
        QTest::newRow("scan --rs485") << QStringList{"--rs485", "scan", "COM1"} << 4 << noRs485;
        QTest::newRow("scan --rts") << QStringList{"--rts", "down,after=10", "scan", "COM1"} << 4 << noRts;

        QTest::newRow("sideways") << temps({"--rs485", "sideways"}) << 1 << "--rs485 takes [rts-on-send";
        QTest::newRow("before=-1") << temps({"--rs485", "before=-1"}) << 1
                                   << "--rs485 before=-1: the delay is 0 ... 100 ms";
        QTest::newRow("after=100000") << temps({"--rs485", "rts-on-send,after=100000"}) << 1 << "after=100000";
        QTest::newRow("two levels") << temps({"--rs485", "rts-on-send,rts-after-send"}) << 1 << "not rts-after-send";
        QTest::newRow("empty item") << temps({"--rs485", "rts-on-send,"}) << 1 << "not an empty item";
        QTest::newRow("rts without level") << temps({"--rts", "after=10"}) << 1 << "up or down first";
        QTest::newRow("rts sideways") << temps({"--rts", "sideways"}) << 1 << "--rts takes up|down";
        QTest::newRow("rts too long") << temps({"--rts", "up,after=10001"}) << 1 << "0 ... 10000 us";
        QTest::newRow("rts rx-during-tx") << temps({"--rts", "up,rx-during-tx"}) << 1 << "not rx-during-tx";
        QTest::newRow("both") << temps({"--rs485", "--rts", "up"}) << 1 << "one or the other";
        QTest::newRow("over TCP") << QStringList{"--port", "tcp://127.0.0.1:1", "--rts", "up", "temps"} << 1
                                  << "TCP gateway";
    }
    void refusedByCtl()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        PtyPeer peer;
        QVERIFY(peer.isReady());
        const CtlResult r = RunCtl(args, peer.portDir());
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        QCOMPARE(peer.read(1, 100), QByteArray());
    }

    // The trend window keeps the direction control in these words.
    void directionWords_data()
    {
        QTest::addColumn<QString>("words");
        QTest::addColumn<QString>("back");
        QTest::newRow("none") << "" << "";
        QTest::newRow("rs485 bare") << "rs485" << "rs485 rts-on-send";
        QTest::newRow("rs485 full") << "rs485 rts-after-send,before=3,after=4,rx-during-tx"
                                    << "rs485 rts-after-send,before=3,after=4,rx-during-tx";
        QTest::newRow("rts") << "rts down,after=50" << "rts down,after=50";
    }
    void directionWords()
    {
        QFETCH(QString, words);
        QFETCH(QString, back);
        modbus::Line line;
        line.rts.on = true; // replaced by what the words say
        const platform::Expected<> read = tq84::ReadDirection(words, line);
        QVERIFY2(read, qPrintable(read.error()));
        QCOMPARE(tq84::DirectionWords(line), back);
        const platform::Expected<> sideways = tq84::ReadDirection(QStringLiteral("rts sideways"), line);
        QVERIFY(!sideways && !sideways.error().isEmpty());
        QCOMPARE(tq84::DirectionWords(line), back); // a bad one changes nothing
    }

    // A USB adapter's latency timer above 1 ms is said, with what it costs
    // and the udev rule; at 1 ms, or without one, nothing.
    void latencyNote_data()
    {
        QTest::addColumn<int>("latencyMs");
        QTest::addColumn<QString>("says");
        QTest::newRow("16 ms") << 16 << "the adapter's latency timer is 16 ms";
        QTest::newRow("1 ms") << 1 << "";
        QTest::newRow("none") << -1 << "";
    }
    void latencyNote()
    {
        QFETCH(int, latencyMs);
        QFETCH(QString, says);
        PtyPeer peer;
        QVERIFY(peer.isReady());
        FakeSysfs sys(ttyOf(peer), QStringLiteral("ftdi_sio"), latencyMs);
        QVERIFY(sys.isReady());
        modbus::Line line;
        line.port = linkOf(peer);
        modbus::Master master;
        QVERIFY(master.open(line).ok());
        if (says.isEmpty()) {
            QCOMPARE(master.note(), QString());
            return;
        }
        QVERIFY2(master.note().contains(says), qPrintable(master.note()));
        QVERIFY(master.note().contains(QStringLiteral("up to 16 ms a request")));
        QVERIFY(master.note().contains(
            QStringLiteral("SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"")));
    }

    // Said once by tq84ctl with -v, and among scan's notes.
    void latencyNoteSaid_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("times");
        QTest::newRow("temps -v") << QStringList{"--port", "COM1", "-v", "temps"} << 1;
        QTest::newRow("temps") << QStringList{"--port", "COM1", "temps"} << 0;
        QTest::newRow("scan") << QStringList{"scan", "COM1", "--rates", "9600,19200"} << 1;
    }
    void latencyNoteSaid()
    {
        QFETCH(QStringList, args);
        QFETCH(int, times);
        SimProcess sim;
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const QString tty = QFileInfo(sim.linkPath()).canonicalFilePath().mid(5);
        FakeSysfs sys(tty, QStringLiteral("ftdi_sio"), 16);
        QVERIFY(sys.isReady());
        CtlStart start;
        start.portDir = sim.portDir();
        start.env.insert(QStringLiteral("TQ84_SYS_DIR"), sys.root());
        const CtlResult r = RunCtl(args, start);
        QCOMPARE(r.code, 0);
        QCOMPARE(r.err.count(QStringLiteral("latency timer is 16 ms")), times);
    }
};

QTEST_GUILESS_MAIN(TestDirection)
#include "tst_direction.moc"

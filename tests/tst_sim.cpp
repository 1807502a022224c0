// The simulated module, end to end over a real pseudo-terminal. The client
// here is plain POSIX with its own CRC, so a fault in the tool's codec cannot
// hide one in the simulator.

#include "SimProcess.h"
#include "support.h"
#include "serial/cComm.h"
#include "platform/Platform.h"

#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Builds a frame from readable hex: the spaces go first, the bytes are decoded, and the checksum
// is appended by the test's own helper. "01 03 00 28 00 01" becomes six bytes plus two of CRC,
// eight in all. A row that needs a wrong checksum must therefore not go through here.
QByteArray frame(const char *hexText)
{
    const QByteArray b = QByteArray::fromHex(QByteArray(hexText).replace(' ', ""));
    return WithTestCrc(b);
}

// Monotonic, so a change of the wall clock during a test cannot stretch or shorten a deadline. The
// LL factor makes the multiplication 64 bits wide whatever the width of tv_sec.
qint64 monoMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The same clock in whole nanoseconds, for the wire time checks, whose tolerance of 0.01 ms is
// finer than a millisecond count can show.
qint64 monoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// One end of the line, as a terminal program would hold it.
class Line
{
public:
    // Owns the descriptor from here to the destructor. A failed open leaves m_fd at -1, which
    // isOpen reports, so a test has to check that before it talks. O_NOCTTY keeps the
    // pseudo-terminal from becoming the test's controlling terminal, and O_NONBLOCK keeps read and
    // write from hanging; the waiting is done in poll.
    explicit Line(const QString &path, speed_t speed = B9600, int stopBits = 1)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0)
            setSpeed(speed, stopBits);
    }
    ~Line()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }

    // Can be called again on an open line to change rate and stop bits without closing it. The
    // present settings are read first and then modified, so everything that matters has to be set
    // explicitly each time.
    void setSpeed(speed_t speed, int stopBits = 1)
    {
        termios t;
        tcgetattr(m_fd, &t);
        // Raw mode switches off echo, line editing and the translation of newlines. Without it a
        // reply byte such as 0A or 03 could be altered or swallowed, and the module could get its
        // own replies back as input. It also selects eight data bits without parity.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        if (stopBits == 2)
            t.c_cflag |= CSTOPB;
        else
            t.c_cflag &= ~tcflag_t(CSTOPB);
        // Takes the termios code, such as B9600, not the plain number 9600.
        cfsetspeed(&t, speed);
        tcsetattr(m_fd, TCSANOW, &t);
    }

    // True only if the whole request was taken in one go; an error (-1) and a short write both
    // count as failure.
    bool write(const QByteArray &b) { return ::write(m_fd, b.constData(), b.size()) == b.size(); }

    // What arrives within waitMs, ending early after quietMs of silence
    // once something came. hungUp tells whether the far end went away.
    QByteArray read(int waitMs = 400, int quietMs = 80, bool *hungUp = nullptr)
    {
        // Bytes are collected until the deadline, a silence or a hangup. Whatever came before a
        // hangup is still returned.
        QByteArray got;
        const qint64 end = monoMs() + waitMs;
        for (;;) {
            qint64 left = end - monoMs();
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            // Before the first byte poll may use all the time left; afterwards it waits quietMs at
            // most, and never past the deadline. With read(1000, 100), three bytes followed by a
            // 300 ms pause return after about 100 ms of silence, and the later bytes stay for the
            // next call.
            const int r = ::poll(&p, 1, int(got.isEmpty() ? left : qMin<qint64>(left, quietMs)));
            if (r <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0) {
                // No break here: a long answer comes in several pieces, and 20000 bytes need at
                // least five rounds of this 4096 byte buffer.
                got.append(buf, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of file, or an error other than "nothing yet" and "interrupted", means the
                // far end is gone. The flag is only ever set, not cleared, so the caller
                // initialises it to false and may carry it over several reads.
                if (hungUp)
                    *hungUp = true;
                break;
            }
        }
        return got;
    }

    // Like read, with the monotonic times (ns) the first and the last bytes came.
    QByteArray readTimed(int waitMs, qint64 &firstNs, qint64 &lastNs)
    {
        QByteArray got;
        QElapsedTimer left;
        left.start();
        while (left.elapsed() < waitMs) {
            pollfd p{m_fd, POLLIN, 0};
            // Once the reply has begun, 300 ms of silence end it. That is well above the 33 ms one
            // character takes at 300 baud, the slowest rate tested, so a paced reply is not cut
            // between two characters.
            if (::poll(&p, 1, int(got.isEmpty() ? waitMs - left.elapsed() : 300)) <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            // Taken after the read returned, so a time can be later than the true arrival but not
            // earlier, which is what a check of lower bounds needs. If nothing arrives, both times
            // keep the caller's values.
            lastNs = monoNs();
            if (got.isEmpty())
                firstNs = lastNs;
            got.append(buf, n);
        }
        return got;
    }

    QByteArray transact(const QByteArray &request, int waitMs = 400)
    {
        read(0);
        // The text is not empty and matches no expected frame, so a test that expects silence
        // fails on it too instead of passing because nothing was sent.
        if (!write(request))
            return "write failed";
        return read(waitMs);
    }

private:
    int m_fd = -1;
};

// The tool's own connection on the real serial layer, ports taken from a
// simulator's port folder.
struct ToolLine
{
    // The folder reaches the serial layer through an environment variable, which holds for the
    // whole process. Only one ToolLine should therefore live at a time: a second would redirect
    // the first, and the destructor of either removes the variable for both.
    explicit ToolLine(const QString &portDir)
    {
        qputenv("TQ84_PORT_DIR", QFile::encodeName(portDir));
        comm.InitObject(&timer);
    }
    ~ToolLine() { qunsetenv("TQ84_PORT_DIR"); }

    // One request and the burst that answers it; empty when none comes.
    QByteArray transact(const QByteArray &request, int waitMs = 1500)
    {
        QSignalSpy bursts(&comm, &cComm::OnComm);
        comm.SendData(request);
        // Waiting runs the event loop and counts only signals emitted while it waits. A timeout
        // gives an empty array, the same value the raw line returns for silence, so tests can
        // compare both alike.
        if (!bursts.wait(waitMs))
            return {};
        return comm.GetData();
    }

    // Declared before comm, so it is constructed first and destroyed last; comm holds a pointer to
    // it from InitObject on.
    cTimer timer;
    cComm comm;
};

// The far end of a simulator's line as the test drives it: a raw terminal,
// or the window's serial layer (reopened to change the line).
class EitherLine
{
public:
    // Keeps a reference to the simulator, which must outlive this object. For the raw variant
    // nothing is opened yet: open has to succeed before transact, since m_raw is null until then.
    EitherLine(SimProcess &sim, bool tool) : m_sim(sim)
    {
        if (tool)
            m_tool = std::make_unique<ToolLine>(sim.portDir());
    }

    // Sets the line to a rate and stop bits; may be called repeatedly. False means that the rate
    // has no entry in the table below or that the port did not open.
    bool open(int baud, int stopBits)
    {
        if (m_tool) {
            m_tool->comm.CloseComm();
            // The serial layer wants a port number, which is taken from the last part of the
            // link's path: ".../COM2" gives "COM2", and without its first three characters "2".
            const int port = m_sim.linkPath().section(QLatin1Char('/'), -1).mid(3).toInt();
            // The stop bit argument is an index, not a count: 1 is passed for two stop bits and 0
            // for one.
            return m_tool->comm.OpenComm(port, baud, stopBits == 2 ? 1 : 0, 0) == int(cComm::Opened);
        }
        const std::map<int, speed_t> speeds{{300, B300},     {600, B600},     {1200, B1200},
                                             {2400, B2400},   {4800, B4800},   {9600, B9600},
                                             {19200, B19200}, {38400, B38400}, {57600, B57600},
                                             {115200, B115200}};
        if (!speeds.count(baud))
            return false;
        // The raw terminal is opened once and kept; a later call only changes its settings. The
        // module thus sees the rate change on a line that stays open, whereas the serial layer
        // closes and reopens.
        if (!m_raw)
            m_raw = std::make_unique<Line>(m_sim.linkPath());
        m_raw->setSpeed(speeds.at(baud), stopBits);
        return m_raw->isOpen();
    }

    QByteArray transact(const QByteArray &request, int waitMs = 1500)
    {
        return m_tool ? m_tool->transact(request, waitMs) : m_raw->transact(request, waitMs);
    }

private:
    SimProcess &m_sim;
    std::unique_ptr<ToolLine> m_tool;
    std::unique_ptr<Line> m_raw;
};

// A macro rather than a function, because QVERIFY2 returns from the function it stands in. Here
// that is the test itself, so a simulator that failed to start ends the test with its error text
// instead of letting it go on.
#define START_SIM(sim)                                                                                           \
    QVERIFY2((sim).isReady(), qPrintable((sim).error()))

} // namespace

// Runs the simulator as a separate process and checks what it answers on the line, through its
// control channel and by its exit. QtTest calls each private slot as a test; one ending in _data
// fills the table for its namesake, which then runs once per row. The tests start their own
// processes, so no register value or fault mode carries over from one to the next. Frames are
// Modbus RTU: station, function, data, CRC.
class TestSim : public QObject
{
    Q_OBJECT
private slots:
    void requestAndReply_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply"); // empty: no answer

        // Temperatures travel in tenths of a degree as signed 16 bit values, high byte first: 25.3
        // is 253, or 00 FD. Drift has to be off wherever an exact value is compared.
        const QStringList exact{"--no-drift", "--temp", "1=25.3"};
        QTest::newRow("read one temperature") << exact << frame("01 03 00 28 00 01") << frame("01 03 02 00 FD");
        // The offset is in tenths as well: 253 - 5 = 248, or 00 F8.
        QTest::newRow("offset adds to the temperature")
            << (exact + QStringList{"--offset", "1=-0.5"}) << frame("01 03 00 28 00 01") << frame("01 03 02 00 F8");
        // Channel 8 is at 0x0028 + 7 = 0x002F. Negative values are two's complement: -125 is 65536
        // - 125 = 65411, or FF 83.
        QTest::newRow("negative temperature")
            << QStringList{"--no-drift", "--temp", "8=-12.5"} << frame("01 03 00 2F 00 01") << frame("01 03 02 FF 83");
        // F8 00 marks a faulty channel. The offset of 1.5 must not be added to it, or the marker
        // would turn into F8 0F and be read as a temperature.
        QTest::newRow("faulty channel reads the marker, offset or not")
            << QStringList{"--fault", "2", "--offset", "2=1.5"} << frame("01 03 00 29 00 01")
            << frame("01 03 02 F8 00");
        // Eight registers make 16 data bytes, hence the count 10 in hex. Channel 3 shows the
        // marker between ordinary values; -1 degree is -10 tenths (FF F6) and 100 degrees are 1000
        // (03 E8). Station 0 reaches the module whatever its address is, but the reply carries the
        // real one, here 7.
        QTest::newRow("all eight through station 0, answered with own address")
            << QStringList{"--no-drift", "--address", "7", "--fault", "3", "--temp", "1=20", "--temp", "2=21",
                           "--temp", "4=-1", "--temp", "5=0", "--temp", "6=100", "--temp", "7=0.1", "--temp",
                           "8=30"}
            << frame("00 03 00 28 00 08")
            << frame("07 03 10 00 C8 00 D2 F8 00 FF F6 00 00 03 E8 00 01 01 2C");
        QTest::newRow("probe block") << QStringList{} << frame("00 03 00 00 00 05")
                                     << frame("01 03 0A 54 51 00 84 00 08 01 00 00 00");
        // The option takes a decimal number: 4660 is 0x1234.
        QTest::newRow("random ID") << QStringList{"--id", "4660"} << frame("01 03 00 21 00 01")
                                   << frame("01 03 02 12 34");
        // Two neighbouring registers in one read: the stop bit index at 0x0022 and the parity
        // index at 0x0023.
        QTest::newRow("settings block") << QStringList{"--address", "3", "--stop-index", "1", "--parity-index", "2"}
                                        << frame("03 03 00 22 00 02") << frame("03 03 04 00 01 00 02");
        QTest::newRow("sensor type") << QStringList{"--sensor", "1"} << frame("01 03 02 58 00 01")
                                     << frame("01 03 02 00 01");
        // A single write is confirmed by an exact echo. FF FB is -5, an offset of -0.5 degrees for
        // channel 1.
        QTest::newRow("write one offset") << QStringList{} << frame("01 06 01 F4 FF FB")
                                          << frame("01 06 01 F4 FF FB");
        // A block write (function 10 hex) announces 8 registers and 16 bytes. The reply repeats
        // only the start and the count, not the data.
        QTest::newRow("write eight offsets") << QStringList{}
                                             << frame("01 10 01 F4 00 08 10 00 0A 00 00 00 00 00 00 00 00 00 00 "
                                                      "00 00 FF FF")
                                             << frame("01 10 01 F4 00 08");
        // Usual Modbus practice treats station 0 as a broadcast that nobody answers. This module
        // does answer, with the request's echo under its own address.
        QTest::newRow("write through station 0") << QStringList{"--address", "9"} << frame("00 06 02 58 00 01")
                                                 << frame("09 06 02 58 00 01");
        QTest::newRow("another station is ignored") << QStringList{} << frame("05 03 00 28 00 01") << QByteArray();
        // Written without frame(), which would append a matching checksum.
        QTest::newRow("bad CRC is ignored") << QStringList{} << QByteArray::fromHex("010300280001FFFF")
                                            << QByteArray();
        // A refusal returns the function code with its top bit set, 03 becoming 83, and then a
        // reason: 01 for the function, 02 for the register address, 03 for the value.
        QTest::newRow("unmapped register") << QStringList{} << frame("01 03 00 20 00 01") << frame("01 83 02");
        // Registers 0x001E and 0x001F can be read, 0x0020 cannot. One bad register refuses the
        // whole block; no partial data comes back.
        QTest::newRow("read across a hole") << QStringList{} << frame("01 03 00 1E 00 03") << frame("01 83 02");
        // The eight offsets occupy 0x01F4 to 0x01FB, so a count of nine reaches one register too
        // far.
        QTest::newRow("read past the offsets") << QStringList{} << frame("01 03 01 F4 00 09") << frame("01 83 02");
        QTest::newRow("restart register is not readable") << QStringList{} << frame("01 03 00 25 00 01")
                                                          << frame("01 83 02");
        QTest::newRow("temperature is not writable") << QStringList{} << frame("01 06 00 28 00 01")
                                                     << frame("01 86 02");
        QTest::newRow("random ID is not writable") << QStringList{} << frame("01 06 00 21 00 01")
                                                   << frame("01 86 02");
        // 0x0C is 12, one more than index 11, which stands for 115200.
        QTest::newRow("baud index beyond the list") << QStringList{} << frame("01 06 00 1F 00 0C")
                                                    << frame("01 86 03");
        QTest::newRow("sensor type 0xFF refused") << QStringList{} << frame("01 06 02 58 00 FF")
                                                  << frame("01 86 03");
        QTest::newRow("station address 0 refused") << QStringList{} << frame("01 06 00 1E 00 00")
                                                   << frame("01 86 03");
        QTest::newRow("unknown function") << QStringList{} << frame("01 04 00 28 00 01") << frame("01 84 01");
        // The refusal carries the module's own address as well, 04, and the code 2B with its top
        // bit set is AB.
        QTest::newRow("unknown function through station 0") << QStringList{"--address", "4"}
                                                            << frame("00 2B 0E 01 00") << frame("04 AB 01");
        // Two registers need four data bytes, but the frame announces and carries two. The CRC is
        // right, so the module has to answer with a refusal rather than stay silent.
        QTest::newRow("write count disagreeing with byte count")
            << QStringList{} << frame("01 10 01 F4 00 02 02 00 01") << frame("01 90 03");
    }
    void requestAndReply()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        SimProcess sim(args);
        START_SIM(sim);
        // A module at 1.5 stop bits is reached with 2.
        Line line(sim.linkPath(), B9600, args.contains("--stop-index") ? 2 : 1);
        QVERIFY(line.isOpen());
        // Silence can only be shown by letting the whole wait run out, so it is kept at 300 ms.
        // For an expected reply 1000 ms is merely a ceiling, as the read ends soon after the last
        // byte. Hex text makes a mismatch readable.
        QCOMPARE(line.transact(request, reply.isEmpty() ? 300 : 1000).toHex(' '), reply.toHex(' '));
    }

    // The module hears a line only at its own rate and stop bits (1.5 run
    // as 2), through a raw terminal and through the window's serial layer.
    void answersOnlyAtItsOwnRate_data()
    {
        // Options for the simulator. The marker "--tool" may be added to them; it is meant for the
        // test alone.
        QTest::addColumn<QStringList>("module");
        QTest::addColumn<int>("baud"); // the line's
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<int>("baudIndex"); // the reply's; -1: silence
        const struct {
            const char *name;
            QStringList module;
            int baud, stopBits, baudIndex;
        } rows[] = {
            {"9600 module, 9600 line", {}, 9600, 1, 5},
            {"9600 module, 1200 line", {}, 1200, 1, -1},
            {"9600 module, 19200 line", {}, 19200, 1, -1},
            {"1200 module, 1200 line", {"--baud-index", "2"}, 1200, 1, 2},
            {"index 0 is 300", {"--baud-index", "0"}, 300, 1, 0},
            {"index 1 is 600", {"--baud-index", "1"}, 600, 1, 1},
            {"115200 module, 115200 line", {"--baud-index", "11"}, 115200, 1, 11},
            {"56000 module, 57600 line", {"--baud-index", "9"}, 57600, 1, -1},
            {"1 stop bit, line at 2", {}, 9600, 2, -1},
            {"2 stop bits, line at 2", {"--stop-index", "2"}, 9600, 2, 5},
            {"2 stop bits, line at 1", {"--stop-index", "2"}, 9600, 1, -1},
            {"1.5 stop bits, line at 2", {"--stop-index", "1"}, 9600, 2, 5},
            {"1.5 stop bits, line at 1", {"--stop-index", "1"}, 9600, 1, -1},
        };
        // The table is used for both kinds of client. Thirteen cases give 13 raw rows and 11 for
        // the serial layer, which skips the two at 300 and 600 baud. The 56000 module must stay
        // silent at 57600 although the rates are only about 3 percent apart.
        for (const auto &r : rows) {
            QTest::newRow(qPrintable(QStringLiteral("%1, raw").arg(r.name)))
                << r.module << r.baud << r.stopBits << r.baudIndex;
            // The window's serial layer has no 300 and 600.
            if (r.baud > 600)
                QTest::newRow(qPrintable(QStringLiteral("%1, the window's serial layer").arg(r.name)))
                    << (r.module + QStringList{"--tool"}) << r.baud << r.stopBits << r.baudIndex;
        }
    }
    void answersOnlyAtItsOwnRate()
    {
        QFETCH(QStringList, module);
        QFETCH(int, baud);
        QFETCH(int, stopBits);
        QFETCH(int, baudIndex);
        // Takes the marker out of the list before the simulator starts, so it is not passed on as
        // an option, and tells from the number removed which client to use.
        const bool tool = module.removeAll("--tool") > 0;
        SimProcess sim(module, "COM2");
        START_SIM(sim);
        EitherLine line(sim, tool);
        QVERIFY(line.open(baud, stopBits));
        // Asks for the baud index itself, so the reply also proves that the module runs at the
        // rate the row set up.
        const QByteArray got = line.transact(frame("01 03 00 1F 00 01"), baudIndex < 0 ? 400 : 3000);
        // The expected index is written as two hex digits: 11 becomes "b", then "0b", and the
        // frame is 01 03 02 00 0B plus CRC.
        QCOMPARE(got.toHex(' '),
                 baudIndex < 0 ? QByteArray()
                               : frame(QByteArray("01 03 02 00 ") + QByteArray::number(baudIndex, 16).rightJustified(2, '0'))
                                     .toHex(' '));
    }

    // Written settings take effect at the restart only, which is answered at
    // the old ones.
    void restartAppliesWrittenSettings_data()
    {
        QTest::addColumn<bool>("tool");
        QTest::newRow("raw") << false;
        QTest::newRow("the window's serial layer") << true;
    }
    void restartAppliesWrittenSettings()
    {
        QFETCH(bool, tool);
        SimProcess sim({"--no-drift"}, "COM2");
        START_SIM(sim);
        EitherLine line(sim, tool);
        QVERIFY(line.open(9600, 1));
        // Three writes prepare station 2, baud index 6 (19200) and stop bit index 1 (1.5). Each
        // must be confirmed by the module as it still is, station 1 at 9600 with one stop bit.
        QCOMPARE(line.transact(frame("01 06 00 1E 00 02")), frame("01 06 00 1E 00 02"));
        QCOMPARE(line.transact(frame("01 06 00 1F 00 06")), frame("01 06 00 1F 00 06"));
        QCOMPARE(line.transact(frame("01 06 00 22 00 01")), frame("01 06 00 22 00 01"));
        // Written, not yet in force: still station 1 at 9600, reporting the new values.
        QCOMPARE(line.transact(frame("01 03 00 1E 00 02")), frame("01 03 04 00 02 00 06"));
        // Nobody may answer to the new address yet. The shorter wait is for silence, which uses it
        // up in full.
        QCOMPARE(line.transact(frame("02 03 00 1E 00 01"), 400), QByteArray());
        // Another value in the restart register does not restart.
        QCOMPARE(line.transact(frame("01 06 00 25 00 01")), frame("01 06 00 25 00 01"));
        QCOMPARE(line.transact(frame("01 03 00 1E 00 01")), frame("01 03 02 00 02"));
        // The restart itself is answered the old way.
        QCOMPARE(line.transact(frame("01 06 00 25 55 AA")), frame("01 06 00 25 55 AA"));
        // From here the module is station 2 at 19200. On the unchanged line neither the old
        // address nor the new one gets an answer.
        QCOMPARE(line.transact(frame("01 03 00 1E 00 01"), 400), QByteArray());
        QCOMPARE(line.transact(frame("02 03 00 1E 00 01"), 400), QByteArray()); // still 9600 on the line
        // The new rate with the old stop bit: 1.5 needs the line at 2.
        QVERIFY(line.open(19200, 1));
        QCOMPARE(line.transact(frame("02 03 00 1E 00 01"), 400), QByteArray());
        QVERIFY(line.open(19200, 2));
        QCOMPARE(line.transact(frame("02 03 00 1E 00 01"), 2000), frame("02 03 02 00 02"));
        // Asked through station 0, the module replies as station 2 and reports index 6, so address
        // and rate both took effect.
        QCOMPARE(line.transact(frame("00 03 00 1F 00 01"), 2000), frame("02 03 02 00 06"));
    }

    void faults_data()
    {
        QTest::addColumn<QStringList>("args");
        // Selects the branch in the test that knows what this fault looks like on the line.
        QTest::addColumn<QString>("kind");
        QTest::newRow("no answer") << QStringList{"--no-answer"} << "silent";
        QTest::newRow("bad CRC") << QStringList{"--bad-crc"} << "bad-crc";
        QTest::newRow("garbage") << QStringList{"--garbage"} << "garbage";
        QTest::newRow("delay") << QStringList{"--delay", "400"} << "delay";
        QTest::newRow("split") << QStringList{"--split", "300"} << "split";
        QTest::newRow("flood") << QStringList{"--flood", "20000"} << "flood";
    }
    void faults()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, kind);
        SimProcess sim(args + QStringList{"--no-drift", "--temp", "1=25.3"});
        START_SIM(sim);
        Line line(sim.linkPath());
        QVERIFY(line.isOpen());
        // Seven bytes: station, function, byte count, two data bytes and two of CRC. The branches
        // below cut it up by these positions.
        const QByteArray normal = frame("01 03 02 00 FD");
        const QByteArray request = frame("01 03 00 28 00 01");
        line.read(0);
        QVERIFY(line.write(request));
        if (kind == "silent") {
            QCOMPARE(line.read(500), QByteArray());
        } else if (kind == "bad-crc") {
            const QByteArray got = line.read();
            QCOMPARE(got.size(), normal.size());
            // Only the checksum may be wrong. The five bytes before it have to be intact, or this
            // would be the garbage fault instead.
            QCOMPARE(got.left(5), normal.left(5));
            QVERIFY(got.right(2) != normal.right(2));
        } else if (kind == "garbage") {
            const QByteArray got = line.read();
            QVERIFY(!got.isEmpty());
            QVERIFY(got != normal);
        } else if (kind == "delay") {
            // With a delay of 400 ms nothing may come in the first 250. The second read starts
            // then and finds the reply about 150 ms later, whole and unchanged.
            QCOMPARE(line.read(250), QByteArray());
            QCOMPARE(line.read(1500), normal);
        } else if (kind == "split") {
            // The quiet time of 100 ms is shorter than the 300 ms between the parts, so the first
            // read returns with three bytes and the second collects the other four.
            QCOMPARE(line.read(1000, 100), normal.left(3));
            QCOMPARE(line.read(1000, 100), normal.mid(3));
        } else if (kind == "flood") {
            // The count must be exact. The quiet time is raised to 200 ms so that a short stall in
            // the middle of the flood does not end the read early.
            QCOMPARE(line.read(3000, 200).size(), 20000);
            // Only the next request is flooded.
            QCOMPARE(line.transact(request), normal);
        }
    }

    void controlChannel()
    {
        SimProcess sim({"--no-drift"});
        START_SIM(sim);
        Line line(sim.linkPath());
        QVERIFY(line.isOpen());
        // A value set through the control channel must appear on the line at once: 253 is 00 FD.
        QCOMPARE(sim.command("set 0x0028 253"), QString("ok"));
        QCOMPARE(sim.command("get 0x0028"), QString("253"));
        QCOMPARE(line.transact(frame("01 03 00 28 00 01")), frame("01 03 02 00 FD"));
        // A write on the line is visible to the test; the temperature follows it.
        QCOMPARE(line.transact(frame("01 06 01 F4 FF FB")), frame("01 06 01 F4 FF FB"));
        // The control channel shows registers as unsigned 16 bit numbers, so the offset of -5
        // reads 65536 - 5 = 65531.
        QCOMPARE(sim.command("get 0x01F4"), QString("65531"));
        // 253 - 5 = 248: the offset is applied to a temperature that was set before the offset was
        // written.
        QCOMPARE(sim.command("get 0x0028"), QString("248"));
        QCOMPARE(sim.command("fault 1"), QString("ok"));
        // Addresses may be decimal too: 40 is 0x0028, and 63488 is the marker F8 00.
        QCOMPARE(sim.command("get 40"), QString("63488"));
        QCOMPARE(line.transact(frame("01 03 00 28 00 01")), frame("01 03 02 F8 00"));
        QCOMPARE(sim.command("clear 1"), QString("ok"));
        // The fault only covers the temperature. Once cleared, the earlier 248 is back without
        // being set again.
        QCOMPARE(sim.command("get 0x28"), QString("248"));
        QCOMPARE(sim.command("mode no-answer"), QString("ok"));
        QCOMPARE(line.transact(frame("01 03 00 28 00 01")), QByteArray());
        QCOMPARE(sim.command("mode normal"), QString("ok"));
        QCOMPARE(line.transact(frame("01 03 00 28 00 01")), frame("01 03 02 00 F8"));
        // As on the line, a new address waits for the restart. Temperature and offset survive it:
        // station 5 still reports 248.
        QCOMPARE(sim.command("set 0x001E 5"), QString("ok"));
        QCOMPARE(sim.command("restart"), QString("ok"));
        QCOMPARE(line.transact(frame("05 03 00 28 00 01")), frame("05 03 02 00 F8"));
        // Refusals, in order: an unmapped register, station address 0, a channel above 8, an
        // unknown mode and an unknown command. None of them may end the simulator, since "quit"
        // must still be answered afterwards.
        QVERIFY(sim.command("get 0x0020").startsWith("error"));
        QVERIFY(sim.command("set 0x001E 0").startsWith("error"));
        QVERIFY(sim.command("fault 9").startsWith("error"));
        QVERIFY(sim.command("mode sideways").startsWith("error"));
        QVERIFY(sim.command("frobnicate").startsWith("error"));
        QCOMPARE(sim.command("quit"), QString("ok"));
        QVERIFY(sim.waitForExit());
        QVERIFY(!QFileInfo::exists(sim.linkPath()));
    }

    void driftMovesSlowly()
    {
        // Channel 1 starts its swing of +-3 tenths a minute at its steepest:
        // 3 sin(2 pi t / 60) tenths, t seconds since the simulator started,
        // which it did after this clock. So each read is bounded by the time
        // this clock has run, whatever load did to the reads: off, it stays;
        // much faster, it jumps.
        QElapsedTimer sinceStart;
        sinceStart.start();
        // The largest rise in tenths that s seconds allow: about 0.3 after one second, rounded to
        // 0, and 1.2 after four, rounded to 1. The sine peaks at 15 s; holding s there keeps the
        // bound at 3 instead of letting it fall again while a reading may already have been
        // higher.
        const auto riseBy = [](double s) { return int(std::lround(3 * std::sin(2 * M_PI * qMin(s, 15.0) / 60))); };
        SimProcess sim({"--temp", "1=25.0"});
        START_SIM(sim);
        const int first = sim.command("get 0x0028").toInt();
        // Read after the answer came, so it is at least the simulator's own running time at the
        // reading, and the bound cannot be too tight.
        const double firstBy = sinceStart.elapsed() / 1000.0;
        QVERIFY2(first >= 250 && first <= 250 + riseBy(firstBy),
                 qPrintable(QStringLiteral("%1 after at most %2 s").arg(first).arg(firstBy)));
        QTest::qWait(4000);
        const int later = sim.command("get 0x0028").toInt();
        const double laterBy = sinceStart.elapsed() / 1000.0;
        // At least 4 s in: 3 sin(2 pi 4 / 60) is 1.2.
        QVERIFY2(later >= 251 && later <= 250 + riseBy(laterBy),
                 qPrintable(QStringLiteral("%1 -> %2 after at most %3 s").arg(first).arg(later).arg(laterBy)));
    }

    void lineSurvivesReopening()
    {
        SimProcess sim({"--no-drift", "--temp", "1=25.3"});
        START_SIM(sim);
        for (int i = 0; i < 3; ++i) {
            // Declared inside the loop, so each pass closes the terminal again. The simulator has
            // to outlive its client leaving and serve the next one on the same path.
            Line line(sim.linkPath());
            QVERIFY(line.isOpen());
            QCOMPARE(line.transact(frame("01 03 00 28 00 01")), frame("01 03 02 00 FD"));
        }
        QVERIFY(sim.isRunning());
    }

    void hangupAfterReplies()
    {
        SimProcess sim({"--hangup-after", "2"});
        START_SIM(sim);
        Line line(sim.linkPath());
        QVERIFY(line.isOpen());
        QCOMPARE(line.transact(frame("01 03 00 1E 00 01")), frame("01 03 02 00 01"));
        line.read(0);
        // The second request is sent by hand rather than with transact, because only read can
        // report a hangup.
        QVERIFY(line.write(frame("01 03 00 1E 00 01")));
        bool hungUp = false;
        // The hangup follows the second reply and must not cost any of its bytes. Whether this
        // read already notices it depends on timing, so the flag is not checked yet.
        QCOMPARE(line.read(1000, 80, &hungUp), frame("01 03 02 00 01"));
        // The simulator announces the hangup on its own; no command asked for this line.
        QCOMPARE(sim.nextLine(), QString("hangup"));
        QVERIFY(sim.waitForExit());
        // The process has exited by now, so the flag must be set either by this read or by the
        // earlier one.
        line.read(500, 80, &hungUp);
        QVERIFY(hungUp);
        QVERIFY(!QFileInfo::exists(sim.linkPath()));
        QVERIFY(!Line(sim.linkPath()).isOpen());
    }

    void hangupCommand()
    {
        SimProcess sim;
        START_SIM(sim);
        Line line(sim.linkPath());
        QVERIFY(line.isOpen());
        // The answer is the word "hangup", the same line that announces an automatic one, and not
        // "ok".
        QCOMPARE(sim.command("hangup"), QString("hangup"));
        bool hungUp = false;
        line.read(1000, 80, &hungUp);
        QVERIFY(hungUp);
        QVERIFY(sim.waitForExit());
    }

    void terminationRemovesTheLink()
    {
        // Kept outside the block, since the path is needed after the simulator object is gone.
        QString link;
        {
            SimProcess sim;
            START_SIM(sim);
            link = sim.linkPath();
            QVERIFY(QFileInfo(link).isSymLink());
            QVERIFY(QFileInfo::exists(sim.devicePath()));
        }
        // Checks for the link itself. A test for existence would follow it and be false for a link
        // left behind that points to a vanished device.
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    void twoModulesShareAPortFolder()
    {
        // Declared before the two simulators and so destroyed after them: the folder has to exist
        // as long as they keep links in it.
        QTemporaryDir dir;
        SimProcess a({"--address", "1"}, "COM1", dir.path());
        SimProcess b({"--address", "2", "--baud-index", "2"}, "COM4", dir.path());
        START_SIM(a);
        START_SIM(b);
        Line la(dir.path() + "/COM1", B9600), lb(dir.path() + "/COM4", B1200);
        // Both modules are asked as station 0, and the address in each reply, 1 or 2, proves that
        // the two lines are separate.
        QCOMPARE(la.transact(frame("00 03 00 1E 00 01")), frame("01 03 02 00 01"));
        QCOMPARE(lb.transact(frame("00 03 00 1E 00 01"), 2000), frame("02 03 02 00 02"));
    }

    // On wire time every character costs its time at the line's rate and
    // character size, both ways: no byte of the reply may come before the
    // request's characters, the end-of-request gap, the turnaround and its own
    // characters had their time. Lower bounds only: load makes bytes late,
    // never early; a reply written in one go fails them.
    void wireTimePacesBothWays_data()
    {
        QTest::addColumn<int>("baudIndex");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("lineSpeed");
        QTest::addColumn<QStringList>("format"); // the module's stop bits and parity
        QTest::addColumn<int>("turnaroundMs");   // -1: the default, 5
        // Bits on the wire for one character: a start bit, eight data bits, an optional parity bit
        // and the stop bits. 8N1 has 10; 8E1 and 8N2 have 11.
        QTest::addColumn<int>("charBits");
        // The silence that ends a request, 3.5 characters up to 19200 baud: 3.5 * 10 * 1000 / 9600
        // is about 3.65 ms.
        QTest::addColumn<double>("gapMs");
        const QStringList n1, e1{"--parity-index", "2"}, n2{"--stop-index", "2"};
        QTest::newRow("300 8N1") << 0 << 300 << int(B300) << n1 << -1 << 10 << 3.5 * 10 * 1000 / 300;
        QTest::newRow("9600 8N1") << 5 << 9600 << int(B9600) << n1 << -1 << 10 << 3.5 * 10 * 1000 / 9600;
        QTest::newRow("1200 8E1") << 2 << 1200 << int(B1200) << e1 << -1 << 11 << 3.5 * 11 * 1000 / 1200;
        QTest::newRow("19200 8N1, turnaround 0")
            << 6 << 19200 << int(B19200) << n1 << 0 << 10 << 3.5 * 10 * 1000 / 19200;
        // Above 19200 the gap is 1.75 ms, longer than 3.5 characters.
        QTest::newRow("115200 8N2, turnaround 20") << 11 << 115200 << int(B115200) << n2 << 20 << 11 << 1.75;
    }
    void wireTimePacesBothWays()
    {
        QFETCH(int, baudIndex);
        QFETCH(int, rate);
        QFETCH(int, lineSpeed);
        QFETCH(QStringList, format);
        QFETCH(int, turnaroundMs);
        QFETCH(int, charBits);
        QFETCH(double, gapMs);
        SimProcess sim(SimProcess::wireTimeArgs(turnaroundMs) + format +
                       QStringList{"--baud-index", QString::number(baudIndex)});
        START_SIM(sim);
        Line line(sim.linkPath(), speed_t(lineSpeed), format.contains("--stop-index") ? 2 : 1);
        QVERIFY(line.isOpen());
        // Makes sure the simulator took over the format and turnaround that the calculation below
        // relies on. The space after each number in the pattern keeps 5 from matching 50.
        const QString status = sim.command("status");
        QVERIFY2(status.contains(QStringLiteral("wire-time on char-bits %1 ").arg(charBits)),
                 qPrintable(status));
        QVERIFY2(
            status.contains(QStringLiteral(" turnaround-ms %1 ").arg(turnaroundMs < 0 ? 5 : turnaroundMs)),
            qPrintable(status));

        const QByteArray request = frame("01 03 00 00 00 05");
        const QByteArray reply = frame("01 03 0A 54 51 00 84 00 08 01 00 00 00");
        const double charMs = charBits * 1000.0 / rate;
        // At 9600 8N1 a character takes 1.042 ms. The eight of the request take 8.33 ms, the gap
        // 3.65, the turnaround 5 and the reply's first character 1.04, so nothing may be seen
        // before 18.02 ms. The 14 characters after it put the last one at 32.60 ms.
        const double firstDue =
            request.size() * charMs + gapMs + (turnaroundMs < 0 ? 5 : turnaroundMs) + charMs;
        const double lastDue = firstDue + (reply.size() - 1) * charMs;
        line.read(0);
        // Taken before the write, so the measured times include the writing and can only come out
        // longer than the true ones.
        const qint64 sent = monoNs();
        QVERIFY(line.write(request));
        qint64 first = 0, last = 0;
        // The wait is generous because no upper bound is tested: at 9600 8N1 it is 326 + 2000 ms.
        QCOMPARE(line.readTimed(int(10 * lastDue) + 2000, first, last).toHex(' '), reply.toHex(' '));
        const double firstMs = (first - sent) / 1e6, lastMs = (last - sent) / 1e6;
        // 0.01 ms: the simulator counts characters in whole nanoseconds.
        QVERIFY2(firstMs >= firstDue - 0.01,
                 qPrintable(QStringLiteral("%1 < %2").arg(firstMs).arg(firstDue)));
        QVERIFY2(lastMs >= lastDue - 0.01, qPrintable(QStringLiteral("%1 < %2").arg(lastMs).arg(lastDue)));
    }

    // A request counts as received when its last character would have
    // arrived: a pause in the writing shorter than the characters' own time
    // on the line is no gap. (Without wire time the 129 ms gap at 300 baud
    // cuts the request in two and nothing answers.)
    void wireTimeJoinsARequestStillOnTheLine()
    {
        SimProcess sim(SimProcess::wireTimeArgs() + QStringList{"--baud-index", "0"});
        START_SIM(sim);
        Line line(sim.linkPath(), B300);
        QVERIFY(line.isOpen());
        const QByteArray request = frame("01 03 00 1E 00 01");
        // Seven characters take 233 ms at 300 baud, the gap after them 117
        // ms: the request is cut only after 350 ms. A pause that load
        // stretched towards that proves nothing, and is tried again.
        for (int attempt = 0;; ++attempt) {
            line.read(0);
            QElapsedTimer pause;
            pause.start();
            QVERIFY(line.write(request.left(7)));
            // Longer than the 117 ms gap, but shorter than the 233 ms the seven characters need on
            // the line. A simulator that measured silence from the moment of writing would cut the
            // request here.
            QTest::qSleep(160);
            QVERIFY(line.write(request.mid(7)));
            // Taken after the second write, so it is no less than the pause the simulator saw. Up
            // to 300 ms leaves a reserve before the cut at 350.
            const qint64 pausedMs = pause.elapsed();
            const QByteArray got = line.read(5000, 400);
            // Repeats only when load spoiled the timing, not when the reply is wrong, so a real
            // failure is not hidden. After five repeats the loop falls through, and the check
            // below fails with the measured pause.
            if (pausedMs >= 300 && attempt < 5) {
                QTest::qWait(500); // a cut request's pieces are dropped on their own
                continue;
            }
            QVERIFY2(pausedMs < 300, qPrintable(QStringLiteral("paused %1 ms").arg(pausedMs)));
            QCOMPARE(got.toHex(' '), frame("01 03 02 00 01").toHex(' '));
            break;
        }
    }

    // Several modules on one line, as on an RS-485 bus: each answers its own
    // station at its own rate; a request for station 0 makes every module
    // that hears it answer at once, and that collision must not pass the CRC
    // unless the replies were identical.
    void multiDrop_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("lineSpeed");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply"); // empty: silence; "collision": a mix failing the CRC
        QTest::addColumn<int>("collisions");

        // Each entry gives a station address, a baud index and extra settings. Modules 1, 2 and 4
        // share 9600 baud and module 3 runs at 1200. The temperatures differ (23.5 by default,
        // 18.5 and 20), so a reply shows which module sent it: 00 EB, 00 B9 or 00 C8.
        const QStringList bus =
            QStringList{"--no-drift"} +
            SimProcess::busArgs(
                {{1, 5, {}}, {2, 5, {"temp=1=18.5"}}, {3, 2, {"temp=1=20"}}, {4, 5, {"no-answer"}}});
        // Not a frame but a marker that the test recognises; the bytes of a mixed reply are not
        // fixed in advance.
        const QByteArray collision("collision");
        QTest::newRow("station 1") << bus << int(B9600) << frame("01 03 00 28 00 01")
                                   << frame("01 03 02 00 EB") << 0;
        QTest::newRow("station 2") << bus << int(B9600) << frame("02 03 00 28 00 01")
                                   << frame("02 03 02 00 B9") << 0;
        QTest::newRow("station 3 at another rate")
            << bus << int(B9600) << frame("03 03 00 28 00 01") << QByteArray() << 0;
        QTest::newRow("station 3 at its own rate")
            << bus << int(B1200) << frame("03 03 00 28 00 01") << frame("03 03 02 00 C8") << 0;
        QTest::newRow("station 4, silent by fault")
            << bus << int(B9600) << frame("04 03 00 28 00 01") << QByteArray() << 0;
        QTest::newRow("station 9, nobody")
            << bus << int(B9600) << frame("09 03 00 28 00 01") << QByteArray() << 0;
        // At 1200 baud only module 3 hears station 0, so its reply arrives undisturbed and no
        // collision is counted.
        QTest::newRow("station 0 heard by one")
            << bus << int(B1200) << frame("00 03 00 28 00 01") << frame("03 03 02 00 C8") << 0;
        // Modules 1 and 2 answer; module 4 keeps quiet.
        QTest::newRow("station 0 heard by three: collision")
            << bus << int(B9600) << frame("00 03 00 28 00 01") << collision << 1;
        QTest::newRow("station 0 on wire time: collision") << (bus + SimProcess::wireTimeArgs()) << int(B9600)
                                                           << frame("00 03 00 28 00 01") << collision << 1;
        // Two modules with the same address and the same ID send the same bytes at the same
        // moment. The mix equals a single reply and passes the CRC, but it still counts as one
        // collision.
        const QStringList twins =
            QStringList{"--no-drift", "--id", "7"} + SimProcess::busArgs({{5, 5, {}}, {5, 5, {}}});
        QTest::newRow("identical replies add up")
            << twins << int(B9600) << frame("05 03 00 21 00 01") << frame("05 03 02 00 07") << 1;
    }
    void multiDrop()
    {
        QFETCH(QStringList, args);
        QFETCH(int, lineSpeed);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(int, collisions);
        SimProcess sim(args);
        START_SIM(sim);
        Line line(sim.linkPath(), speed_t(lineSpeed));
        QVERIFY(line.isOpen());
        const QByteArray got = line.transact(request, reply.isEmpty() ? 400 : 3000);
        if (reply == "collision") {
            QVERIFY(!got.isEmpty());
            QVERIFY(got.size() > 2);
            // Recalculates the checksum over all but the last two bytes. Equality would mean that
            // the mixed reply passes as a valid frame.
            QVERIFY2(WithTestCrc(got.chopped(2)) != got, got.toHex(' ').constData());
            QVERIFY(got != frame("01 03 02 00 EB") && got != frame("02 03 02 00 B9"));
        } else {
            QCOMPARE(got.toHex(' '), reply.toHex(' '));
        }
        // Checked for every row, so a clean reply must also leave the counter at 0.
        QVERIFY(sim.command("status").contains(QStringLiteral(" collisions %1 ").arg(collisions)));
    }

    // The control channel reaches each module of a line on its own.
    void multiDropControlChannel()
    {
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs({{1, 5, {}}, {2, 2, {}}}));
        START_SIM(sim);
        // A negative value is accepted as written and read back unsigned: 65536 - 50 = 65486.
        // Module 1 must keep its 235.
        QCOMPARE(sim.moduleCommand(2, "set 0x0028 -50"), QString("ok"));
        QCOMPARE(sim.moduleCommand(2, "get 0x0028"), QString("65486"));
        QCOMPARE(sim.moduleCommand(1, "get 0x0028"), QString("235"));
        QCOMPARE(sim.command("get 0x0028"), QString("235")); // no "module": the first
        QCOMPARE(sim.moduleCommand(2, "fault 3"), QString("ok"));
        QCOMPARE(sim.moduleCommand(1, "mode no-answer"), QString("ok"));
        QVERIFY(sim.moduleCommand(2, "status")
                    .startsWith("address 2 baud-index 2 baud 1200 line 9600 modules 2 "));
        // There is no third module, and "module 1" without a command after it is incomplete; both
        // are refused.
        QVERIFY(sim.moduleCommand(3, "get 0x0028").startsWith("error"));
        QVERIFY(sim.command("module 1").startsWith("error"));

        Line line(sim.linkPath(), B9600);
        QVERIFY(line.isOpen());
        // Module 1 was told not to answer, and module 2 does not hear 9600 baud.
        QCOMPARE(line.transact(frame("01 03 00 28 00 01")), QByteArray());
        line.setSpeed(B1200);
        // Shows what was set through the control channel: -50 (FF CE), the untouched 241 of
        // channel 2 (00 F1) and the fault marker of channel 3.
        QCOMPARE(line.transact(frame("02 03 00 28 00 03"), 3000).toHex(' '),
                 frame("02 03 06 FF CE 00 F1 F8 00").toHex(' '));
        // A written address takes effect at that module's restart only.
        QCOMPARE(sim.moduleCommand(2, "set 0x001E 7"), QString("ok"));
        QCOMPARE(sim.moduleCommand(2, "restart"), QString("ok"));
        QCOMPARE(line.transact(frame("07 03 00 1E 00 01"), 3000).toHex(' '),
                 frame("07 03 02 00 07").toHex(' '));
        // A plain command goes to the first module, whose address the restart of the second must
        // have left alone.
        QVERIFY(sim.command("status").startsWith("address 1 "));
    }

    void toolOpensTalksClosesReopens()
    {
        SimProcess sim({"--no-drift", "--temp", "1=25.3", "--fault", "3"}, "COM3");
        START_SIM(sim);
        ToolLine tool(sim.portDir());
        QCOMPARE(tool.comm.OpenComm(3, 9600, 0, 0), int(cComm::Opened));
        QCOMPARE(tool.transact(frame("01 03 00 28 00 01")).toHex(' '), frame("01 03 02 00 FD").toHex(' '));
        // Skips station, function and byte count and compares the first three registers: 25.3
        // degrees, the default 24.1 and the fault marker.
        QCOMPARE(tool.transact(frame("00 03 00 28 00 08")).mid(3, 6).toHex(' '), QByteArray("00 fd 00 f1 f8 00"));
        tool.comm.CloseComm();
        QVERIFY(!tool.comm.PortOpen());
        QCOMPARE(tool.comm.OpenComm(3, 9600, 0, 0), int(cComm::Opened));
        QCOMPARE(tool.transact(frame("01 06 01 F4 00 0A")), frame("01 06 01 F4 00 0A"));
        // The write after reopening reached the module: an offset of 10 tenths turns 253 into 263.
        QCOMPARE(sim.command("get 0x0028"), QString("263"));
        tool.comm.CloseComm();
        QVERIFY(sim.isRunning());
    }

    void toolListsTheSimulatedPorts()
    {
        QTemporaryDir dir;
        SimProcess a({}, "COM1", dir.path());
        SimProcess b({}, "COM4", dir.path());
        START_SIM(a);
        START_SIM(b);
        ToolLine tool(dir.path());
        QVector<int> ports;
        QCOMPARE(tool.comm.GetComPortList(ports), 2);
        // The list is longer than the two ports found, and a 0 follows the last of them.
        QCOMPARE(ports.mid(0, 3), (QVector<int>{1, 4, 0}));
    }

    void toolSurvivesTheModuleHangingUp()
    {
        SimProcess sim({"--hangup-after", "1"}, "COM5");
        START_SIM(sim);
        ToolLine tool(sim.portDir());
        QCOMPARE(tool.comm.OpenComm(5, 9600, 0, 0), int(cComm::Opened));
        QCOMPARE(tool.transact(frame("01 03 00 1E 00 01")), frame("01 03 02 00 01"));
        QVERIFY(sim.waitForExit());
        // The port is still open on the tool's side, but nobody is left to answer. Sending must
        // simply end without a reply.
        QCOMPARE(tool.transact(frame("01 03 00 1E 00 01"), 400), QByteArray());
        tool.comm.CloseComm();
        // With the simulator gone the port cannot be opened again; the serial layer has to report
        // a refusal and remain closed.
        QCOMPARE(tool.comm.OpenComm(5, 9600, 0, 0), int(cComm::Refused));
        QVERIFY(!tool.comm.PortOpen());
    }

    void badOptionsAreRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("address 0") << QStringList{"--link", "/nonexistent/COM1", "--address", "0"};
        QTest::newRow("baud index 12") << QStringList{"--link", "/nonexistent/COM1", "--baud-index", "12"};
        QTest::newRow("channel 9") << QStringList{"--link", "/nonexistent/COM1", "--temp", "9=1"};
        QTest::newRow("no link") << QStringList{};
        QTest::newRow("unknown option") << QStringList{"--link", "/nonexistent/COM1", "--sideways"};
        QTest::newRow("link folder missing") << QStringList{"--link", "/nonexistent/COM1"};
    }
    void badOptionsAreRefused()
    {
        QFETCH(QStringList, args);
        QProcess p;
        // Started directly, because here the simulator is expected to exit at once rather than
        // become ready. TQ84_SIM must hold the program's path; if it cannot be started, the wait
        // below fails.
        p.start(qEnvironmentVariable("TQ84_SIM"), args);
        QVERIFY(p.waitForFinished(3000));
        // A refusal means a nonzero exit code and an explanation on standard error, with nothing
        // on standard output.
        QVERIFY(p.exitCode() != 0);
        QVERIFY(!p.readAllStandardError().isEmpty());
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }
};

// Needs no display, yet provides the application object whose event loop the serial layer's
// signals depend on. The moc output is included below because the class with Q_OBJECT is defined
// in this source and not in a header.
QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"

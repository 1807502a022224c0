// tq84ctl takes a reply only as the answer to its own request: a module that
// answers late, and a Modbus TCP gateway that answers late, for another unit,
// another transaction or another protocol.

#include "CtlRun.h"
#include "SimProcess.h"
#include "module/LogCsv.h"

#include <QMutex>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// What the gateway does with each request.
enum class Gateway { Prompt, Late, OtherUnit, EarlierTransactionFirst, LaterTransactionFirst, OtherProtocol };

// High byte first, as Modbus sends its 16-bit fields: 253 becomes 00 FD. Higher bits are cut off,
// so a transaction of -1 goes out as FF FF and 65536 as 00 00.
QByteArray be16(int v)
{
    return QByteArray(1, char(v >> 8)) + char(v & 0xFF);
}

// A read reply to an MBAP request, each register holding value.
QByteArray readReply(const QByteArray &request, int transactionDelta, int protocol, int unit, int value)
{
    // The request must be a whole read request of 12 bytes, with the register count in the last
    // two. The quint8 casts keep a byte of 0x80 or more from turning negative.
    const int count = quint8(request[10]) << 8 | quint8(request[11]);
    // The unit byte is put in here because the MBAP length counts it: 8 registers give 1 + 1 + 1 +
    // 16 = 19.
    QByteArray pdu = QByteArray(1, char(unit)) + '\x03' + char(2 * count);
    for (int i = 0; i < count; ++i)
        pdu += be16(value);
    const int transaction = (quint8(request[0]) << 8 | quint8(request[1])) + transactionDelta;
    return be16(transaction) + be16(protocol) + be16(int(pdu.size())) + pdu;
}

// A Modbus TCP gateway on a loopback port of its own, answering as told.
class FakeGateway
{
public:
    FakeGateway(Gateway how, int lateMs) : m_how(how), m_lateMs(lateMs)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Port 0 in addr lets the system pick a free port, which getsockname then reads back. On
        // failure m_port stays 0 and no thread starts; the test sees that as a URL ending in ":0".
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 1) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        // Started last, when the socket already listens: a client that connects before the first
        // accept waits in the backlog.
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeGateway()
    {
        // The order matters: serve() loops until m_stop is set, so a join before that would not
        // return, and the listener is closed only once the thread has stopped polling it.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    QString url() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(m_port); }
    QList<int> transactions() const
    {
        // The serving thread may be appending, so the list is copied under the lock.
        QMutexLocker lock(&m_mutex);
        return m_transactions;
    }

private:
    // Waits for fd to be readable, up to ms, while the test goes on.
    bool readable(int fd, int ms)
    {
        // Waits in slices of at most 20 ms so that m_stop is noticed soon: 50 ms is 20, 20 and 10.
        // A closed connection counts as readable too, and the recv after it tells.
        for (int waited = 0; waited < ms && !m_stop; waited += 20) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, std::min(20, ms - waited)) > 0)
                return true;
        }
        return false;
    }
    // n is the size into is to reach, not the number of bytes to add, so a second call with a
    // larger n carries on where the first stopped. Bytes of a following request stay in the
    // socket.
    bool readAll(int fd, QByteArray &into, int n)
    {
        while (into.size() < n) {
            if (!readable(fd, 60000))
                return false;
            char buf[300];
            const ssize_t k = ::recv(fd, buf, size_t(n - into.size()), 0);
            if (k <= 0)
                return false;
            into.append(buf, k);
        }
        return true;
    }
    // MSG_NOSIGNAL: tq84ctl may have closed the connection by now, and SIGPIPE would end the whole
    // test. The result is dropped, since the next read finds the connection closed.
    void send(int fd, const QByteArray &bytes) { (void)!::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL); }

    void serve()
    {
        while (!m_stop) {
            if (!readable(m_listener, 100))
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The first 7 bytes hold the length field, which counts what follows it: a length of 6
            // makes a request of 6 + 6 = 12 bytes. Without the clear() the old bytes would satisfy
            // the next read at once.
            for (QByteArray request; readAll(fd, request, 7) && readAll(fd, request, 6 + (quint8(request[4]) << 8 | quint8(request[5])));
                 request.clear()) {
                {
                    QMutexLocker lock(&m_mutex);
                    // Noted before the reply is sent, so a client that has its answer finds its
                    // request in the list.
                    m_transactions << (quint8(request[0]) << 8 | quint8(request[1]));
                }
                const int unit = quint8(request[6]);
                switch (m_how) {
                case Gateway::Prompt:
                    send(fd, readReply(request, 0, 0, unit, 253));
                    break;
                case Gateway::Late:
                    // Anything readable ends the wait early, a closed connection included, and the
                    // reply goes out then.
                    readable(fd, m_lateMs); // the next request, if it comes, waits its turn
                    send(fd, readReply(request, 0, 0, unit, 253));
                    break;
                case Gateway::OtherUnit:
                    // Transaction and protocol are right, so only the unit gives this reply away.
                    send(fd, readReply(request, 0, 0, 9, 253));
                    break;
                case Gateway::EarlierTransactionFirst:
                    // Both replies go out in one send. The wrong one holds 55, so a client that
                    // took it would show 5.5 instead of 25.3.
                    send(fd, readReply(request, -1, 0, unit, 55) + readReply(request, 0, 0, unit, 253));
                    break;
                case Gateway::LaterTransactionFirst:
                    // One ahead is the transaction the client's next request will carry.
                    send(fd, readReply(request, 1, 0, unit, 55) + readReply(request, 0, 0, unit, 253));
                    break;
                case Gateway::OtherProtocol:
                    // Modbus has protocol 0 in the MBAP header.
                    send(fd, readReply(request, 0, 1, unit, 253));
                    break;
                }
            }
            ::close(fd);
        }
    }

    Gateway m_how;
    int m_lateMs;
    int m_listener = -1;
    int m_port = 0;
    // Set by the test's thread and read by the serving one.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable QMutex m_mutex;
    QList<int> m_transactions;
};

// The status column of every row of a log on standard output.
QStringList statuses(const QString &csv)
{
    QStringList words;
    for (const tq84::LogRow &row : tq84::ParseLogCsv(csv.toUtf8()).rows)
        words << row.status;
    return words;
}

} // namespace

// Lets the data table hold Gateway values. It has to stand outside the namespace and before the
// first addColumn<Gateway>.
Q_DECLARE_METATYPE(Gateway)

class TestCtlLine : public QObject
{
    Q_OBJECT

private slots:
    // When this fails, QtTest skips the test functions.
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    // A module that answers after the time allowed: its reply is drained
    // before the program goes on or ends, so the next command (or the next poll)
    // never reads it as its own.
    void lateModule()
    {
        SimProcess sim({"--no-drift", "--temp", "1=25.3", "--offset", "1=5.5"}, "COM1");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const QStringList port{"-p", "1", "-s", "1"};
        const CtlResult truth = RunCtl(port + QStringList{"temps", "1"}, sim.portDir());
        // The reading while the module is prompt. It must not contain 5.5, the offset, so that a
        // stray offsets reply would show in the later comparison.
        QVERIFY2(truth.code == 0 && !truth.out.contains("5.5"), qPrintable(truth.out + truth.err));

        QCOMPARE(sim.command("mode delay 300"), QStringLiteral("ok"));
        // The reply comes after 300 ms and 200 are allowed; with no retries there is just one late
        // reply to drain.
        const CtlResult offsets = RunCtl(port + QStringList{"--retries", "0", "--timeout", "200", "offsets"}, sim.portDir());
        QVERIFY2(offsets.code == 2, qPrintable(QStringLiteral("status %1: %2").arg(offsets.code).arg(offsets.err)));
        QVERIFY2(offsets.err.contains("answered later than 200 ms"), qPrintable(offsets.err));
        // No --timeout here: the module still takes its 300 ms, and the default has to cover that.
        const CtlResult temps = RunCtl(port + QStringList{"--retries", "0", "temps", "1"}, sim.portDir());
        QVERIFY2(temps.code == 0, qPrintable(temps.err));
        QCOMPARE(temps.out, truth.out);

        const CtlResult log = RunCtl(port + QStringList{"--timeout", "200", "log", "--interval", "0", "--count", "4"},
                                     sim.portDir());
        QCOMPARE(log.code, 2);
        // With no pause between polls, a reply left on the line would answer the next poll and
        // turn its row into "ok".
        QCOMPARE(statuses(log.out), QStringList(4, QStringLiteral("late")));
        QVERIFY2(log.err.contains("4 polls, 0 answered, 0 timeouts, 4 late"), qPrintable(log.err));
        // It answered every time: the hint is the timeout, not the wiring.
        QVERIFY2(log.err.contains("later than the time allowed and was dropped; --timeout MS allows more") &&
                     !log.err.contains("wires swapped"),
                 qPrintable(log.err));
    }

    void gateway_data()
    {
        QTest::addColumn<Gateway>("how");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says"); // on standard error
        QTest::addColumn<QString>("out");  // standard output starts so; empty: nothing on it
        // A single try, so a reply that is turned down ends the command.
        const QStringList once{"--retries", "0", "--timeout", "300"};
        QTest::newRow("answers") << Gateway::Prompt << QStringList{"temps", "1"} << 0 << "" << "CH1  25.3\n";
        QTest::newRow("an earlier transaction's answer first")
            << Gateway::EarlierTransactionFirst << QStringList{"temps", "1"} << 0 << "" << "CH1  25.3\n";
        QTest::newRow("the next transaction's answer first")
            << Gateway::LaterTransactionFirst << QStringList{"temps", "1"} << 0 << "" << "CH1  25.3\n";
        QTest::newRow("answers for another unit")
            << Gateway::OtherUnit << once + QStringList{"temps"} << 2 << "unit 9 answered a request for unit 1" << "";
        QTest::newRow("another protocol")
            << Gateway::OtherProtocol << once + QStringList{"temps"} << 2 << "another protocol" << "";
        QTest::newRow("answers late")
            << Gateway::Late << QStringList{"--timeout", "200", "log", "--interval", "0", "--count", "3"} << 2
            << "3 polls, 0 answered, 0 timeouts, 3 late" << "time,";
    }
    void gateway()
    {
        QFETCH(Gateway, how);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        QFETCH(QString, out);
        // The 300 ms count only for Gateway::Late, whose row allows 200.
        FakeGateway gateway(how, 300);
        QVERIFY(!gateway.url().endsWith(":0"));
        const CtlResult r = RunCtl(QStringList{"-p", gateway.url(), "-s", "1"} + args);
        QVERIFY2(r.code == code, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        QVERIFY2(out.isEmpty() ? r.out.isEmpty() : r.out.startsWith(out), qPrintable(r.out));
        if (how == Gateway::Late)
            QCOMPARE(statuses(r.out), QStringList(3, QStringLiteral("late")));
        // Every request has a transaction of its own.
        const QList<int> ids = gateway.transactions();
        // An empty list would pass the loop below without checking anything.
        QVERIFY(!ids.isEmpty());
        for (int i = 1; i < ids.size(); ++i)
            QCOMPARE(ids[i], ids[i - 1] + 1);
    }
};

// Needs no display. The .moc file is included after it because the Q_OBJECT class is defined in
// this .cpp.
QTEST_GUILESS_MAIN(TestCtlLine)
#include "tst_ctl_line.moc"

// One line, many programs: tq84ctl serve holds the simulated line and shares
// it; outside Modbus TCP masters (mbpoll, pymodbus, the test's own client)
// reach the modules through it, each answer to its own asker.

#include "Broker.h"
#include "Collector.h"
#include "CtlRun.h"
#include "SimProcess.h"
#include "support.h"

#include "modbus/LineShare.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>

namespace
{

// Three modules, each with its own temperatures: station s, channel c reads
// s * 10 + c / 10 degrees, so an answer names the module it came from.
const QList<int> stations{2, 5, 9};

QList<SimModule> modules()
{
    QList<SimModule> m;
    for (int s : stations) {
        SimModule mod{s, 5, {}};
        for (int c = 1; c <= 8; ++c)
            mod.options << QStringLiteral("temp=%1=%2").arg(c).arg(s * 10 + c / 10.0);
        m << mod;
    }
    return m;
}

QList<quint16> expectedTemps(int station)
{
    QList<quint16> t;
    for (int c = 1; c <= 8; ++c)
        t << quint16(station * 100 + c);
    return t;
}

QJsonArray expectedDegrees(int station)
{
    QJsonArray a;
    for (quint16 t : expectedTemps(station))
        a << t / 10.0;
    return a;
}

// The collector holding the simulator's COM1, polling every station.
struct Collector : Export
{
    int port = 0; // of its metrics
    qint64 pid = 0;
    explicit Collector(const QString &portDir)
        : Export({"-p", "COM1", "-s", "2,5,9", "export", "--interval", "0.2", "--prometheus", "127.0.0.1:0", "--site",
                  "hall"},
                 portDir)
    {
        if (waitForErr(QStringLiteral("metrics on http://127\\.0\\.0\\.1:\\d+/metrics; shared on \\S+")).hasMatch())
            port = metricsPort();
        pid = process().processId();
    }
    // A sample's value from a scrape, -1 when it is not there.
    double metric(const QString &name, const QMap<QString, QString> &labels)
    {
        return valueOf(scrape(), name, labels).value_or(-1);
    }
};

// The line's requests from local clients, as the collector counts them.
const QString shareRequests = QStringLiteral("tq84_share_requests_total");
const QMap<QString, QString> localClients{{"site", "hall"}, {"line", "COM1"}, {"port", "COM1"}, {"client", "local"}};

QByteArray mbap(quint16 transaction, int unit, const QByteArray &pdu, int protocol = 0)
{
    QByteArray f;
    const int length = int(pdu.size()) + 1;
    f.append(char(transaction >> 8)).append(char(transaction)).append(char(protocol >> 8)).append(char(protocol));
    f.append(char(length >> 8)).append(char(length)).append(char(unit));
    return f + pdu;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A Modbus TCP client of the test's own, to send what no proper master would.
struct Client
{
    int fd = -1;
    QByteArray in;
    bool ended = false;
    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool connect(int port)
    {
        fd = ConnectLoopback(port);
        return fd >= 0;
    }
    bool send(const QByteArray &frame)
    {
        return ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) == frame.size();
    }
    // More bytes within ms; false when none came or the connection ended.
    bool read(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (ended || ::poll(&p, 1, ms) <= 0)
            return false;
        char buf[512];
        const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) {
            ended = true;
            return false;
        }
        in.append(buf, qsizetype(k));
        return true;
    }
    struct Answer
    {
        int transaction = -1, unit = -1;
        QByteArray pdu;
    };
    // The next frame whole; none when the connection ended or nothing came in time.
    std::optional<Answer> next(int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (in.size() < 7 || in.size() < 6 + (quint8(in[4]) << 8 | quint8(in[5])))
            if (!read(int(std::max<qint64>(1, timeoutMs - clock.elapsed()))))
                return std::nullopt;
        Answer a;
        a.transaction = quint8(in[0]) << 8 | quint8(in[1]);
        a.unit = quint8(in[6]);
        const int length = quint8(in[4]) << 8 | quint8(in[5]);
        a.pdu = in.mid(7, length - 1);
        in.remove(0, 6 + length);
        return a;
    }
    // The server closed the connection, with nothing said before.
    bool closedByPeer(int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!ended && clock.elapsed() < timeoutMs)
            read(100);
        return ended && in.isEmpty();
    }
};

// The PDU of a read of the eight temperatures' answer.
QByteArray tempsPdu(int station)
{
    QByteArray pdu = hex("03 10");
    for (quint16 v : expectedTemps(station))
        pdu.append(char(v >> 8)).append(char(v));
    return pdu;
}

const QByteArray readTemps = hex("03 00 28 00 08");

// tq84ctl serve on the simulator's COM1, listening on a free loopback port.
struct Serve
{
    std::unique_ptr<RunningCtl> ctl;
    int port = 0;
    QString socket;
    Serve(const QString &portDir, const QStringList &more = {})
    {
        ctl = std::make_unique<RunningCtl>(QStringList{"-p", "COM1", "serve", "--listen", "127.0.0.1:0"} + more,
                                           CtlStart{portDir, {}, -1, {}});
        const QRegularExpressionMatch m =
            ctl->waitForErr(QStringLiteral("shared on (\\S+), modbus tcp 127\\.0\\.0\\.1:(\\d+)"));
        socket = m.captured(1);
        port = m.hasMatch() ? m.captured(2).toInt() : 0;
    }
};

QString debianPython()
{
    return QStringLiteral("/usr/bin/python3");
}

bool havePymodbus()
{
    QProcess p;
    p.start(debianPython(), {QStringLiteral("-c"), QStringLiteral("import pymodbus.client")});
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Reads its station's temperatures n times and prints how many were its own.
const char pymodbusClient[] = R"(
import sys
from pymodbus.client import ModbusTcpClient
port, unit, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
expect = [unit * 100 + c for c in range(1, 9)]
c = ModbusTcpClient('127.0.0.1', port=port, timeout=10, retries=0)
if not c.connect():
    sys.exit('no connection')
own = 0
for i in range(n):
    r = c.read_holding_registers(0x28, 8, slave=unit)
    if r.isError():
        print('error', r, file=sys.stderr)
    elif list(r.registers) == expect:
        own += 1
    else:
        print('another answer', list(r.registers), file=sys.stderr)
print(own)
)";

} // namespace

class TestShare : public QObject
{
    Q_OBJECT

private slots:
    // Several outside masters at once, each on its own station, pipelining
    // or not: every answer is its own module's, under its own transaction.
    void outsideMastersGetTheirOwnAnswers()
    {
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(modules()));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Serve serve(sim.portDir());
        QVERIFY2(serve.port, qPrintable(serve.ctl->err()));

        QList<std::shared_ptr<QProcess>> pythons;
        const bool pymodbus = havePymodbus();
        constexpr int Reads = 40;
        if (pymodbus)
            for (int s : stations) {
                auto p = std::make_shared<QProcess>();
                p->start(debianPython(), {QStringLiteral("-c"), QString::fromLatin1(pymodbusClient),
                                          QString::number(serve.port), QString::number(s), QString::number(Reads)});
                pythons << p;
            }
        // mbpoll's loop, as a site's script runs it: until stopped.
        QProcess mbpoll;
        mbpoll.start(QStringLiteral("mbpoll"), {"-m", "tcp", "-p", QString::number(serve.port), "-a", "5", "-r", "41",
                                                "-c", "8", "-l", "10", "127.0.0.1"});
        // The test's own client: two requests in one write, for two stations.
        Client own;
        QVERIFY(own.connect(serve.port));
        for (int round = 0; round < Reads; ++round) {
            const quint16 t = quint16(1000 + 2 * round);
            QVERIFY(own.send(mbap(t, 2, readTemps) + mbap(t + 1, 9, readTemps)));
            const auto a = own.next(), b = own.next();
            QVERIFY(a && b);
            QCOMPARE(a->transaction, t);
            QCOMPARE(a->unit, 2);
            QCOMPARE(a->pdu, tempsPdu(2));
            QCOMPARE(b->transaction, t + 1);
            QCOMPARE(b->unit, 9);
            QCOMPARE(b->pdu, tempsPdu(9));
        }
        for (const auto &p : pythons) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(QString::fromLatin1(p->readAllStandardOutput()).trimmed(), QString::number(Reads));
            QCOMPARE(p->exitCode(), 0);
        }
        mbpoll.terminate();
        QVERIFY(mbpoll.waitForFinished(10000));
        const QString polled = QString::fromLocal8Bit(mbpoll.readAllStandardOutput());
        QVERIFY2(polled.count(QLatin1String("-- Polling slave 5")) >= 10, qPrintable(polled));
        QVERIFY2(!polled.contains(QLatin1String("failed")), qPrintable(polled));
        const QRegularExpression value(QStringLiteral("\\[(\\d+)\\]:\\s+(\\d+)"));
        int values = 0;
        for (auto it = value.globalMatch(polled); it.hasNext(); ++values) {
            const QRegularExpressionMatch m = it.next();
            QCOMPARE(m.captured(2).toInt(), 500 + m.captured(1).toInt() - 40);
        }
        QVERIFY(values >= 80);
        if (!pymodbus)
            QSKIP("python3-pymodbus is not installed: the mbpoll and the test's own client ran, pymodbus did not");
    }

    // Over TCP a write is refused unless --allow-writes, and the register
    // keeps its value; with it, the write reaches the module.
    void tcpWrites_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("offset");
        const QByteArray write = hex("06 01 F4 00 07");
        QTest::newRow("refused") << QStringList{} << hex("86 01") << 0;
        QTest::newRow("allowed") << QStringList{"--allow-writes"} << write << 7;
    }
    void tcpWrites()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, answer);
        QFETCH(int, offset);
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(modules()));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Serve serve(sim.portDir(), options);
        QVERIFY2(serve.port, qPrintable(serve.ctl->err()));
        Client c;
        QVERIFY(c.connect(serve.port));
        QVERIFY(c.send(mbap(3, 5, hex("06 01 F4 00 07"))));
        const auto a = c.next();
        QVERIFY(a);
        QCOMPARE(a->pdu, answer);
        QCOMPARE(sim.moduleCommand(2, QStringLiteral("get 500")).toInt(), offset);
        // Refused or not, the connection goes on.
        QVERIFY(c.send(mbap(4, 9, readTemps)));
        const auto b = c.next();
        QVERIFY(b);
        QCOMPARE(b->pdu, tempsPdu(9));
    }

    // What is not a good frame never reaches the line: a broken stream is
    // dropped, a request that does not fit its function gets the standard
    // exception, and the others go on.
    void badFrames_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("answer"); // empty: the connection is dropped
        QTest::newRow("protocol 1") << mbap(1, 2, readTemps, 1) << QByteArray();
        QTest::newRow("length 0") << hex("00 01 00 00 00 00") + QByteArray(8, 'x') << QByteArray();
        QTest::newRow("length over 260 bytes") << hex("00 01 00 00 01 00 02 03") << QByteArray();
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray();
        QTest::newRow("a read of 200") << mbap(1, 2, hex("03 00 28 00 C8")) << hex("83 03");
        QTest::newRow("a read cut short") << mbap(1, 2, hex("03 00 28")) << hex("83 03");
        QTest::newRow("a function not forwarded") << mbap(1, 2, hex("2B 0E 01 00")) << hex("AB 01");
        QTest::newRow("unit 255") << mbap(1, 255, readTemps) << hex("83 0A");
    }
    void badFrames()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, answer);
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(modules()));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Serve serve(sim.portDir());
        QVERIFY2(serve.port, qPrintable(serve.ctl->err()));
        Client other;
        QVERIFY(other.connect(serve.port));
        const int replies = SimReplies(sim);
        Client bad;
        QVERIFY(bad.connect(serve.port));
        QVERIFY(bad.send(sent));
        if (answer.isEmpty()) {
            QVERIFY(bad.closedByPeer());
        } else {
            const auto a = bad.next();
            QVERIFY(a);
            QCOMPARE(a->transaction, 1);
            QCOMPARE(a->pdu, answer);
        }
        QCOMPARE(SimReplies(sim), replies);
        QVERIFY(other.send(mbap(77, 9, readTemps)));
        const auto a = other.next();
        QVERIFY(a);
        QCOMPARE(a->transaction, 77);
        QCOMPARE(a->pdu, tempsPdu(9));
    }

    // A client gone while its request is on the line gets nothing: the
    // answer is drained and dropped, its requests still waiting never go
    // out, and the next client's answer is its own.
    void clientGoneMidRequest()
    {
        QList<SimModule> slow = modules();
        slow[0].options << QStringLiteral("delay=500");
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(slow));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Serve serve(sim.portDir());
        QVERIFY2(serve.port, qPrintable(serve.ctl->err()));
        const int replies = SimReplies(sim);
        {
            Client gone;
            QVERIFY(gone.connect(serve.port));
            QVERIFY(gone.send(mbap(1, 2, readTemps) + mbap(2, 2, readTemps) + mbap(3, 2, readTemps)));
            QTest::qWait(100);
        }
        Client next;
        QVERIFY(next.connect(serve.port));
        QVERIFY(next.send(mbap(1, 9, readTemps)));
        const auto a = next.next();
        QVERIFY(a);
        QCOMPARE(a->transaction, 1);
        QCOMPARE(a->pdu, tempsPdu(9));
        QVERIFY(!next.next(300));
        // The slow module (the first, whose replies the simulator counts)
        // answered the first request only.
        QCOMPARE(SimReplies(sim), replies + 1);
    }

    // A station that does not answer is exception 0B, as a gateway says it;
    // a broadcast gets no reply at all, and the next request its own.
    void silenceAndBroadcast()
    {
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(modules()));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Serve serve(sim.portDir(), {"--timeout", "200", "--retries", "0"});
        QVERIFY2(serve.port, qPrintable(serve.ctl->err()));
        Client c;
        QVERIFY(c.connect(serve.port));
        QVERIFY(c.send(mbap(10, 7, readTemps)));
        const auto silent = c.next();
        QVERIFY(silent);
        QCOMPARE(silent->transaction, 10);
        QCOMPARE(silent->pdu, hex("83 0B"));
        QVERIFY(c.send(mbap(11, 0, readTemps) + mbap(12, 2, readTemps)));
        const auto next = c.next();
        QVERIFY(next);
        QCOMPARE(next->transaction, 12);
        QCOMPARE(next->pdu, tempsPdu(2));
    }

    // More connections than --max-clients: the extra ones are closed at
    // once, and those already served go on.
    void tooManyClients()
    {
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(modules()));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Serve serve(sim.portDir(), {"--max-clients", "3"});
        QVERIFY2(serve.port, qPrintable(serve.ctl->err()));
        std::vector<std::unique_ptr<Client>> first;
        for (int i = 0; i < 3; ++i) {
            first.push_back(std::make_unique<Client>());
            QVERIFY(first.back()->connect(serve.port));
            QVERIFY(first.back()->send(mbap(quint16(i), 2, readTemps)));
            QVERIFY(first.back()->next());
        }
        std::vector<std::unique_ptr<Client>> more;
        for (int i = 0; i < 200; ++i) {
            more.push_back(std::make_unique<Client>());
            QVERIFY(more.back()->connect(serve.port));
        }
        for (auto &c : more)
            QVERIFY(c->closedByPeer());
        QVERIFY(first[1]->send(mbap(99, 5, readTemps)));
        const auto a = first[1]->next();
        QVERIFY(a);
        QCOMPARE(a->pdu, tempsPdu(5));
    }

    // The owner ended while a request waits on the line: its clients see the
    // connection end. Its socket goes with it, or, killed, with the next
    // program that opens the port, as a stale lock does.
    void ownerEndsMidRequest_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("socketLeft");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("kill -9") << int(SIGKILL) << true;
    }
    void ownerEndsMidRequest()
    {
        QFETCH(int, signal);
        QFETCH(bool, socketLeft);
        QList<SimModule> slow = modules();
        slow[0].options << QStringLiteral("delay=1500");
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(slow));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        auto serve = std::make_unique<Serve>(sim.portDir());
        QVERIFY2(serve->port, qPrintable(serve->ctl->err()));
        QVERIFY(QFile::exists(serve->socket));
        Client c;
        QVERIFY(c.connect(serve->port));
        QVERIFY(c.send(mbap(1, 2, readTemps)));
        QTest::qWait(300);
        ::kill(pid_t(serve->ctl->process().processId()), signal);
        QVERIFY(serve->ctl->process().waitForFinished(5000));
        QVERIFY(c.closedByPeer());
        QCOMPARE(QFile::exists(serve->socket), socketLeft);
        const CtlResult direct = RunCtl({"-p", "COM1", "-s", "5", "temps"}, sim.portDir());
        QCOMPARE(direct.code, 0);
        QVERIFY2(!direct.err.contains(QLatin1String("shared")), qPrintable(direct.err));
        QVERIFY(!QFile::exists(serve->socket));
        serve.reset();
        QVERIFY(sim.moduleCommand(1, QStringLiteral("mode normal")).startsWith(QLatin1String("ok")));
        Serve next(sim.portDir());
        QVERIFY2(next.port, qPrintable(next.ctl->err()));
        Client d;
        QVERIFY(d.connect(next.port));
        QVERIFY(d.send(mbap(2, 2, readTemps)));
        const auto a = d.next();
        QVERIFY(a);
        QCOMPARE(a->pdu, tempsPdu(2));
    }

    // A technician's commands while the collector holds the line: they go
    // through it, say so once, and read and write what they would on the
    // port; the collector's polls go on meanwhile.
    void commandsThroughTheCollector()
    {
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(modules()));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Collector collector(sim.portDir());
        QVERIFY2(collector.port, qPrintable(collector.err()));
        const QString polls = QStringLiteral("tq84_polls_total");
        const QMap<QString, QString> okPolls{{"site", "hall"}, {"line", "COM1"},    {"port", "COM1"},
                                             {"station", "5"}, {"name", "COM1 5"}, {"result", "ok"}};
        // A poll counted first: more of them at the end mean its polls went on.
        QTRY_VERIFY_WITH_TIMEOUT(collector.metric(polls, okPolls) >= 1, 10000);
        const double pollsBefore = collector.metric(polls, okPolls);
        const QString notice = QStringLiteral("tq84ctl: COM1 is shared by tq84ctl export (process %1): going through it\n")
                                   .arg(collector.pid);

        const CtlResult ports = RunCtl({"ports", "--json"}, sim.portDir());
        QCOMPARE(ports.code, 0);
        const QJsonObject com1 = ports.json().value("ports").toArray().first().toObject();
        QCOMPARE(com1.value("state").toString(), QStringLiteral("shared"));
        QCOMPARE(com1.value("shared_by").toString(), QStringLiteral("tq84ctl export (process %1)").arg(collector.pid));

        const CtlResult temps = RunCtl({"-p", "COM1", "-s", "5", "temps", "--json"}, sim.portDir());
        QCOMPARE(temps.code, 0);
        QCOMPARE(temps.err, notice);
        QCOMPARE(temps.json().value("temperatures").toArray(), expectedDegrees(5));

        const CtlResult write = RunCtl({"-p", "COM1", "-s", "9", "set-offset", "3", "0.5"}, sim.portDir());
        QVERIFY2(write.code == 0, qPrintable(write.err));
        QVERIFY(write.out.contains(QLatin1String("read back")));
        QCOMPARE(sim.moduleCommand(3, QStringLiteral("get %1").arg(0x1F6)).toInt(), 5);

        const CtlResult cal = RunCtl({"-p", "COM1", "-s", "2", "calibrate", "1-8", "--ref", "20.5", "--samples", "3",
                                      "--interval", "0.1", "--dry-run", "--json"},
                                     sim.portDir());
        QVERIFY2(cal.code == 0, qPrintable(cal.err + cal.out));
        const QJsonArray rows = cal.json().value("channels").toArray();
        QCOMPARE(rows.size(), 8);
        for (int c = 0; c < 8; ++c)
            QCOMPARE(rows[c].toObject().value("mean").toDouble(), expectedDegrees(2)[c].toDouble());

        const CtlResult watch =
            RunCtl({"-p", "COM1", "-s", "2,9", "watch", "--count", "5", "--interval", "0.1", "--json"}, sim.portDir());
        QVERIFY2(watch.code == 0, qPrintable(watch.err));
        const QJsonArray watched = watch.json().value("stations").toArray();
        QCOMPARE(watched.size(), 2);
        for (const QJsonValue &s : watched) {
            QCOMPARE(s.toObject().value("answered").toInt(), 5);
            const int station = s.toObject().value("station").toInt();
            QJsonArray expect = expectedDegrees(station);
            if (station == 9)
                expect[2] = expect[2].toDouble() + 0.5; // the offset written above
            QCOMPARE(s.toObject().value("last").toArray(), expect);
        }

        QVERIFY(collector.metric(polls, okPolls) > pollsBefore);
        QVERIFY(collector.metric(shareRequests, localClients) >= 1 + 2 + 3 + 10);
    }

    // Through the owner, a client's line settings are the owner's: one that
    // asks for others is refused before anything is sent; a station that
    // does not answer is no answer, as on the port.
    void settingsAndSilenceThroughTheOwner_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("the owner's rate given") << QStringList{"--baud", "9600", "-s", "5"} << 0 << QString();
        QTest::newRow("another rate") << QStringList{"--baud", "19200", "-s", "5"} << 1
                                      << QStringLiteral("at 9600 baud 8N1, which its modules answer: not at --baud 19200");
        QTest::newRow("another parity") << QStringList{"--parity", "even", "-s", "5"} << 1
                                        << QStringLiteral("not at --parity even");
        QTest::newRow("no such station") << QStringList{"-s", "7", "--retries", "0"} << 2
                                         << QStringLiteral("no answer from station 7 within");
    }
    void settingsAndSilenceThroughTheOwner()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(modules()));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Serve serve(sim.portDir(), {"--retries", "0"});
        QVERIFY2(serve.port, qPrintable(serve.ctl->err()));
        const CtlResult r = RunCtl(QStringList{"-p", "COM1"} + args + QStringList{"temps"}, sim.portDir());
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
    }

    // The owner killed while our client's request waits on its line: the
    // client says the owner went away, status 4.
    void ownerGoneForOurClient()
    {
        QList<SimModule> slow = modules();
        slow[0].options << QStringLiteral("delay=2000");
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(slow));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Serve serve(sim.portDir());
        QVERIFY2(serve.port, qPrintable(serve.ctl->err()));
        const auto client = StartCtl({"-p", "COM1", "-s", "2", "temps", "--timeout", "5000"}, sim.portDir());
        QTest::qWait(500);
        ::kill(pid_t(serve.ctl->process().processId()), SIGKILL);
        const CtlResult r = FinishCtl(*client);
        QCOMPARE(r.code, 4);
        QVERIFY2(r.err.contains(QLatin1String("the line's owner went away (tq84ctl serve, process")), qPrintable(r.err));
        // The next program on the port takes what the dead owner left with it.
        QCOMPARE(RunCtl({"-p", "COM1", "-s", "5", "temps"}, sim.portDir()).code, 0);
        QVERIFY(!QFile::exists(serve.socket));
    }

    // The trend's live window shares the line it holds, and goes through a
    // collector's, as tq84ctl does.
    void trendWindow()
    {
        const QString trend = qEnvironmentVariable("TQ84_TREND");
        QVERIFY2(!trend.isEmpty(), "TQ84_TREND is not set");
        SimProcess sim(QStringList{"--no-drift"} + SimProcess::busArgs(modules()));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const QString socket = modbus::ShareSocketPath(sim.linkPath());
        QVERIFY(!socket.isEmpty());
        {
            QProcess window;
            window.start(trend, {"--port", sim.linkPath(), "--station", "2", "--interval", "0.2"});
            QVERIFY(window.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 10000);
            const CtlResult temps = RunCtl({"-p", "COM1", "-s", "5", "temps", "--json"}, sim.portDir());
            QVERIFY2(temps.code == 0, qPrintable(temps.err));
            QVERIFY2(temps.err.contains(QStringLiteral("is shared by tq84-trend (process %1)").arg(window.processId())),
                     qPrintable(temps.err));
            QCOMPARE(temps.json().value("temperatures").toArray(), expectedDegrees(5));
            window.terminate();
            QVERIFY(window.waitForFinished(10000));
            QVERIFY(!QFile::exists(socket));
        }
        Collector collector(sim.portDir());
        QVERIFY2(collector.port, qPrintable(collector.err()));
        QProcess window;
        window.start(trend, {"--port", sim.linkPath(), "--station", "9", "--interval", "0.2"});
        QVERIFY(window.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(collector.metric(shareRequests, localClients) >= 3, 30000);
        window.terminate();
        QVERIFY(window.waitForFinished(10000));
        const QString said = QString::fromLocal8Bit(window.readAllStandardError());
        QVERIFY2(said.contains(QStringLiteral("tq84-trend: %1 is shared by tq84ctl export (process %2): going through it")
                                   .arg(sim.linkPath())
                                   .arg(collector.pid)),
                 qPrintable(said));
    }
};

QTEST_GUILESS_MAIN(TestShare)
#include "tst_share.moc"

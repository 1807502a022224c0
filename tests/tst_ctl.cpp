// tq84ctl's reading commands end to end against the simulated module: values,
// JSON, the faults of the line, the argument checks, help and what it links.

#include "CtlRun.h"
#include "SimProcess.h"
#include "support.h"

#include <QJsonArray>
#include <modbus/modbus.h>

#include <QRegularExpression>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QStringList port3{QStringLiteral("-p"), QStringLiteral("3")};

QByteArray hexBytes(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QString spacedHex(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex(' ').toUpper());
}

} // namespace

class TestCtl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    void temperatures()
    {
        SimProcess sim({"--no-drift", "--temp", "1=25.3", "--temp", "2=-0.5", "--fault", "3"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlResult r = RunCtl(port3 + QStringList{"temps", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const QJsonArray t = r.json().value("temperatures").toArray();
        QCOMPARE(t.size(), 8);
        QCOMPARE(t[0].toDouble(), 25.3);
        QCOMPARE(t[1].toDouble(), -0.5);
        QVERIFY(t[2].isNull());
        QVERIFY(t[3].isDouble());

        r = RunCtl(port3 + QStringList{"temps", "3", "1", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QCOMPARE(r.json().value("temperatures").toArray(), (QJsonArray{QJsonValue(), 25.3}));
        QCOMPARE(r.json().value("channels").toArray(), (QJsonArray{3, 1}));

        // A pseudo-terminal holds no parity: asking for one must not keep the port shut.
        for (const char *parity : {"odd", "even"}) {
            r = RunCtl(port3 + QStringList{"--parity", parity, "temps", "1"}, sim.portDir());
            QVERIFY2(r.code == 0, qPrintable(r.err));
        }

        r = RunCtl(port3 + QStringList{"temps"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("CH1  25.3\n") && r.out.contains("CH2  -0.5\n") &&
                     r.out.contains("CH3  fault\n"),
                 qPrintable(r.out));
    }

    void infoAndRead()
    {
        SimProcess sim({"--no-drift", "--address", "7", "--baud-index", "6", "--stop-index", "1",
                        "--parity-index", "2", "--sensor", "1", "--id", "4660", "--offset", "2=-0.5",
                        "--offset", "8=12.7"},
                       "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        CtlResult r = RunCtl(port3 + QStringList{"-b", "19200", "--stop", "2", "info", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const QJsonObject info = r.json();
        QCOMPARE(info.value("station").toInt(), 7);
        QCOMPARE(info.value("baud").toInt(), 19200);
        QCOMPARE(info.value("stop").toDouble(), 1.5);
        QCOMPARE(info.value("parity").toString(), "even");
        QCOMPARE(info.value("sensor").toString(), "pt1000");
        QCOMPARE(info.value("id").toInt(), 4660);

        r = RunCtl(port3 + QStringList{"-b", "19200", "--stop", "2", "-s", "7", "offsets", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QCOMPARE(r.json().value("offsets").toArray(), (QJsonArray{0, -0.5, 0, 0, 0, 0, 0, 12.7}));

        r = RunCtl(port3 + QStringList{"-b", "19200", "--stop", "2", "read", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const QJsonObject all = r.json();
        for (const char *key : {"station", "baud", "stop", "parity", "sensor", "id"})
            QCOMPARE(all.value(key), info.value(key));
        QCOMPARE(all.value("offsets").toArray().size(), 8);
        QCOMPARE(all.value("temperatures").toArray().size(), 8);

        r = RunCtl(port3 + QStringList{"-b", "19200", "--stop", "2", "read"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("parity   even") && r.out.contains("12.7"), qPrintable(r.out));
    }

    // The exit status and message of each way a line goes wrong.
    void lineFaults_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("no answer") << "no-answer" << QStringList{"temps"} << 2 << "no answer";
        QTest::newRow("bad CRC") << "bad-crc" << QStringList{"temps"} << 2 << "bad CRC";
        QTest::newRow("garbage") << "garbage" << QStringList{"--retries", "0", "info"} << 2 << "";
        QTest::newRow("another station's address")
            << "normal" << QStringList{"-s", "9", "temps"} << 2 << "no answer from station 9";
        QTest::newRow("exception") << "normal" << QStringList{"raw", "01 03 00 20 00 01"} << 3
                                   << "illegal data address";
        QTest::newRow("split reply") << "split 30" << QStringList{"temps"} << 0 << "";
        QTest::newRow("slow reply") << "delay 60" << QStringList{"temps"} << 0 << "";
        // One attempt, its reply due in the middle of the quiet wait that follows it.
        QTest::newRow("slower than --timeout")
            << "delay 300" << QStringList{"--retries", "0", "--timeout", "200", "temps"} << 2 << "later than 200 ms";
    }
    void lineFaults()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        SimProcess sim({"--no-drift"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QCOMPARE(sim.command("mode " + mode), QStringLiteral("ok"));
        const CtlResult r = RunCtl(port3 + args, sim.portDir());
        QVERIFY2(r.code == code, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        if (code == 0)
            QCOMPARE(r.out.count('\n'), 8);
        // No answer names the likely causes, once.
        if (says.startsWith("no answer"))
            QVERIFY2(r.err.count("tq84ctl scan finds it") == 1 && r.err.contains("tried 9600 baud 8N1 at station"),
                     qPrintable(r.err));
    }

    // The adapter unplugged while a reply is awaited: the line is lost, not silent.
    void hangUp()
    {
        SimProcess sim({"--no-drift", "--no-answer", "--verbose"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const auto p = StartCtl(port3 + QStringList{"--retries", "0", "--timeout", "20000", "temps"}, sim.portDir());
        QVERIFY(QTest::qWaitFor([&] { return sim.error().contains("rx "); }, 20000));
        sim.command("hangup");
        const CtlResult r = FinishCtl(*p);
        QVERIFY2(r.code == 4, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains("the adapter was unplugged or the line hung up"), qPrintable(r.err));
    }

    // Replies the simulator never gives, from a line the test answers itself.
    void craftedReplies_data()
    {
        QTest::addColumn<QString>("reply"); // without CRC
        QTest::addColumn<bool>("goodCrc");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("another station") << "09 03 02 00 FD" << true << 2 << "station 9 answered";
        QTest::newRow("another station, bad CRC") << "09 03 02 00 FD" << false << 2 << "bad CRC";
        QTest::newRow("short data") << "02 03 01 00" << true << 2 << "";
        QTest::newRow("another function") << "02 04 02 00 FD" << true << 2 << "another function";
        QTest::newRow("busy") << "02 83 06" << true << 3 << "server device busy";
        QTest::newRow("fine") << "02 03 02 00 FD" << true << 0 << "";
    }
    void craftedReplies()
    {
        QFETCH(QString, reply);
        QFETCH(bool, goodCrc);
        QFETCH(int, code);
        QFETCH(QString, says);
        PtyPeer line;
        QVERIFY(line.isReady());
        const auto p = StartCtl({"-p", "1", "-s", "2", "--retries", "0", "temps", "1"}, line.portDir());
        // temps reads all eight channels at once.
        const QByteArray request = line.read(8);
        QCOMPARE(spacedHex(request), spacedHex(WithTestCrc(hexBytes("02 03 00 28 00 08"))));
        QByteArray answer = hexBytes(qPrintable(reply));
        if (quint8(answer[1]) == 0x03 && answer.size() == 5)
            answer.append(QByteArray(14, '\0')); // the other seven channels
        if (quint8(answer[1]) == 0x03 && answer.size() == 19)
            answer[2] = 16;
        answer = WithTestCrc(answer);
        if (!goodCrc)
            answer[answer.size() - 1] = char(answer.back() ^ 0x5A);
        line.write(answer);
        const CtlResult r = FinishCtl(*p);
        QVERIFY2(r.code == code, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        if (code == 0)
            QCOMPARE(r.out, QStringLiteral("CH1  25.3\n"));
    }

    // A Modbus TCP gateway: a libmodbus server here, holding the temperatures only.
    void tcpGateway()
    {
        modbus_t *server = modbus_new_tcp("127.0.0.1", 0);
        QVERIFY(server);
        modbus_mapping_t *map = modbus_mapping_new_start_address(0, 0, 0, 0, 0x0028, 8, 0, 0);
        map->tab_registers[0] = 253;
        map->tab_registers[2] = 0xF800;
        int listener = modbus_tcp_listen(server, 1);
        QVERIFY(listener >= 0);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        const QString url = QStringLiteral("tcp://127.0.0.1:%1").arg(ntohs(addr.sin_port));
        std::thread serve([&] {
            for (int connection = 0; connection < 2; ++connection) {
                int s = listener;
                if (modbus_tcp_accept(server, &s) < 0)
                    return;
                uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
                for (int rc; (rc = modbus_receive(server, query)) > 0;)
                    modbus_reply(server, query, rc, map);
                modbus_close(server); // the connection; the listener stays
            }
        });
        const CtlResult temps = RunCtl({"-p", url, "-s", "1", "temps", "--json"});
        const CtlResult offsets = RunCtl({"-p", url, "-s", "1", "offsets"});
        serve.join();
        ::close(listener);
        modbus_mapping_free(map);
        modbus_free(server);
        QVERIFY2(temps.code == 0, qPrintable(temps.err));
        const QJsonArray t = temps.json().value("temperatures").toArray();
        QCOMPARE(t.size(), 8);
        QCOMPARE(t[0].toDouble(), 25.3);
        QVERIFY(t[2].isNull());
        QVERIFY2(offsets.code == 3,
                 qPrintable(QStringLiteral("status %1: %2").arg(offsets.code).arg(offsets.err)));
        QVERIFY2(offsets.err.contains("illegal data address"), qPrintable(offsets.err));
    }

    // A port that is not there ends every command with status 4 and says
    // which, before anything is written to standard output.
    void portErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("temps: absent COM number") << QStringList{"-p", "7", "temps"} << "COM7";
        QTest::newRow("temps: absent device")
            << QStringList{"-p", "/dev/tq84-no-such-port", "temps"} << "no such device";
        QTest::newRow("temps: not a terminal") << QStringList{"-p", "/dev/null", "temps"} << "/dev/null";
        QTest::newRow("temps: gateway refuses")
            << QStringList{"-p", "tcp://127.0.0.1:1", "temps"} << "tcp://127.0.0.1:1";
        QTest::newRow("scan: no port here") << QStringList{"scan"} << "no serial port found";
        QTest::newRow("scan: absent port") << QStringList{"scan", "COM7"} << "COM7";
        QTest::newRow("scan: absent device") << QStringList{"scan", "/dev/tq84-no-such-port"} << "no such device";
        QTest::newRow("scan: not a terminal") << QStringList{"scan", "/dev/null"} << "/dev/null";
        QTest::newRow("log: absent port") << QStringList{"-p", "3", "log", "--count", "1"} << "COM3";
        QTest::newRow("watch: absent port") << QStringList{"-p", "3", "watch", "--count", "1"} << "COM3";
    }
    void portErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        QTemporaryDir empty;
        const CtlResult r = RunCtl(args, empty.path());
        QVERIFY2(r.code == 4, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
    }

    // A bad command line ends with status 1 and sends nothing.
    void badCommandLines_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("no command") << QStringList{} << "no command";
        QTest::newRow("unknown command") << QStringList{"tmeps"} << "not a command";
        QTest::newRow("unknown option") << QStringList{"temps", "--colour"}
                                        << "--colour is not an option of temps (tq84ctl temps --help lists them)";
        QTest::newRow("backup into no folder")
            << QStringList{"backup", "/nonexistent/b.json"} << "/nonexistent/b.json: No such file or directory";
        QTest::newRow("backup to no name") << QStringList{"backup", ""} << "no file name given";
        QTest::newRow("restore from no name") << QStringList{"-s", "1", "restore", ""} << "no file name given";
        QTest::newRow("option without its value") << QStringList{"temps", "--station"} << "needs a value";
        QTest::newRow("channel 9") << QStringList{"temps", "9"} << "channel";
        QTest::newRow("channel 0") << QStringList{"temps", "0"} << "channel";
        QTest::newRow("station 248") << QStringList{"-s", "248", "temps"} << "--station";
        QTest::newRow("baud word") << QStringList{"-b", "fast", "temps"} << "--baud";
        QTest::newRow("baud no port runs") << QStringList{"-b", "43000", "temps"} << "43000";
        QTest::newRow("parity mark") << QStringList{"--parity", "mark", "temps"} << "--parity";
        QTest::newRow("stop 1.5") << QStringList{"--stop", "1.5", "temps"} << "--stop 2";
        QTest::newRow("timeout 0") << QStringList{"--timeout", "0", "temps"} << "--timeout";
        QTest::newRow("retries -1") << QStringList{"--retries", "-1", "temps"} << "--retries";
        QTest::newRow("offsets with an argument") << QStringList{"offsets", "1"} << "no arguments";
        QTest::newRow("write without station") << QStringList{"set-offset", "1", "0.5"} << "--station";
        QTest::newRow("write to 0 without --broadcast")
            << QStringList{"-s", "0", "set-offset", "1", "0.5"} << "--broadcast";
        QTest::newRow("offset 12.8") << QStringList{"-s", "1", "set-offset", "1", "12.8"} << "-12.8 ... 12.7";
        QTest::newRow("offset -13") << QStringList{"-s", "1", "set-offset", "2", "-13"} << "-12.8 ... 12.7";
        QTest::newRow("offset 0.05") << QStringList{"-s", "1", "set-offset", "2", "0.05"}
                                     << "more than one decimal: the module stores tenths of a degree";
        QTest::newRow("offset a point alone") << QStringList{"-s", "1", "set-offset", "2", "."} << "not a number";
        QTest::newRow("seven offsets")
            << QStringList{"-s", "1", "set-offsets", "0", "0", "0", "0", "0", "0", "0"}
            << "takes D1 D2 D3 D4 D5 D6 D7 D8";
        QTest::newRow("one bad among eight")
            << QStringList{"-s", "1", "set-offsets", "0", "0", "0", "0", "0", "0", "20", "0"} << "CH7";
        QTest::newRow("baud 43000") << QStringList{"-s", "1", "set", "baud=43000"} << "module's rates";
        QTest::newRow("station 0") << QStringList{"-s", "1", "set", "station=0"} << "1 ... 247";
        QTest::newRow("good then bad")
            << QStringList{"-s", "1", "set", "sensor=pt1000", "parity=mark"} << "none|odd|even";
        QTest::newRow("twice") << QStringList{"-s", "1", "set", "station=5", "station=6"} << "twice";
        QTest::newRow("not key=value") << QStringList{"-s", "1", "set", "station"} << "KEY=VALUE";
        QTest::newRow("raw not hex") << QStringList{"raw", "01 0G"} << "hex";
        QTest::newRow("raw broadcast write") << QStringList{"raw", "00 06 00 1E 00 05"} << "--broadcast";
        QTest::newRow("scan --baud without --stations")
            << QStringList{"scan", "--baud", "19200"}
            << "--baud is for scan --stations; without it every rate is tried (--rates 19200 tries one)";
        QTest::newRow("scan --station") << QStringList{"-s", "2", "scan"} << "--station has no effect on scan";
        QTest::newRow("restore missing file")
            << QStringList{"-s", "1", "restore", "/nonexistent/b.json"} << "/nonexistent/b.json: No such file or directory";
    }
    void badCommandLines()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        SimProcess sim({"--no-drift"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const int before = SimReplies(sim);
        QVERIFY(before >= 0);
        const CtlResult r = RunCtl(port3 + args, sim.portDir());
        QVERIFY2(r.code == 1, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        // In the program's words only: no warning of Qt's own.
        QVERIFY2(r.err.startsWith("tq84ctl: ") && r.err.count('\n') == 1, qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QCOMPARE(SimReplies(sim), before);

        // The same under --json: one document saying so.
        const CtlResult j = RunCtl(port3 + QStringList{"--json"} + args, sim.portDir());
        QCOMPARE(j.code, 1);
        QCOMPARE(j.json().value("status").toString(), "bad-usage");
        QVERIFY2(j.json().value("error").toString().contains(says), qPrintable(j.out));
        QCOMPARE(j.json().value("exit").toInt(), 1);
        QCOMPARE(SimReplies(sim), before);
    }

    // A read that fails under --json says why in one document too.
    void jsonFailures_data()
    {
        QTest::addColumn<QString>("command");
        for (const char *c : {"temps", "offsets", "info", "read", "backup"})
            QTest::newRow(c) << c;
    }
    void jsonFailures()
    {
        QFETCH(QString, command);
        SimProcess sim({"--no-answer"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QStringList args = port3 + QStringList{"--retries", "0", "--json", command};
        if (command == "backup")
            args << "-";
        const CtlResult r = RunCtl(args, sim.portDir());
        QCOMPARE(r.code, 2);
        QCOMPARE(r.json().value("status").toString(), "no-answer");
        QVERIFY2(r.json().value("error").toString().startsWith("no answer from station 0 within"), qPrintable(r.out));
        QCOMPARE(r.json().value("exit").toInt(), 2);
        QVERIFY2(r.json().value("hint").toString().contains("tq84ctl scan finds it"), qPrintable(r.out));
    }

    // Numbers as numbers; a position the module does not list is null, its
    // register's value beside it.
    void jsonValues()
    {
        SimProcess sim({"--stop-index", "1"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QCOMPARE(sim.command("set 0x23 7"), QStringLiteral("ok"));
        const CtlResult r = RunCtl(port3 + QStringList{"--stop", "2", "info", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const QJsonObject info = r.json();
        QCOMPARE(info.value("stop"), QJsonValue(1.5));
        QCOMPARE(info.value("parity"), QJsonValue(QJsonValue::Null));
        QCOMPARE(info.value("parity_raw"), QJsonValue(7));
        QCOMPARE(info.value("sensor"), QJsonValue("pt100"));
        QVERIFY(!info.contains("sensor_raw"));
        QCOMPARE(info.value("station"), QJsonValue(1));
    }

    // A port text that leads nowhere is a bad value: status 1, as the
    // window's mapping has it (no $TQ84_PORT_DIR here).
    void badPorts_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("says");
        QTest::newRow("TCP port beyond 65535") << "tcp://127.0.0.1:99999" << "is not tcp://HOST[:PORT]";
        QTest::newRow("gateway without host") << "tcp://" << "is not tcp://HOST[:PORT]";
        QTest::newRow("COM200") << "COM200" << "COM200 is no port of this computer";
        QTest::newRow("port 0") << "0" << "COM0 is no port of this computer";
    }
    void badPorts()
    {
        QFETCH(QString, port);
        QFETCH(QString, says);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (env.contains("TQ84_PORT_DIR"))
            QSKIP("TQ84_PORT_DIR is set");
        const CtlResult r = RunCtl({"-p", port, "temps"});
        QVERIFY2(r.code == 1, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
    }

    void noPort_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("temps") << QStringList{"temps"};
        QTest::newRow("log") << QStringList{"log", "--count", "1"};
        QTest::newRow("watch") << QStringList{"watch", "--count", "1"};
    }
    void noPort()
    {
        QFETCH(QStringList, args);
        QTemporaryDir empty;
        const CtlResult r = RunCtl(args, empty.path());
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("no port given: --port"), qPrintable(r.err));
    }

    void raw()
    {
        SimProcess sim({"--no-drift", "--temp", "1=25.3", "--temp", "2=24.1"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const QString expected = spacedHex(WithTestCrc(hexBytes("01 03 04 00 FD 00 F1")));
        for (const QString &request : {QStringLiteral("01 03 00 28 00 02"), QStringLiteral("010300280002")}) {
            const CtlResult r = RunCtl(port3 + QStringList{"raw", request}, sim.portDir());
            QCOMPARE(r.code, 0);
            QCOMPARE(r.out.trimmed(), expected);
        }
        const CtlResult r = RunCtl(port3 + QStringList{"raw", "01 03 00 20 00 01", "--json"}, sim.portDir());
        QCOMPARE(r.code, 3);
        QCOMPARE(r.json().value("status").toString(), "exception");
        QCOMPARE(r.json().value("exception").toString(), "illegal data address");
        QCOMPARE(r.json().value("reply").toString(), spacedHex(WithTestCrc(hexBytes("01 83 02"))));
    }

    // Any request gets its whole reply, read until the line falls quiet,
    // whatever its function and length; the request goes out once.
    void rawAnyReply_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("reply"); // without CRC
        QTest::addColumn<bool>("goodCrc");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("status");
        QTest::newRow("diagnostics echo") << "01 08 00 00 12 34" << "01 08 00 00 12 34" << true << 0 << "ok";
        QTest::newRow("device identification")
            << "01 2B 0E 01 00" << "01 2B 0E 01 01 00 00 01 00 04 54 51 38 34" << true << 0 << "ok";
        QTest::newRow("bad CRC, shown all the same") << "01 08 00 00 12 34" << "01 08 00 00 12 34" << false << 2
                                                     << "bad-crc";
        QTest::newRow("exception") << "01 2B 0E 01 00" << "01 AB 01" << true << 3 << "exception";
    }
    void rawAnyReply()
    {
        QFETCH(QString, request);
        QFETCH(QString, reply);
        QFETCH(bool, goodCrc);
        QFETCH(int, code);
        QFETCH(QString, status);
        PtyPeer line;
        QVERIFY(line.isReady());
        const auto p = StartCtl({"-p", "1", "raw", request, "--json"}, line.portDir());
        const QByteArray sent = WithTestCrc(hexBytes(qPrintable(request)));
        QCOMPARE(line.read(int(sent.size())), sent);
        QByteArray answer = WithTestCrc(hexBytes(qPrintable(reply)));
        if (!goodCrc)
            answer[answer.size() - 1] = char(answer.back() ^ 0x5A);
        line.write(answer);
        const CtlResult r = FinishCtl(*p);
        QVERIFY2(r.code == code, qPrintable(QStringLiteral("status %1: %2").arg(r.code).arg(r.err)));
        QCOMPARE(r.json().value("reply").toString(), spacedHex(answer));
        QCOMPARE(r.json().value("status").toString(), status);
        QCOMPARE(line.read(1, 300), QByteArray()); // not asked again
    }

    // --trace: every frame, with its time, on standard error.
    void trace()
    {
        SimProcess sim({"--no-drift", "--temp", "1=25.3"}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(port3 + QStringList{"-v", "temps", "1"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QStringLiteral("CH1  25.3\n"));
        const QStringList lines = r.err.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  sent     " +
                                    spacedHex(WithTestCrc(hexBytes("00 03 00 28 00 08"))) + "$")
                     .match(lines[0])
                     .hasMatch(),
                 qPrintable(lines[0]));
        QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  received 01 03 10 00 FD ").match(lines[1]).hasMatch(),
                 qPrintable(lines[1]));
    }

    void ports()
    {
        SimProcess sim({}, "COM3");
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QFile notAPort(sim.portDir() + "/COM5");
        QVERIFY(notAPort.open(QIODevice::WriteOnly));
        notAPort.close();
        CtlResult r = RunCtl({"ports", "--json"}, sim.portDir());
        QCOMPARE(r.code, 0);
        const QJsonArray ports = r.json().value("ports").toArray();
        QCOMPARE(ports.size(), 1);
        const QJsonObject p = ports[0].toObject();
        QCOMPARE(p.value("com").toInt(), 3);
        QCOMPARE(p.value("device").toString(), sim.linkPath());
        QCOMPARE(p.value("state").toString(), "ok");

        r = RunCtl({"ports"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith("COM3 ") && r.out.contains(sim.linkPath()), qPrintable(r.out));
    }

    // Every command explains itself and every option it takes.
    void help()
    {
        const CtlResult top = RunCtl({"--help"});
        QCOMPARE(top.code, 0);
        QVERIFY(top.out.contains("Exit status:"));
        const qsizetype at = top.out.indexOf("\nCommands:\n");
        QVERIFY(at > 0);
        QStringList commands;
        for (const QString &line : top.out.mid(at + 11).split('\n')) {
            if (!line.startsWith("  "))
                break;
            commands << line.trimmed().section(' ', 0, 0);
        }
        QVERIFY2(commands.size() >= 12, qPrintable(commands.join(' ')));
        for (const QString &c : commands) {
            const CtlResult r = RunCtl({c, "--help"});
            QCOMPARE(r.code, 0);
            QVERIFY2(r.out.startsWith("Usage: tq84ctl " + c + " "), qPrintable(r.out));
            for (const char *option : {"--port", "--baud", "--parity", "--stop", "--station", "--timeout",
                                       "--retries", "--json", "Exit status"})
                QVERIFY2(r.out.contains(option), qPrintable(c + ": " + option));
            QCOMPARE(RunCtl({"help", c}).out, r.out);
        }
        QVERIFY(RunCtl({"set", "--help"}).out.contains("--restart"));
        QVERIFY(RunCtl({"restore", "--help"}).out.contains("--dry-run"));

        const CtlResult v = RunCtl({"--version"});
        QCOMPARE(v.code, 0);
        QCOMPARE(v.out, QStringLiteral("tq84ctl " TQ84_VERSION "\n"));
    }

    void linksNoWidgets_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("more"); // the libraries it may link beyond QtCore and libmodbus
        QTest::newRow("tq84ctl") << "TQ84CTL" << "";
        QTest::newRow("tq84ctl-export") << "TQ84CTL_EXPORT" << "libprometheus-cpp-core|libcivetweb|libmosquitto|libyaml-0|libcrypt|libssl|libcrypto|libtomlplusplus|";
    }

    // On QtCore and libmodbus, besides the C and C++ runtime: a headless box
    // has no widget or GUI library to load, and every command but export
    // starts without the export's libraries, which tq84ctl-export alone links.
    void linksNoWidgets()
    {
        QFETCH(QString, program);
        QFETCH(QString, more);
        const QString path = qEnvironmentVariable(qPrintable(program));
        QVERIFY2(!path.isEmpty(), qPrintable(program + " is not set"));
        QProcess readelf;
        readelf.start("readelf", {"-d", path});
        QVERIFY(readelf.waitForFinished(30000));
        QCOMPARE(readelf.exitCode(), 0);
        const QString dynamic = QString::fromLocal8Bit(readelf.readAllStandardOutput());
        QStringList needed;
        for (const QRegularExpressionMatch &m :
             QRegularExpression(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])").globalMatch(dynamic))
            needed << m.captured(1);
        QVERIFY2(needed.contains("libmodbus.so.5"), qPrintable(needed.join(' ')));
        QVERIFY2(needed.filter("Qt6Core").size() == 1, qPrintable(needed.join(' ')));
        QVERIFY2(needed.filter("Widgets").isEmpty() && needed.filter("Qt6Gui").isEmpty(),
                 qPrintable(needed.join(' ')));
        // The sanitizer build adds its runtimes.
        const QRegularExpression allowed(
            "^(libQt6Core|libmodbus|" + more +
            R"(libstdc\+\+|libm|libgcc_s|libc|ld-linux[^.]*|libasan|libubsan)\.so\b)");
        for (const QString &library : needed)
            QVERIFY2(allowed.match(library).hasMatch(), qPrintable(library));
    }
};

QTEST_GUILESS_MAIN(TestCtl)
#include "tst_ctl.moc"

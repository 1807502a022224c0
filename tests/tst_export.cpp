// tq84ctl export end to end: simulated modules on the line, a real Mosquitto
// broker, the scrape checked by promtool. What a site sees: the values of the
// registers, a faulty channel without a temperature, a station that stops
// answering, a broker that is down or restarts, the collector's last will,
// credentials that stay secret.

#include "Collector.h"
#include "SimProcess.h"

#include "export/Names.h"
#include "modbus/LineShare.h"
#include "modbus/PortLock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace
{

QMap<QString, QString> at(int station, int channel = 0)
{
    QMap<QString, QString> l{{QStringLiteral("station"), QString::number(station)}};
    if (channel)
        l.insert(QStringLiteral("channel"), QString::number(channel));
    return l;
}

// A module's register as a signed number, from the simulator's control channel.
int reg(SimProcess &sim, int module, int address)
{
    return qint16(sim.moduleCommand(module, QStringLiteral("get %1").arg(address)).toInt());
}

constexpr int RegTemp = 0x28, RegOffset = 0x1F4, RegId = 0x21;

double polls(const QList<Sample> &s, int station, const char *result)
{
    return valueOf(s, QStringLiteral("tq84_polls_total"),
                   {{QStringLiteral("station"), QString::number(station)}, {QStringLiteral("result"), QLatin1String(result)}})
        .value_or(-1);
}

const QList<SimModule> twoModules{
    {1, 5, {QStringLiteral("fault=3"), QStringLiteral("id=4660"), QStringLiteral("no-drift"),
            QStringLiteral("temp=1=21.5"), QStringLiteral("temp=2=-3.7"), QStringLiteral("offset=2=-0.5"),
            QStringLiteral("offset=8=1.2")}},
    {2, 5, {QStringLiteral("id=77"), QStringLiteral("sensor=1"), QStringLiteral("no-drift"),
            QStringLiteral("temp=1=18.5")}},
};

const QString online = QStringLiteral("online"), offline = QStringLiteral("offline");

// Where a station's topics are, and its key in Home Assistant, for the site
// and line the tests give (--site hall, the port COM1) unless told.
QString stationTopic(int station, const char *leaf, const QString &line = "COM1", const QString &site = "hall")
{
    return QStringLiteral("tq84/%1/%2/%3/%4").arg(site, line).arg(station).arg(QLatin1String(leaf));
}
QString stationKey(int station, const QString &line = "COM1", const QString &site = "hall")
{
    return QStringLiteral("tq84_%1_%2_%3").arg(site, line).arg(station);
}
QString configTopic(int station, int channel, const QString &line = "COM1", const QString &site = "hall")
{
    return QStringLiteral("homeassistant/sensor/%1/ch%2/config").arg(stationKey(station, line, site)).arg(channel);
}
// The metrics docs/site.md lists in its table of them, sorted.
QStringList documentedMetrics()
{
    QFile f(qEnvironmentVariable("TQ84_DOCS") + QStringLiteral("/site.md"));
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot read ") + f.fileName()};
    const QString text = QString::fromUtf8(f.readAll());
    const qsizetype start = text.indexOf(QStringLiteral("| metric | what |"));
    const qsizetype end = text.indexOf(QStringLiteral("\n\n"), start);
    if (start < 0 || end < 0)
        return {QStringLiteral("no table of the metrics in ") + f.fileName()};
    static const QRegularExpression row(QStringLiteral("(?m)^\\| `([a-z_0-9]+)[{`]"));
    QStringList names;
    for (const QRegularExpressionMatch &m : row.globalMatch(text.mid(start, end - start)))
        names << m.captured(1);
    names.sort();
    return names;
}

} // namespace

class TestExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set"); }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("why");
        QTest::newRow("no output") << QStringList{} << "export needs --prometheus";
        QTest::newRow("secret in the url") << QStringList{"--mqtt", "mqtt://hall:s3cret@127.0.0.1"}
                                           << "no user or password in the address";
        QTest::newRow("not an mqtt url") << QStringList{"--mqtt", "http://127.0.0.1"} << "--mqtt takes";
        QTest::newRow("url with a path") << QStringList{"--mqtt", "mqtt://127.0.0.1/x"} << "has no path";
        QTest::newRow("wildcard prefix") << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "a/#"}
                                         << "--mqtt-prefix takes";
        QTest::newRow("prefix with a slash at the end")
            << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "plant/"} << "--mqtt-prefix takes";
        QTest::newRow("client id with a slash")
            << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-client-id", "a/b"} << "--mqtt-client-id takes";
        QTest::newRow("CA without TLS") << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "/etc/hostname"}
                                        << "--mqtt-ca is for a TLS broker";
        QTest::newRow("no credentials file")
            << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", "/nonexistent/mqtt"}
            << "--mqtt-credentials /nonexistent/mqtt";
        // Files read whole are files: a device never ends.
        QTest::newRow("CA a device") << QStringList{"--mqtt", "mqtts://127.0.0.1", "--mqtt-ca", "/dev/zero"}
                                     << "--mqtt-ca /dev/zero: a device, not a file";
        QTest::newRow("credentials a device")
            << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", "/dev/zero"}
            << "--mqtt-credentials /dev/zero: a device, not a file";
        QTest::newRow("port too high") << QStringList{"--prometheus", "70000"} << "--prometheus takes";
        QTest::newRow("not a port") << QStringList{"--prometheus", "localhost"} << "--prometheus takes";
        QTest::newRow("a host name") << QStringList{"--prometheus", "localhost:9184"} << "--prometheus takes";
        QTest::newRow("bad interval") << QStringList{"--prometheus", "0", "--interval", "soon"} << "--interval takes";
        // The collector gets the arguments as given, an empty last one too.
        QTest::newRow("a name with a slash") << QStringList{"--prometheus", "0", "--name", "east/1"} << "--name takes";
        QTest::newRow("json, which it has no use for") << QStringList{"--prometheus", "0", "--json"} << "--json has no effect";
        QTest::newRow("broadcast, which it has no use for")
            << QStringList{"--prometheus", "0", "--broadcast"} << "--broadcast has no effect";
        QTest::newRow("a site with an underscore")
            << QStringList{"--prometheus", "0", "--site", "hall_2"} << "--site takes";
        QTest::newRow("keepalive below the library's") << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-keepalive", "4"}
                                                       << "--mqtt-keepalive takes";
        QTest::newRow("empty client id at the end")
            << QStringList{"--mqtt", "mqtt://127.0.0.1", "--mqtt-client-id", ""} << "--mqtt-client-id takes";
    }

    // Refused before anything is sent, saying why.
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, why);
        SimProcess sim;
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl(QStringList{"-p", "COM1", "export"} + args, sim.portDir());
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(why), qPrintable(r.err));
        QVERIFY2(!r.err.contains("s3cret"), qPrintable(r.err));
        QCOMPARE(SimReplies(sim), 0);
    }

    void collectorProgram_data()
    {
        QTest::addColumn<QString>("where"); // the collector's folder, from tq84ctl's; empty: none
        QTest::newRow("beside, as in the build") << ".";
        QTest::newRow("installed") << TQ84_HELPER_FROM_BINDIR;
        QTest::newRow("missing") << "";
    }

    // tq84ctl export becomes tq84ctl-export, found beside tq84ctl or where the
    // package installs it; without it, one sentence and status 1.
    void collectorProgram()
    {
        QFETCH(QString, where);
        const QString helper = qEnvironmentVariable("TQ84CTL_EXPORT");
        QVERIFY2(!helper.isEmpty(), "TQ84CTL_EXPORT is not set");
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath("usr/bin"));
        const QString bin = root.filePath("usr/bin");
        QVERIFY(QFile::copy(qEnvironmentVariable("TQ84CTL"), bin + "/tq84ctl"));
        const QString helperDir = QDir::cleanPath(bin + '/' + where);
        if (!where.isEmpty()) {
            QVERIFY(QDir().mkpath(helperDir));
            QVERIFY(QFile::copy(helper, helperDir + "/tq84ctl-export"));
        }
        QProcess ctl;
        ctl.start(bin + "/tq84ctl", {"export", "--port", root.filePath("none"), "--prometheus", "0"});
        QVERIFY(ctl.waitForFinished(30000));
        const QString err = QString::fromLocal8Bit(ctl.readAllStandardError());
        QCOMPARE(ctl.readAllStandardOutput(), QByteArray());
        if (where.isEmpty()) {
            QCOMPARE(ctl.exitCode(), 1);
            QCOMPARE(err, "tq84ctl: export needs " + QDir::cleanPath(bin + "/" TQ84_HELPER_FROM_BINDIR) +
                              "/tq84ctl-export, which is missing: reinstall the tq84 package\n");
        } else {
            // Past every check of the options to opening the port.
            QCOMPARE(ctl.exitCode(), 4);
            QVERIFY2(err.contains(root.filePath("none")), qPrintable(err));
        }
    }

    // A credentials file that is not one is refused without showing its lines,
    // which may hold the secret.
    void badCredentialsFile()
    {
        SimProcess sim;
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString file = writeFile(dir.filePath("mqtt"), "username=hall\npasword=s3cret\n");
        QVERIFY(!file.isEmpty());
        const CtlResult r = RunCtl({"-p", "COM1", "export", "--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", file},
                                   sim.portDir());
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("line 2 is not username=NAME or password=SECRET"), qPrintable(r.err));
        QVERIFY2(!r.err.contains("s3cret"), qPrintable(r.err));
    }

    void portInUse()
    {
        SimProcess sim;
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        MosquittoBroker broker; // anything that listens
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const CtlResult r =
            RunCtl({"-p", "COM1", "export", "--prometheus", QString::number(broker.port())}, sim.portDir());
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("cannot listen on 127.0.0.1:" + QString::number(broker.port()) + ": " +
                                QString::fromLocal8Bit(std::strerror(EADDRINUSE))),
                 qPrintable(r.err));
    }

    // The scrape is valid exposition text and says what the registers hold;
    // a faulty channel has no temperature, a station that stops answering
    // goes down with its readings and comes back.
    void prometheus()
    {
        SimProcess sim(SimProcess::busArgs(twoModules));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Export ex({"-p", "COM1", "-s", "1,2", "--timeout", "150", "export", "--interval", "0.2", "--prometheus",
                   "127.0.0.1:0", "--site", "hall", "--name", "east"},
                  sim.portDir());
        QVERIFY2(ex.metricsPort() > 0, qPrintable(ex.err()));
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) { return polls(s, 1, "ok") >= 2 && polls(s, 2, "ok") >= 2; }),
                 qPrintable(ex.err()));

        const std::optional<QByteArray> text = HttpGet(ex.metricsPort());
        QVERIFY(text);
        QProcess promtool;
        promtool.start("promtool", {"check", "metrics"});
        QVERIFY(promtool.waitForStarted());
        QCOMPARE(promtool.write(*text), text->size());
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        QVERIFY2(promtool.exitCode() == 0, promtool.readAllStandardError().constData());

        // The site's page lists exactly the metrics served.
        QStringList served;
        static const QRegularExpression type(QStringLiteral("(?m)^# TYPE (\\S+) "));
        for (const QRegularExpressionMatch &m : type.globalMatch(QString::fromUtf8(*text)))
            served << m.captured(1);
        served.sort();
        QCOMPARE(documentedMetrics(), served);

        const QList<Sample> s = parseScrape(*text);
        for (const Sample &x : samplesOf(s, "tq84_temperature_celsius"))
            QCOMPARE(x.labels, (QMap<QString, QString>{{"site", "hall"},
                                                       {"line", "east"},
                                                       {"port", "COM1"},
                                                       {"station", x.labels.value("station")},
                                                       {"name", "east " + x.labels.value("station")},
                                                       {"channel", x.labels.value("channel")},
                                                       {"channel_name", "ch" + x.labels.value("channel")}}));
        QCOMPARE(valueOf(s, "tq84_build_info", {{"version", TQ84_VERSION}}), 1.0);
        for (int module : {1, 2}) {
            QCOMPARE(valueOf(s, "tq84_up", at(module)), 1.0);
            for (int ch = 1; ch <= 8; ++ch) {
                const bool faulty = module == 1 && ch == 3;
                const std::optional<double> t = valueOf(s, "tq84_temperature_celsius", at(module, ch));
                if (faulty)
                    QVERIFY2(samplesOf(s, "tq84_temperature_celsius", at(module, ch)).isEmpty(),
                             "a faulty channel has a temperature sample");
                else
                    QCOMPARE(t, reg(sim, module, RegTemp + ch - 1) / 10.0);
                QCOMPARE(valueOf(s, "tq84_channel_fault", at(module, ch)), faulty ? 1.0 : 0.0);
                QCOMPARE(valueOf(s, "tq84_offset_celsius", at(module, ch)), reg(sim, module, RegOffset + ch - 1) / 10.0);
            }
            const QList<Sample> info = samplesOf(s, "tq84_module_info", at(module));
            QCOMPARE(info.size(), 1);
            QCOMPARE(info[0].value, 1.0);
            QCOMPARE(info[0].labels.value("id").toInt(), quint16(reg(sim, module, RegId)));
            QCOMPARE(info[0].labels.value("sensor"), module == 1 ? QStringLiteral("pt100") : QStringLiteral("pt1000"));
            QCOMPARE(info[0].labels.value("baud"), QStringLiteral("9600"));
            QCOMPARE(info[0].labels.value("format"), QStringLiteral("8N1"));
            // Every result the polls know, from the start.
            for (const char *result : {"no-answer", "bad-crc", "exception", "port-error", "late"})
                QCOMPARE(polls(s, module, result), 0.0);
            const std::optional<double> count = valueOf(s, "tq84_poll_duration_seconds_count", at(module));
            QVERIFY(count && *count >= 2);
            QCOMPARE(valueOf(s, "tq84_poll_duration_seconds_bucket",
                             {{"station", QString::number(module)}, {"le", "+Inf"}}),
                     count);
        }
        QVERIFY(valueOf(s, "process_resident_memory_bytes", {}).value_or(0) > 1e6);
        QVERIFY(valueOf(s, "process_open_fds", {}).value_or(0) > 2);
        QVERIFY(qAbs(valueOf(s, "process_start_time_seconds", {}).value_or(0) -
                     QDateTime::currentSecsSinceEpoch()) < 120);

        QCOMPARE(sim.moduleCommand(2, "mode no-answer"), QStringLiteral("ok"));
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) { return polls(s, 2, "no-answer") >= 1; }), qPrintable(ex.err()));
        const QList<Sample> down = ex.scrape();
        QCOMPARE(valueOf(down, "tq84_up", at(2)), 0.0);
        QVERIFY(samplesOf(down, "tq84_temperature_celsius", at(2)).isEmpty());
        // Nothing the module said stays: whoever answers next may be another.
        for (const char *name : {"tq84_channel_fault", "tq84_offset_celsius", "tq84_module_info"})
            QVERIFY2(samplesOf(down, name, at(2)).isEmpty(), name);
        QCOMPARE(valueOf(down, "tq84_up", at(1)), 1.0);
        QVERIFY2(ex.waitForErr("station 2: no answer").hasMatch(), qPrintable(ex.err()));
        // Three misses on, it is asked less often: its polls are skipped, it stays down.
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) {
            return valueOf(s, "tq84_polls_skipped_total", at(2)).value_or(0) >= 1;
        }),
                 qPrintable(ex.err()));
        const QList<Sample> skipping = ex.scrape();
        QCOMPARE(valueOf(skipping, "tq84_up", at(2)), 0.0);
        QVERIFY(valueOf(skipping, "tq84_backoff_seconds", at(2)).value_or(0) >= 2);
        QCOMPARE(valueOf(skipping, "tq84_polls_skipped_total", at(1)), 0.0);
        QCOMPARE(valueOf(skipping, "tq84_backoff_seconds", at(1)), 0.0);
        QVERIFY(samplesOf(skipping, "tq84_polls_total", {{"station", "2"}, {"result", "skipped"}}).isEmpty());

        QCOMPARE(sim.moduleCommand(2, "mode normal"), QStringLiteral("ok"));
        QVERIFY(ex.scrapeUntil([](const QList<Sample> &s) { return valueOf(s, "tq84_up", at(2)) == 1.0; }));
        QVERIFY(ex.waitForErr("station 2 answers again").hasMatch());
        QCOMPARE(valueOf(ex.scrape(), "tq84_backoff_seconds", at(2)), 0.0);
        QCOMPARE(ex.err().count("station 2 did not answer 3 polls in a row"), 1);
        QCOMPARE(ex.err().count("station 2 answers again"), 1);

        // An answer after the poll's time: counted as late, and down.
        QCOMPARE(sim.moduleCommand(2, "mode delay 220"), QStringLiteral("ok"));
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) { return polls(s, 2, "late") >= 1; }), qPrintable(ex.err()));
        QCOMPARE(valueOf(ex.scrape(), "tq84_up", at(2)), 0.0);

        ex.signal(SIGTERM);
        const CtlResult r = ex.finish();
        QVERIFY2(r.err.contains(QRegularExpression("station 1: \\d+ polls")), qPrintable(r.err));
    }

    // A scrape is answered from the latest poll: however many come, the
    // module hears nothing more.
    void scrapeNeverPolls()
    {
        SimProcess sim({"--no-drift"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Export ex({"-p", "COM1", "-s", "1", "export", "--interval", "1h", "--prometheus", "127.0.0.1:0"},
                  sim.portDir());
        QVERIFY(ex.scrapeUntil([](const QList<Sample> &s) { return polls(s, 1, "ok") == 1; }));
        const int replies = SimReplies(sim);
        QVERIFY(replies > 1); // the temperatures and the settings
        for (int i = 0; i < 50; ++i)
            QCOMPARE(polls(ex.scrape(), 1, "ok"), 1.0);
        QCOMPARE(SimReplies(sim), replies);
    }

    // Home Assistant's discovery configs and the states arrive retained, the
    // states with null for a faulty channel; a station that stops answering
    // goes offline, and a clean stop says offline for everything.
    void mqtt()
    {
        SimProcess sim(SimProcess::busArgs(twoModules));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        QVERIFY(watch.isSubscribed());
        Export ex({"-p", "COM1", "-s", "1,2", "export", "--interval", "0.2", "--mqtt", broker.url(),
                   "--mqtt-client-id", "hall", "--site", "hall"},
                  sim.portDir());

        const QString collector = "tq84/collector/hall/availability";
        for (const auto &[boundId, boundStation] : {std::pair{4660, 1}, std::pair{77, 2}}) {
            // Copies: clang 14 lets no lambda capture a structured binding.
            const int id = boundId, station = boundStation;
            for (int ch = 1; ch <= 8; ++ch) {
                const QString topic = configTopic(station, ch);
                const std::optional<MqttMessage> m = watch.waitFor(
                    [&](const MqttMessage &m) { return m.topic == topic && jsonOf(m).contains("device"); });
                QVERIFY2(m, qPrintable(topic + "\n" + ex.err()));
                QVERIFY(m->retain);
                QCOMPARE(m->qos, 1);
                const QJsonObject c = jsonOf(m);
                QCOMPARE(c.value("unique_id").toString(), QStringLiteral("%1_ch%2").arg(stationKey(station)).arg(ch));
                QCOMPARE(c.value("state_topic").toString(), stationTopic(station, "state"));
                QCOMPARE(c.value("value_template").toString(), QStringLiteral("{{ value_json.ch%1 }}").arg(ch));
                QCOMPARE(c.value("device_class").toString(), QStringLiteral("temperature"));
                QCOMPARE(c.value("unit_of_measurement").toString(), QStringLiteral("°C"));
                const QJsonObject device = c.value("device").toObject();
                QCOMPARE(device.value("identifiers").toArray(), QJsonArray{stationKey(station)});
                // Unnamed: by its line and station, the sensors by their channels.
                QCOMPARE(device.value("name").toString(), QStringLiteral("COM1 %1").arg(station));
                QCOMPARE(c.value("name").toString(), QStringLiteral("ch%1").arg(ch));
                QStringList availability;
                for (const QJsonValue &a : c.value("availability").toArray())
                    availability << a.toObject().value("topic").toString();
                QCOMPARE(availability, (QStringList{collector, stationTopic(station, "availability")}));
                QCOMPARE(c.value("availability_mode").toString(), QStringLiteral("all"));
            }
            // The module's random ID is the device's serial number once read.
            QVERIFY2(watch.waitFor([&](const MqttMessage &m) {
                return m.topic == configTopic(station, 1) &&
                       jsonOf(m).value("device").toObject().value("serial_number") == QString::number(id);
            }),
                     qPrintable(ex.err()));
            const std::optional<MqttMessage> a =
                watch.waitFor([&](const MqttMessage &m) { return isMessage(m, stationTopic(station, "availability"), online); });
            QVERIFY(a);
            QVERIFY(a->retain);
            QCOMPARE(a->qos, 1);
        }
        const std::optional<MqttMessage> c = watch.waitFor(collector);
        QVERIFY(c && c->payload == online && c->retain && c->qos == 1);

        const std::optional<MqttMessage> state = watch.waitFor(stationTopic(1, "state"));
        QVERIFY(state);
        QVERIFY(state->retain);
        QCOMPARE(state->qos, 0);
        const QJsonObject s = jsonOf(state);
        QCOMPARE(s.value("status").toString(), QStringLiteral("ok"));
        QCOMPARE(s.value("station").toInt(), 1);
        QCOMPARE(s.value("id").toInt(), 4660);
        QVERIFY(s.value("ch3").isNull());
        QCOMPARE(s.value("faults").toArray(), QJsonArray{3});
        QCOMPARE(s.value("ch1").toDouble(), 21.5);
        QCOMPARE(s.value("ch2").toDouble(), -4.2); // -3.7 and the offset -0.5
        QVERIFY(QDateTime::fromString(s.value("time").toString(), Qt::ISODateWithMs).isValid());

        // The module stops answering: nulls, its status, no ID (whoever
        // answers next may be another), offline; and back.
        QCOMPARE(sim.moduleCommand(1, "mode no-answer"), QStringLiteral("ok"));
        const std::optional<MqttMessage> silent = watch.waitFor([](const MqttMessage &m) {
            return m.topic == stationTopic(1, "state") && jsonOf(m).value("status") == "no-answer";
        });
        QVERIFY(silent);
        for (int ch = 1; ch <= 8; ++ch)
            QVERIFY(jsonOf(silent).value(QStringLiteral("ch%1").arg(ch)).isNull());
        QVERIFY(jsonOf(silent).value("id").isNull());
        QVERIFY(watch.waitFor([](const MqttMessage &m) { return isMessage(m, stationTopic(1, "availability"), offline); }));
        QCOMPARE(watch.last(stationTopic(2, "availability"))->payload, online.toUtf8());
        watch.clear();
        QCOMPARE(sim.moduleCommand(1, "mode normal"), QStringLiteral("ok"));
        QVERIFY(watch.waitFor([](const MqttMessage &m) { return isMessage(m, stationTopic(1, "availability"), online); }));

        ex.signal(SIGTERM);
        const CtlResult r = ex.finish();
        QVERIFY2(r.err.contains("station 1:"), qPrintable(r.err));
        // What stays on the broker for the next subscriber.
        MqttWatcher after(broker.port());
        QVERIFY(after.waitFor(collector));
        QCOMPARE(after.last(collector)->payload, offline.toUtf8());
        QVERIFY(after.waitFor(stationTopic(1, "availability")));
        QCOMPARE(after.last(stationTopic(1, "availability"))->payload, offline.toUtf8());
        QVERIFY(after.waitFor(stationTopic(2, "state")));
        QVERIFY(after.last(stationTopic(2, "state"))->retain);
    }

    // A broker that is down when the collector starts, and one that restarts
    // with nothing retained: the polls go on, and on each connection
    // everything retained is there again.
    void brokerDownAndRestarting()
    {
        SimProcess sim({"--no-drift", "--id", "4660"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        broker.stop();
        Export ex({"-p", "COM1", "-s", "1", "export", "--interval", "0.2", "--mqtt", broker.url(), "--prometheus",
                   "127.0.0.1:0", "--site", "hall"},
                  sim.portDir());
        QVERIFY2(ex.waitForErr("Connection refused; trying again").hasMatch(), qPrintable(ex.err()));
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) { return polls(s, 1, "ok") >= 5; }), qPrintable(ex.err()));

        for (int start = 0; start < 2; ++start) {
            QVERIFY2(broker.start(), qPrintable(broker.log()));
            MqttWatcher watch(broker.port());
            QVERIFY(watch.isSubscribed());
            const std::optional<MqttMessage> config = watch.waitFor(configTopic(1, 1), 20000);
            QVERIFY2(config, qPrintable(ex.err()));
            QVERIFY(config->retain);
            QVERIFY(watch.waitFor([](const MqttMessage &m) { return m.topic == stationTopic(1, "state") && m.retain; }));
            const std::optional<MqttMessage> a = watch.waitFor(stationTopic(1, "availability"));
            QVERIFY(a && a->payload == online && a->retain);
            QVERIFY2(ex.waitForErr(QStringLiteral("(?s)(mqtt: connected to .*){%1}").arg(start + 1)).hasMatch(), qPrintable(ex.err()));
            broker.stop();
            QVERIFY2(ex.waitForErr("mqtt: lost 127.0.0.1").hasMatch(), qPrintable(ex.err()));
        }
    }

    // The adapter goes and comes back: every station down and offline, its
    // polls counted as port errors, and up again without a restart.
    void lineLostAndBack()
    {
        auto first = std::make_unique<SimProcess>(QStringList{"--no-drift", "--id", "4660"}, "COM1");
        QVERIFY2(first->isReady(), qPrintable(first->error()));
        const QString portDir = first->portDir();
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        Export ex({"-p", "1", "-s", "1", "export", "--interval", "0.2", "--prometheus", "127.0.0.1:0", "--mqtt",
                   broker.url(), "--site", "hall"},
                  portDir);
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) { return valueOf(s, "tq84_up", at(1)) == 1.0; }),
                 qPrintable(ex.err()));
        QVERIFY(watch.waitFor([](const MqttMessage &m) { return isMessage(m, stationTopic(1, "availability"), online); }));

        QCOMPARE(first->command("hangup"), QStringLiteral("hangup"));
        QVERIFY(first->waitForExit(5000));
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) { return polls(s, 1, "port-error") >= 2; }, 20000),
                 qPrintable(ex.err()));
        const QList<Sample> down = ex.scrape();
        QCOMPARE(valueOf(down, "tq84_up", at(1)), 0.0);
        QVERIFY(samplesOf(down, "tq84_temperature_celsius").isEmpty());
        QVERIFY(watch.waitFor([](const MqttMessage &m) { return isMessage(m, stationTopic(1, "availability"), offline); }));
        QVERIFY(watch.waitFor([](const MqttMessage &m) {
            return m.topic == stationTopic(1, "state") && jsonOf(m).value("status") == "port-error" && jsonOf(m).value("ch1").isNull();
        }));
        QVERIFY2(ex.waitForErr("every station down until the port is back").hasMatch(), qPrintable(ex.err()));

        watch.clear();
        SimProcess second({"--no-drift", "--id", "4660"}, "COM1", portDir);
        QVERIFY2(second.isReady(), qPrintable(second.error()));
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) { return valueOf(s, "tq84_up", at(1)) == 1.0; }, 20000),
                 qPrintable(ex.err()));
        QVERIFY(watch.waitFor([](const MqttMessage &m) { return isMessage(m, stationTopic(1, "availability"), online); }));
        QVERIFY2(ex.waitForErr("is back").hasMatch(), qPrintable(ex.err()));
        // The station never failed on a line that was there.
        QVERIFY2(!ex.err().contains("answers again"), qPrintable(ex.err()));
        QVERIFY(ex.isRunning());
        ex.signal(SIGTERM);
        QCOMPARE(ex.finish().code, 128 + SIGTERM);
    }

    // The ID register is random and may repeat on one line: said when two
    // stations answer with one at once, and each keeps its own topics; the
    // prefix leads its discovery topics and unique_ids too.
    void sameIdTwice()
    {
        SimProcess sim(SimProcess::busArgs({{1, 5, {"id=77", "no-drift", "temp=1=21.5"}}, {2, 5, {"id=77", "no-drift", "temp=1=25.3"}}}));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        Export ex({"-p", "COM1", "-s", "1,2", "export", "--interval", "0.2", "--mqtt", broker.url(), "--site", "hall",
                   "--mqtt-prefix", "plant/east"},
                  sim.portDir());
        QVERIFY2(ex.waitForErr("stations 1 and 2 answer with the same module ID 77").hasMatch(), qPrintable(ex.err()));
        for (const auto &[station, boundCh1] : {std::pair{1, 21.5}, std::pair{2, 25.3}}) {
            const double ch1 = boundCh1; // clang 14 lets no lambda capture a structured binding
            const QString state = QStringLiteral("plant/east/hall/COM1/%1/state").arg(station);
            QVERIFY(watch.waitFor([&](const MqttMessage &m) { return m.topic == state && jsonOf(m).value("ch1") == ch1; }));
            const QString key = QStringLiteral("plant_east_hall_COM1_%1").arg(station);
            const std::optional<MqttMessage> c =
                watch.waitFor(QStringLiteral("homeassistant/sensor/%1/ch1/config").arg(key));
            QVERIFY(c);
            QCOMPARE(jsonOf(c).value("unique_id").toString(), key + "_ch1");
            QCOMPARE(jsonOf(c).value("state_topic").toString(), state);
        }
    }

    // Two lines, one collector each as a site starts them (names from the
    // host and the port), and on each a module with one random ID: every
    // topic, unique_id and availability is the line's own, and one collector
    // stopping leaves the other's module available.
    void twoCollectorsOneId()
    {
        SimProcess east(SimProcess::busArgs({{1, 5, {"id=4660", "no-drift", "temp=1=21.5"}}}), "COM1");
        QVERIFY2(east.isReady(), qPrintable(east.error()));
        SimProcess west(SimProcess::busArgs({{1, 5, {"id=4660", "no-drift", "temp=1=25.3"}}}), "COM2", east.portDir());
        QVERIFY2(west.isReady(), qPrintable(west.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        QVERIFY(watch.isSubscribed());
        const QString site = exporter::HostSiteName();
        const QMap<QString, double> ch1{{"COM1", 21.5}, {"COM2", 25.3}};
        std::map<QString, std::unique_ptr<Export>> ex;
        for (const QString &line : ch1.keys())
            ex[line] = std::make_unique<Export>(QStringList{"-p", line, "-s", "1", "export", "--interval", "0.2",
                                                            "--mqtt", broker.url(), "--prometheus", "127.0.0.1:0"},
                                                east.portDir());

        QSet<QString> uniqueIds, devices;
        for (const QString &line : ch1.keys()) {
            QVERIFY2(ex[line]->scrapeUntil([&](const QList<Sample> &s) {
                return valueOf(s, "tq84_temperature_celsius", {{"line", line}, {"station", "1"}, {"channel", "1"}}) ==
                           ch1[line] &&
                       valueOf(s, "tq84_module_info", {{"line", line}, {"site", site}, {"id", "4660"}}) == 1.0;
            }),
                     qPrintable(ex[line]->err()));
            const QString collector = QStringLiteral("tq84/collector/tq84-export-%1-%2/availability").arg(site, line);
            for (int ch = 1; ch <= 8; ++ch) {
                const std::optional<MqttMessage> m = watch.waitFor([&](const MqttMessage &m) {
                    return m.topic == configTopic(1, ch, line, site) &&
                           jsonOf(m).value("device").toObject().value("serial_number") == "4660";
                });
                QVERIFY2(m, qPrintable(ex[line]->err()));
                const QJsonObject c = jsonOf(m);
                uniqueIds << c.value("unique_id").toString();
                devices << c.value("device").toObject().value("identifiers").toArray().first().toString();
                QCOMPARE(c.value("state_topic").toString(), stationTopic(1, "state", line, site));
                QStringList availability;
                for (const QJsonValue &a : c.value("availability").toArray())
                    availability << a.toObject().value("topic").toString();
                QCOMPARE(availability, (QStringList{collector, stationTopic(1, "availability", line, site)}));
            }
            QVERIFY(watch.waitFor([&](const MqttMessage &m) { return isMessage(m, collector, online); }));
            QVERIFY(watch.waitFor([&](const MqttMessage &m) { return isMessage(m, stationTopic(1, "availability", line, site), online); }));
        }
        QCOMPARE(uniqueIds.size(), 16);
        QCOMPARE(devices.size(), 2);
        // Several states each, every one its own line's.
        for (const QString &line : ch1.keys())
            QTRY_VERIFY_WITH_TIMEOUT(messagesOn(watch, stationTopic(1, "state", line, site)) >= 5, 10000);
        for (const MqttMessage &m : watch.messages())
            for (const QString &line : ch1.keys())
                if (m.topic == stationTopic(1, "state", line, site))
                    QCOMPARE(jsonOf(m).value("ch1").toDouble(), ch1[line]);

        watch.clear();
        ex["COM1"]->signal(SIGTERM);
        QCOMPARE(ex["COM1"]->finish().code, 128 + SIGTERM);
        MqttWatcher after(broker.port());
        QVERIFY(after.waitFor(stationTopic(1, "availability", "COM1", site)));
        QVERIFY(after.waitFor(stationTopic(1, "availability", "COM2", site)));
        QCOMPARE(after.last(stationTopic(1, "availability", "COM1", site))->payload, offline.toUtf8());
        QCOMPARE(after.last(stationTopic(1, "availability", "COM2", site))->payload, online.toUtf8());
        QVERIFY(after.waitFor([&](const MqttMessage &m) {
            return isMessage(m, QStringLiteral("tq84/collector/tq84-export-%1-COM2/availability").arg(site), online);
        }));
        // The other goes on publishing, and was not said offline meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(messagesOn(after, stationTopic(1, "state", "COM2", site)) >= 3, 10000);
        for (const MqttMessage &m : watch.messages())
            QVERIFY2(!(m.topic.contains("/COM2/") && m.payload == offline), qPrintable(m.topic));
    }

    // Two modules swapped between stations while neither answers: each
    // station's device stays in Home Assistant, now with the other's serial
    // number; nothing is deleted, and no one claims a shared ID.
    void swap()
    {
        SimProcess sim(SimProcess::busArgs({{1, 5, {"id=100", "no-drift"}}, {2, 5, {"id=200", "no-drift"}}}));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        QVERIFY(watch.isSubscribed());
        Export ex({"-p", "COM1", "-s", "1,2", "export", "--interval", "0.2", "--mqtt", broker.url(), "--site", "hall"},
                  sim.portDir());
        const auto serialIs = [&](int station, const char *id) {
            return watch.waitFor([&](const MqttMessage &m) {
                return m.topic == configTopic(station, 8) &&
                       jsonOf(m).value("device").toObject().value("serial_number") == QLatin1String(id);
            });
        };
        const auto availability = [&](int station, const QString &word) {
            return watch.waitFor([&](const MqttMessage &m) { return isMessage(m, stationTopic(station, "availability"), word); });
        };
        QVERIFY2(serialIs(1, "100") && serialIs(2, "200"), qPrintable(ex.err()));
        QVERIFY(availability(1, online) && availability(2, online));
        watch.clear();
        for (int module : {1, 2})
            QCOMPARE(sim.moduleCommand(module, "mode no-answer"), QStringLiteral("ok"));
        QVERIFY(availability(1, offline) && availability(2, offline));
        QCOMPARE(sim.moduleCommand(1, QStringLiteral("set %1 200").arg(RegId)), QStringLiteral("ok"));
        QCOMPARE(sim.moduleCommand(2, QStringLiteral("set %1 100").arg(RegId)), QStringLiteral("ok"));
        watch.clear();
        for (int module : {1, 2})
            QCOMPARE(sim.moduleCommand(module, "mode normal"), QStringLiteral("ok"));
        QVERIFY2(serialIs(1, "200") && serialIs(2, "100"), qPrintable(ex.err()));
        QVERIFY(availability(1, online) && availability(2, online));

        for (const MqttMessage &m : watch.messages())
            QVERIFY2(!m.payload.isEmpty(), qPrintable(m.topic + " was deleted"));
        MqttWatcher after(broker.port());
        for (int station : {1, 2}) {
            for (int ch = 1; ch <= 8; ++ch) {
                const std::optional<MqttMessage> c = after.waitFor(configTopic(station, ch));
                QVERIFY2(c && c->retain && jsonOf(c).value("unique_id") == QStringLiteral("%1_ch%2").arg(stationKey(station)).arg(ch),
                         qPrintable(configTopic(station, ch)));
            }
            QVERIFY(after.waitFor(stationTopic(station, "availability")));
            QCOMPARE(after.last(stationTopic(station, "availability"))->payload, online.toUtf8());
        }
        QVERIFY2(!ex.err().contains("same module ID"), qPrintable(ex.err()));
    }

    // A station that never answers on a line that cannot keep its interval:
    // down with nothing of a module, offline on MQTT with its device there
    // for Home Assistant to show unavailable; the overrun said once, counted.
    void deadStation()
    {
        SimProcess sim(SimProcess::busArgs({{1, 5, {"id=4660", "no-drift"}}, {3, 5, {"no-answer"}}}));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        QVERIFY(watch.isSubscribed());
        Export ex({"-p", "COM1", "-s", "1,3", "--timeout", "300", "export", "--interval", "0.2", "--prometheus",
                   "127.0.0.1:0", "--mqtt", broker.url(), "--site", "hall"},
                  sim.portDir());
        QVERIFY2(ex.scrapeUntil([](const QList<Sample> &s) {
            return valueOf(s, "tq84_round_overrun_total", {{"line", "COM1"}}).value_or(0) >= 3 &&
                   polls(s, 3, "no-answer") >= 3;
        }),
                 qPrintable(ex.err()));
        const QList<Sample> s = ex.scrape();
        QCOMPARE(valueOf(s, "tq84_up", at(3)), 0.0);
        for (const char *name : {"tq84_temperature_celsius", "tq84_channel_fault", "tq84_offset_celsius", "tq84_module_info"})
            QVERIFY2(samplesOf(s, name, at(3)).isEmpty(), name);
        QCOMPARE(samplesOf(s, "tq84_module_info", at(1)).size(), 1);

        for (int ch = 1; ch <= 8; ++ch) {
            const std::optional<MqttMessage> c = watch.waitFor(configTopic(3, ch));
            QVERIFY2(c && c->retain, qPrintable(configTopic(3, ch)));
            const QJsonObject device = jsonOf(c).value("device").toObject();
            QVERIFY(!device.contains("serial_number"));
            QCOMPARE(device.value("model").toString(), QStringLiteral("TQ84"));
        }
        const std::optional<MqttMessage> a = watch.waitFor(stationTopic(3, "availability"));
        QVERIFY(a && a->retain && a->payload == offline);
        QVERIFY(watch.waitFor([](const MqttMessage &m) {
            return m.topic == stationTopic(3, "state") && jsonOf(m).value("status") == "no-answer";
        }));
        for (const MqttMessage &m : watch.messages())
            QVERIFY(!isMessage(m, stationTopic(3, "availability"), online));

        const QString err = ex.err();
        const QRegularExpression warning(
            "a round of polls took \\d+\\.\\d s, longer than --interval 0\\.2 s: polling every (\\d+\\.\\d) s");
        int warnings = 0;
        for (QRegularExpressionMatchIterator it = warning.globalMatch(err); it.hasNext(); it.next())
            ++warnings;
        QCOMPARE(warnings, 1);
        QVERIFY2(warning.match(err).captured(1).toDouble() >= 0.4, qPrintable(err));
    }

    // A broker that stops answering with its socket open: the loss is named,
    // and the polls go on.
    void keepaliveLost()
    {
        SimProcess sim({"--no-drift", "--id", "4660"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        Export ex({"-p", "COM1", "-s", "1", "export", "--interval", "0.2", "--mqtt", broker.url(), "--mqtt-keepalive", "5",
                   "--prometheus", "127.0.0.1:0"},
                  sim.portDir());
        QVERIFY2(ex.waitForErr("mqtt: connected").hasMatch(), qPrintable(ex.err()));
        QCOMPARE(::kill(pid_t(broker.pid()), SIGSTOP), 0);
        // The library pings after a keepalive of silence and gives up a keepalive later.
        const QRegularExpressionMatch lost = ex.waitForErr("mqtt: lost 127\\.0\\.0\\.1:\\d+ \\(([^)]*)\\)", 20000);
        ::kill(pid_t(broker.pid()), SIGCONT);
        QVERIFY2(lost.hasMatch(), qPrintable(ex.err()));
        QCOMPARE(lost.captured(1), QStringLiteral("no answer to the keepalive ping, sent after 5 s of silence"));
        const double before = polls(ex.scrape(), 1, "ok");
        QVERIFY2(before > 0, qPrintable(ex.err()));
        QVERIFY2(ex.scrapeUntil([&](const QList<Sample> &s) { return polls(s, 1, "ok") > before; }), qPrintable(ex.err()));
        QVERIFY2(ex.waitForErr("mqtt: connected.*\\n(.*\\n)*.*mqtt: connected").hasMatch(), qPrintable(ex.err()));
    }

    // A signal amid a round: the summary says so, and its counts agree.
    void roundCutShort()
    {
        SimProcess sim(SimProcess::busArgs({{1, 5, {"no-drift"}}, {2, 5, {"no-answer"}}}));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        Export ex({"-p", "COM1", "-s", "1,2", "--timeout", "2000", "export", "--interval", "0", "--prometheus",
                   "127.0.0.1:0"},
                  sim.portDir());
        QVERIFY2(ex.waitForErr("station 2: no answer").hasMatch(), qPrintable(ex.err()));
        // Station 1 polled again at once, station 2 waited for 2 s.
        QTest::qWait(400);
        ex.signal(SIGTERM);
        const CtlResult r = ex.finish();
        QVERIFY2(r.err.contains("1 round and one cut short in ") && r.err.contains("station 1: 2 polls,") &&
                     r.err.contains("station 2: 1 poll,"),
                 qPrintable(r.err));
    }

    void lineNames_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("name");
        QTest::newRow("a device") << "/dev/ttyUSB0" << "ttyUSB0";
        QTest::newRow("by id") << "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"
                               << "usb-FTDI-FT232R-USB-UART-A10K1234-if00-port0";
        QTest::newRow("a COM name") << "COM4" << "COM4";
        QTest::newRow("a COM number") << "4" << "COM4";
        QTest::newRow("a gateway") << "tcp://10.0.0.5:502" << "10-0-0-5-502";
        QTest::newRow("a gateway by name") << "tcp://gw.plant" << "gw-plant";
    }

    // A line's name from its port: what a topic level, an object ID and a
    // label all take.
    void lineNames()
    {
        QFETCH(QString, port);
        QFETCH(QString, name);
        QCOMPARE(exporter::LineNameOf(port), name);
        QVERIFY(exporter::ValidName(name));
    }

    // Without --interval, a round every 5 s, as --help says (log's is 1 s).
    void defaultInterval()
    {
        SimProcess sim;
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const CtlResult r = RunCtl({"-p", "COM1", "export", "--prometheus", "0", "--count", "1"}, sim.portDir());
        QCOMPARE(r.code, 0);
        QVERIFY2(r.err.contains(", station 0 every 5 s; "), qPrintable(r.err));
    }

    // The collector gone without a word: the broker's last will says offline.
    void lastWill()
    {
        SimProcess sim({"--no-drift", "--id", "4660"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        Export ex({"-p", "COM1", "export", "--interval", "0.2", "--mqtt", broker.url(), "--mqtt-client-id", "hall"},
                  sim.portDir());
        const QString collector = "tq84/collector/hall/availability";
        QVERIFY(watch.waitFor([&](const MqttMessage &m) { return m.topic == collector && m.payload == "online"; }));
        ex.signal(SIGKILL);
        const std::optional<MqttMessage> will =
            watch.waitFor([&](const MqttMessage &m) { return m.topic == collector && m.payload == "offline"; });
        QVERIFY(will);
        QVERIFY(will->retain);
        // Killed, it left its lock and share behind, in the machine's lock folder.
        QTRY_VERIFY(!ex.isRunning());
        const QString device = sim.portDir() + "/COM1";
        for (const QString &f : {modbus::PortLockPath(device), modbus::ShareSocketPath(device),
                                 modbus::ShareSocketPath(device) + ".info"})
            QFile::remove(f);
    }

    // A broker that wants a user: from the environment or from a file; a
    // wrong password is said and never shown.
    void credentials()
    {
        SimProcess sim({"--no-drift", "--id", "4660"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const QString passwords = dir.filePath("passwords");
        QProcess passwd;
        passwd.start("mosquitto_passwd", {"-b", "-c", passwords, "hall", "s3cret-pw"});
        QVERIFY(passwd.waitForFinished(10000));
        QCOMPARE(passwd.exitCode(), 0);
        MosquittoBroker broker({"allow_anonymous false", "password_file " + passwords});
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const QString good = writeFile(dir.filePath("good"), "# the hall's collector\nusername=hall\npassword=s3cret-pw\n");
        const QString bad = writeFile(dir.filePath("bad"), "username=hall\npassword=wrong-pw\n");
        QVERIFY(!good.isEmpty() && !bad.isEmpty());
        const QStringList args{"-p", "COM1", "export", "--interval", "0.2", "--mqtt", broker.url()};
        QVERIFY(QFile::setPermissions(good, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        {
            Export ex(args + QStringList{"--mqtt-credentials", good}, sim.portDir());
            QVERIFY2(ex.waitForErr("mqtt: connected").hasMatch(), qPrintable(ex.err()));
            QVERIFY2(!ex.err().contains("others may read it"), qPrintable(ex.err()));
        }
        {
            Export ex(args, sim.portDir(), {{"TQ84_MQTT_USERNAME", "hall"}, {"TQ84_MQTT_PASSWORD", "s3cret-pw"}});
            QVERIFY2(ex.waitForErr("mqtt: connected").hasMatch(), qPrintable(ex.err()));
        }
        QVERIFY(QFile::setPermissions(bad, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        Export ex(args + QStringList{"--mqtt-credentials", bad}, sim.portDir());
        QVERIFY2(ex.waitForErr("refused the connection").hasMatch(), qPrintable(ex.err()));
        QVERIFY2(ex.err().contains(bad + " holds a password and others may read it: chmod 600"), qPrintable(ex.err()));
        QVERIFY(ex.isRunning());
        ex.signal(SIGTERM);
        const CtlResult r = ex.finish();
        QVERIFY2(!r.err.contains("wrong-pw") && !r.err.contains("s3cret"), qPrintable(r.err));
    }

    // A broker behind TLS with the site's own CA: trusted with --mqtt-ca,
    // refused (and tried again) with the system's CAs alone.
    void tls()
    {
        if (QStandardPaths::findExecutable("openssl").isEmpty())
            QSKIP("openssl is not installed");
        SimProcess sim({"--no-drift", "--id", "4660"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        QTemporaryDir dir;
        const auto openssl = [&](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(dir.path());
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start("openssl", args);
            return p.waitForFinished(30000) && p.exitCode() == 0 ? QString() : QString::fromLocal8Bit(p.readAll());
        };
        QVERIFY(!writeFile(dir.filePath("ext.cnf"), "subjectAltName=IP:127.0.0.1\n").isEmpty());
        for (const QStringList &args :
             {QStringList{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                          "-days", "2", "-subj", "/CN=TQ84 test CA"},
              QStringList{"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                          "-subj", "/CN=127.0.0.1"},
              QStringList{"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                          "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"}}) {
            const QString failed = openssl(args);
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
        }
        MosquittoBroker broker({"cafile " + dir.filePath("ca.pem"), "certfile " + dir.filePath("server.pem"),
                                "keyfile " + dir.filePath("server.key")});
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const QString url = QStringLiteral("mqtts://127.0.0.1:%1").arg(broker.port());
        const QStringList args{"-p", "COM1", "export", "--interval", "0.2", "--mqtt", url};
        {
            Export ex(args + QStringList{"--mqtt-ca", dir.filePath("ca.pem")}, sim.portDir());
            QVERIFY2(ex.waitForErr("mqtt: connected to 127.0.0.1").hasMatch(), qPrintable(ex.err()));
        }
        Export untrusted(args, sim.portDir());
        QVERIFY2(untrusted.waitForErr(QStringLiteral("mqtt 127.0.0.1:%1: .*TLS.*; trying again").arg(broker.port()))
                     .hasMatch(),
                 qPrintable(untrusted.err()));
        QVERIFY(!untrusted.err().contains("mqtt: connected"));
    }

    // The packaged unit as systemd reads it, with the example settings: its
    // directives exist and its command line is one tq84ctl takes.
    void unitFile()
    {
        const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
        if (analyze.isEmpty())
            QSKIP("systemd-analyze is not installed");
        const QString packaging = qEnvironmentVariable("TQ84_PACKAGING");
        QVERIFY2(!packaging.isEmpty(), "TQ84_PACKAGING is not set");
        QFile unit(packaging + "/tq84-export@.service");
        QFile settings(packaging + "/export.env");
        QVERIFY(unit.open(QIODevice::ReadOnly) && settings.open(QIODevice::ReadOnly));
        QTemporaryDir dir;
        QString text = QString::fromUtf8(unit.readAll());
        QVERIFY(text.contains("ExecStart=/usr/bin/tq84ctl "));
        QVERIFY(text.contains("EnvironmentFile=/etc/tq84/export-%i.env"));
        // This build's program, these settings; man pages are not installed here.
        text.replace("/usr/bin/tq84ctl", qEnvironmentVariable("TQ84CTL"));
        text.replace("/etc/tq84/export-%i.env", dir.filePath("export.env"));
        text.remove(QRegularExpression("(?m)^Documentation=.*$"));
        QVERIFY(!writeFile(dir.filePath("tq84-export@hall.service"), text.toUtf8()).isEmpty());
        const QByteArray env = settings.readAll();
        QVERIFY(!writeFile(dir.filePath("export.env"), env).isEmpty());
        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        verify.start(analyze, {"verify", dir.filePath("tq84-export@hall.service")});
        QVERIFY(verify.waitForFinished(30000));
        const QByteArray said = verify.readAll();
        QVERIFY2(verify.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());

        // The example's options, as systemd splits $TQ84_EXPORT_OPTIONS, are
        // taken: with a port that is not there the collector gets as far as
        // opening it (status 4), past every check of the options.
        const QRegularExpressionMatch m =
            QRegularExpression("(?m)^TQ84_EXPORT_OPTIONS=(.*)$").match(QString::fromUtf8(env));
        QVERIFY(m.hasMatch());
        const CtlResult r = RunCtl(QStringList{"export", "--port", dir.filePath("none")} +
                                   m.captured(1).split(' ', Qt::SkipEmptyParts));
        QCOMPARE(r.code, 4);
    }
};

QTEST_GUILESS_MAIN(TestExport)
#include "tst_export.moc"

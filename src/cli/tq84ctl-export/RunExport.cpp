// export's run in tq84ctl-export: the collector of one line. Polls as log
// does and hands every poll on to Prometheus (scraped from the latest poll)
// and to an MQTT broker.

#include "cli/Export.h"
#include "cli/Poll.h"

#include "codec/Numbers.h"
#include "export/Http.h"
#include "export/Mqtt.h"
#include "export/Names.h"
#include "export/SiteConfig.h"
#include "modbus/LineShare.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>

#include <cstdio>
#include <memory>
#include <mutex>

namespace cli
{

namespace
{

using exporter::MqttConfig;

// One line for the journal, from the poll's thread or the broker's.
void say(const QString &line)
{
    static std::mutex m;
    const QByteArray text = (QStringLiteral("tq84ctl export: ") + line + QLatin1Char('\n')).toLocal8Bit();
    std::lock_guard lock(m);
    std::fputs(text.constData(), stderr);
    std::fflush(stderr);
}

// --site and --name, or what they default to; Done or BadUsage after saying why.
int readPlace(Invocation &inv, exporter::Place &at)
{
    at.port = inv.line.port;
    at.site = inv.isSet("site") ? inv.value("site") : exporter::HostSiteName();
    at.line = inv.isSet("name") ? inv.value("name") : exporter::LineNameOf(at.port);
    if (at.line.isEmpty())
        at.line = QStringLiteral("line");
    for (const auto &[option, value] : {std::pair{"site", at.site}, std::pair{"name", at.line}})
        if (!exporter::ValidName(value))
            return inv.fail(BadUsage, QStringLiteral("--%1 takes letters, digits and '-' (it goes into topics, "
                                                     "Home Assistant's IDs and labels), not \"%2\"")
                                          .arg(QLatin1String(option), value));
    return Done;
}

// --mqtt and the options around it; Done or BadUsage after saying why.
int readMqtt(Invocation &inv, const exporter::Place &at, MqttConfig &cfg)
{
    cfg.at = at;
    if (const platform::Expected<> parsed = exporter::ParseMqttUrl(inv.value("mqtt"), cfg); !parsed)
        return inv.fail(BadUsage, parsed.error());
    cfg.prefix = inv.value("mqtt-prefix");
    if (!exporter::ValidTopicPrefix(cfg.prefix))
        return inv.fail(BadUsage, QStringLiteral("--mqtt-prefix takes topic levels such as tq84 or plant/hall2 "
                                                 "(no +, # or slash at either end), not \"%1\"")
                                      .arg(cfg.prefix));
    cfg.discoveryPrefix = inv.value("discovery-prefix");
    if (cfg.discoveryPrefix == QLatin1String("none"))
        cfg.discoveryPrefix.clear();
    else if (!exporter::ValidTopicPrefix(cfg.discoveryPrefix))
        return inv.fail(BadUsage, QStringLiteral("--discovery-prefix takes a topic prefix or none, not \"%1\"")
                                      .arg(cfg.discoveryPrefix));
    cfg.clientId = inv.isSet("mqtt-client-id") ? inv.value("mqtt-client-id") : exporter::DefaultClientId(at);
    if (cfg.clientId.isEmpty() || !exporter::ValidTopicPrefix(cfg.clientId) || cfg.clientId.contains(u'/'))
        return inv.fail(BadUsage, QStringLiteral("--mqtt-client-id takes a name without /, + or #, not \"%1\"")
                                      .arg(cfg.clientId));
    if (inv.isSet("mqtt-keepalive")) {
        // The library takes no less than 5.
        const std::optional<int> s = ParseWholeNumber(inv.value("mqtt-keepalive"), 5, 65535);
        if (!s)
            return inv.fail(BadUsage, QStringLiteral("--mqtt-keepalive takes seconds from 5 to 65535, not %1")
                                          .arg(inv.value("mqtt-keepalive")));
        cfg.keepaliveS = *s;
    }
    if (inv.isSet("mqtt-ca")) {
        if (!cfg.tls)
            return inv.fail(BadUsage, QStringLiteral("--mqtt-ca is for a TLS broker: mqtts://HOST[:PORT]"));
        cfg.caFile = inv.value("mqtt-ca");
    }
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (inv.isSet("mqtt-credentials")) {
        const QString path = inv.value("mqtt-credentials");
        if (const platform::Expected<> read = exporter::ReadMqttCredentials(path, cfg); !read)
            return inv.fail(BadUsage, QStringLiteral("--mqtt-credentials %1").arg(read.error()));
        if (QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
            say(QStringLiteral("%1 holds a password and others may read it: chmod 600 %1").arg(path));
    } else if (env.contains(QStringLiteral("TQ84_MQTT_USERNAME"))) {
        cfg.username = env.value(QStringLiteral("TQ84_MQTT_USERNAME"));
        cfg.password = env.value(QStringLiteral("TQ84_MQTT_PASSWORD"));
    } else if (env.contains(QStringLiteral("TQ84_MQTT_PASSWORD"))) {
        return inv.fail(BadUsage, QStringLiteral("TQ84_MQTT_PASSWORD is set but TQ84_MQTT_USERNAME is not"));
    }
    return Done;
}

// The collector's view of each station: told once when it stops or starts
// answering, and its module's settings read again whenever it comes back.
struct StationWatch
{
    int station = 0;
    // The last told of it: a failure, or ok after one. A lost port is told
    // for the line and changes nothing here.
    std::optional<modbus::Status> said;
    bool answering = false;
    std::optional<quint16> id; // read since it last failed
};

// What a site's file says instead: given beside it, they would be ignored.
const char *const siteFileSays[] = {"port",     "baud",           "parity",          "stop",       "timeout",
                                    "rs485",    "rts",            "station",         "retries",    "interval",
                                    "site",     "name",           "prometheus",      "web-config", "mqtt",
                                    "mqtt-prefix", "discovery-prefix", "mqtt-client-id", "mqtt-keepalive", "mqtt-ca",
                                    "mqtt-credentials"};

// --check-config FILE: the file read and said back, nothing opened.
int checkConfig(Invocation &inv)
{
    for (const char *o : siteFileSays)
        if (inv.isSet(o))
            return inv.fail(BadUsage, QStringLiteral("--%1 is the site file's to say (--check-config)").arg(QLatin1String(o)));
    const platform::Expected<exporter::SiteConfig> site = exporter::ReadSiteConfig(inv.value("check-config"));
    if (!site) {
        inv.err << site.error() << Qt::endl;
        return BadUsage;
    }
    for (const QString &w : site->warnings)
        say(w);
    inv.out << exporter::DescribeSite(*site);
    if (const platform::Expected<> flushed = Flush(inv.out, QStringLiteral("standard output")); !flushed)
        return inv.fail(OutputFailed, flushed.error());
    return Done;
}

} // namespace

int RunExport(Invocation &inv)
{
    if (inv.isSet("check-config"))
        return checkConfig(inv);
    const bool prometheus = inv.isSet("prometheus"), mqtt = inv.isSet("mqtt");
    if (!prometheus && !mqtt)
        return inv.fail(BadUsage, QStringLiteral("export needs --prometheus [ADDRESS:]PORT, --mqtt URL, or both"));
    PollPlan plan;
    if (const int st = ReadPollPlan(inv, plan))
        return st;
    // A collector outlives an unplugged adapter: the polls go on as
    // port-error polls until the port is back.
    plan.reconnect = true;
    PollRetries(inv);

    std::optional<std::string> listen;
    if (prometheus) {
        platform::Expected<std::string> address = exporter::ListenAddress(inv.value("prometheus"));
        if (!address)
            return inv.fail(BadUsage, address.error());
        listen = std::move(address).value();
    }
    exporter::WebConfig web;
    if (inv.isSet("web-config")) {
        if (!prometheus)
            return inv.fail(BadUsage, QStringLiteral("--web-config is for --prometheus"));
        QStringList warnings;
        platform::Expected<exporter::WebConfig> read = exporter::ReadWebConfig(inv.value("web-config"), &warnings);
        if (!read)
            return inv.fail(BadUsage, QStringLiteral("--web-config %1").arg(read.error()));
        web = std::move(read).value();
        // Basic auth sends the password as it is: over the network, TLS keeps it.
        if (!web.tls() && !web.users.empty() && listen && listen->rfind("127.", 0) != 0)
            warnings << QStringLiteral("basic auth without tls_server_config on %1: the passwords cross the "
                                       "network in the clear")
                            .arg(QString::fromStdString(*listen));
        for (const QString &w : warnings)
            say(w);
    }
    exporter::Place at;
    if (const int st = readPlace(inv, at))
        return st;
    MqttConfig mqttConfig;
    if (mqtt)
        if (const int st = readMqtt(inv, at, mqttConfig))
            return st;

    modbus::ShareOptions shareOptions;
    shareOptions.program = QStringLiteral("tq84ctl export");
    if (const int st = ReadShareOptions(inv, shareOptions))
        return st;

    modbus::Master master;
    if (const int st = inv.open(master))
        return st;

    auto metrics = std::make_shared<exporter::LineMetrics>(at, plan.stations);
    // While it holds the line it shares it: a technician's command or the
    // trend window goes through it instead of stopping the collector.
    std::unique_ptr<modbus::LineShare> share;
    if (master.owner() && !shareOptions.listen.isEmpty()) {
        say(QStringLiteral("--listen: not served, as the line is %1's to share").arg(master.owner()->program));
    } else if (!master.owner()) {
        share = std::make_unique<modbus::LineShare>(master, shareOptions);
        share->setObserver([metrics](const modbus::ShareEvent &e) { metrics->record(e); });
        QStringList warnings;
        if (const QString why = share->start(&warnings); !why.isEmpty()) {
            // Asked for, a listener is the collector's job; the local socket is a help.
            if (!shareOptions.listen.isEmpty())
                return inv.fail(BadUsage, why);
            say(QStringLiteral("the line is not shared: %1").arg(why));
            share.reset();
        }
        for (const QString &w : warnings)
            say(QStringLiteral("warning: ") + w);
    }
    std::unique_ptr<exporter::MetricsServer> server;
    if (prometheus) {
        server = std::make_unique<exporter::MetricsServer>(metrics);
        if (const platform::Expected<> listening = server->listen(*listen, web); !listening)
            return inv.fail(BadUsage, QStringLiteral("--prometheus: %1").arg(listening.error()));
    }
    std::unique_ptr<exporter::MqttPublisher> publisher;
    if (mqtt) {
        publisher = std::make_unique<exporter::MqttPublisher>(mqttConfig, plan.stations, say);
        if (const platform::Expected<> started = publisher->start(); !started)
            return inv.fail(BadUsage, started.error());
    }

    QStringList where;
    if (prometheus) {
        const QString host = QString::fromStdString(*listen).section(u':', 0, -2);
        where << QStringLiteral("metrics on %1://%2:%3/metrics%4")
                     .arg(web.tls() ? QStringLiteral("https") : QStringLiteral("http"), host)
                     .arg(server->port())
                     .arg(web.users.empty() ? QString() : QStringLiteral(" (basic auth)"));
    }
    if (share)
        where << SharedOnText(*share, shareOptions);
    if (mqtt)
        where << QStringLiteral("mqtt %1://%2:%3 as %4, topics %5/<station>/...")
                     .arg(mqttConfig.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), mqttConfig.host)
                     .arg(mqttConfig.port)
                     .arg(mqttConfig.clientId, QStringLiteral("%1/%2/%3").arg(mqttConfig.prefix, at.site, at.line));
    QStringList stationTexts;
    for (int s : plan.stations)
        stationTexts << QString::number(s);
    say(QStringLiteral("%1 as %2/%3, station %4 every %5 s; %6")
            .arg(LineText(inv.line), at.site, at.line, stationTexts.join(u','))
            .arg(plan.intervalMs / 1000.0)
            .arg(where.join(QStringLiteral("; "))));

    // Eight bytes a poll for the summary's latencies would grow without end;
    // the histogram has them.
    QList<StationTally> tallies = TalliesFor(plan);
    for (StationTally &t : tallies)
        t.keepLatencies = false;
    QList<StationWatch> watches;
    for (int s : plan.stations)
        watches << StationWatch{s, std::nullopt, false, std::nullopt};
    bool overrunSaid = false;
    tq84::Client client(master);
    int rounds = 0;
    QElapsedTimer clock;
    clock.start();
    bool lineLost = false; // said once for the line, not for each station
    PollLoop poller(master, plan);
    poller.onOverrun([&](qint64 tookMs, qint64 paceMs) {
        metrics->roundOverrun();
        if (overrunSaid)
            return;
        overrunSaid = true;
        // Said once: a line that cannot keep up stays so, and the metric counts it.
        say(QStringLiteral("a round of polls took %1 s, longer than --interval %2 s: polling every %3 s (a "
                           "station that does not answer takes its whole --timeout)")
                .arg(tookMs / 1000.0, 0, 'f', 1)
                .arg(plan.intervalMs / 1000.0)
                .arg(paceMs / 1000.0, 0, 'f', 1));
    });
    const PollLoop::End end = poller.run([&](const Poll &p) {
        if (p.reopened) {
            say(QStringLiteral("%1 is back").arg(inv.line.port));
            lineLost = false;
        }
        if (p.result.status == modbus::Status::PortError && !lineLost) {
            say(QStringLiteral("%1; every station down until the port is back").arg(p.result.text));
            lineLost = true;
        }
        TallyOf(tallies, p.station).add(p);
        rounds += p.station == plan.stations.last();
        StationWatch &w = *std::find_if(watches.begin(), watches.end(),
                                        [&](const StationWatch &x) { return x.station == p.station; });
        // Whoever answers after a failure may be another module.
        if (!p.result.ok())
            w.id.reset();
        if (p.result.ok() && !w.id) {
            tq84::Settings settings;
            const modbus::Result r = client.readSettings(p.station, settings);
            if (r.ok()) {
                const exporter::ModuleFacts facts = exporter::FactsOf(settings);
                w.id = facts.id;
                // The ID register is random and may repeat.
                for (const StationWatch &other : watches)
                    if (other.station != w.station && other.answering && other.id == facts.id)
                        say(QStringLiteral("stations %1 and %2 answer with the same module ID %3")
                                .arg(other.station)
                                .arg(w.station)
                                .arg(facts.id));
                metrics->setFacts(p.station, facts);
                if (publisher)
                    publisher->setFacts(p.station, facts);
            }
        }
        w.answering = p.result.ok();
        const exporter::Reading reading{p.time, p.station, p.result.status, p.temps, p.latencyMs / 1000.0,
                                        p.pauseMs / 1000.0};
        metrics->record(reading);
        if (!p.note.isEmpty())
            say(p.note);
        // A poll not asked tells nothing new: MQTT keeps the last state, and
        // the station's messages its last word.
        if (p.result.status == modbus::Status::Skipped)
            return;
        if (publisher)
            publisher->publish(reading);
        if (p.result.status == modbus::Status::PortError)
            return;
        if (!p.result.ok() && w.said != p.result.status)
            say(QStringLiteral("station %1: %2").arg(p.station).arg(p.result.text));
        // The back-off's note says it where it has one.
        else if (p.result.ok() && w.said && *w.said != modbus::Status::Ok && p.note.isEmpty())
            say(QStringLiteral("station %1 answers again").arg(p.station));
        if (!p.result.ok() || w.said)
            w.said = p.result.status;
    });
    if (publisher)
        publisher->stop();
    const double seconds = clock.elapsed() / 1000.0;
    PrintPollSummary(inv.err, tallies, rounds, seconds, poller, end);
    return PollExit(poller, end, tallies);
}

} // namespace cli

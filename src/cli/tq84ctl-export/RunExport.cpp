// export's run in tq84ctl-export: the collector of one line. Polls as log
// does and hands every poll on to Prometheus (scraped from the latest poll)
// and to an MQTT broker.

#include "cli/Export.h"
#include "cli/Poll.h"
#include "Collector.h"
#include "Site.h"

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

// A plain function that takes its own lock, so the publisher can be handed it as its voice
// whatever thread it speaks from.
const auto say = SayLine;

// --site and --name, or what they default to; Done or BadUsage after saying why.
int readPlace(Invocation &inv, exporter::Place &at)
{
    // The port is set first because the line's default name is made from it; a name that comes out
    // empty becomes "line".
    at.port = inv.line.port;
    at.site = inv.isSet("site") ? inv.value("site") : exporter::HostSiteName();
    at.line = inv.isSet("name") ? inv.value("name") : exporter::LineNameOf(at.port);
    if (at.line.isEmpty())
        at.line = QStringLiteral("line");
    // Defaults go through the same check as given values, so one that did not fit would end here
    // with the name of the option that replaces it.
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
    // Comes first because it fills in cfg from the URL, and --mqtt-ca below depends on cfg.tls.
    if (const platform::Expected<> parsed = exporter::ParseMqttUrl(inv.value("mqtt"), cfg); !parsed)
        return inv.fail(BadUsage, parsed.error());
    cfg.prefix = inv.value("mqtt-prefix");
    if (!exporter::ValidTopicPrefix(cfg.prefix))
        return inv.fail(BadUsage, QStringLiteral("--mqtt-prefix takes topic levels such as tq84 or plant/hall2 "
                                                 "(no +, # or slash at either end), not \"%1\"")
                                      .arg(cfg.prefix));
    cfg.discoveryPrefix = inv.value("discovery-prefix");
    // The word none becomes an empty prefix and skips the check, so it cannot be used as a prefix
    // itself.
    if (cfg.discoveryPrefix == QLatin1String("none"))
        cfg.discoveryPrefix.clear();
    else if (!exporter::ValidTopicPrefix(cfg.discoveryPrefix))
        return inv.fail(BadUsage, QStringLiteral("--discovery-prefix takes a topic prefix or none, not \"%1\"")
                                      .arg(cfg.discoveryPrefix));
    // The default is built from the site and line names, so readPlace must have filled in the
    // place before this.
    cfg.clientId = inv.isSet("mqtt-client-id") ? inv.value("mqtt-client-id") : exporter::DefaultClientId(at);
    if (!exporter::ValidClientId(cfg.clientId))
        return inv.fail(BadUsage, QStringLiteral("--mqtt-client-id takes a name without /, + or #, not \"%1\"")
                                      .arg(cfg.clientId));
    if (inv.isSet("mqtt-keepalive")) {
        // The library takes no less than 5.
        const std::optional<int> s = ParseWholeNumber(inv.value("mqtt-keepalive"), 5, 65535);
        // The upper bound is what MQTT's 16-bit keepalive field can hold. Without the option the
        // config's own default stands.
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
    // A credentials file wins over the environment, whose variables are then not looked at, not
    // even to complain of a password without a username.
    if (inv.isSet("mqtt-credentials")) {
        const QString path = inv.value("mqtt-credentials");
        if (const platform::Expected<> read = exporter::ReadMqttCredentials(path, cfg); !read)
            return inv.fail(BadUsage, QStringLiteral("--mqtt-credentials %1").arg(read.error()));
        // Only a warning: the credentials have been read by now and the run goes on with them.
        if (QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
            say(QStringLiteral("%1 holds a password and others may read it: chmod 600 %1").arg(path));
    } else if (env.contains(QStringLiteral("TQ84_MQTT_USERNAME"))) {
        // A username alone is accepted, and the password is then empty. The reverse, a password
        // alone, is refused below.
        cfg.username = env.value(QStringLiteral("TQ84_MQTT_USERNAME"));
        cfg.password = env.value(QStringLiteral("TQ84_MQTT_PASSWORD"));
    } else if (env.contains(QStringLiteral("TQ84_MQTT_PASSWORD"))) {
        return inv.fail(BadUsage, QStringLiteral("TQ84_MQTT_PASSWORD is set but TQ84_MQTT_USERNAME is not"));
    }
    return Done;
}

} // namespace

int RunExport(Invocation &inv)
{
    // Hands over before any option of a single line is read; RunSite itself refuses those that do
    // not go with a site's file.
    if (inv.isSet("check-config") || inv.isSet("config"))
        return RunSite(inv);
    const bool prometheus = inv.isSet("prometheus"), mqtt = inv.isSet("mqtt");
    if (!prometheus && !mqtt)
        return inv.fail(BadUsage, QStringLiteral("export needs --prometheus [ADDRESS:]PORT, --mqtt URL, or both"));
    PollPlan plan;
    // Done is zero, so a status that is not zero means the reason has been said and the run ends
    // with it. The other readers here follow the same rule.
    if (const int st = ReadPollPlan(inv, plan))
        return st;
    // A collector outlives an unplugged adapter: the polls go on as
    // port-error polls until the port is back.
    plan.reconnect = true;
    PollRetries(inv);

    // Set exactly when --prometheus is given. Each place below that dereferences it is reached
    // only in that case.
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
        // Needs both the users of the web config and the address listened on, so it can only be
        // asked once both have been read.
        if (const QString clear = ClearPasswordsWarning(web, *listen); !clear.isEmpty())
            warnings << clear;
        for (const QString &w : warnings)
            say(w);
    }
    exporter::Place at;
    if (const int st = readPlace(inv, at))
        return st;
    // Stays at its defaults without --mqtt, and nothing below reads it then.
    MqttConfig mqttConfig;
    if (mqtt)
        if (const int st = readMqtt(inv, at, mqttConfig))
            return st;

    modbus::ShareOptions shareOptions;
    shareOptions.program = QStringLiteral("tq84ctl export");
    if (const int st = ReadShareOptions(inv, shareOptions))
        return st;

    // Opened only after the options have been read, so a mistake in them ends the run with the
    // port untouched. Declared ahead of the share, the collector and the poll loop, which use it
    // and are destroyed before it.
    modbus::Master master;
    if (const int st = inv.open(master))
        return st;

    // One entry for each station, in the plan's order. The metrics and the publisher get the same
    // list, so a station has the same names in both.
    QList<exporter::StationNames> names;
    for (int s : plan.stations)
        names << exporter::DefaultNames(at.line, s);
    auto metrics = std::make_shared<exporter::LineMetrics>(at, names);
    // While it holds the line it shares it: a technician's command or the
    // trend window goes through it instead of stopping the collector.
    std::unique_ptr<modbus::LineShare> share;
    // An owner means another program holds the line and the polls go through it. Sharing is then
    // that program's job, and --listen is answered with a message while the run goes on.
    if (master.owner() && !shareOptions.listen.isEmpty()) {
        say(QStringLiteral("--listen: not served, as the line is %1's to share").arg(master.owner()->program));
    } else if (!master.owner()) {
        QString why;
        share = ShareLine(master, shareOptions, metrics, say, why);
        // Filled in only when listeners were asked for and could not be had. A local socket that
        // failed leaves share null and the polls start all the same.
        if (!why.isEmpty())
            return inv.fail(BadUsage, why);
    }
    std::unique_ptr<exporter::MetricsServer> server;
    if (prometheus) {
        // The server takes a list because a site has several lines; here it holds the one.
        // Listening starts before the first poll, so an address that cannot be had ends the run
        // early.
        server = std::make_unique<exporter::MetricsServer>(std::vector{metrics});
        if (const platform::Expected<> listening = server->listen(*listen, web); !listening)
            return inv.fail(BadUsage, QStringLiteral("--prometheus: %1").arg(listening.error()));
    }
    std::unique_ptr<exporter::MqttPublisher> publisher;
    if (mqtt) {
        publisher = std::make_unique<exporter::MqttPublisher>(mqttConfig, say);
        // The line and its station names are handed over before the connection is started, the
        // same order as at a site's start.
        publisher->setLine(at, names);
        if (const platform::Expected<> started = publisher->start(); !started)
            return inv.fail(BadUsage, started.error());
    }

    // Has at least one entry, as a run with neither --prometheus nor --mqtt was refused at the
    // top.
    QStringList where;
    if (prometheus)
        where << MetricsWhere(*listen, web, server->port());
    if (share)
        where << SharedOnText(*share, shareOptions);
    // With prefix tq84, site plant and line hall2 the topics read tq84/plant/hall2/ and then a
    // placeholder for the station, since one message covers them all.
    if (mqtt)
        where << MqttWhere(mqttConfig, QStringLiteral("%1/%2/%3/<station>").arg(mqttConfig.prefix, at.site, at.line));
    say(QStringLiteral("%1 as %2/%3, station %4 every %5 s; %6")
            .arg(LineText(inv.line), at.site, at.line, JoinNumbers(plan.stations))
            .arg(plan.intervalMs / 1000.0)
            .arg(where.join(QStringLiteral("; "))));

    // Gets a bare pointer, null without --mqtt. The publisher is declared earlier and so outlives
    // the collector.
    LineCollector collector(master, plan, at, metrics, publisher.get(), say);
    QElapsedTimer clock;
    clock.start();
    PollLoop poller(master, plan);
    // Set before run, which does not return until polling is over. Both callbacks can therefore
    // hold the collector by reference.
    poller.onOverrun([&](qint64 tookMs, qint64 paceMs) { collector.onOverrun(tookMs, paceMs); });
    const PollLoop::End end = poller.run([&](const Poll &p) { collector.onPoll(p); });
    // Stopped only once the loop has returned, when onPoll can no longer publish through it.
    if (publisher)
        publisher->stop();
    const double seconds = clock.elapsed() / 1000.0;
    PrintPollSummary(inv.err, collector.tallies, collector.rounds, seconds, poller, end);
    // This status counts only when no signal was caught: otherwise main flushes the output and
    // ends the process by that signal.
    return PollExit(poller, end, collector.tallies);
}

} // namespace cli

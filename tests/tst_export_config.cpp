// One collector for a whole site, from its file (tq84ctl export --config):
// two simulated lines, one with a station that is not there, a real
// Mosquitto and real scrapes. The site's names on every series, topic and
// Home Assistant entity; skipped channels nowhere; each line at its own pace;
// the file read again on SIGHUP, a bad one refused; the end on SIGTERM.

#include "Collector.h"
#include "SimProcess.h"

#include "platform/Files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace
{

// The site as its file says it; @BROKER@, @WEST_INTERVAL@, @LOOP@ and
// @LOOP_SKIP@ are filled in by siteFile().
const char *const siteTemplate = R"(# the hall: two lines, one collector
[site]
name = "hall"

[prometheus]
listen = "127.0.0.1:0"

[mqtt]
url = "@BROKER@"

[[line]]
name = "east"
port = "COM1"
timeout = 600          # the station that is not there costs this every poll
interval = 0.2

  [[line.station]]
  station = 1
  name = "Boiler 1"
  channels = { 1 = "supply", 2 = "return" }
  skip = [7, 8]

  [[line.station]]
  station = 2

  [[line.station]]
  station = 9
  name = "Boiler 9"    # configured, never installed

[[line]]
name = "west"
port = "COM2"
interval = @WEST_INTERVAL@

  [[line.station]]
  station = 1
  name = "Tank"
  channels = { 8 = "top" }

  [[line.station]]
  station = 3
  name = "@LOOP@"
  skip = [@LOOP_SKIP@]
)";

// What the file above names, as the site expects to see it.
struct Station
{
    // Line and station together identify an entry. They give the labels, topics and unique_ids
    // expected of it, while the names below may change without moving any of these.
    QString line;
    int station = 0;
    QString name;
    // A channel missing from this map is not skipped. It goes by its fallback name, see
    // channelName().
    QMap<int, QString> channels; // the names given
    QList<int> skip;
    // False for east's station 9 alone, which no module in eastModules answers for. The loops
    // below use it to leave out whatever needs a successful poll.
    bool there = true; // a module answers at it
    // A channel without a name in the file is expected as "ch" and its number: on Boiler 1,
    // channel 1 gives "supply" and channel 3 gives "ch3".
    QString channelName(int ch) const { return channels.value(ch, QStringLiteral("ch%1").arg(ch)); }
};

// This matches siteFile() with its default arguments. "east 2" is the name expected where the file
// gives none. After reloadChangedLine() the collector runs with changedSite(), where west's
// station 3 has another name and one more skipped channel, so later tests take just line, station
// and there from this list.
const QList<Station> stations{
    {"east", 1, "Boiler 1", {{1, "supply"}, {2, "return"}}, {7, 8}},
    {"east", 2, "east 2", {}, {}},
    {"east", 9, "Boiler 9", {}, {}, false},
    {"west", 1, "Tank", {{8, "top"}}, {}},
    {"west", 3, "Loop 3", {}, {1}},
};
// Simulators are started under these port names. keys() returns them sorted, east before west.
const QMap<QString, QString> portOf{{"east", "COM1"}, {"west", "COM2"}};

// The labels that pick out a station's series, or with a channel from 1 to 8 that channel's. They
// are a filter and not the whole set: prometheusNames() finds a series by them and then compares
// all the labels it carries. Channel 0 means no channel label.
QMap<QString, QString> at(const QString &line, int station, int channel = 0)
{
    QMap<QString, QString> l{{"line", line}, {"station", QString::number(station)}};
    if (channel)
        l.insert("channel", QString::number(channel));
    return l;
}

// The poll counter of one station for one result. A series that is not there gives -1, so it
// differs from a counter at 0 and a wait for "at least 1" or "at least 2" goes on until the series
// exists.
double polls(const QList<Sample> &s, const QString &line, int station, const char *result = "ok")
{
    QMap<QString, QString> l = at(line, station);
    l.insert("result", QLatin1String(result));
    return valueOf(s, "tq84_polls_total", l).value_or(-1);
}

// For example stationTopic("east", 1, "state") is "tq84/hall/east/1/state".
QString stationTopic(const QString &line, int station, const char *leaf)
{
    return QStringLiteral("tq84/hall/%1/%2/%3").arg(line).arg(station).arg(QLatin1String(leaf));
}
// The station is part of the node and the channel a level of its own: east, 1, 7 gives
// "homeassistant/sensor/tq84_hall_east_1/ch7/config".
QString configTopic(const QString &line, int station, int ch)
{
    return QStringLiteral("homeassistant/sensor/tq84_hall_%1_%2/ch%3/config").arg(line).arg(station).arg(ch);
}
// Built from site, line, station and channel, with no name from the file and no module ID in it.
// That is why renaming a station or exchanging its module must leave it as it was: east, 1, 7
// stays "tq84_hall_east_1_ch7".
QString uniqueId(const QString &line, int station, int ch)
{
    return QStringLiteral("tq84_hall_%1_%2_ch%3").arg(line).arg(station).arg(ch);
}
// One topic for the whole collector, beside the availability of each station. Restarting a single
// line must not touch it.
const QString collectorTopic = "tq84/collector/tq84-export-hall/availability";
const QString online = "online", offline = "offline";

// Once this comes back, the broker has sent the watcher everything before
// it: the retained messages of its subscription, and what came in earlier.
bool barrier(MqttWatcher &watch)
{
    // The number differs at each call. The barrier is retained, so a new watcher on the same
    // broker is first sent the one left by an earlier call, and an equal payload could not be told
    // from its own.
    static int n = 0;
    return watch.publishRetained("test/barrier", QByteArray::number(++n));
}

// No module sits at station 9, which makes its polls end in "no-answer". The temperatures set
// here, 21.5 and -3.7 on station 1, are the values prometheusNames() and mqttNames() look for.
const QList<SimModule> eastModules{
    {1, 5, {"id=4660", "no-drift", "temp=1=21.5", "temp=2=-3.7"}},
    {2, 5, {"id=77", "no-drift"}},
};
// Station 1 has the same random ID as east's: the IDs name nothing.
const QList<SimModule> westModules{
    {1, 5, {"id=4660", "no-drift", "temp=8=30.5"}},
    {3, 5, {"id=555", "no-drift"}},
};

} // namespace

// Qt Test runs the slots in the order they are declared, and those up to sigterm() share one
// running collector. The order matters: deadStation() needs the watcher's whole history,
// reloadChangedLine() moves the site to changedSite(), and the reload tests after it leave that
// configuration running for the next one. After sigterm() the tests start simulators, a broker and
// a collector of their own.
class TestExportConfig : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The file the shared collector was started with. hangup() overwrites it, and after a refused
    // reload it still holds the refused text until the next hangup().
    QString m_file;
    // Members are destroyed in reverse order: the collector goes first, then watcher and broker,
    // then west, and last east, whose port directory the others use.
    std::unique_ptr<SimProcess> m_east, m_west;
    std::unique_ptr<MosquittoBroker> m_broker;
    std::unique_ptr<MqttWatcher> m_watch;
    // Started in initTestCase() and ended by sigterm(); it must keep running through the tests in
    // between, as several compare its counters before and after a step.
    std::unique_ptr<Export> m_ex;

    // The defaults give the site that the list of stations describes. Whoever changes a default
    // must change that list too.
    QByteArray siteFile(const QString &brokerUrl, const QString &westInterval = "0.1", const QString &loop = "Loop 3",
                        const QString &loopSkip = "1") const
    {
        // A copy of the template, so each call starts again from the placeholders. The two LOOP
        // placeholders can be filled in either order, since "@LOOP@" with its closing sign does
        // not occur within "@LOOP_SKIP@".
        QByteArray text(siteTemplate);
        text.replace("@BROKER@", brokerUrl.toUtf8());
        text.replace("@WEST_INTERVAL@", westInterval.toUtf8());
        text.replace("@LOOP_SKIP@", loopSkip.toUtf8());
        text.replace("@LOOP@", loop.toUtf8());
        return text;
    }
    // The site after its west line changed: another interval, station 3
    // renamed and its channel 2 skipped too.
    QByteArray changedSite() const { return siteFile(m_broker->url(), "0.15", "Loop three", "1, 2"); }

    // The file replaced with text and SIGHUP: what the collector said to it
    // once that holds pattern (a regular expression, FILE the file's path),
    // or all it said when the time is up.
    QString hangup(const QByteArray &text, QString pattern)
    {
        // A failed write comes back as text and does not end the test here. The caller has to
        // check what is returned, and this text matches none of the patterns the callers look for.
        if (!platform::ReplaceFile(m_file, text))
            return QStringLiteral("cannot write ") + m_file;
        // The path is escaped because its dots would otherwise match any character. The pattern is
        // taken by value, as replace() changes it in place; the caller's own copy still says FILE.
        const QRegularExpression re(pattern.replace("FILE", QRegularExpression::escape(m_file)));
        // Taken before the signal, so that only the answer to this reload is searched. Standard
        // error keeps the answers to earlier reloads, and those would match the same pattern.
        const qsizetype from = m_ex->err().size();
        m_ex->signal(SIGHUP);
        QElapsedTimer clock;
        clock.start();
        QString said;
        // The text is cut anew from the whole of standard error at each turn, so an answer that
        // arrives in pieces is matched once it is complete. Callers end their pattern with a
        // newline where they need the whole line.
        do {
            said = m_ex->err().mid(from);
            if (re.match(said).hasMatch())
                break;
            // Waits at most 100 ms at a time, so that the limit of 10 s and an exit of the
            // collector are noticed even when it says nothing.
            m_ex->process().waitForReadyRead(100);
        } while (clock.elapsed() < 10000 && m_ex->isRunning());
        return said;
    }
    // An empty scrape has no west series either, but proves nothing, so it does not count as gone.
    bool westGone(const QList<Sample> &s) const { return !s.isEmpty() && samplesOf(s, "tq84_up", {{"line", "west"}}).isEmpty(); }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84CTL"), "TQ84CTL is not set");
        QVERIFY(m_dir.isValid());
        m_east = std::make_unique<SimProcess>(SimProcess::busArgs(eastModules), "COM1");
        QVERIFY2(m_east->isReady(), qPrintable(m_east->error()));
        // West gets east's port directory, so that COM1 and COM2 are found in one place by the
        // collector. East therefore has to be started first.
        m_west = std::make_unique<SimProcess>(SimProcess::busArgs(westModules), "COM2", m_east->portDir());
        QVERIFY2(m_west->isReady(), qPrintable(m_west->error()));
        m_broker = std::make_unique<MosquittoBroker>();
        QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
        m_watch = std::make_unique<MqttWatcher>(m_broker->port());
        // The watcher is subscribed before the collector starts, so it sees the messages in the
        // order they are published, from the first one on.
        QVERIFY(m_watch->isSubscribed());
        // Left by the collector before the site said the boiler has no probe there.
        QVERIFY(m_watch->publishRetained(configTopic("east", 1, 7), R"({"name":"ch7","unique_id":"tq84_hall_east_1_ch7"})"));
        m_file = writeFile(m_dir.filePath("plant.toml"), siteFile(m_broker->url()));
        QVERIFY(!m_file.isEmpty());
        m_ex = std::make_unique<Export>(QStringList{"export", "--config", m_file}, m_east->portDir());
        // The file asks for port 0, which lets the system pick a free one. The port has to be
        // learned from the running collector, and having one shows that it came up.
        QVERIFY2(m_ex->metricsPort() > 0, qPrintable(m_ex->err()));
    }

    // The station that is not there takes its whole timeout on its line at
    // every poll; the other line is polled at its own pace meanwhile, several
    // times for each of those polls, not once between them.
    void eachLineAtItsPace()
    {
        QList<Sample> s;
        QVERIFY2(m_ex->scrapeUntil([&](const QList<Sample> &got) {
            // Each scrape is kept, so that the checks after the wait look at the very scrape that
            // ended it. A new scrape would have moved the counters on.
            s = got;
            // Two failed polls, so that at least one whole round of east lies between them.
            return polls(got, "east", 9, "no-answer") >= 2;
        }),
                 qPrintable(m_ex->err()));
        const double dead = polls(s, "east", 9, "no-answer");
        for (int station : {1, 3}) {
            const double west = polls(s, "west", station);
            // With dead at 2, each west station needs at least 7 polls. If the lines took turns in
            // one loop, west would have about as many as the dead station, 2 or 3, and fail.
            QVERIFY2(west >= 3 * dead + 1, qPrintable(QStringLiteral("west %1: %2 polls while east's station 9 had %3")
                                                          .arg(station)
                                                          .arg(west)
                                                          .arg(dead)));
        }
        // The start said the site, and each line where it is.
        const QString err = m_ex->err();
        // The site has to be the first thing said. The comparison stops before the metrics port,
        // which differs from run to run.
        QVERIFY2(err.startsWith("tq84ctl export: site hall from " + m_file + ", 2 lines; metrics on http://127.0.0.1:"),
                 qPrintable(err));
        // The file sets no serial parameters for either line, so 9600 8N1 is what the collector is
        // expected to use without them.
        for (const QString &line : portOf.keys())
            QVERIFY2(err.contains(QStringLiteral("tq84ctl export: line %1: %2 at 9600 8N1").arg(line, portOf[line])),
                     qPrintable(err));
    }

    // Every series carries the names of the file; a skipped channel has none.
    void prometheusNames()
    {
        QList<Sample> s;
        QVERIFY2(m_ex->scrapeUntil([&](const QList<Sample> &got) {
            s = got;
            // Station 9 is left out, as it never gets an "ok" poll and the wait would not end. A
            // counter not there yet is -1 and so also below 2.
            for (const Station &st : stations)
                if (st.there && polls(got, st.line, st.station) < 2)
                    return false;
            return true;
        }),
                 qPrintable(m_ex->err()));
        for (const Station &st : stations) {
            const QString where = QStringLiteral("%1 %2").arg(st.line).arg(st.station);
            // The full set of labels expected. It is compared as a whole map, so a label too many
            // fails as well as one missing.
            const QMap<QString, QString> station{{"site", "hall"},
                                                 {"line", st.line},
                                                 {"port", portOf[st.line]},
                                                 {"station", QString::number(st.station)},
                                                 {"name", st.name}};
            const QList<Sample> up = samplesOf(s, "tq84_up", at(st.line, st.station));
            // Exactly one series per station: a second one under an old or default name would show
            // here. The check also has to come before up[0] is read.
            QCOMPARE(up.size(), 1);
            QCOMPARE(up[0].labels, station);
            QCOMPARE(up[0].value, st.there ? 1.0 : 0.0);
            // A dead station has tq84_up at 0 and no channel series. deadStation() checks that
            // they are absent.
            if (!st.there)
                continue;
            for (int ch = 1; ch <= 8; ++ch) {
                for (const char *family : {"tq84_temperature_celsius", "tq84_channel_fault", "tq84_offset_celsius"}) {
                    const QList<Sample> c = samplesOf(s, family, at(st.line, st.station, ch));
                    // Skipped means absent from all three families, not present with an empty or
                    // zero value. On east's station 1 this holds for channels 7 and 8.
                    if (st.skip.contains(ch)) {
                        QVERIFY2(c.isEmpty(), qPrintable(QStringLiteral("%1 of skipped %2 ch%3").arg(family, where).arg(ch)));
                        continue;
                    }
                    QVERIFY2(c.size() == 1, qPrintable(QStringLiteral("%1 of %2 ch%3").arg(family, where).arg(ch)));
                    QMap<QString, QString> channel = station;
                    channel.insert("channel", QString::number(ch));
                    channel.insert("channel_name", st.channelName(ch));
                    QCOMPARE(c[0].labels, channel);
                }
            }
        }
        // Looked up by the file's names alone, without line or station. This ties a name to the
        // right input: channel 1 is simulated at 21.5 and named "supply".
        QCOMPARE(valueOf(s, "tq84_temperature_celsius", {{"name", "Boiler 1"}, {"channel_name", "supply"}}), 21.5);
        QCOMPARE(valueOf(s, "tq84_temperature_celsius", {{"name", "Boiler 1"}, {"channel_name", "return"}}), -3.7);
        QCOMPARE(valueOf(s, "tq84_temperature_celsius", {{"name", "Tank"}, {"channel_name", "top"}}), 30.5);
        // Line series name the line alone.
        for (const QString &line : portOf.keys()) {
            // One series per line and not one per station. The labels are compared whole, so a
            // station or name label on it would fail.
            const QList<Sample> overrun = samplesOf(s, "tq84_round_overrun_total", {{"line", line}});
            QCOMPARE(overrun.size(), 1);
            QCOMPARE(overrun[0].labels,
                     (QMap<QString, QString>{{"site", "hall"}, {"line", line}, {"port", portOf[line]}}));
        }
    }

    // Topics, Home Assistant's devices and sensors by the file's names, their
    // unique_ids by where they sit; a skipped channel is no entity, and the
    // one an earlier run left is removed.
    void mqttNames()
    {
        // A set, so that two entities with the same unique_id count once and the total at the end
        // comes out too small.
        QSet<QString> ids;
        for (const Station &st : stations) {
            for (int ch = 1; ch <= 8; ++ch) {
                const QString topic = configTopic(st.line, st.station, ch);
                if (st.skip.contains(ch)) {
                    // An empty retained payload makes the broker drop what it held for the topic,
                    // and Home Assistant removes the entity. It is expected for each skipped
                    // channel, not just for channel 7, where initTestCase() left an entry.
                    const std::optional<MqttMessage> gone =
                        m_watch->waitFor([&](const MqttMessage &m) { return m.topic == topic && m.payload.isEmpty(); });
                    QVERIFY2(gone && gone->retain, qPrintable(topic + " not removed\n" + m_ex->err()));
                    continue;
                }
                // The entry has to be retained, or a Home Assistant started later would not learn
                // of the sensor.
                const std::optional<MqttMessage> m = m_watch->waitFor(topic);
                QVERIFY2(m && m->retain, qPrintable(topic + "\n" + m_ex->err()));
                const QJsonObject c = jsonOf(m);
                QCOMPARE(c.value("unique_id").toString(), uniqueId(st.line, st.station, ch));
                QCOMPARE(c.value("name").toString(), st.channelName(ch));
                QCOMPARE(c.value("state_topic").toString(), stationTopic(st.line, st.station, "state"));
                // For channel 3 this is "{{ value_json.ch3 }}". It reads the key "ch3" of the
                // station's state message, the same keys that are checked further down.
                QCOMPARE(c.value("value_template").toString(), QStringLiteral("{{ value_json.ch%1 }}").arg(ch));
                QCOMPARE(c.value("device").toObject().value("name").toString(), st.name);
                QStringList availability;
                for (const QJsonValue &a : c.value("availability").toArray())
                    availability << a.toObject().value("topic").toString();
                // The collector's topic comes first and the station's second; the comparison holds
                // the order too.
                QCOMPARE(availability, (QStringList{collectorTopic, stationTopic(st.line, st.station, "availability")}));
                ids << c.value("unique_id").toString();
            }
            // Station 9 has passed the checks above, so its eight entities exist although nothing
            // answers. What follows needs an "ok" state, which it never publishes.
            if (!st.there)
                continue;
            const std::optional<MqttMessage> state = m_watch->waitFor([&](const MqttMessage &m) {
                return m.topic == stationTopic(st.line, st.station, "state") && jsonOf(m).value("status") == "ok";
            });
            QVERIFY2(state, qPrintable(m_ex->err()));
            // Both sides are booleans, and "not equal" means a channel is in the state exactly
            // when it is not skipped. For west's station 3, "ch1" must be missing and "ch2" to
            // "ch8" present.
            for (int ch = 1; ch <= 8; ++ch)
                QVERIFY2(jsonOf(state).contains(QStringLiteral("ch%1").arg(ch)) != st.skip.contains(ch),
                         qPrintable(QStringLiteral("%1: %2").arg(state->topic, QString::fromUtf8(state->payload))));
            QVERIFY(m_watch->waitFor(
                [&](const MqttMessage &m) { return isMessage(m, stationTopic(st.line, st.station, "availability"), online); }));
        }
        // Five stations with eight channels are 40, less channels 7 and 8 of east's station 1 and
        // channel 1 of west's station 3: 37 different ids.
        QCOMPARE(ids.size(), 8 * 5 - 3);
        QCOMPARE(jsonOf(m_watch->waitFor(stationTopic("east", 1, "state"))).value("ch1").toDouble(), 21.5);
        QVERIFY(m_watch->waitFor([](const MqttMessage &m) { return isMessage(m, collectorTopic, online); }));

        // Nothing outside the site's topics.
        QStringList roots{collectorTopic, "test/barrier"};
        // Each prefix ends in a slash, so station 1 does not also let through a station 10. The
        // Home Assistant prefix covers the removals of skipped channels too.
        for (const Station &st : stations)
            roots << QStringLiteral("tq84/hall/%1/%2/").arg(st.line).arg(st.station)
                  << QStringLiteral("homeassistant/sensor/tq84_hall_%1_%2/").arg(st.line).arg(st.station);
        for (const MqttMessage &m : m_watch->messages())
            QVERIFY2(std::any_of(roots.begin(), roots.end(), [&](const QString &r) { return m.topic.startsWith(r); }),
                     qPrintable(m.topic));

        // What a Home Assistant that starts now is given.
        MqttWatcher fresh(m_broker->port());
        QVERIFY(fresh.isSubscribed());
        // last() looks at what has arrived and does not wait. Without the barrier a skipped
        // channel could seem absent because its message was still on the way.
        QVERIFY(barrier(fresh));
        for (const Station &st : stations)
            for (int ch : st.skip)
                QVERIFY2(!fresh.last(configTopic(st.line, st.station, ch)), qPrintable(configTopic(st.line, st.station, ch)));
        // The counterpart to the loop above: a channel that is not skipped did arrive, so the
        // others are missing for a reason and not because nothing was retained.
        QVERIFY(fresh.last(configTopic("east", 1, 6)));
    }

    // A technician's command goes through the collector on either line.
    void linesShared()
    {
        for (const auto &[boundLine, boundStation] : {std::pair{QStringLiteral("east"), 2}, std::pair{QStringLiteral("west"), 3}}) {
            // Copies: clang 14 lets no lambda capture a structured binding.
            const QString line = boundLine;
            // Stations 2 and 3 are used because they answer, one on each line.
            const int station = boundStation;
            const CtlResult r =
                RunCtl({"-p", portOf[line], "-s", QString::number(station), "temps", "--json"}, m_east->portDir());
            QVERIFY2(r.code == 0, qPrintable(r.err));
            // The message names the collector's process ID. It shows that the command found this
            // collector on the port and did not open the port itself.
            QVERIFY2(r.err.contains(QStringLiteral("%1 is shared by tq84ctl export (process %2)")
                                        .arg(portOf[line])
                                        .arg(m_ex->process().processId())),
                     qPrintable(r.err));
            QCOMPARE(r.json().value("temperatures").toArray().size(), 8);
            // Requests are counted per line, so each command has to appear under its own line's
            // labels. The counter may show up a little later than the command's exit, hence the
            // wait.
            QVERIFY2(m_ex->scrapeUntil([&](const QList<Sample> &s) {
                return valueOf(s, "tq84_share_requests_total",
                               {{"site", "hall"}, {"line", line}, {"port", portOf[line]}, {"client", "local"}})
                           .value_or(0) >= 1;
            }),
                     qPrintable(line));
        }
    }

    // The station that is not there: down, offline, its device in Home
    // Assistant under its name; the others answer.
    void deadStation()
    {
        // A single scrape is enough here, because eachLineAtItsPace() has already waited for two
        // failed polls of station 9.
        const QList<Sample> s = m_ex->scrape();
        QCOMPARE(valueOf(s, "tq84_up", at("east", 9)), 0.0);
        for (const char *name : {"tq84_temperature_celsius", "tq84_channel_fault", "tq84_offset_celsius", "tq84_module_info"})
            QVERIFY2(samplesOf(s, name, at("east", 9)).isEmpty(), name);
        const std::optional<MqttMessage> a = m_watch->last(stationTopic("east", 9, "availability"));
        QVERIFY(a && a->retain && a->payload == offline);
        // Goes through everything since the collector started. It depends on no earlier test
        // having called clear() on the watcher.
        for (const MqttMessage &m : m_watch->messages())
            QVERIFY(!isMessage(m, stationTopic("east", 9, "availability"), online));
        QVERIFY(m_watch->waitFor([](const MqttMessage &m) {
            return m.topic == stationTopic("east", 9, "state") && jsonOf(m).value("status") == "no-answer";
        }));
        for (const Station &st : stations) {
            if (!st.there)
                continue;
            const std::optional<MqttMessage> up = m_watch->last(stationTopic(st.line, st.station, "availability"));
            QVERIFY2(up && up->payload == online, qPrintable(stationTopic(st.line, st.station, "availability")));
        }
    }

    // Another module's random ID at a station: its serial number follows,
    // nothing that names it changes.
    void randomIdChanges()
    {
        // From here the watcher holds only what this test causes, so the loop at the end does not
        // judge the first announcements.
        m_watch->clear();
        QCOMPARE(m_west->moduleCommand(1, "mode no-answer"), QStringLiteral("ok"));
        // Waiting for "offline" makes sure the collector has noticed the module gone before the ID
        // changes, as when one module is taken out and another put in.
        QVERIFY2(m_watch->waitFor([](const MqttMessage &m) { return isMessage(m, stationTopic("west", 1, "availability"), offline); }),
                 qPrintable(m_ex->err()));
        // arg() writes 0x21 in decimal, so the command sent is "set 33 4242". The number 4242 is
        // then expected as the serial number and as the id label of tq84_module_info.
        QCOMPARE(m_west->moduleCommand(1, QStringLiteral("set %1 4242").arg(0x21)), QStringLiteral("ok"));
        QCOMPARE(m_west->moduleCommand(1, "mode normal"), QStringLiteral("ok"));
        // The device is repeated in each channel's entry, so all eight have to be published again
        // with the new serial number.
        for (int ch = 1; ch <= 8; ++ch)
            QVERIFY2(m_watch->waitFor([&](const MqttMessage &m) {
                return m.topic == configTopic("west", 1, ch) &&
                       jsonOf(m).value("device").toObject().value("serial_number") == "4242";
            }),
                     qPrintable(configTopic("west", 1, ch) + "\n" + m_ex->err()));
        QVERIFY(m_ex->scrapeUntil([](const QList<Sample> &s) {
            return valueOf(s, "tq84_module_info", {{"line", "west"}, {"station", "1"}, {"name", "Tank"}, {"id", "4242"}}) == 1.0;
        }));
        QMap<QString, QString> ids; // config topic: its unique_id
        for (const Station &st : stations)
            for (int ch = 1; ch <= 8; ++ch)
                if (!st.skip.contains(ch))
                    ids.insert(configTopic(st.line, st.station, ch), uniqueId(st.line, st.station, ch));
        // Any entry published meanwhile must be on a known topic with its old unique_id. An entry
        // under a new topic fails the first check, and a removal, whose payload has no unique_id,
        // fails the second.
        for (const MqttMessage &m : m_watch->messages()) {
            if (!m.topic.startsWith("homeassistant/"))
                continue;
            QVERIFY2(ids.contains(m.topic), qPrintable(m.topic));
            QCOMPARE(jsonOf(m).value("unique_id").toString(), ids[m.topic]);
        }
    }

    // One line's settings changed: it starts again with them; the other goes
    // on as it was, its counters counting on.
    void reloadChangedLine()
    {
        m_watch->clear();
        const QList<Sample> before = m_ex->scrape();
        // The baseline for east. Neither may be missing, which would be -1 and make the later
        // comparisons pass for nothing.
        const double east1 = polls(before, "east", 1), east2 = polls(before, "east", 2);
        QVERIFY(east1 > 0 && east2 > 0);
        const QString said = hangup(changedSite(), "FILE read again: [^\n]*\n");
        QVERIFY2(said.contains(QRegularExpression("read again: restarted west; 1 unchanged\n")), qPrintable(said));
        // Its polls until then, ended by the reload, not by a signal.
        QVERIFY2(said.contains(QRegularExpression("restarting: line west \\(COM2 at [^)]*\\): \\d+ rounds?[^\n]* in [\\d.]+ s, stopped\n")),
                 qPrintable(said));

        // Taken right after the reload. Equal counts are allowed, as east may not have finished
        // another poll yet; a count that fell would mean east had been started again.
        const QList<Sample> first = m_ex->scrape();
        QVERIFY2(polls(first, "east", 1) >= east1 && polls(first, "east", 2) >= east2,
                 qPrintable(QStringLiteral("east's polls were %1 and %2, now %3 and %4")
                                .arg(east1)
                                .arg(east2)
                                .arg(polls(first, "east", 1))
                                .arg(polls(first, "east", 2))));
        // The conditions have to hold in one and the same scrape: east counting on, station 3 up
        // under its new name, and the series with the old name gone rather than left beside it.
        QVERIFY2(m_ex->scrapeUntil([&](const QList<Sample> &s) {
            return polls(s, "east", 1) > east1 &&
                   valueOf(s, "tq84_up", {{"line", "west"}, {"station", "3"}, {"name", "Loop three"}}) == 1.0 &&
                   samplesOf(s, "tq84_up", {{"name", "Loop 3"}}).isEmpty();
        }),
                 qPrintable(m_ex->err()));
        const QList<Sample> now = m_ex->scrape();
        for (const char *family : {"tq84_temperature_celsius", "tq84_channel_fault", "tq84_offset_celsius"})
            QVERIFY2(samplesOf(now, family, at("west", 3, 2)).isEmpty(), family);
        // Channel 3 still has its series, so channel 2 is missing because it is skipped and not
        // because the station has no data.
        QCOMPARE(samplesOf(now, "tq84_temperature_celsius", at("west", 3, 3)).size(), 1);
        // A state published from now on.
        const qsizetype seen = m_watch->messages().size();
        std::optional<MqttMessage> state;
        // The watcher was cleared before the reload, so it may hold states from the old
        // configuration, which still carried "ch2". Only messages after position seen are looked
        // at.
        QVERIFY(QTest::qWaitFor([&] {
            for (const MqttMessage &m : m_watch->messages().mid(seen))
                if (m.topic == stationTopic("west", 3, "state") && jsonOf(m).value("status") == "ok")
                    state = m;
            return state.has_value();
        }));
        QVERIFY2(!jsonOf(state).contains("ch2") && jsonOf(state).contains("ch3"), state->payload.constData());
        // The renamed device in Home Assistant, the same entities, less the one skipped now.
        const std::optional<MqttMessage> skipped = m_watch->waitFor(
            [](const MqttMessage &m) { return m.topic == configTopic("west", 3, 2) && m.payload.isEmpty(); });
        QVERIFY2(skipped && skipped->retain, qPrintable(configTopic("west", 3, 2)));
        // Channels 1 and 2 are skipped in the changed file, which leaves 3 to 8. The device's name
        // tells these entries from those published before the rename.
        for (int ch = 3; ch <= 8; ++ch) {
            const std::optional<MqttMessage> c = m_watch->waitFor([&](const MqttMessage &m) {
                return m.topic == configTopic("west", 3, ch) && jsonOf(m).value("device").toObject().value("name") == "Loop three";
            });
            QVERIFY2(c, qPrintable(configTopic("west", 3, ch)));
            QCOMPARE(jsonOf(c).value("unique_id").toString(), uniqueId("west", 3, ch));
        }
        QVERIFY(m_watch->waitFor([](const MqttMessage &m) { return isMessage(m, stationTopic("west", 3, "availability"), online); }));
        // East went on: never said offline, nor the collector, none of its
        // entities removed.
        QVERIFY(m_watch->waitFor([](const MqttMessage &m) { return m.topic == stationTopic("east", 1, "state"); }));
        for (const MqttMessage &m : m_watch->messages()) {
            // Station 9 is not among them, as it is offline in any case.
            const bool eastLive = m.topic.startsWith("tq84/hall/east/1/") || m.topic.startsWith("tq84/hall/east/2/");
            QVERIFY2(!(m.payload == offline && (eastLive || m.topic == collectorTopic)), qPrintable(m.topic));
            // Channels 7 and 8 are skipped in the file, so an empty payload on their topics is
            // allowed here. On another east channel it would mean a live entity was removed.
            const bool eastEntity = m.topic.startsWith("homeassistant/sensor/tq84_hall_east_") &&
                                    m.topic != configTopic("east", 1, 7) && m.topic != configTopic("east", 1, 8);
            QVERIFY2(!(eastEntity && m.payload.isEmpty()), qPrintable(m.topic + " removed"));
        }
    }

    // A file that cannot be taken while running: refused, said why, and the
    // configuration running goes on as it was.
    void reloadRefused_data()
    {
        // Each row changes one piece of the running site's text: the first place where "from"
        // stands becomes "to".
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("why"); // a regular expression; FILE is the file's path
        // The text includes the name, because "[[line]]" alone would be found at east first. The
        // answer has to give a position in the file, line and column.
        QTest::newRow("malformed") << QByteArray("[[line]]\nname = \"west\"") << QByteArray("[[line]\nname = \"west\"")
                                   << "FILE:\\d+:\\d+: ";
        // Only west has a station 3. Renumbered to 1 it clashes with Tank on the same line; the
        // stations 1 of east and west do not clash with each other.
        QTest::newRow("a station twice") << QByteArray("station = 3") << QByteArray("station = 1")
                                         << "FILE:\\d+:\\d+: .*station 1 twice";
        // The brackets are escaped because this becomes part of a regular expression. %1 takes the
        // section that was changed.
        const QString restart = "It changes \\[%1\\], which is read at the start only";
        QTest::newRow("another site") << QByteArray("name = \"hall\"") << QByteArray("name = \"hall-2\"")
                                      << restart.arg("site");
        QTest::newRow("another listen address") << QByteArray("127.0.0.1:0") << QByteArray("127.0.0.1:1")
                                                << restart.arg("prometheus");
        QTest::newRow("another broker prefix") << QByteArray("[mqtt]\n") << QByteArray("[mqtt]\nprefix = \"plant\"\n")
                                               << restart.arg("mqtt");
        // With two sections changed the message has to name both, in this order, and turn to the
        // plural.
        QTest::newRow("another site and listen address")
            << QByteArray("name = \"hall\"\n\n[prometheus]\nlisten = \"127.0.0.1:0\"")
            << QByteArray("name = \"hall-2\"\n\n[prometheus]\nlisten = \"127.0.0.1:1\"")
            << "It changes \\[site\\] and \\[prometheus\\], which are read at the start only";
    }
    void reloadRefused()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, why);
        // Starts from the configuration that is running, so that the row's change is the only
        // difference.
        QByteArray text = changedSite();
        // Guards the next step: if the template changes and a row's text is no longer in it, the
        // row fails here instead of editing at position -1.
        QVERIFY(text.contains(from));
        text.replace(text.indexOf(from), from.size(), to);
        // The counters as they were before the reload, to show afterwards that both lines went on
        // polling.
        const QList<Sample> before = m_ex->scrape();
        m_watch->clear();
        // Refused with its reasons.
        const QString said = hangup(text, "(?s)FILE not taken: the configuration running is kept\\..*" + why);
        // hangup() also returns when its time is up, with whatever was said, so the match has to
        // be checked again here.
        QVERIFY2(said.contains(QRegularExpression("(?s)not taken: the configuration running is kept\\..*" +
                                                  QString(why).replace("FILE", QRegularExpression::escape(m_file)))),
                 qPrintable(said));
        QVERIFY2(!said.contains("read again"), qPrintable(said));
        QVERIFY2(m_ex->scrapeUntil([&](const QList<Sample> &s) {
            // Each answering station must pass its earlier count. The name "Loop three" checked
            // below shows that the earlier configuration is still in force.
            for (const Station &st : stations)
                if (st.there && polls(s, st.line, st.station) <= polls(before, st.line, st.station))
                    return false;
            return valueOf(s, "tq84_up", {{"line", "west"}, {"station", "3"}, {"name", "Loop three"}}) == 1.0;
        }),
                 qPrintable(m_ex->err()));
        QVERIFY(m_watch->waitFor([](const MqttMessage &m) { return m.topic == stationTopic("west", 1, "state"); }));
        // A refused reload must leave no trace on the broker: nothing offline but station 9, and
        // no Home Assistant entry at all, not even one repeated unchanged.
        for (const MqttMessage &m : m_watch->messages())
            QVERIFY2((m.payload != offline || m.topic.startsWith("tq84/hall/east/9/")) && !m.topic.startsWith("homeassistant/"),
                     qPrintable(m.topic));
    }

    // A line taken out of the file stops: its stations offline, their
    // entities and series gone, the other line untouched; put back, it
    // starts again.
    void reloadLineRemovedAndBack()
    {
        const QByteArray site = changedSite();
        const qsizetype west = site.indexOf("[[line]]\nname = \"west\"");
        // The position also serves as the length to keep. West is the last line in the template,
        // so cutting there leaves a complete file with east alone.
        QVERIFY(west > 0);
        m_watch->clear();
        const double east1 = polls(m_ex->scrape(), "east", 1);
        const QString said = hangup(site.left(west), "FILE read again: [^\n]*\n");
        QVERIFY2(said.contains(QRegularExpression("read again: [^\n]*\\bwest\\b")) && !said.contains("restarted east"),
                 qPrintable(said));
        // Its polls until then are said, as no summary at the end has them.
        QVERIFY2(said.contains(QRegularExpression("stopped: line west \\([^)]*\\): \\d+ rounds")), qPrintable(said));
        // Its entities were those not skipped in the file it ran with. Its
        // stations are said offline, then nothing of them is retained.
        const QMap<int, QList<int>> entities{{1, {1, 2, 3, 4, 5, 6, 7, 8}}, {3, {3, 4, 5, 6, 7, 8}}};
        for (auto it = entities.begin(); it != entities.end(); ++it) {
            const int station = it.key();
            // The empty QString stands for the empty payload that makes the broker forget the
            // topic. Both messages are required, "offline" for those listening now and the empty
            // one for those who come later.
            for (const QString &word : {offline, QString()})
                QVERIFY2(m_watch->waitFor([&](const MqttMessage &m) {
                    return m.topic == stationTopic("west", station, "availability") && m.retain &&
                           m.payload == word.toUtf8();
                }),
                         qPrintable(QStringLiteral("west %1: no \"%2\"\n").arg(station).arg(word) + said));
            for (int ch : it.value())
                QVERIFY2(m_watch->waitFor([&](const MqttMessage &m) {
                    return m.topic == configTopic("west", station, ch) && m.payload.isEmpty() && m.retain;
                }),
                         qPrintable(configTopic("west", station, ch) + " not removed"));
        }
        // Scraped until west is gone and east has counted past its value from before the reload,
        // so that the checks below see the new state with east alive.
        QVERIFY2(m_ex->scrapeUntil([&](const QList<Sample> &s) { return westGone(s) && polls(s, "east", 1) > east1; }),
                 qPrintable(m_ex->err()));
        // Wider than westGone(), which looks at tq84_up: no series of any family may still carry
        // the line.
        for (const Sample &x : m_ex->scrape())
            QVERIFY2(x.labels.value("line") != "west", qPrintable(x.name));
        // A new subscriber is given what the broker has retained, so it shows whether anything of
        // west was left behind. m_watch would also show messages that have been cleared since.
        MqttWatcher fresh(m_broker->port());
        QVERIFY(fresh.isSubscribed());
        QVERIFY(barrier(fresh));
        for (const MqttMessage &m : fresh.messages())
            QVERIFY2(!m.topic.startsWith("homeassistant/sensor/tq84_hall_west_") &&
                         !isMessage(m, stationTopic("west", 1, "availability"), online) &&
                         !isMessage(m, stationTopic("west", 3, "availability"), online),
                     qPrintable(m.topic));
        // East's entry is retained as before, which shows that the new watcher did receive the
        // retained messages.
        QVERIFY(fresh.last(configTopic("east", 2, 1)));
        for (const MqttMessage &m : m_watch->messages())
            QVERIFY2(!(m.topic.startsWith("tq84/hall/east/") && !m.topic.startsWith("tq84/hall/east/9/") && m.payload == offline),
                     qPrintable(m.topic));

        // Cleared so that "online" and the entries awaited below come from the line's new start.
        m_watch->clear();
        const QString back = hangup(site, "FILE read again: [^\n]*\n");
        QVERIFY2(back.contains(QRegularExpression("read again: [^\n]*\\bwest\\b")), qPrintable(back));
        // The value from Tank shows that the line is really read again, under its old names, and
        // not merely listed.
        QVERIFY2(m_ex->scrapeUntil([](const QList<Sample> &s) {
            return polls(s, "west", 1) >= 1 && polls(s, "west", 3) >= 1 &&
                   valueOf(s, "tq84_temperature_celsius", {{"name", "Tank"}, {"channel_name", "top"}}) == 30.5;
        }),
                 qPrintable(m_ex->err()));
        for (auto it = entities.begin(); it != entities.end(); ++it) {
            const int station = it.key();
            QVERIFY(m_watch->waitFor([&](const MqttMessage &m) { return isMessage(m, stationTopic("west", station, "availability"), online); }));
            for (int ch : it.value())
                QVERIFY2(m_watch->waitFor([&](const MqttMessage &m) {
                    return m.topic == configTopic("west", station, ch) && jsonOf(m).value("unique_id") == uniqueId("west", station, ch);
                }),
                         qPrintable(configTopic("west", station, ch)));
        }
    }

    // A listener a reload cannot have (its address taken, here by the
    // metrics): the line starts again without it, still shared with our own
    // programs, and says so.
    void reloadListenTaken()
    {
        // The collector's own metrics listener holds this address, so it is certain to be taken
        // while the test runs.
        const QString address = QStringLiteral("127.0.0.1:%1").arg(m_ex->metricsPort());
        QByteArray site = changedSite();
        // The newline is part of the text, so the listen key lands directly below the name, in
        // west's own table and above its stations.
        const QByteArray west = "name = \"west\"\n";
        QVERIFY(site.contains(west));
        site.replace(west, west + "listen = \"" + address.toUtf8() + "\"\n");
        const QString said = hangup(site, "FILE read again: [^\n]*\n");
        QVERIFY2(said.contains("line west: not shared over TCP: --listen " + address), qPrintable(said));
        QVERIFY2(said.contains(QRegularExpression("line west: COM2 at [^\n]*; shared on ")), qPrintable(said));
        // The command still goes through the collector, so losing the TCP listener did not cost
        // the sharing with local programs.
        const CtlResult r = RunCtl({"-p", "COM2", "--station", "1", "read"}, m_east->portDir());
        QVERIFY2(r.code == 0 && r.err.contains("going through it"), qPrintable(r.err));
        // Puts the common configuration back for the tests that follow. That west is restarted
        // shows the file had really differed.
        QVERIFY2(hangup(changedSite(), "FILE read again: [^\n]*\n").contains("restarted west"), qPrintable(m_ex->err()));
    }

    // West's adapter unplugged and back: its stations down meanwhile, east
    // polled all along.
    void lineLostAndBack()
    {
        m_watch->clear();
        QCOMPARE(m_west->command("hangup"), QStringLiteral("hangup"));
        // The port is gone once the simulator has ended; until then the collector could still get
        // answers.
        QVERIFY(m_west->waitForExit(5000));
        double east1 = -1;
        QVERIFY2(m_ex->scrapeUntil([&](const QList<Sample> &s) {
            // Overwritten at each scrape, so in the end it is east's count at the moment west's
            // errors were seen. The next wait measures from there: if it was 40, east has to reach
            // 43 while west is down.
            east1 = polls(s, "east", 1);
            return polls(s, "west", 1, "port-error") >= 1 && polls(s, "west", 3, "port-error") >= 1;
        }),
                 qPrintable(m_ex->err()));
        // The loss is said once for the line, while the polls are counted as "port-error" for each
        // of its stations.
        QVERIFY2(m_ex->waitForErr("line west: [^\n]*; every station down until the port is back").hasMatch(), qPrintable(m_ex->err()));
        for (int station : {1, 3})
            QVERIFY(m_watch->waitFor([&](const MqttMessage &m) { return isMessage(m, stationTopic("west", station, "availability"), offline); }));
        QVERIFY2(m_ex->scrapeUntil([&](const QList<Sample> &s) {
            return polls(s, "east", 1) >= east1 + 3 && valueOf(s, "tq84_up", at("west", 1)) == 0.0;
        }),
                 qPrintable(m_ex->err()));

        const QString portDir = m_east->portDir();
        // The port directory is east's and still exists, so the new simulator appears under the
        // same name. It starts from westModules again, with Tank's ID back at 4660 and not the
        // 4242 set in randomIdChanges().
        m_west = std::make_unique<SimProcess>(SimProcess::busArgs(westModules), "COM2", portDir);
        QVERIFY2(m_west->isReady(), qPrintable(m_west->error()));
        // Needs both stations up again, and gets a longer limit of 20 s.
        QVERIFY2(m_ex->scrapeUntil([](const QList<Sample> &s) {
            return valueOf(s, "tq84_up", at("west", 1)) == 1.0 && valueOf(s, "tq84_up", at("west", 3)) == 1.0;
        }, 20000),
                 qPrintable(m_ex->err()));
        QVERIFY2(m_ex->waitForErr("line west: COM2 is back").hasMatch(), qPrintable(m_ex->err()));
        for (int station : {1, 3})
            QVERIFY(m_watch->waitFor([&](const MqttMessage &m) { return isMessage(m, stationTopic("west", station, "availability"), online); }));
        for (const MqttMessage &m : m_watch->messages())
            QVERIFY2(!(m.topic.startsWith("tq84/hall/east/") && !m.topic.startsWith("tq84/hall/east/9/") && m.payload == offline),
                     qPrintable(m.topic));
    }

    // A line a reload starts while its adapter is out: polled as a lost
    // port, and shared once the adapter is back, not only after the next
    // reload.
    void reloadPortLater()
    {
        QCOMPARE(m_west->command("hangup"), QStringLiteral("hangup"));
        QVERIFY(m_west->waitForExit(5000));
        // The interval of 0.12 differs from the 0.15 running. Without a difference the line would
        // count as unchanged and not be started again while its port is out.
        const QString said = hangup(siteFile(m_broker->url(), "0.12", "Loop three", "1, 2"), "FILE read again: [^\n]*\n");
        QVERIFY2(said.contains("restarted west") && said.contains("polled as a lost port, and shared once it opens"),
                 qPrintable(said));
        m_west = std::make_unique<SimProcess>(SimProcess::busArgs(westModules), "COM2", m_east->portDir());
        QVERIFY2(m_west->isReady(), qPrintable(m_west->error()));
        // No further SIGHUP is sent, so the sharing has to come from the port's return. The
        // pattern does not match the usual start message, which has the port and its settings
        // between the line's name and "shared on".
        QVERIFY2(m_ex->waitForErr("line west: shared on ").hasMatch(), qPrintable(m_ex->err()));
        const CtlResult r = RunCtl({"-p", "COM2", "--station", "1", "read"}, m_east->portDir());
        QVERIFY2(r.code == 0 && r.err.contains("going through it"), qPrintable(r.err));
        // Back to the 0.15 of changedSite(), so that sigterm() finds the common configuration
        // again.
        QVERIFY2(hangup(changedSite(), "FILE read again: [^\n]*\n").contains("restarted west"), qPrintable(m_ex->err()));
    }

    // SIGTERM: the polls under way finish, everything said offline, each
    // line's summary, and the end is the signal's.
    void sigterm()
    {
        m_ex->signal(SIGTERM);
        const CtlResult r = m_ex->finish();
        // The usual code for an end by signal: SIGTERM is 15, which gives 143.
        QCOMPARE(r.code, 128 + SIGTERM);
        // Each line's summary, its stations under it.
        for (const QString &line : portOf.keys()) {
            // Grows into one expression over several lines. The stations' lines are appended
            // without a gap, so they have to follow their line's summary directly and in the order
            // of the file, station 9 included.
            QString summary = QStringLiteral("\nline %1 \\(%2 at [^)]*\\): \\d+ rounds?[^\n]* ended by SIGTERM\n").arg(line, portOf[line]);
            for (const Station &st : stations)
                if (st.line == line)
                    summary += QStringLiteral("station %1: \\d+ polls?, [^\n]*\n").arg(st.station);
            QVERIFY2(r.err.contains(QRegularExpression(summary)), qPrintable(summary + "\n" + r.err));
        }
        // Subscribes after the collector has ended, so it is given what stays on the broker: the
        // last word of each topic has to be "offline".
        MqttWatcher after(m_broker->port());
        QVERIFY(after.isSubscribed());
        QVERIFY(barrier(after));
        QCOMPARE(after.last(collectorTopic)->payload, offline.toUtf8());
        for (const Station &st : stations) {
            const std::optional<MqttMessage> a = after.last(stationTopic(st.line, st.station, "availability"));
            QVERIFY2(a && a->payload == offline, qPrintable(stationTopic(st.line, st.station, "availability")));
        }
    }

    // What cannot run is refused before anything is polled or published.
    void refusedAtStart_data()
    {
        // Empty "from" and "to" leave the file as it is; the fault then lies in the options or in
        // the port. The table expects code 1 for a wrong option or file and 4 for a port that
        // cannot be opened.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("why"); // a regular expression; FILE is the file's path
        QTest::addColumn<bool>("westHeld"); // by another program, polling it
        QTest::newRow("an option the file says") << QStringList{"--interval", "1"} << QByteArray() << QByteArray() << 1
                                                 << "--interval is the site file's to say" << false;
        QTest::newRow("a bad file") << QStringList{} << QByteArray("station = 3") << QByteArray("station = 1") << 1
                                    << "FILE:\\d+:\\d+: .*station 1 twice" << false;
        // No simulator is started as COM7, while east's port is there. One line that cannot open
        // has to stop the whole site.
        QTest::newRow("a port that is not there") << QStringList{} << QByteArray("\"COM2\"") << QByteArray("\"COM7\"") << 4
                                                  << "COM7" << false;
        QTest::newRow("a port another program holds") << QStringList{} << QByteArray() << QByteArray() << 4
                                                      << "COM2.*busy: another program has it open" << true;
    }
    void refusedAtStart()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(int, code);
        QFETCH(QString, why);
        QFETCH(bool, westHeld);
        // Simulators of its own, so that their reply counts start at 0 and nothing but this row's
        // programs can raise them.
        SimProcess east(SimProcess::busArgs(eastModules), "COM1");
        QVERIFY2(east.isReady(), qPrintable(east.error()));
        SimProcess west(SimProcess::busArgs(westModules), "COM2", east.portDir());
        QVERIFY2(west.isReady(), qPrintable(west.error()));
        std::unique_ptr<RunningCtl> holder;
        if (westHeld) {
            CtlStart start;
            start.portDir = east.portDir();
            // At 0.1 s for 600 polls this runs for about a minute, long enough to keep the port
            // throughout the row.
            holder = std::make_unique<RunningCtl>(QStringList{"-p", "COM2", "log", "--interval", "0.1", "--count", "600"}, start);
            // A first reply proves that the holder has the port open. Started earlier, the
            // collector could get the port first.
            QVERIFY2(QTest::qWaitFor([&] { return SimReplies(west) > 0; }, 10000), qPrintable(holder->err()));
        }
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        MqttWatcher watch(broker.port());
        QVERIFY(watch.isSubscribed());
        QByteArray text = siteFile(broker.url());
        // A row without "from" uses the file unchanged.
        if (!from.isEmpty()) {
            QVERIFY(text.contains(from));
            text.replace(text.indexOf(from), from.size(), to);
        }
        const QString file = writeFile(m_dir.filePath("refused.toml"), text);
        QVERIFY(!file.isEmpty());
        // The exit code and all that was said are checked afterwards, so a refused start has to
        // end by itself.
        const CtlResult r = RunCtl(QStringList{"export", "--config", file} + options, east.portDir());
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(QRegularExpression(QString(why).replace("FILE", QRegularExpression::escape(file)))),
                 qPrintable(r.err));
        // The collector has ended by now. Once the barrier is back, anything it had published
        // would have arrived, so finding just the barrier means that nothing was.
        QVERIFY(barrier(watch));
        for (const MqttMessage &m : watch.messages())
            QVERIFY2(m.topic == "test/barrier", qPrintable(m.topic));
        // East is in order in every row and must not have been polled either: a fault in west's
        // line has to be found before any line starts.
        QCOMPARE(SimReplies(east), 0);
        // In the row with the holder west has answered that program, so its count says nothing
        // about the collector.
        if (!westHeld)
            QCOMPARE(SimReplies(west), 0);
    }

    // --trace: the frames of every line on standard error, each under its line's name.
    void traced()
    {
        SimProcess east(SimProcess::busArgs(eastModules), "COM1");
        QVERIFY2(east.isReady(), qPrintable(east.error()));
        SimProcess west(SimProcess::busArgs(westModules), "COM2", east.portDir());
        QVERIFY2(west.isReady(), qPrintable(west.error()));
        MosquittoBroker broker;
        QVERIFY2(broker.start(), qPrintable(broker.log()));
        const QString file = writeFile(m_dir.filePath("traced.toml"), siteFile(broker.url()));
        QVERIFY(!file.isEmpty());
        // Runs without the shared members, which sigterm() has ended, and with its own broker and
        // ports.
        Export ex(QStringList{"export", "--config", file, "--trace"}, east.portDir());
        QVERIFY2(ex.metricsPort() > 0, qPrintable(ex.err()));
        // Both directions on both lines, four patterns. Each wants a whole line such as
        // "12:34:56.789  east  sent  01 03", with the time to the millisecond, the line's name and
        // at least two bytes in capital hexadecimal.
        for (const QString &line : portOf.keys())
            for (const char *what : {"sent", "received"})
                QVERIFY2(ex.waitForErr(QStringLiteral("\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  %1  %2 +[0-9A-F]{2}( [0-9A-F]{2})+\n")
                                           .arg(line, QLatin1String(what)))
                             .hasMatch(),
                         qPrintable(ex.err()));
        // Ended in the regular way, so that the exit code shows tracing did not disturb the
        // shutdown.
        ex.signal(SIGTERM);
        QCOMPARE(ex.finish().code, 128 + SIGTERM);
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc below has to be included because
// the class with Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestExportConfig)
#include "tst_export_config.moc"

/*
 * Publishes station readings to an MQTT broker as retained messages, with discovery configs for
 * Home Assistant, and reads the broker's address and credentials. Callers' threads change the
 * station list under m_mutex and send straight away if connected; without a connection the change
 * is just remembered. One thread of its own connects, runs the library's loop and retries with
 * growing pauses, and the library's callbacks run from that loop. Each accepted connection first
 * repeats the removals in m_forgotten, then sends every station afresh, so nothing has to be
 * queued during an outage. stop() says offline for the stations and the collector, then joins the
 * thread.
 */
#include "export/Mqtt.h"

#include "module/LogCsv.h"
#include "module/Map.h"
#include "platform/Files.h"

#include <mosquitto.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <pthread.h>

namespace exporter {

namespace {

// The pause doubles after each failed or lost connection and is capped: 500, 1000, 2000, 4000,
// 8000, 16000, then 30000 ms. An accepted connection sets it back to the first value.
constexpr int FirstBackoffMs = 500;
constexpr int LastBackoffMs = 30000;
// A broker that takes the connection but never answers the CONNECT.
constexpr auto ConnackWait = std::chrono::seconds(10);
// What a stop waits for the last words (offline) to go out.
constexpr auto FarewellWait = std::chrono::seconds(2);

// State: a lost reading is replaced by the next one. The rest is rare and
// must arrive. Everything is retained, so a new subscriber (Home Assistant
// after a restart) has it at once.
constexpr int StateQos = 0;
// At QoS 1 the broker acknowledges each message, which is also what lets stop() wait for its
// farewells.
constexpr int StickyQos = 1;

// These are the payloads Home Assistant expects by default on an availability topic, so
// DiscoveryJson does not name them. Other words here would need payload_available and
// payload_not_available in every config.
const QByteArray Online = QByteArrayLiteral("online");
const QByteArray Offline = QByteArrayLiteral("offline");

// Without the full stop the library's texts end in: they go inside our lines.
// keepaliveS: the connection's, for the loss it names.
QString problemText(int rc, int keepaliveS = 0)
{
    // The library names these "Unknown error".
    switch (rc) {
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("no answer to the keepalive ping, sent after %1 s of silence").arg(keepaliveS);
    case MOSQ_ERR_LOOKUP:
        return QStringLiteral("the broker's name does not resolve");
    case MOSQ_ERR_MALFORMED_PACKET:
        return QStringLiteral("the broker sent a malformed packet");
    case MOSQ_ERR_TIMEOUT:
        return QStringLiteral("timed out");
    case MOSQ_ERR_ADMINISTRATIVE_ACTION:
        return QStringLiteral("disconnected by the broker's administrator");
    // For this code the reason is in errno, so the text depends on errno as it stands at this
    // call. With errno at 0 there was no system error: the other side ended the connection.
    case MOSQ_ERR_ERRNO:
        if (errno == 0)
            return QStringLiteral("closed by the broker");
        break;
    default:
        break;
    }
    QString text = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                                        : QString::fromUtf8(mosquitto_strerror(rc));
    if (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

} // namespace

// Fills tls, host and port from the address. They are written before the port is checked, so cfg
// is not to be used after a failure. A plain "broker:1883" is refused, because "broker" is then
// read as the scheme.
platform::Expected<> ParseMqttUrl(const QString &text, MqttConfig &cfg)
{
    const auto fail = [](const QString &why) { return platform::Fail(why); };
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
        url.host().isEmpty())
        return fail(QStringLiteral("--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not %1").arg(text));
    if (!url.userInfo().isEmpty())
        return fail(QStringLiteral("--mqtt: no user or password in the address (every user of this machine "
                                   "sees a program's arguments); use --mqtt-credentials FILE or "
                                   "TQ84_MQTT_USERNAME and TQ84_MQTT_PASSWORD"));
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return fail(QStringLiteral("--mqtt: an address has no path: %1").arg(text));
    cfg.tls = scheme == QLatin1String("mqtts");
    cfg.host = url.host();
    cfg.port = url.port(cfg.tls ? 8883 : 1883);
    if (cfg.port <= 0)
        return fail(QStringLiteral("--mqtt: port %1 is not one").arg(cfg.port));
    return {};
}

// Reads key=value lines, skipping blank ones and those starting with #. If a key comes twice, the
// later line wins. A username is required; a missing password is accepted, and start() then passes
// none to the library.
platform::Expected<> ReadMqttCredentials(const QString &path, MqttConfig &cfg)
{
    const auto fail = [&](const QString &why) { return platform::Fail(QStringLiteral("%1: %2").arg(path, why)); };
    // A credentials file is a few lines; anything large is not one.
    const platform::Expected<QByteArray> text = platform::ReadFileBounded(path, 64 * 1024);
    if (!text)
        return platform::Fail(text.error());
    int lineNo = 0;
    for (const QByteArray &raw : text->split('\n')) {
        ++lineNo;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Found in the trimmed line and used for the key alone. The value is cut from the raw line
        // at its first "=", so "password=a=b " gives "a=b " with its space, and "username = bob"
        // gives " bob". Just the carriage return of a Windows line ending is taken out.
        const qsizetype eq = line.indexOf(u'=');
        const QString key = line.left(eq).trimmed();
        // The value as it is after the "=": a password may end in a space.
        const QString value = eq < 0 ? QString() : QString::fromUtf8(raw).section(u'=', 1).remove(u'\r');
        if (eq < 0 || (key != QLatin1String("username") && key != QLatin1String("password")))
            // Never the line itself: it may be the secret.
            return fail(QStringLiteral("line %1 is not username=NAME or password=SECRET").arg(lineNo));
        (key == QLatin1String("username") ? cfg.username : cfg.password) = value;
    }
    if (cfg.username.isEmpty())
        return fail(QStringLiteral("no username=NAME line"));
    return {};
}

// The prefix starts every state and availability topic. + and # are wildcards, which MQTT forbids
// in a topic that is published to, and a slash at either end or a double one would make an empty
// level. "plant/tq84" passes, "/plant" does not.
bool ValidTopicPrefix(const QString &prefix)
{
    return !prefix.isEmpty() && !prefix.contains(u'+') && !prefix.contains(u'#') && !prefix.startsWith(u'/') &&
           !prefix.endsWith(u'/') && !prefix.contains(QLatin1String("//"));
}

// The ID is also one level of the collector's availability topic, so on top of the prefix's rules
// it may hold no slash.
bool ValidClientId(const QString &id)
{
    return ValidTopicPrefix(id) && !id.contains(u'/');
}

// A broker drops the older of two connections with the same client ID, so collectors on different
// lines of a site need different ones. Site "plant" with line "a" gives tq84-export-plant-a;
// without a line it is tq84-export-plant.
QString DefaultClientId(const Place &at)
{
    return at.line.isEmpty() ? QStringLiteral("tq84-export-%1").arg(at.site)
                             : QStringLiteral("tq84-export-%1-%2").arg(at.site, at.line);
}

// Builds the payload of a station's state topic. A failed poll still gives a full object: id and
// the exported channels are null, faults is empty, latency_ms is left out, and status has the
// result word. The keys ch1, ch2 and so on must match the value_template in DiscoveryJson.
QByteArray StateJson(std::optional<quint16> id, const Reading &r, const StationNames &names)
{
    QJsonObject o{{QStringLiteral("time"), tq84::FormatLogTime(r.time)},
                  {QStringLiteral("station"), r.station},
                  {QStringLiteral("id"), r.ok() && id ? QJsonValue(*id) : QJsonValue(QJsonValue::Null)},
                  {QStringLiteral("status"), r.result()}};
    QJsonArray faults;
    for (int ch = 0; ch < tq84::Channels; ++ch) {
        // Channels count from 1 in names, keys and the faults list, but from 0 in the reading's
        // arrays. A skipped channel appears nowhere, not even in faults.
        if (!names.exported(ch + 1))
            continue;
        const std::optional<int> t = r.ok() ? r.temps.tenths[ch] : std::nullopt;
        o.insert(QStringLiteral("ch%1").arg(ch + 1), t ? QJsonValue(tq84::Degrees(*t)) : QJsonValue(QJsonValue::Null));
        if (r.ok() && r.temps.fault[ch])
            faults.append(ch + 1);
    }
    o.insert(QStringLiteral("faults"), faults);
    // Seconds to milliseconds with one decimal: 0.01234 s becomes 123.4, rounds to 123 and is
    // written as 12.3.
    if (r.ok())
        o.insert(QStringLiteral("latency_ms"), std::round(r.seconds * 1e4) / 10);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Builds one channel's discovery config. Both availability topics must be spelled as
// collectorTopic() and topic() spell them. With mode "all", an entity is available while the
// collector and its station both say online, so the collector's single last will takes down all
// its entities at once. The identifiers come from prefix, place and station, not from the module,
// so a swapped module keeps its device and history.
QByteArray DiscoveryJson(const MqttConfig &cfg, const Place &at, const StationNames &names,
                         const std::optional<ModuleFacts> &facts, int channel)
{
    const QString base = StationTopic(cfg.prefix, at, names.station);
    const QString key = StationKey(cfg.prefix, at, names.station);
    const QString ch = QStringLiteral("ch%1").arg(channel);
    const QJsonArray availability{
        QJsonObject{{QStringLiteral("topic"),
                     QStringLiteral("%1/collector/%2/availability").arg(cfg.prefix, cfg.clientId)}},
        QJsonObject{{QStringLiteral("topic"), base + QStringLiteral("/availability")}}};
    QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{key}},
        {QStringLiteral("name"), names.name},
        {QStringLiteral("model"),
         facts ? QStringLiteral("TQ84 %1").arg(facts->sensor.toUpper()) : QStringLiteral("TQ84")}};
    // The module's random ID: what sits there now, not who the device is.
    if (facts)
        device.insert(QStringLiteral("serial_number"), QString::number(facts->id));
    const QJsonObject o{
        {QStringLiteral("name"), names.channelName(channel)},
        {QStringLiteral("unique_id"), key + QLatin1Char('_') + ch},
        {QStringLiteral("state_topic"), base + QStringLiteral("/state")},
        // A fault's null renders as None, which Home Assistant shows as unknown.
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.%1 }}").arg(ch)},
        {QStringLiteral("device_class"), QStringLiteral("temperature")},
        {QStringLiteral("state_class"), QStringLiteral("measurement")},
        {QStringLiteral("unit_of_measurement"), QStringLiteral("°C")},
        {QStringLiteral("suggested_display_precision"), 1},
        {QStringLiteral("availability"), availability},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("device"), device},
        {QStringLiteral("origin"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("tq84ctl export")},
                     {QStringLiteral("sw_version"), QStringLiteral(TQ84_VERSION)}}}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

MqttPublisher::MqttPublisher(const MqttConfig &cfg, std::function<void(const QString &)> say)
    : m_cfg(cfg), m_say(std::move(say))
{
}

MqttPublisher::~MqttPublisher()
{
    stop();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

QString MqttPublisher::collectorTopic() const
{
    return QStringLiteral("%1/collector/%2/availability").arg(m_cfg.prefix, m_cfg.clientId);
}

QString MqttPublisher::topic(const Station &s, const char *leaf) const
{
    return StationTopic(m_cfg.prefix, s.at, s.names.station) + QLatin1Char('/') + QLatin1String(leaf);
}

QString MqttPublisher::discoveryTopic(const Station &s, int channel) const
{
    return QStringLiteral("%1/sensor/%2/ch%3/config")
        .arg(m_cfg.discoveryPrefix, StationKey(m_cfg.prefix, s.at, s.names.station))
        .arg(channel);
}

// Leaves exactly one entry per channel, empty for a skipped one, so that sendDiscovery can index
// by channel number less one. Run it again whenever the names, the place or the facts change.
void MqttPublisher::makeDiscovery(Station &s)
{
    s.discovery.clear();
    for (int ch = 1; ch <= tq84::Channels; ++ch)
        s.discovery.push_back(s.names.exported(ch) ? DiscoveryJson(m_cfg, s.at, s.names, s.facts, ch) : QByteArray());
}

// The topic stays in m_forgotten even after it was sent, and onConnect repeats the removal on each
// connection. That way a station dropped during an outage is still cleared from the broker later.
void MqttPublisher::forgetTopic(const QString &topic)
{
    // An empty retained message removes the retained one.
    m_forgotten.insert(topic);
    send(topic, {}, StickyQos, true);
}

void MqttPublisher::forget(const Station &s)
{
    // Said offline first, for whoever watches it now, then removed.
    send(topic(s, "availability"), Offline, StickyQos, true);
    forgetTopic(topic(s, "state"));
    forgetTopic(topic(s, "availability"));
    if (!m_cfg.discoveryPrefix.isEmpty())
        for (int ch = 1; ch <= tq84::Channels; ++ch)
            forgetTopic(discoveryTopic(s, ch));
}

// Takes a live station's topics out of m_forgotten. If they stayed there, each new connection
// would first delete them, and Home Assistant would drop the entities just before getting them
// again.
void MqttPublisher::reclaim(const Station &s)
{
    m_forgotten.erase(topic(s, "state"));
    m_forgotten.erase(topic(s, "availability"));
    for (int ch = 1; ch <= tq84::Channels; ++ch) {
        if (s.names.exported(ch))
            m_forgotten.erase(discoveryTopic(s, ch));
        // Skipped now, perhaps named before: Home Assistant forgets it.
        else if (!m_cfg.discoveryPrefix.isEmpty())
            forgetTopic(discoveryTopic(s, ch));
    }
}

// Makes the given list the whole set of stations for this line; stations of other lines are left
// alone. A station that stays keeps its last state, online flag and facts, and gets new names and
// configs. reclaim() comes before sendStation(), so that nothing just sent is still marked for
// removal.
void MqttPublisher::setLine(const Place &at, const QList<StationNames> &stations)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_stations.begin(); it != m_stations.end();) {
        const bool kept = it->at.line == at.line && std::any_of(stations.begin(), stations.end(), [&](const StationNames &n) {
                              return n.station == it->names.station;
                          });
        if (it->at.line == at.line && !kept) {
            forget(*it);
            it = m_stations.erase(it);
        } else {
            ++it;
        }
    }
    for (const StationNames &names : stations) {
        Station *s = find(at.line, names.station);
        if (!s) {
            m_stations.push_back({});
            s = &m_stations.back();
        }
        s->at = at;
        s->names = names;
        makeDiscovery(*s);
        reclaim(*s);
        sendStation(*s);
    }
}

void MqttPublisher::removeLine(const QString &line)
{
    std::lock_guard lock(m_mutex);
    // The predicate also sends the removals. It runs exactly once per station, so each one is
    // forgotten once.
    std::erase_if(m_stations, [&](const Station &s) {
        if (s.at.line != line)
            return false;
        forget(s);
        return true;
    });
}

// Prepares the client and starts the thread; meant to be called once per object, as m_stopping
// stays set after a stop(). Will, credentials and TLS must be in place before the first connect,
// which the thread makes. A broker that is down is therefore no error here: run() reports it and
// retries. After a failure no thread runs, and the destructor frees m_mosq.
platform::Expected<> MqttPublisher::start()
{
    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });
    const auto fail = [](const QString &why) { return platform::Fail(why); };
    const QByteArray id = m_cfg.clientId.toUtf8();
    // The true asks for a clean session: the broker keeps none of this client's session between
    // connections, and onConnect sends everything again.
    m_mosq = mosquitto_new(id.constData(), true, this);
    if (!m_mosq)
        return fail(QStringLiteral("mqtt: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    // Our own thread runs the loop; publish() comes from the poll's.
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_connect_callback_set(m_mosq, onConnect);
    mosquitto_disconnect_callback_set(m_mosq, onDisconnect);
    mosquitto_publish_callback_set(m_mosq, onPublish);
    const QByteArray will = collectorTopic().toUtf8();
    // If the collector dies or its connection breaks, the broker itself publishes this offline. It
    // is retained, so later subscribers see it too.
    int rc = mosquitto_will_set(m_mosq, will.constData(), int(Offline.size()), Offline.constData(), StickyQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !m_cfg.username.isEmpty()) {
        const QByteArray user = m_cfg.username.toUtf8(), password = m_cfg.password.toUtf8();
        rc = mosquitto_username_pw_set(m_mosq, user.constData(),
                                       m_cfg.password.isEmpty() ? nullptr : password.constData());
    }
    if (rc != MOSQ_ERR_SUCCESS)
        return fail(QStringLiteral("mqtt: %1").arg(problemText(rc)));
    if (m_cfg.tls) {
        if (m_cfg.caFile.isEmpty()) {
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            // Looked at as the TLS library will read it: whole, and a file
            // (a named pipe would hang the start).
            if (const platform::Expected<QByteArray> ca = platform::ReadFileBounded(m_cfg.caFile, 1 << 20); !ca)
                return fail(QStringLiteral("--mqtt-ca %1").arg(ca.error()));
            const QByteArray path = QFile::encodeName(m_cfg.caFile);
            rc = mosquitto_tls_set(m_mosq, path.constData(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS)
            return fail(QStringLiteral("mqtt TLS set-up: %1").arg(problemText(rc)));
    }
    m_backoffMs = FirstBackoffMs;
    m_thread = std::thread([this] { run(); });
    return {};
}

MqttPublisher::Station *MqttPublisher::find(const QString &line, int station)
{
    for (Station &s : m_stations)
        if (s.names.station == station && s.at.line == line)
            return &s;
    return nullptr;
}

// Callers hold m_mutex, and m_say may be called with it held, so m_say must not call back into the
// publisher. Without a connection this returns and leaves mid untouched, so a caller that wants
// the message ID has to preset it to -1.
void MqttPublisher::send(const QString &topic, const QByteArray &payload, int qos, bool retain, int *mid)
{
    if (!m_connected)
        return;
    const QByteArray t = topic.toUtf8();
    const int rc =
        mosquitto_publish(m_mosq, mid, t.constData(), int(payload.size()), payload.constData(), qos, retain);
    if (mid && rc != MOSQ_ERR_SUCCESS)
        *mid = -1;
    // A connection that just went: everything retained goes out again on
    // the next one.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST)
        m_say(QStringLiteral("mqtt: %1 not published: %2").arg(topic, problemText(rc)));
}

void MqttPublisher::sendDiscovery(const Station &s)
{
    if (!m_cfg.discoveryPrefix.isEmpty())
        for (int ch = 1; ch <= tq84::Channels; ++ch)
            if (!s.discovery[ch - 1].isEmpty())
                send(discoveryTopic(s, ch), s.discovery[ch - 1], StickyQos, true);
}

// The config goes first, so a new entity is known before its availability and value arrive. The
// state is left out until there has been a reading.
void MqttPublisher::sendStation(const Station &s)
{
    sendDiscovery(s);
    send(topic(s, "availability"), s.online ? Online : Offline, StickyQos, true);
    if (!s.state.isEmpty())
        send(topic(s, "state"), s.state, StateQos, true);
}

// Call it before publish() for the same poll, or that state goes out without the module's ID.
// Unchanged facts still make the ID current again, but send nothing. A station not in the list is
// ignored.
void MqttPublisher::setFacts(const QString &line, int station, const ModuleFacts &facts)
{
    std::lock_guard lock(m_mutex);
    Station *s = find(line, station);
    if (!s)
        return;
    s->factsCurrent = true;
    // Another module on the station (a swap) is the same device with another
    // serial number: its configs are sent again, no one else's touched.
    const bool changed = !s->facts || s->facts->id != facts.id || s->facts->sensor != facts.sensor;
    s->facts = facts;
    if (!changed)
        return;
    makeDiscovery(*s);
    sendDiscovery(*s);
}

void MqttPublisher::publish(const QString &line, const Reading &r)
{
    std::lock_guard lock(m_mutex);
    Station *s = find(line, r.station);
    if (!s)
        return;
    // After a failed poll another module may be sitting there, so the known ID no longer counts.
    // Later good readings have a null id until setFacts() confirms it. The facts themselves stay,
    // for the discovery configs.
    if (!r.ok())
        s->factsCurrent = false;
    s->state = StateJson(s->factsCurrent && s->facts ? std::optional(s->facts->id) : std::nullopt, r, s->names);
    send(topic(*s, "state"), s->state, StateQos, true);
    // Availability once per change: every poll would only repeat it.
    if (s->online != r.ok()) {
        s->online = r.ok();
        send(topic(*s, "availability"), s->online ? Online : Offline, StickyQos, true);
    }
}

void MqttPublisher::onConnect(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (rc != 0) {
        // Cleared so that run() reports its retry after this refusal even if the problem reads the
        // same as the last one.
        p->m_lastProblem.clear();
        p->m_say(QStringLiteral("mqtt %1:%2 refused the connection: %3")
                     .arg(p->m_cfg.host)
                     .arg(p->m_cfg.port)
                     .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    // Setting m_connected and sending the stations happen under one lock. A concurrent publish()
    // either stores its state before, and it is sent here, or sends it itself afterwards; none is
    // missed or overtaken by an older one.
    std::lock_guard lock(p->m_mutex);
    p->m_connected = true;
    p->m_backoffMs = FirstBackoffMs;
    p->m_lastProblem.clear();
    p->m_say(QStringLiteral("mqtt: connected to %1:%2").arg(p->m_cfg.host).arg(p->m_cfg.port));
    p->send(p->collectorTopic(), Online, StickyQos, true);
    for (const QString &t : p->m_forgotten)
        p->send(t, {}, StickyQos, true);
    for (const Station &s : p->m_stations)
        p->sendStation(s);
}

void MqttPublisher::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    // The exchange tells a lost connection from an attempt that was never accepted. The latter is
    // left to run() to report.
    const bool was = p->m_connected.exchange(false);
    if (was && !p->m_stopping) {
        // Said here once; the loop does not say it again.
        p->m_lastProblem = rc == 0 ? QStringLiteral("closed") : problemText(rc, p->m_cfg.keepaliveS);
        p->m_say(QStringLiteral("mqtt: lost %1:%2 (%3); connecting again")
                     .arg(p->m_cfg.host)
                     .arg(p->m_cfg.port)
                     .arg(p->m_lastProblem));
    }
}

// The library calls this for other messages too; an ID that is not in m_farewell changes nothing.
void MqttPublisher::onPublish(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<MqttPublisher *>(self);
    std::lock_guard lock(p->m_ackMutex);
    std::erase(p->m_farewell, mid);
}

void MqttPublisher::waitBackoff()
{
    const int ms = m_backoffMs;
    std::unique_lock lock(m_mutex);
    // stop() sets m_stopping under the same mutex, so its wake-up cannot fall between the check
    // and the wait. A stop ends even a 30 s pause at once.
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
    m_backoffMs = std::min(ms * 2, LastBackoffMs);
}

// The outer loop makes one connection attempt per turn, the inner one serves it until it fails or
// a stop is done. m_mutex must not be held around mosquitto_loop(), since onConnect takes it. The
// 100 ms limit on each call is what lets a stop or a missing CONNACK be noticed on a quiet line.
void MqttPublisher::run()
{
    ::pthread_setname_np(::pthread_self(), "tq84-mqtt");
    using Clock = std::chrono::steady_clock;
    const QByteArray host = m_cfg.host.toUtf8();
    std::optional<Clock::time_point> farewellBy;
    bool disconnecting = false;
    while (!m_stopping) {
        int rc = mosquitto_connect_async(m_mosq, host.constData(), m_cfg.port, m_cfg.keepaliveS);
        QString problem;
        if (rc == MOSQ_ERR_SUCCESS) {
            const Clock::time_point started = Clock::now();
            for (;;) {
                rc = mosquitto_loop(m_mosq, 100, 1);
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                // A stop without a connection leaves at once. Otherwise it waits up to 2 s for the
                // acknowledgements, disconnects, and gives the socket up to 2 s more: about 4 s at
                // worst.
                if (m_stopping) {
                    if (!m_connected)
                        break;
                    if (!farewellBy)
                        farewellBy = Clock::now() + FarewellWait;
                    bool acknowledged;
                    {
                        std::lock_guard lock(m_ackMutex);
                        // Empty means acknowledged, not yet to be filled, because stop() fills the
                        // list before it sets m_stopping.
                        acknowledged = m_farewell.empty();
                    }
                    if (acknowledged || Clock::now() > *farewellBy) {
                        // Disconnected now, the loop runs until the socket is closed.
                        if (!disconnecting)
                            mosquitto_disconnect(m_mosq);
                        disconnecting = true;
                    }
                    if (Clock::now() > *farewellBy + FarewellWait)
                        break;
                } else if (!m_connected && Clock::now() - started > ConnackWait) {
                    // The loop's last result was success here, so the problem has to be named;
                    // problemText(rc) would have no error to tell.
                    problem = QStringLiteral("no answer within %1 s")
                                  .arg(std::chrono::duration_cast<std::chrono::seconds>(ConnackWait).count());
                    break;
                }
            }
        }
        if (m_stopping)
            break;
        if (problem.isEmpty())
            problem = problemText(rc, m_cfg.keepaliveS);
        // A long outage is reported once, not at each attempt, until the reason changes or a
        // connection is made.
        if (problem != m_lastProblem) {
            m_say(QStringLiteral("mqtt %1:%2: %3; trying again, after %4 s and up to every %5 s")
                      .arg(m_cfg.host)
                      .arg(m_cfg.port)
                      .arg(problem)
                      .arg(m_backoffMs / 1000.0)
                      .arg(LastBackoffMs / 1000));
            m_lastProblem = problem;
        }
        waitBackoff();
    }
}

// Does nothing if the thread never started or was already joined, so the destructor can call it
// after an explicit stop.
void MqttPublisher::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        // Held from sending until the ID is in m_farewell. Otherwise an acknowledgement could
        // arrive first, find nothing to erase, and leave an ID that run() waits for until the time
        // is up.
        std::lock_guard acks(m_ackMutex);
        // A clean disconnect sends no last will: say it ourselves.
        const auto farewell = [&](const QString &t) {
            int mid = -1;
            send(t, Offline, StickyQos, true, &mid);
            if (mid >= 0)
                m_farewell.push_back(mid);
        };
        if (m_connected) {
            for (const Station &s : m_stations)
                farewell(topic(s, "availability"));
            farewell(collectorTopic());
        }
        m_stopping = true;
    }
    m_wake.notify_all();
    // Both locks are released by now. The thread's callbacks and its backoff need them, so joining
    // with either held could hang.
    m_thread.join();
}

} // namespace exporter

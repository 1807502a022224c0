#pragma once
// The collector's readings on an MQTT broker, for Home Assistant, Node-RED
// and the like (libmosquitto, on a thread of its own so that a slow or absent
// broker never holds up the line).
//
//   <station>/state              one JSON per poll: {"time", "station", "id",
//                                "status", "ch1" ... "ch8" (null: fault or no
//                                answer), "faults", "latency_ms"}; retained, QoS 0
//   <station>/availability       online while the station answers; retained, QoS 1
//   <prefix>/collector/<client>/availability
//                                online while the collector runs; the broker's
//                                last will sets it offline; retained, QoS 1
//   <discovery>/sensor/<key>/ch<n>/config
//                                Home Assistant discovery, one temperature
//                                sensor per channel; retained, QoS 1
//
// <station> is <prefix>/<site>/<line>/<n> and <key> the same joined by '_'
// (Names.h): where the module sits, never its random ID, which is "id" in the
// state and the device's serial number. The device is named by the station's
// name and each sensor by its channel's; a skipped channel has neither a key
// in the state nor a config. Every station has its topics from the start,
// offline until it answers. After the broker comes back every retained topic
// is published again. One connection carries every line of a site; a station
// or channel no longer collected has its retained topics emptied, which is
// how Home Assistant is told to forget it.

#include "export/Names.h"
#include "export/Reading.h"
#include "platform/Expected.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

struct mosquitto;

namespace exporter {

struct MqttConfig
{
    QString host;
    int port = 1883;
    bool tls = false;
    QString caFile; // TLS: the broker's CA; empty: the system's
    QString username, password;
    QString clientId;
    QString prefix = QStringLiteral("tq84");
    QString discoveryPrefix = QStringLiteral("homeassistant"); // empty: no discovery configs
    int keepaliveS = 30;
};

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883) into cfg, or
// why not. A user or password in the address is refused: the process's
// arguments are visible to every user of the machine.
platform::Expected<> ParseMqttUrl(const QString &url, MqttConfig &cfg);
// A credentials file: "username=NAME" and "password=SECRET" lines, # comments.
platform::Expected<> ReadMqttCredentials(const QString &path, MqttConfig &cfg);
// A prefix of topics: not empty, no wildcard, no leading or trailing slash.
bool ValidTopicPrefix(const QString &prefix);
// A client ID: a name without '/', '+' or '#'.
bool ValidClientId(const QString &id);
// The default client ID: tq84-export-<site>-<line>; a whole site's
// collector (no line) tq84-export-<site>.
QString DefaultClientId(const Place &at);

// The payloads, for the publisher and for whoever checks them. id: the
// module's, when its settings were read since it last failed to answer.
QByteArray StateJson(std::optional<quint16> id, const Reading &r, const StationNames &names);
// facts: the module's last known, if any.
QByteArray DiscoveryJson(const MqttConfig &cfg, const Place &at, const StationNames &names,
                         const std::optional<ModuleFacts> &facts, int channel);

class MqttPublisher
{
public:
    // say: one line for the user (connected, lost, why it fails); called from
    // the publisher's thread too.
    MqttPublisher(const MqttConfig &cfg, std::function<void(const QString &)> say);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Sets the client up and starts connecting, or says why the set-up
    // itself is wrong (a CA file that does not load ...). A broker that does
    // not answer is not an error: it is tried again and again.
    platform::Expected<> start();
    // A line's stations, published from now on (offline until they answer).
    // A line given again takes its new names and place; its stations that
    // are gone from it are forgotten, as removeLine does.
    void setLine(const Place &at, const QList<StationNames> &stations);
    // The line's stations forgotten: their retained topics emptied.
    void removeLine(const QString &line);
    void setFacts(const QString &line, int station, const ModuleFacts &facts);
    void publish(const QString &line, const Reading &r);
    // Says offline for the collector and every station, and disconnects.
    void stop();

    bool connected() const { return m_connected; }
    QString collectorTopic() const;

private:
    struct Station
    {
        Place at;
        StationNames names;
        std::optional<ModuleFacts> facts; // the last known: the device keeps it while the station is down
        bool factsCurrent = false;         // read since the station last failed
        std::vector<QByteArray> discovery; // one per channel; empty for a skipped one
        QByteArray state;
        bool online = false;
    };
    Station *find(const QString &line, int station);
    QString topic(const Station &s, const char *leaf) const;
    QString discoveryTopic(const Station &s, int channel) const;
    void makeDiscovery(Station &s);
    // With m_mutex held: a station's retained topics emptied, now and after
    // every reconnection, until a station takes them again.
    void forget(const Station &s);
    void forgetTopic(const QString &topic);
    void reclaim(const Station &s);
    // With m_mutex held; only while connected.
    void send(const QString &topic, const QByteArray &payload, int qos, bool retain, int *mid = nullptr);
    void sendStation(const Station &s);
    void sendDiscovery(const Station &s);

    void run();
    void waitBackoff();
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);

    MqttConfig m_cfg;
    std::function<void(const QString &)> m_say;
    mosquitto *m_mosq = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_connected{false};
    std::atomic<int> m_backoffMs{0};
    QString m_lastProblem; // said once until it changes; the thread's own

    std::mutex m_mutex; // the stations, and the order of what is sent
    std::condition_variable m_wake;
    std::vector<Station> m_stations;
    std::set<QString> m_forgotten; // topics emptied on every connection

    // The offline words of a stop, until the broker has them: closing with
    // its acknowledgements unread would reset the connection and lose them.
    std::mutex m_ackMutex;
    std::vector<int> m_farewell;
};

} // namespace exporter

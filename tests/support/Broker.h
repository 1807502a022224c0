#pragma once
// A real Mosquitto broker for a test, on a free loopback port with a
// configuration of its own, and a subscriber that records what arrives with
// the flags the publisher set. Both stop with the object.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <mutex>
#include <optional>

struct mosquitto;

// A loopback TCP port nobody listens on right now.
int FreeLoopbackPort();
// A TCP connection to the loopback port; -1 when there is none. With wait
// false it is only begun: one the backlog holds back is held all the same.
int ConnectLoopback(int port, bool wait = true);

// GET http://127.0.0.1:port/path; the body, or nullopt when no whole answer came.
std::optional<QByteArray> HttpGet(int port, const QByteArray &path = "/metrics", int timeoutMs = 5000);

class MosquittoBroker
{
public:
    // extraConfig: further lines of mosquitto.conf (a password file, TLS ...).
    explicit MosquittoBroker(const QStringList &extraConfig = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // Starts it (again, on the same port); false when it does not listen in time.
    bool start(int timeoutMs = 5000);
    // SIGTERM to its own pid, and wait.
    void stop();
    bool isRunning() const { return m_proc.state() != QProcess::NotRunning; }
    int port() const { return m_port; }
    qint64 pid() const { return m_proc.processId(); }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port); }
    QString log() const;
    QString dir() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QStringList m_extra;
    int m_port = 0;
    QProcess m_proc;
};

struct MqttMessage
{
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
};

// Subscribes to everything, MQTT 5 with "retain as published", so that a
// live message shows the retain flag its publisher gave.
class MqttWatcher
{
public:
    explicit MqttWatcher(int port);
    ~MqttWatcher();
    MqttWatcher(const MqttWatcher &) = delete;
    MqttWatcher &operator=(const MqttWatcher &) = delete;

    bool isSubscribed() const { return m_subscribed; }
    QList<MqttMessage> messages() const;
    // The latest message on topic, if any came.
    std::optional<MqttMessage> last(const QString &topic) const;
    void clear();
    // Waits until a message for which match holds has come (from the start,
    // or since clear()); that message.
    std::optional<MqttMessage> waitFor(const std::function<bool(const MqttMessage &)> &match, int timeoutMs = 10000);
    std::optional<MqttMessage> waitFor(const QString &topic, int timeoutMs = 10000);
    // When each message came: steady clock, nanoseconds.
    QList<qint64> arrivals() const;
    // Publishes payload retained (QoS 1), as an earlier publisher left it;
    // true once it came back from the broker.
    bool publishRetained(const QString &topic, const QByteArray &payload, int timeoutMs = 5000);

private:
    static void onMessage(mosquitto *, void *self, const struct mosquitto_message *m);
    static void onSubscribe(mosquitto *, void *self, int, int, const int *);
    mosquitto *m_mosq = nullptr;
    mutable std::mutex m_mutex;
    QList<MqttMessage> m_messages;
    QList<qint64> m_arrivals;
    bool m_subscribed = false;
};

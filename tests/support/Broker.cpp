/*
 * Runs a Mosquitto broker as a child process, records its traffic through an MQTT 5 client, and
 * holds the loopback socket and HTTP helpers. start() picks a port, writes a configuration,
 * launches the program and connects repeatedly until the port answers. MqttWatcher's callbacks run
 * on the client library's network thread and append to lists that the test thread copies or
 * searches under a mutex. The waits poll with short sleeps, so they need no event loop.
 */
#include "Broker.h"

#include "HttpAttack.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

int ConnectLoopback(int port, bool wait)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    const sockaddr_in a = loopback(port);
    // Without wait the socket is non-blocking, and EINPROGRESS counts as success: the connection
    // goes on in the background. The caller owns the returned descriptor and must close it.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && (wait || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname() reads back. The socket
// is closed before returning, so nothing reserves the port for the caller. 0 means failure.
int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const sockaddr_in any = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0) {
        ::close(fd);
        return 0;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int port = ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
    ::close(fd);
    return port;
}

std::optional<QByteArray> HttpGet(int port, const QByteArray &path, int timeoutMs)
{
    const QByteArray reply =
        HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", timeoutMs);
    const qsizetype body = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/1.1 200") || body < 0)
        return std::nullopt;
    const QByteArray head = reply.left(body).toLower();
    const QByteArray content = reply.mid(body + 4);
    // The exposer sends a Content-Length; anything shorter was cut off.
    const qsizetype at = head.indexOf("content-length:");
    // 15 is the length of "content-length:". A head that says 120 with 80 bytes of body gives
    // nullopt; a reply without the header is taken as it came.
    if (at >= 0 && head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong() != content.size())
        return std::nullopt;
    return content;
}

MosquittoBroker::MosquittoBroker(const QStringList &extraConfig) : m_extra(extraConfig)
{
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_LINUX
    // The kernel sends the broker SIGTERM when the thread that started it dies, so a crashed test
    // leaves no broker behind.
    m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

bool MosquittoBroker::start(int timeoutMs)
{
    if (isRunning())
        return true;
    // Another process may take a free port between our look and the
    // broker's bind: a few tries with a new one before the port is fixed.
    // A restart keeps the port its clients know.
    const bool restart = m_port != 0;
    // restart was settled before the loop, so the port drawn by the first attempt does not turn a
    // first start into a restart. timeoutMs counts for each attempt: with 5000, five failing ones
    // can take 25 s and more.
    for (int attempt = 0; attempt < (restart ? 1 : 5); ++attempt) {
        if (!restart || attempt > 0)
            m_port = FreeLoopbackPort();
        QFile conf(m_dir.filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // Retained messages die with the process, as after a broker's restart
        // without persistence: whatever comes back was published again.
        // Started by root, the broker would become the user mosquitto, who
        // cannot read the test's files.
        const passwd *me = ::getpwuid(::getuid());
        QByteArray text = QStringLiteral("listener %1 127.0.0.1\npersistence false\nlog_dest stdout\n"
                                         "log_type error\nlog_type warning\nlog_type notice\nuser %2\n")
                              .arg(m_port)
                              .arg(QString::fromLocal8Bit(me ? me->pw_name : "mosquitto"))
                              .toUtf8();
        // Extra lines that mention allow_anonymous settle it themselves, so a test with a password
        // file does not get a second, contradicting line.
        if (!m_extra.join(u'\n').contains(QLatin1String("allow_anonymous")))
            text += "allow_anonymous true\n";
        text += m_extra.join(u'\n').toUtf8() + '\n';
        if (conf.write(text) != text.size() || !conf.flush())
            return false;
        conf.close();
        m_proc.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf.fileName()});
        // A program that cannot be launched at all fails the same way on another port, so there is
        // no further attempt.
        if (!m_proc.waitForStarted(timeoutMs))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs && isRunning()) {
            const int fd = ConnectLoopback(m_port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            QThread::msleep(20);
        }
        if (isRunning())
            stop();
    }
    return false;
}

void MosquittoBroker::stop()
{
    if (!isRunning())
        return;
    m_proc.terminate();
    if (!m_proc.waitForFinished(5000)) {
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }
}

QString MosquittoBroker::log() const
{
    // Reading empties the buffer, so a call returns just what came since the one before. That is
    // also why the const is cast away.
    return QString::fromLocal8Bit(const_cast<QProcess &>(m_proc).readAll());
}

MqttWatcher::MqttWatcher(int port)
{
    mosquitto_lib_init();
    m_mosq = mosquitto_new(nullptr, true, this);
    if (!m_mosq)
        return;
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Version and callbacks are set before the network thread starts, so the subscription's
    // acknowledgement and the first retained messages find them in place.
    mosquitto_message_callback_set(m_mosq, onMessage);
    mosquitto_subscribe_callback_set(m_mosq, onSubscribe);
    if (mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        return;
    if (mosquitto_subscribe_v5(m_mosq, nullptr, "#", 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) !=
        MOSQ_ERR_SUCCESS)
        return;
    if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS)
        return;
    QElapsedTimer clock;
    clock.start();
    // The constructor reports no error: a failed step above, or no acknowledgement within 5 s,
    // shows as isSubscribed() being false.
    while (!isSubscribed() && clock.elapsed() < 5000)
        QThread::msleep(5);
}

MqttWatcher::~MqttWatcher()
{
    if (!m_mosq)
        return;
    // The order matters: loop_stop without force waits for the network thread, which ends because
    // of the disconnect. The client is destroyed last, as the thread uses it until then.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
}

void MqttWatcher::onSubscribe(mosquitto *, void *self, int, int, const int *)
{
    auto *w = static_cast<MqttWatcher *>(self);
    std::lock_guard lock(w->m_mutex);
    w->m_subscribed = true;
}

void MqttWatcher::onMessage(mosquitto *, void *self, const mosquitto_message *m)
{
    auto *w = static_cast<MqttWatcher *>(self);
    // Taken before the lock, so waiting for a reader of the lists does not make the message look
    // later than it was.
    const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    MqttMessage msg{QString::fromUtf8(m->topic),
                    QByteArray(static_cast<const char *>(m->payload), m->payloadlen), m->qos, m->retain};
    std::lock_guard lock(w->m_mutex);
    // Both lists grow and are cleared under one lock, so entry i of m_arrivals belongs to entry i
    // of m_messages.
    w->m_messages << msg;
    w->m_arrivals << now;
}

QList<MqttMessage> MqttWatcher::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

QList<qint64> MqttWatcher::arrivals() const
{
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

std::optional<MqttMessage> MqttWatcher::last(const QString &topic) const
{
    std::lock_guard lock(m_mutex);
    for (qsizetype i = m_messages.size() - 1; i >= 0; --i)
        if (m_messages[i].topic == topic)
            return m_messages[i];
    return std::nullopt;
}

void MqttWatcher::clear()
{
    std::lock_guard lock(m_mutex);
    m_messages.clear();
    m_arrivals.clear();
}

std::optional<MqttMessage> MqttWatcher::waitFor(const std::function<bool(const MqttMessage &)> &match,
                                                int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    do {
        {
            // match runs with the mutex held. It must not call messages(), last() or another
            // locking method of this object: std::mutex is not recursive.
            std::lock_guard lock(m_mutex);
            for (const MqttMessage &m : m_messages)
                if (match(m))
                    return m;
        }
        QThread::msleep(10);
    } while (clock.elapsed() < timeoutMs);
    return std::nullopt;
}

std::optional<MqttMessage> MqttWatcher::waitFor(const QString &topic, int timeoutMs)
{
    return waitFor([&](const MqttMessage &m) { return m.topic == topic; }, timeoutMs);
}

bool MqttWatcher::publishRetained(const QString &topic, const QByteArray &payload, int timeoutMs)
{
    const QByteArray t = topic.toUtf8();
    if (!m_mosq || mosquitto_publish(m_mosq, nullptr, t.constData(), int(payload.size()), payload.constData(), 1, true) !=
                       MOSQ_ERR_SUCCESS)
        return false;
    // The watcher's own subscription brings the message back. Without "retain as published" this
    // live copy would arrive with the flag cleared and not match.
    return waitFor([&](const MqttMessage &m) { return m.topic == topic && m.payload == payload && m.retain; }, timeoutMs)
        .has_value();
}

#include "export/Http.h"

#include <civetweb.h>
#include <prometheus/text_serializer.h>

#include <QRegularExpression>

#include <pthread.h>

namespace exporter {

std::optional<std::string> ListenAddress(const QString &text, QString *error)
{
    // The server binds numeric addresses only.
    static const QRegularExpression form(
        QStringLiteral("^(?:(\\d{1,3}(?:\\.\\d{1,3}){3}|\\[[0-9A-Fa-f:.]+\\]):)?(\\d{1,5})$"));
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch() || m.captured(2).toInt() > 65535)
        return fail(QStringLiteral("--prometheus takes [ADDRESS:]PORT with an IPv4 address (9184, 0.0.0.0:9184, "
                                   "192.168.1.20:9184), not %1")
                        .arg(text));
    // Debian's civetweb is built without IPv6.
    if (m.captured(1).startsWith(u'[') && !mg_check_feature(8))
        return fail(QStringLiteral("--prometheus %1: this build's HTTP server (civetweb) has no IPv6; give an IPv4 "
                                   "address, 0.0.0.0:PORT for every one")
                        .arg(text));
    // A bare port listens on loopback only: the readings leave the machine
    // when the user says so.
    const QString host = m.captured(1).isEmpty() ? QStringLiteral("127.0.0.1") : m.captured(1);
    return QStringLiteral("%1:%2").arg(host).arg(m.captured(2).toInt()).toStdString();
}

MetricsServer::MetricsServer(std::shared_ptr<LineMetrics> line) : m_line(std::move(line))
{
    m_line->onChange([this] {
        {
            std::lock_guard lock(m_mutex);
            m_changed = true;
        }
        m_wake.notify_one();
    });
    refresh();
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tq84-metrics");
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_changed || m_stopping; });
            if (m_stopping)
                return;
            lock.unlock();
            refresh();
            lock.lock();
            // Changes that come meanwhile wait for the next text.
            m_wake.wait_for(lock, std::chrono::milliseconds(RefreshMs), [this] { return m_stopping; });
        }
    });
}

MetricsServer::~MetricsServer()
{
    if (m_ctx)
        mg_stop(m_ctx);
    m_line->onChange({});
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void MetricsServer::refresh()
{
    {
        std::lock_guard lock(m_mutex);
        m_changed = false;
    }
    auto text = std::make_shared<const std::string>(prometheus::TextSerializer().Serialize(m_line->Collect()));
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

int MetricsServer::handle(mg_connection *conn, void *self)
{
    auto *server = static_cast<MetricsServer *>(self);
    std::shared_ptr<const std::string> line;
    {
        std::lock_guard lock(server->m_mutex);
        line = server->m_text;
    }
    const std::string process = prometheus::TextSerializer().Serialize(server->m_process.Collect());
    // One write: the head alone in a segment of its own waits for its
    // acknowledgement before the body may follow.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                        "Content-Length: " +
                        std::to_string(line->size() + process.size()) + "\r\nConnection: close\r\n\r\n";
    reply.reserve(reply.size() + line->size() + process.size());
    reply += *line;
    reply += process;
    // A scraper that went away is its own loss; nothing here to tell.
    mg_write(conn, reply.data(), reply.size());
    return 200;
}

bool MetricsServer::listen(const std::string &address, QString *error)
{
    static std::once_flag library;
    std::call_once(library, [] { mg_init_library(0); });
    const char *options[] = {"listening_ports", address.c_str(), "num_threads", "2", "tcp_nodelay", "1", nullptr};
    mg_callbacks callbacks{};
    mg_init_data init{&callbacks, this, options};
    char why[256] = "";
    unsigned code = 0;
    mg_error_data failure{&code, why, sizeof why};
    m_ctx = mg_start2(&init, &failure);
    if (!m_ctx) {
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2")
                         .arg(QString::fromStdString(address), QString::fromLocal8Bit(why));
        return false;
    }
    mg_set_request_handler(m_ctx, "/metrics$", handle, this);
    mg_server_port ports[4]{};
    const int n = mg_get_server_ports(m_ctx, 4, ports);
    m_port = n > 0 ? ports[0].port : 0;
    return true;
}

} // namespace exporter

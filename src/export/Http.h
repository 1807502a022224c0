#pragma once
// The collector's HTTP endpoint, /metrics.

#include "platform/Expected.h"
#include "export/Metrics.h"
#include "export/WebConfig.h"

#include <QString>

#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct mg_connection;
struct mg_context;

namespace exporter {

// "9184" (loopback), "0.0.0.0:9184", "192.168.1.20:9184" (and "[::1]:9184"
// where civetweb has IPv6) into the address the server listens on; why not
// for anything else. Port 0 takes any free one.
platform::Expected<std::string> ListenAddress(const QString &text);

// The HTTP endpoint /metrics (civetweb, the server prometheus-cpp's own
// exposer runs on). The line's text is made by prometheus-cpp's serializer
// on a thread of its own after the readings change, at most every
// RefreshMs, so that a scrape only sends it: made on every scrape, as the
// exposer does, it took most of a millisecond for eight stations. The
// process's few lines are made fresh for each scrape.
//
// civetweb gives each connection a thread from its first byte to its last,
// so a client that sends nothing, or a byte at a time, holds one: there are
// threads for a few hundred such clients besides the scrapers, and every
// request and every kept-alive wait ends after a few seconds. Past the
// threads, the queue and the listen backlog, connections wait in the kernel.
class MetricsServer
{
public:
    static constexpr int RefreshMs = 50;
    static constexpr int Threads = 400;
    static constexpr int RequestTimeoutMs = 3000, KeepAliveMs = 2000;

    explicit MetricsServer(std::vector<std::shared_ptr<LineMetrics>> lines);
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Listens on address (ListenAddress's form), with web's TLS and users, or
    // says why it cannot.
    platform::Expected<> listen(const std::string &address, const WebConfig &web);
    // The port it listens on (the one it got for port 0); 0 before listen.
    int port() const { return m_port; }
    // The lines served from now on: a site's file read again.
    void setLines(std::vector<std::shared_ptr<LineMetrics>> lines);

private:
    static int handle(struct mg_connection *conn, void *self);
    static int initTls(void *sslContext, void *self);
    static void closing(const struct mg_connection *conn);
    bool authorized(struct mg_connection *conn);
    void refresh();
    void changed();

    std::mutex m_linesMutex;
    std::vector<std::shared_ptr<LineMetrics>> m_lines;
    ProcessMetrics m_process;
    WebConfig m_web;
    struct mg_context *m_ctx = nullptr;
    int m_port = 0;
    QString m_tlsError;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_changed = true, m_stopping = false;
    std::shared_ptr<const std::string> m_text;
    // Digests of Authorization headers bcrypt has passed: a scrape every few
    // seconds would otherwise cost a bcrypt round each.
    std::map<std::string, std::string> m_passed; // user to digest of the header
    std::thread m_thread;
};

} // namespace exporter

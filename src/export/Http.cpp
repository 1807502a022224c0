/*
 * Serves the lines' metrics over HTTP from a text prepared ahead of the scrapes. A change in a
 * line reaches changed(), which raises a flag and wakes the server's own thread; that thread runs
 * refresh(), which collects, merges and serializes the lines and swaps in the new text for
 * handle() to send. m_linesMutex guards the list of lines, m_mutex the flags, the text and the
 * passed logins, and neither is held while the other is taken. listen() stores the configuration
 * before it starts civetweb, because the callbacks read it without a lock.
 */
#include "export/Http.h"

#include <civetweb.h>
#include <prometheus/text_serializer.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <dlfcn.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace exporter {

platform::Expected<std::string> ListenAddress(const QString &text)
{
    using platform::Fail;
    // The server binds numeric addresses only.
    static const QRegularExpression form(
        QStringLiteral("^(?:(\\d{1,3}(?:\\.\\d{1,3}){3}|\\[[0-9A-Fa-f:.]+\\]):)?(\\d{1,5})$"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch() || m.captured(2).toInt() > 65535)
        return Fail(QStringLiteral("--prometheus takes [ADDRESS:]PORT with an IPv4 address (9184, 0.0.0.0:9184, "
                                   "192.168.1.20:9184), not %1")
                        .arg(text));
    // Debian's civetweb is built without IPv6.
    if (m.captured(1).startsWith(u'[') && !mg_check_feature(8))
        return Fail(QStringLiteral("--prometheus %1: this build's HTTP server (civetweb) has no IPv6; give an IPv4 "
                                   "address, 0.0.0.0:PORT for every one")
                        .arg(text));
    // A bare port listens on loopback only: the readings leave the machine
    // when the user says so.
    const QString host = m.captured(1).isEmpty() ? QStringLiteral("127.0.0.1") : m.captured(1);
    return QStringLiteral("%1:%2").arg(host).arg(m.captured(2).toInt()).toStdString();
}

// The lines are set before the thread starts, so setLines makes the first text here and m_text is
// not null by the time a scrape can ask for it.
MetricsServer::MetricsServer(std::vector<std::shared_ptr<LineMetrics>> lines)
{
    setLines(std::move(lines));
    m_thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "tq84-metrics");
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_changed || m_stopping; });
            if (m_stopping)
                return;
            // refresh() locks m_mutex itself, so it has to be free here. The pause after it bounds
            // the rate: with changes at 0, 10 and 20 ms the first is taken up at once and the
            // others share the text made RefreshMs later.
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
    // The server goes first: mg_stop waits for civetweb's threads, so none is left in handle()
    // when the text and the mutexes go. The lines are then detached, and the thread, which may be
    // pausing, is woken by m_stopping and joined.
    if (m_ctx)
        mg_stop(m_ctx);
    setLines({});
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void MetricsServer::changed()
{
    {
        std::lock_guard lock(m_mutex);
        m_changed = true;
    }
    m_wake.notify_one();
}

// The old lines lose their callback before the new ones get theirs, so a line that is in both
// lists ends up attached. Until the constructor has started the thread the text is made right
// here; later the thread is told.
void MetricsServer::setLines(std::vector<std::shared_ptr<LineMetrics>> lines)
{
    {
        std::lock_guard lock(m_linesMutex);
        for (const std::shared_ptr<LineMetrics> &l : m_lines)
            l->onChange({});
        m_lines = std::move(lines);
        for (const std::shared_ptr<LineMetrics> &l : m_lines)
            l->onChange([this] { changed(); });
    }
    if (!m_thread.joinable())
        refresh();
    else
        changed();
}

// The flag is cleared before the lines are read: a change that comes during the collecting raises
// it again and leads to another text, where clearing it afterwards would drop that change.
// Serializing is done under neither lock, and only the pointer is exchanged under m_mutex, so
// scrapes do not wait for it.
void MetricsServer::refresh()
{
    {
        std::lock_guard lock(m_mutex);
        m_changed = false;
    }
    std::vector<std::vector<prometheus::MetricFamily>> lines;
    {
        std::lock_guard lock(m_linesMutex);
        for (const std::shared_ptr<LineMetrics> &l : m_lines)
            lines.push_back(l->Collect());
    }
    auto text = std::make_shared<const std::string>(prometheus::TextSerializer().Serialize(MergeFamilies(std::move(lines))));
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

namespace {

// Compares whole list items without regard to case: "Upgrade, Keep-Alive" holds keep-alive,
// "keep-alive-x" does not. No header means no token.
bool hasToken(const char *header, const char *token)
{
    if (!header)
        return false;
    const QList<QByteArray> parts = QByteArray(header).split(',');
    return std::any_of(parts.begin(), parts.end(),
                       [&](const QByteArray &p) { return p.trimmed().compare(token, Qt::CaseInsensitive) == 0; });
}

// The whole reply in one write: a head alone in a segment of its own waits
// for its acknowledgement before the body may follow. A HEAD gets the head
// a GET would.
void reply(mg_connection *conn, const char *status, const std::string &headers, const std::string &body,
           const std::string *more = nullptr)
{
    const mg_request_info *ri = mg_get_request_info(conn);
    const bool head = std::strcmp(ri->request_method, "HEAD") == 0;
    const char *connection = mg_get_header(conn, "Connection");
    // civetweb keeps a connection as HTTP says to; the reply says the same.
    const bool keep = std::strcmp(ri->http_version, "1.1") == 0 ? !hasToken(connection, "close")
                                                                 : hasToken(connection, "keep-alive");
    if (!keep)
        mg_disable_connection_keep_alive(conn);
    const size_t length = body.size() + (more ? more->size() : 0);
    std::string text = std::string("HTTP/") + ri->http_version + ' ' + status + "\r\n" + headers +
                       "Content-Length: " + std::to_string(length) +
                       (keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    if (!head) {
        text.reserve(text.size() + length);
        text += body;
        if (more)
            text += *more;
    }
    // A client that went away is its own loss; nothing here to tell.
    mg_write(conn, text.data(), text.size());
}

// The libraries civetweb takes for OpenSSL (src/export/shim), from beside
// this program, before civetweb asks for them by name.
platform::Expected<> loadTlsShims()
{
    const QString dir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    for (const char *name : {"libtq84-civetweb-crypto.so", "libtq84-civetweb-ssl.so"}) {
        const QString path = dir + u'/' + QLatin1String(name);
        // RTLD_GLOBAL lets libraries loaded later find these symbols, and RTLD_NOW makes an
        // unresolved one fail here with a message. The handles are not closed, so the libraries
        // stay loaded.
        if (!::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_GLOBAL))
            return platform::Fail(QStringLiteral("TLS needs %1: %2 (reinstall the tq84 package)")
                                      .arg(path, QString::fromLocal8Bit(::dlerror())));
    }
    return {};
}

} // namespace

// Without configured users every request passes. Otherwise the decoded user:password pair is
// looked up among the digests that passed before, and only a pair not found there goes to
// CheckPassword, with m_mutex free so that a slow check holds up neither the other requests nor
// refresh().
bool MetricsServer::authorized(mg_connection *conn)
{
    if (m_web.users.empty())
        return true;
    const char *header = mg_get_header(conn, "Authorization");
    if (!header || qstrnicmp(header, "Basic ", 6) != 0)
        return false;
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray(header + 6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    // The first colon ends the user, so a password may hold colons: ann:a:b is user ann with
    // password a:b. A failed decoding gives -1, as a missing colon does.
    const qsizetype colon = decoded ? decoded.decoded.indexOf(':') : -1;
    // crypt(3) would end the password at a NUL and take what is before it.
    if (colon < 0 || decoded.decoded.contains('\0'))
        return false;
    const std::string user = decoded.decoded.left(colon).toStdString(),
                      password = decoded.decoded.mid(colon + 1).toStdString();
    const std::string digest = QCryptographicHash::hash(decoded.decoded, QCryptographicHash::Sha256).toStdString();
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_passed.find(user);
        if (it != m_passed.end() && it->second == digest)
            return true;
    }
    if (!CheckPassword(m_web, user, password))
        return false;
    // One digest a user, stored only after a pass: a new password replaces the old digest, and a
    // wrong one is checked in full each time.
    std::lock_guard lock(m_mutex);
    m_passed[user] = digest;
    return true;
}

// Access is tested before the path and the path before the method, so an unauthorized request gets
// 401 whatever it asks for and a POST to an unknown path gets 404. The returned status tells
// civetweb that the request has been answered; 0 would pass it on.
int MetricsServer::handle(mg_connection *conn, void *self)
{
    auto *server = static_cast<MetricsServer *>(self);
    const mg_request_info *ri = mg_get_request_info(conn);
    const std::string_view method = ri->request_method, path = ri->local_uri ? ri->local_uri : "";
    const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
    if (!server->authorized(conn)) {
        reply(conn, "401 Unauthorized", text + "WWW-Authenticate: Basic realm=\"tq84\", charset=\"UTF-8\"\r\n",
              "401 Unauthorized\n");
        return 401;
    }
    if (path != "/metrics" && path != "/") {
        reply(conn, "404 Not Found", text, "404 Not Found: the metrics are at /metrics\n");
        return 404;
    }
    if (method != "GET" && method != "HEAD") {
        reply(conn, "405 Method Not Allowed", text + "Allow: GET, HEAD\r\n", "405 Method Not Allowed\n");
        return 405;
    }
    if (path == "/") {
        reply(conn, "200 OK", text, "TQ84 collector: the metrics are at /metrics\n");
        return 200;
    }
    // The copied pointer keeps this text alive while it is sent, even if refresh() puts another in
    // its place.
    std::shared_ptr<const std::string> line;
    {
        std::lock_guard lock(server->m_mutex);
        line = server->m_text;
    }
    const std::string process = prometheus::TextSerializer().Serialize(server->m_process.Collect());
    reply(conn, "200 OK", "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n", *line, &process);
    return 200;
}

// civetweb closes a connection whose request is "OPTIONS *" or an absolute
// URI of another host without a word; its last moment is the one left to
// answer it in.
void MetricsServer::closing(const mg_connection *c)
{
    auto *conn = const_cast<mg_connection *>(c);
    const mg_request_info *ri = mg_get_request_info(conn);
    if (!ri || !ri->request_method || !ri->request_uri || !ri->http_version || ri->local_uri)
        return;
    const std::string_view method = ri->request_method, uri = ri->request_uri, version = ri->http_version;
    const bool star = uri == "*", absolute = uri.starts_with("http://") || uri.starts_with("https://");
    // Only requests civetweb took whole and left unanswered: for others it
    // has said what was wrong.
    static const std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"};
    if ((!star && !absolute) || (version != "1.0" && version != "1.1") ||
        std::find(std::begin(methods), std::end(methods), method) == std::end(methods))
        return;
    std::string status = "200 OK", head = "Allow: GET, HEAD\r\n", body;
    // OPTIONS * gets 200 with Allow and an empty body, * with another method 400, an absolute URI
    // 421.
    if (!star || method != "OPTIONS") {
        status = star ? "400 Bad Request" : "421 Misdirected Request";
        head = "Content-Type: text/plain; charset=utf-8\r\n";
        body = star ? "* is for OPTIONS alone.\n" : "This server is not the one the URI names.\n";
    }
    const std::string text = "HTTP/" + std::string(version) + ' ' + status + "\r\n" + head +
                             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                             body;
    mg_write(conn, text.data(), text.size());
}

// civetweb calls this from mg_start2 with the pointer listen() gave it. 1 says that the context is
// fully set up, so civetweb loads no certificate of its own; -1 makes the start fail, and listen()
// then reports m_tlsError.
int MetricsServer::initTls(void *sslContext, void *self)
{
    auto *server = static_cast<MetricsServer *>(self);
    auto *ctx = static_cast<SSL_CTX *>(sslContext);
    const WebConfig &web = server->m_web;
    const auto fail = [&](const QString &what) {
        char why[256] = "";
        ERR_error_string_n(ERR_get_error(), why, sizeof why);
        server->m_tlsError = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(why));
        return -1;
    };
    if (SSL_CTX_use_certificate_chain_file(ctx, QFile::encodeName(web.certFile).constData()) != 1)
        return fail(web.certFile);
    if (SSL_CTX_use_PrivateKey_file(ctx, QFile::encodeName(web.keyFile).constData(), SSL_FILETYPE_PEM) != 1)
        return fail(web.keyFile);
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail(QStringLiteral("%1 is not the key of %2").arg(web.keyFile, web.certFile));
    if (SSL_CTX_set_min_proto_version(ctx, web.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION) != 1)
        return fail(QStringLiteral("the TLS version"));
    if (!web.clientCaFile.isEmpty()) {
        if (SSL_CTX_load_verify_locations(ctx, QFile::encodeName(web.clientCaFile).constData(), nullptr) != 1)
            return fail(web.clientCaFile);
        // With SSL_VERIFY_PEER alone a client may come without a certificate, but one it does send
        // must verify; the second flag turns away clients that send none.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (web.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
    }
    return 1;
}

namespace {

// Why the system refuses address (civetweb says only that its ports
// failed); empty when it would take it.
QString bindRefusal(const std::string &address)
{
    // Binds a socket of its own for a moment to learn the reason. Only a dotted IPv4 address is
    // tried; for [::1]:9184 inet_pton fails and the answer stays empty.
    const size_t colon = address.rfind(':');
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
    if (colon == std::string::npos || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &at.sin_addr) != 1)
        return {};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // errno is saved before close() can change it.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at), why = errno;
    ::close(fd);
    return bound == 0 ? QString() : QString::fromLocal8Bit(std::strerror(why));
}

} // namespace

platform::Expected<> MetricsServer::listen(const std::string &address, const WebConfig &web)
{
    if (web.tls())
        if (platform::Expected<> loaded = loadTlsShims(); !loaded)
            return loaded;
    static std::once_flag library;
    // Done once for the process, with the features the first listen() asks for; the shims have to
    // be loaded before it.
    std::call_once(library, [&] { mg_init_library(web.tls() ? MG_FEATURES_TLS : 0); });
    m_web = web;
    const std::string ports = address + (web.tls() ? "s" : "");
    const std::string threads = std::to_string(Threads), request = std::to_string(RequestTimeoutMs),
                      keepAlive = std::to_string(KeepAliveMs);
    // The host of an absolute URI is taken as this server's when it is the
    // address it listens on, or for every address the machine's name.
    std::string host = address.substr(0, address.rfind(':'));
    if (host == "0.0.0.0")
        host = QSysInfo::machineHostName().toStdString();
    const char *options[] = {"listening_ports", ports.c_str(),
                             "num_threads", threads.c_str(),
                             "request_timeout_ms", request.c_str(),
                             "keep_alive_timeout_ms", keepAlive.c_str(),
                             "enable_keep_alive", "yes",
                             "connection_queue", "64",
                             "listen_backlog", "128",
                             "max_request_size", "8192",
                             "authentication_domain", host.c_str(),
                             "tcp_nodelay", "1",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.connection_close = closing;
    if (web.tls())
        callbacks.init_ssl = initTls;
    mg_init_data init{&callbacks, this, options};
    char why[256] = "";
    unsigned code = 0;
    mg_error_data failure{&code, why, sizeof why};
#ifdef __GLIBC__
    // Each of the threads' first malloc would take an arena of its own, 64 MiB
    // of address space each, up to eight a core: a few are enough for a
    // server that mostly waits.
    ::mallopt(M_ARENA_MAX, 4);
#endif
    m_ctx = mg_start2(&init, &failure);
    if (!m_ctx) {
        // The reason is taken from the most exact source: OpenSSL's error from initTls, then the
        // system's refusal of the address, then civetweb's own text.
        QString said = !m_tlsError.isEmpty() ? m_tlsError : QString::fromLocal8Bit(why);
        if (m_tlsError.isEmpty())
            if (const QString refused = bindRefusal(address); !refused.isEmpty())
                said = refused;
        return platform::Fail(QStringLiteral("cannot listen on %1: %2").arg(QString::fromStdString(address), said));
    }
    mg_set_request_handler(m_ctx, "**", handle, this);
    mg_server_port bound[4]{};
    // Asked of civetweb and not read from address, since port 0 is replaced by the one the system
    // chose.
    const int n = mg_get_server_ports(m_ctx, 4, bound);
    m_port = n > 0 ? bound[0].port : 0;
    return {};
}

} // namespace exporter

#include "HttpAttack.h"

#include "Broker.h"

#include <QElapsedTimer>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Held
{
    int fd = -1;
    bool slow = false;
    bool started = false; // the slow request's first lines sent
    int sent = 0;         // of the slow header's bytes
};

const QByteArray slowStart = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const QByteArray slowHeader = "X-Slow: a\r\n";

bool send(int fd, const char *data, size_t n)
{
    return ::send(fd, data, n, MSG_NOSIGNAL) == ssize_t(n);
}

// A send on a connection still being made, or with a full buffer, waits.
bool sendOrWait(int fd, const char *data, size_t n)
{
    return send(fd, data, n) || errno == EAGAIN || errno == ENOTCONN;
}

} // namespace

HttpAttack::HttpAttack(int port, int idle, int slowloris) : m_port(port), m_idle(idle), m_slow(slowloris) {}

HttpAttack::~HttpAttack()
{
    stop();
}

bool HttpAttack::start(int timeoutMs)
{
    m_thread = std::thread([this] { run(); });
    QElapsedTimer clock;
    clock.start();
    while (m_open < m_idle + m_slow && clock.elapsed() < timeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_open == m_idle + m_slow;
}

void HttpAttack::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void HttpAttack::run()
{
    std::vector<Held> held(size_t(m_idle + m_slow));
    for (size_t i = 0; i < held.size(); ++i)
        held[i].slow = int(i) < m_slow;
    auto last = std::chrono::steady_clock::now();
    while (!m_stop) {
        int open = 0;
        for (Held &h : held) {
            if (h.fd < 0 && (h.fd = ConnectLoopback(m_port, false)) >= 0) {
                h.sent = 0;
                h.started = false;
            }
            open += h.fd >= 0;
        }
        m_open = open;
        std::vector<pollfd> fds;
        for (const Held &h : held)
            fds.push_back({h.fd, short(POLLIN | (h.slow && !h.started ? POLLOUT : 0)), 0});
        ::poll(fds.data(), fds.size(), 20);
        for (size_t i = 0; i < held.size(); ++i) {
            Held &h = held[i];
            if (h.fd < 0)
                continue;
            if (fds[i].revents & POLLOUT && !(fds[i].revents & (POLLERR | POLLHUP)))
                h.started = send(h.fd, slowStart.constData(), size_t(slowStart.size()));
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // Whatever the server says (an error page, a timeout), it ends the connection.
            char buf[4096];
            if (::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
                continue;
            ::close(h.fd);
            h.fd = -1;
            ++m_closed;
        }
        // A byte of the slow header every 100 ms, on each slow connection.
        const auto now = std::chrono::steady_clock::now();
        if (now - last >= std::chrono::milliseconds(100)) {
            last = now;
            for (Held &h : held)
                if (h.slow && h.started &&
                    !sendOrWait(h.fd, slowHeader.constData() + h.sent++ % slowHeader.size(), 1)) {
                    ::close(h.fd);
                    h.fd = -1;
                    ++m_closed;
                }
        }
    }
    for (Held &h : held)
        if (h.fd >= 0)
            ::close(h.fd);
    m_open = 0;
}

QByteArray HttpExchange(int port, const QByteArray &request, int timeoutMs)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return {};
    QByteArray reply;
    if (send(fd, request.constData(), size_t(request.size()))) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int left = int(timeoutMs - clock.elapsed());
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            reply.append(buf, n);
        }
    }
    ::close(fd);
    return reply;
}

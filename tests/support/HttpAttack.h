#pragma once
// Clients that hold an HTTP server's connections without finishing a
// request, as a careless or hostile one does: idle ones that send nothing,
// and slowloris ones that send a header a byte at a time and never end it.
// Each connection the server closes is opened again at once. On a thread of
// their own from start() until stop() or the object goes.

#include <QByteArray>

#include <atomic>
#include <thread>

class HttpAttack
{
public:
    HttpAttack(int port, int idle, int slowloris);
    ~HttpAttack();
    HttpAttack(const HttpAttack &) = delete;
    HttpAttack &operator=(const HttpAttack &) = delete;

    // False when not every connection could be opened within timeoutMs.
    bool start(int timeoutMs = 5000);
    void stop();
    // Connections the server closed (or reset): it let them go.
    int closedByServer() const { return m_closed; }
    // Connections open right now.
    int open() const { return m_open; }

private:
    void run();

    int m_port, m_idle, m_slow;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_closed{0}, m_open{0};
    std::thread m_thread;
};

// request sent as it is on a new loopback connection; what came back until
// the server closed it or timeoutMs passed.
QByteArray HttpExchange(int port, const QByteArray &request, int timeoutMs = 3000);

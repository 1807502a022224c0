// tq84ctl export as a site runs it: Prometheus scraping it 100 times a second
// while it polls eight stations at 9600 on wire time, beside the field's own
// exporter scraped alike; the polls against what the line allows; an MQTT
// state after its poll, beside a bare publish through the same broker; and
// its memory over 100 000 polls on a fast line.

#include "Bench.h"

#include "Broker.h"
#include "HttpAttack.h"
#include "SimProcess.h"

#include <modbus/modbus.h>
#include <mosquitto.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>

namespace bench
{

namespace
{

// A running collector; stopped with the object.
class Collector
{
public:
    Collector(const QStringList &args)
    {
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start(CtlProgram(), args);
    }
    ~Collector()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000))
            m_proc.kill();
        m_proc.waitForFinished(3000);
    }
    // The metrics port from its start line; 0 when it did not say in time.
    int metricsPort()
    {
        static const QRegularExpression re(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/"));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && m_proc.state() != QProcess::NotRunning) {
            m_err += QString::fromUtf8(m_proc.readAllStandardError());
            const QRegularExpressionMatch m = re.match(m_err);
            if (m.hasMatch())
                return m.captured(1).toInt();
            m_proc.waitForReadyRead(50);
        }
        return 0;
    }
    QString err()
    {
        m_err += QString::fromUtf8(m_proc.readAllStandardError());
        return m_err.right(600);
    }
    qint64 pid() const { return m_proc.processId(); }

private:
    QProcess m_proc;
    QString m_err;
};

// A sample's value summed over the series of name in a scrape.
double total(const QByteArray &scrape, const QByteArray &name, const QByteArray &labelPart = {})
{
    double sum = 0;
    for (const QByteArray &line : scrape.split('\n'))
        if (line.startsWith(name + '{') && (labelPart.isEmpty() || line.contains(labelPart)))
            sum += line.mid(line.lastIndexOf(' ') + 1).toDouble();
    return sum;
}

// Resident memory of another process, from /proc, in bytes; 0 when gone.
qint64 residentOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

void sleepUntil(qint64 ns)
{
    timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Nanoseconds the threads of pid whose names start with prefix have waited
// for a CPU while ready to run; -1 when the kernel does not say.
qint64 threadsWaitNs(qint64 pid, const QByteArray &prefix)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    qint64 sum = 0;
    bool any = false;
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith(prefix))
            continue;
        QFile stat(tasks + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        sum += stat.readAll().split(' ').value(1).toLongLong();
        any = true;
    }
    return any ? sum : -1;
}

struct Scrape {
    double ms = -1;     // connect to the last byte; negative when it failed
    double waitMs = -1; // of it, the scraper's and the server's threads waiting for a CPU
};

// One scrape of port, served by pid's threads named server*.
Scrape scrape(int port, qint64 pid, const QByteArray &server)
{
    const qint64 mine0 = runQueueNs(), theirs0 = threadsWaitNs(pid, server);
    const qint64 t0 = nowNs();
    const std::optional<QByteArray> body = HttpGet(port);
    const qint64 t1 = nowNs();
    const qint64 mine1 = runQueueNs(), theirs1 = threadsWaitNs(pid, server);
    Scrape s;
    if (body && !body->isEmpty())
        s.ms = nsToMs(t1 - t0);
    if (mine0 >= 0 && mine1 >= 0 && theirs0 >= 0 && theirs1 >= 0)
        s.waitMs = nsToMs((mine1 - mine0) + (theirs1 - theirs0));
    return s;
}

// p99 by nearest rank.
double p99(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[std::clamp<qsizetype>(qsizetype(std::ceil(0.99 * double(v.size()))) - 1, 0, v.size() - 1)];
}

// A Modbus TCP gateway with one TQ84 behind it, served by libmodbus on a
// thread: a line that costs microseconds a poll instead of 40 ms.
class FastLine
{
public:
    FastLine()
    {
        m_ctx = modbus_new_tcp("127.0.0.1", 0);
        m_map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0x259, 0, 0);
        if (!m_ctx || !m_map)
            return;
        uint16_t *r = m_map->tab_registers;
        r[0x1E] = 1;      // station
        r[0x1F] = 5;      // 9600
        r[0x21] = 4660;   // ID
        for (int ch = 0; ch < 8; ++ch)
            r[0x28 + ch] = uint16_t(230 + ch);
        r[0x28 + 2] = 0xF800; // CH3 faulty
        m_listen = modbus_tcp_listen(m_ctx, 1);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FastLine()
    {
        m_stop = true;
        if (m_listen >= 0)
            ::shutdown(m_listen, SHUT_RDWR);
        const int client = m_client.load();
        if (client >= 0)
            ::shutdown(client, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
        if (m_map)
            modbus_mapping_free(m_map);
        if (m_ctx)
            modbus_free(m_ctx);
    }
    int port() const { return m_port; }
    qint64 requests() const { return m_requests; }

private:
    void serve()
    {
        while (!m_stop) {
            int listen = m_listen;
            const int client = modbus_tcp_accept(m_ctx, &listen);
            if (client < 0)
                return;
            m_client = client;
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int n = modbus_receive(m_ctx, query);
                if (n < 0)
                    break;
                if (n > 0 && modbus_reply(m_ctx, query, n, m_map) >= 0)
                    ++m_requests;
            }
            m_client = -1;
            modbus_close(m_ctx);
        }
    }
    modbus_t *m_ctx = nullptr;
    modbus_mapping_t *m_map = nullptr;
    int m_listen = -1, m_port = 0;
    std::atomic<int> m_client{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_requests{0};
    std::thread m_thread;
};

// 10a-10b and their peer: scrapes at 100/s while eight stations are polled
// back to back at 9600 on wire time.
void scrapeWhilePolling(const Args &a)
{
    const QString what = QStringLiteral("tq84ctl export, 8 stations at 9600 on wire time: scrape at 100/s, p99 ms");
    const QString whatPolls = QStringLiteral("tq84ctl export, 8 stations at 9600 on wire time, polls/s");
    const int seconds = std::max(3, a.intValue(QStringLiteral("--export-seconds"), 10));
    QList<SimModule> modules;
    for (int s = 1; s <= 8; ++s)
        modules << SimModule{s, 5, {QStringLiteral("no-drift"), QStringLiteral("fault=%1").arg(s)}};
    SimProcess sim(SimProcess::wireTimeArgs(LinePoll::TurnaroundMs) + SimProcess::busArgs(modules));
    MosquittoBroker broker;
    if (!sim.isReady() || !broker.start()) {
        failed(QStringLiteral("10a"), what, sim.isReady() ? broker.log() : sim.error());
        return;
    }
    Collector ex({"-p", sim.linkPath(), "-s", "1-8", "export", "--interval", "0", "--prometheus", "127.0.0.1:0",
                  "--mqtt", broker.url()});
    const int port = ex.metricsPort();
    if (port == 0) {
        failed(QStringLiteral("10a"), what, ex.err());
        return;
    }
    // The field's own exporter, with one small collector, scraped alike.
    const QString nodeExporter = QStandardPaths::findExecutable(QStringLiteral("prometheus-node-exporter"));
    const int peerPort = FreeLoopbackPort();
    QProcess peer;
    if (!nodeExporter.isEmpty()) {
        peer.start(nodeExporter, {QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(peerPort),
                                  QStringLiteral("--collector.disable-defaults"), QStringLiteral("--collector.loadavg")});
        peer.waitForStarted(5000);
    }
    // Every station answered once, its settings read: the polls are steady.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000 && total(HttpGet(port).value_or(QByteArray()), "tq84_polls_total", "result=\"ok\"") < 16)
        QThread::msleep(50);
    const bool peerUp = !nodeExporter.isEmpty() && HttpGet(peerPort).has_value();

    const qint64 start = nowNs();
    const QByteArray first = HttpGet(port).value_or(QByteArray());
    const qint64 firstNs = nowNs();
    QVector<double> ms, net, peerMs, peerNet;
    int failures = 0;
    bool waitKnown = true;
    for (int i = 1; i <= seconds * 100; ++i) {
        sleepUntil(start + qint64(i) * 10000000);
        const Scrape t = scrape(port, ex.pid(), "civetweb");
        if (t.ms < 0)
            ++failures;
        else
            ms << t.ms;
        waitKnown = waitKnown && t.waitMs >= 0;
        if (t.ms >= 0 && t.waitMs >= 0)
            net << t.ms - t.waitMs;
        if (peerUp) {
            const Scrape p = scrape(peerPort, peer.processId(), "prometheus-node");
            if (p.ms >= 0)
                peerMs << p.ms;
            if (p.ms >= 0 && p.waitMs >= 0)
                peerNet << p.ms - p.waitMs;
        }
    }
    const QByteArray last = HttpGet(port).value_or(QByteArray());
    const double span = double(nowNs() - firstNs) / 1e9;
    peer.terminate();
    peer.waitForFinished(3000);

    // Judged as the table's "less wait" rows are: each scrape less the time
    // its threads (the scraper's, the server's) waited for a CPU, the
    // machine's share on a shared machine.
    const double worst = p99(ms), worstNet = p99(net);
    report(QStringLiteral("10a"), what,
           {.samples = {worstNet},
            .decimals = 2,
            .text = QStringLiteral("p99 %1 less waits, %2 as measured (%3; %4 failed)")
                        .arg(worstNet, 0, 'f', 2)
                        .arg(worst, 0, 'f', 2)
                        .arg(formatSummary(summarise(ms), 2))
                        .arg(failures),
            .failure = failures > 0 || ms.isEmpty() ? QStringLiteral("%1 scrapes failed").arg(failures)
                       : !waitKnown                 ? QStringLiteral("no CPU wait known (/proc/*/schedstat)")
                                                    : QString()});
    if (peerUp) {
        const double peerWorst = p99(peerMs);
        report(QStringLiteral("10b"), QStringLiteral("prometheus-node-exporter (loadavg only), scraped alike, p99 ms"),
               {.samples = {peerWorst},
                .decimals = 2,
                .text = QStringLiteral("p99 %1 less waits, %2 as measured (%3)")
                            .arg(p99(peerNet), 0, 'f', 2)
                            .arg(peerWorst, 0, 'f', 2)
                            .arg(formatSummary(summarise(peerMs), 2)),
                .target = QStringLiteral("(peer)")});
    }

    const double polls = total(last, "tq84_polls_total") - total(first, "tq84_polls_total");
    const double rate = polls / span;
    const double allowed = LinePoll::PerSecond;
    const double answered = total(last, "tq84_polls_total", "result=\"ok\"") - total(first, "tq84_polls_total", "result=\"ok\"");
    report(QStringLiteral("10c"), whatPolls,
           {.samples = {rate},
            .decimals = 2,
            .text = QStringLiteral("%1 (%2 polls in %3 s, %4 answered, %5 % of the line)")
                        .arg(rate, 0, 'f', 2)
                        .arg(polls)
                        .arg(span, 0, 'f', 1)
                        .arg(answered)
                        .arg(100 * rate / allowed, 0, 'f', 1),
            .target = QStringLiteral("(90 % of %1, as 9d)").arg(allowed, 0, 'f', 2),
            .lo = 0.9 * allowed,
            .failure = answered != polls ? QStringLiteral("not every poll was answered") : QString()});
}

// 10d and its floor: the state of a poll on the broker, from the poll's last
// reply byte (the simulator's clock) to a subscriber's hands.
void publishAfterPoll(const Args &a)
{
    const QString what = QStringLiteral("tq84ctl export, MQTT state after its poll's reply, ms");
    const int samples = samplesFor(QStringLiteral("10d"), a.intValue(QStringLiteral("--samples"), 200) / 2);
    SimProcess sim(SimProcess::wireTimeArgs(LinePoll::TurnaroundMs) + QStringList{"--no-drift", "--id", "4660"});
    MosquittoBroker broker;
    if (!sim.isReady() || !broker.start()) {
        failed(QStringLiteral("10d"), what, sim.isReady() ? broker.log() : sim.error());
        return;
    }
    MqttWatcher watch(broker.port());
    // 100 ms a round, the poll about 43 ms: the next reply is at least 50 ms
    // away when a state arrives, time enough to ask the simulator for the last.
    Collector ex({"-p", sim.linkPath(), "-s", "1", "export", "--interval", "0.1", "--mqtt", broker.url(), "--site",
                  "bench", "--name", "line"});
    if (!watch.waitFor(QStringLiteral("tq84/bench/line/1/state"), 15000)) {
        failed(QStringLiteral("10d"), what, ex.err());
        return;
    }
    QVector<double> ms;
    int unpaired = 0;
    qsizetype seen = watch.arrivals().size();
    QElapsedTimer clock;
    clock.start();
    while (ms.size() < samples && clock.elapsed() < 60000) {
        const QList<MqttMessage> msgs = watch.messages();
        const QList<qint64> at = watch.arrivals();
        if (at.size() == seen) {
            QThread::usleep(200);
            continue;
        }
        const QString timing = sim.command(QStringLiteral("timing"));
        const qint64 lastTx = timing.section(u' ', 3, 3).toLongLong();
        for (qsizetype i = seen; i < at.size(); ++i) {
            if (msgs[i].topic != QLatin1String("tq84/bench/line/1/state"))
                continue;
            const double d = double(at[i] - lastTx) / 1e6;
            if (d > 0 && d < 50)
                ms << d;
            else
                ++unpaired;
        }
        seen = at.size();
    }
    // The floor: a bare libmosquitto client publishing to the same broker.
    QVector<double> floor;
    mosquitto *pub = mosquitto_new(nullptr, true, nullptr);
    if (pub && mosquitto_connect(pub, "127.0.0.1", broker.port(), 30) == MOSQ_ERR_SUCCESS &&
        mosquitto_loop_start(pub) == MOSQ_ERR_SUCCESS) {
        for (int i = 0; i < samples; ++i) {
            const qsizetype before = watch.arrivals().size();
            const QByteArray payload = QByteArray::number(i);
            const qint64 t0 = nowNs();
            mosquitto_publish(pub, nullptr, "bench/floor", int(payload.size()), payload.constData(), 0, false);
            QElapsedTimer wait;
            wait.start();
            while (watch.arrivals().size() == before && wait.elapsed() < 1000)
                QThread::usleep(50);
            const QList<qint64> at = watch.arrivals();
            const QList<MqttMessage> msgs = watch.messages();
            for (qsizetype k = before; k < at.size(); ++k)
                if (msgs[k].topic == QLatin1String("bench/floor") && msgs[k].payload == payload)
                    floor << double(at[k] - t0) / 1e6;
            QThread::msleep(10);
        }
        mosquitto_disconnect(pub);
        mosquitto_loop_stop(pub, false);
    }
    if (pub)
        mosquitto_destroy(pub);
    report(QStringLiteral("10d"), what,
           {.samples = ms,
            .decimals = 2,
            .extra = unpaired ? QStringLiteral("; %1 not paired with their reply").arg(unpaired) : QString()});
    report(QStringLiteral("10e"), QStringLiteral("bare libmosquitto publish to the same broker, to the subscriber, ms"),
           {.samples = floor, .decimals = 2, .target = QStringLiteral("(floor)")});
}

// 10g: scrapes, one after another, while two slowloris clients and 300 idle
// connections hold the server, each opened again as soon as it lets it go.
void scrapeUnderAttack(const Args &a)
{
    const QString what =
        QStringLiteral("tq84ctl export, scrapes while 2 slowloris clients and 300 idle connections are held, p99 ms");
    const int seconds = std::max(3, a.intValue(QStringLiteral("--export-seconds"), 10));
    constexpr int TimeoutMs = 10000;
    SimProcess sim({QStringLiteral("--no-drift")});
    if (!sim.isReady()) {
        failed(QStringLiteral("10g"), what, sim.error());
        return;
    }
    Collector ex({"-p", sim.linkPath(), "-s", "1", "export", "--interval", "1", "--prometheus", "127.0.0.1:0"});
    const int port = ex.metricsPort();
    if (port == 0) {
        failed(QStringLiteral("10g"), what, ex.err());
        return;
    }
    HttpAttack attack(port, 300, 2);
    if (!attack.start()) {
        failed(QStringLiteral("10g"), what, QStringLiteral("only %1 of 302 connections opened").arg(attack.open()));
        return;
    }
    QThread::msleep(1000);
    QVector<double> ms;
    int failures = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        const qint64 t0 = nowNs();
        const std::optional<QByteArray> body = HttpGet(port, "/metrics", TimeoutMs);
        ms << nsToMs(nowNs() - t0);
        failures += !body || !body->contains("tq84_up{");
        QThread::msleep(100);
    }
    const int letGo = attack.closedByServer();
    attack.stop();
    report(QStringLiteral("10g"), what,
           {.samples = {p99(ms)},
            .decimals = 1,
            .text = QStringLiteral("p99 %1 (%2; %3 failed or cut off at %4 s; the attack's connections let go %5 "
                                   "times)")
                        .arg(p99(ms), 0, 'f', 1)
                        .arg(formatSummary(summarise(ms), 1))
                        .arg(failures)
                        .arg(TimeoutMs / 1000)
                        .arg(letGo),
            .failure = failures > 0 ? QStringLiteral("%1 of %2 scrapes failed").arg(failures).arg(ms.size())
                                    : QString()});
}

} // namespace

int runExport(const Args &a)
{
    Environment env;
    scrapeWhilePolling(a);
    publishAfterPoll(a);
    scrapeUnderAttack(a);
    return 0;
}

// 10f: resident memory of the collector over 100 000 polls, on a Modbus TCP
// gateway served by libmodbus here, with both outputs on and scraped; 10h,
// a record: what the HTTP server's threads take at their first use.
int runExportMemory(const Args &a)
{
    Environment env;
    const int polls = std::max(10000, a.intValue(QStringLiteral("--export-polls"), 100000));
    const QString what =
        QStringLiteral("tq84ctl export, resident memory over %1 polls (Modbus TCP, both outputs), MB").arg(polls);
    constexpr int Warm = 1000;
    FastLine line;
    MosquittoBroker broker;
    if (line.port() == 0 || !broker.start()) {
        failed(QStringLiteral("10f"), what, line.port() == 0 ? QStringLiteral("no Modbus TCP server") : broker.log());
        return 0;
    }
    Collector ex({"-p", QStringLiteral("tcp://127.0.0.1:%1").arg(line.port()), "-s", "1", "export", "--interval", "0",
                  "--prometheus", "127.0.0.1:0", "--mqtt", broker.url()});
    const int port = ex.metricsPort();
    if (port == 0) {
        failed(QStringLiteral("10f"), what, ex.err());
        return 0;
    }
    // The HTTP server's threads (hundreds, for clients that hold
    // connections) each take their stack and buffers at their first scrape,
    // then keep them: scraped past that first, so that the growth the row
    // judges is the polls', and the threads' share shown on a row of its own.
    constexpr int PoolScrapes = 1000;
    const qint64 poolBefore = residentOf(ex.pid());
    int poolFailed = 0;
    for (int i = 0; i < PoolScrapes; ++i)
        poolFailed += !HttpGet(port).has_value();
    const qint64 poolAfter = residentOf(ex.pid());
    qint64 warmRss = 0, lastRss = 0, peakRss = 0;
    double done = 0, warmAt = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 warmMs = 0;
    while (clock.elapsed() < 600000) {
        const std::optional<QByteArray> s = HttpGet(port);
        if (!s)
            break;
        done = total(*s, "tq84_polls_total");
        const qint64 rss = residentOf(ex.pid());
        peakRss = std::max(peakRss, rss);
        if (!warmRss && done >= Warm) {
            warmRss = rss;
            warmAt = done;
            warmMs = clock.elapsed();
        }
        lastRss = rss;
        if (warmRss && done >= warmAt + polls)
            break;
        QThread::msleep(100);
    }
    const double growth = double(lastRss - warmRss) / 1e6;
    const double rate = (done - warmAt) / (double(clock.elapsed() - warmMs) / 1000.0);
    report(QStringLiteral("10f"), what,
           {.samples = {growth},
            .decimals = 2,
            .text = QStringLiteral("+%1 (%2 -> %3 MB from poll %4 to %5, peak %6 MB; %7 polls/s)")
                        .arg(growth, 0, 'f', 2)
                        .arg(warmRss / 1e6, 0, 'f', 1)
                        .arg(lastRss / 1e6, 0, 'f', 1)
                        .arg(warmAt)
                        .arg(done)
                        .arg(peakRss / 1e6, 0, 'f', 1)
                        .arg(rate, 0, 'f', 0),
            .failure = !warmRss || done < warmAt + polls ? QStringLiteral("only %1 polls").arg(done) : QString()});
    report(QStringLiteral("10h"),
           QStringLiteral("tq84ctl export, resident memory its HTTP server's threads take over their first %1 "
                          "scrapes, MB")
               .arg(PoolScrapes),
           {.samples = {double(poolAfter - poolBefore) / 1e6},
            .decimals = 2,
            .text = QStringLiteral("+%1 (%2 -> %3 MB)")
                        .arg(double(poolAfter - poolBefore) / 1e6, 0, 'f', 2)
                        .arg(poolBefore / 1e6, 0, 'f', 1)
                        .arg(poolAfter / 1e6, 0, 'f', 1),
            .target = QStringLiteral("(record: once, for a pool of fixed size)"),
            .failure = poolFailed ? QStringLiteral("%1 scrapes failed").arg(poolFailed) : QString()});
    return 0;
}

// 10s-10t: the collector's polls per second on its line alone, and while a
// technician's watch (over the local socket) and an mbpoll loop (over its
// Modbus TCP listener) go through it, on wire time.
int runExportShare(const Args &a)
{
    Environment env;
    const QString whatAlone = QStringLiteral("tq84ctl export, 4 stations at 9600 on wire time, polls/s alone");
    const QString whatShared =
        QStringLiteral("the same with a watch of its stations (0.5 s) and an mbpoll loop (0.1 s) through it, polls/s");
    const int seconds = std::max(3, a.intValue(QStringLiteral("--share-seconds"), 8));
    const QString mbpollPath = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    QList<SimModule> modules;
    for (int s = 1; s <= 4; ++s)
        modules << SimModule{s, 5, {QStringLiteral("no-drift")}};
    SimProcess sim(SimProcess::wireTimeArgs(LinePoll::TurnaroundMs) + SimProcess::busArgs(modules));
    if (!sim.isReady() || mbpollPath.isEmpty()) {
        failed(QStringLiteral("10t"), whatShared, sim.isReady() ? QStringLiteral("no mbpoll") : sim.error());
        return 0;
    }
    Collector ex({"-p", sim.linkPath(), "-s", "1-4", "export", "--interval", "0", "--prometheus", "127.0.0.1:0",
                  "--listen", "127.0.0.1:0"});
    const int port = ex.metricsPort();
    const QRegularExpressionMatch tcp = QRegularExpression(QStringLiteral("modbus tcp 127\\.0\\.0\\.1:(\\d+)")).match(ex.err());
    if (port == 0 || !tcp.hasMatch()) {
        failed(QStringLiteral("10t"), whatShared, ex.err());
        return 0;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000 && total(HttpGet(port).value_or(QByteArray()), "tq84_polls_total", "result=\"ok\"") < 8)
        QThread::msleep(50);
    // Polls per second over the next seconds, and whether every one was answered.
    const auto rate = [&](bool &allAnswered) {
        const QByteArray first = HttpGet(port).value_or(QByteArray());
        const qint64 t0 = nowNs();
        QThread::msleep(seconds * 1000);
        const QByteArray last = HttpGet(port).value_or(QByteArray());
        const double span = double(nowNs() - t0) / 1e9;
        const double polls = total(last, "tq84_polls_total") - total(first, "tq84_polls_total");
        allAnswered = polls > 0 && total(last, "tq84_polls_total", "result=\"ok\"") -
                                           total(first, "tq84_polls_total", "result=\"ok\"") == polls;
        return polls / span;
    };
    bool aloneOk = false, sharedOk = false;
    const double alone = rate(aloneOk);

    QProcess watch, mbpoll;
    watch.start(CtlProgram(), {"-p", sim.linkPath(), "-s", "1-4", "watch", "--interval", "0.5"});
    mbpoll.start(mbpollPath, {"-m", "tcp", "-p", tcp.captured(1), "-a", "2", "-r", "41", "-c", "8", "-l", "100",
                              "127.0.0.1"});
    QThread::msleep(1000);
    const QByteArray before = HttpGet(port).value_or(QByteArray());
    const double shared = rate(sharedOk);
    const QByteArray after = HttpGet(port).value_or(QByteArray());
    const double local = total(after, "tq84_share_requests_total", "client=\"local\"") -
                         total(before, "tq84_share_requests_total", "client=\"local\""),
                 outside = total(after, "tq84_share_requests_total", "client=\"tcp\"") -
                           total(before, "tq84_share_requests_total", "client=\"tcp\"");
    for (QProcess *p : {&watch, &mbpoll}) {
        p->terminate();
        if (!p->waitForFinished(5000))
            p->kill();
        p->waitForFinished(3000);
    }
    const QString mbpollOut = QString::fromLocal8Bit(mbpoll.readAllStandardOutput());
    report(QStringLiteral("10s"), whatAlone,
           {.samples = {alone},
            .decimals = 2,
            .text = QStringLiteral("%1 (%2 % of the line)").arg(alone, 0, 'f', 2).arg(100 * alone / LinePoll::PerSecond, 0, 'f', 1),
            .target = QStringLiteral("(the rate alone)"),
            .failure = aloneOk ? QString() : QStringLiteral("not every poll was answered")});
    report(QStringLiteral("10t"), whatShared,
           {.samples = {shared},
            .decimals = 2,
            .text = QStringLiteral("%1 (%2 % of alone; meanwhile %3 watch and %4 mbpoll requests through it, %5/s)")
                        .arg(shared, 0, 'f', 2)
                        .arg(100 * shared / alone, 0, 'f', 1)
                        .arg(local)
                        .arg(outside)
                        .arg((local + outside) / seconds, 0, 'f', 1),
            .target = QStringLiteral("(80 % of 10s's %1)").arg(alone, 0, 'f', 2),
            .lo = 0.8 * alone,
            .failure = !sharedOk                              ? QStringLiteral("not every poll was answered")
                       : local <= 0 || outside <= 0           ? QStringLiteral("the watch or mbpoll got nothing through")
                       : mbpollOut.contains(QLatin1String("failed")) ? QStringLiteral("mbpoll: a read failed")
                                                                     : QString()});
    return 0;
}

} // namespace bench

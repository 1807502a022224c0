// A site's collector: every line of the file polled on a thread of its own,
// one HTTP endpoint and one MQTT connection for all. The signals are the
// main thread's, taken one at a time: SIGHUP reads the file again, SIGINT
// and SIGTERM end it.

#include "Site.h"

#include "codec/Numbers.h"

#include "cli/Poll.h"
#include "Collector.h"

#include "export/Http.h"
#include "export/Mqtt.h"
#include "export/SiteConfig.h"
#include "modbus/LineShare.h"
#include "modbus/Signals.h"

#include <QElapsedTimer>
#include <QTextStream>

#include <csignal>
#include <memory>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

namespace cli {

namespace {

using exporter::LineConfig;
using exporter::SiteConfig;

// What a site's file says instead: given beside it, they would be ignored.
const char *const siteFileSays[] = {"port",          "baud",           "parity",          "stop",
                                    "timeout",       "rs485",          "rts",             "station",
                                    "retries",       "interval",       "site",            "name",
                                    "prometheus",    "web-config",     "mqtt",            "mqtt-prefix",
                                    "discovery-prefix", "mqtt-client-id", "mqtt-keepalive", "mqtt-ca",
                                    "mqtt-credentials"};
// What is one line's, or a trial's: a site's collector runs until stopped.
const char *const oneLineOnly[] = {"listen", "allow-writes", "max-clients", "count", "duration"};

int refuseOptions(Invocation &inv, const char *mode)
{
    for (const char *o : siteFileSays)
        if (inv.isSet(o))
            return inv.fail(BadUsage, QStringLiteral("--%1 is the site file's to say (--%2)").arg(QLatin1String(o),
                                                                                                    QLatin1String(mode)));
    if (std::string_view(mode) == "config")
        for (const char *o : oneLineOnly)
            if (inv.isSet(o))
                return inv.fail(BadUsage, QStringLiteral("--%1 is for the collector of one line, not with --config")
                                              .arg(QLatin1String(o)));
    return Done;
}

// --check-config FILE: the file read and said back, nothing opened.
int checkConfig(Invocation &inv)
{
    if (inv.isSet("config"))
        return inv.fail(BadUsage, QStringLiteral("--check-config or --config, not both"));
    if (const int st = refuseOptions(inv, "check-config"))
        return st;
    const platform::Expected<SiteConfig> site = exporter::ReadSiteConfig(inv.value("check-config"));
    if (!site) {
        inv.err << site.error() << Qt::endl;
        return BadUsage;
    }
    for (const QString &w : site->warnings)
        SayLine(w);
    inv.out << exporter::DescribeSite(*site);
    if (const platform::Expected<> flushed = Flush(inv.out, QStringLiteral("standard output")); !flushed)
        return inv.fail(OutputFailed, flushed.error());
    return Done;
}

// What a running collector cannot take from the file again: the endpoint
// and the connection all lines share, and the site in every name. The
// sections that differ, none when it may.
QStringList changedServices(const SiteConfig &a, const SiteConfig &b)
{
    const auto sameMqtt = [](const exporter::MqttConfig &x, const exporter::MqttConfig &y) {
        return x.host == y.host && x.port == y.port && x.tls == y.tls && x.caFile == y.caFile &&
               x.username == y.username && x.password == y.password && x.clientId == y.clientId &&
               x.prefix == y.prefix && x.discoveryPrefix == y.discoveryPrefix && x.keepaliveS == y.keepaliveS;
    };
    QStringList changed;
    if (a.site != b.site)
        changed << QStringLiteral("[site]");
    // The web config by what it says too: edited where it is, it is another.
    if (a.listen != b.listen || a.webConfigPath != b.webConfigPath || !(a.web == b.web))
        changed << QStringLiteral("[prometheus]");
    if (a.mqtt.has_value() != b.mqtt.has_value() || (a.mqtt && !sameMqtt(*a.mqtt, *b.mqtt)) ||
        a.credentialsPath != b.credentialsPath)
        changed << QStringLiteral("[mqtt]");
    return changed;
}

// One line of the site: its port, its share, and its polls on a thread of
// their own.
class LineRun
{
public:
    // trace: --trace's, each frame under the line's name; none without it.
    LineRun(const SiteConfig &site, const LineConfig &cfg, exporter::MqttPublisher *publisher, bool backoff,
            modbus::Master::Trace trace)
        : m_cfg(cfg), m_at{site.site, cfg.name, cfg.line.port}, m_publisher(publisher),
          m_metrics(std::make_shared<exporter::LineMetrics>(m_at, cfg.stations))
    {
        m_master.setTrace(std::move(trace));
        m_plan.stations = cfg.stationNumbers();
        m_plan.intervalMs = cfg.intervalMs;
        m_plan.reconnect = true;
        m_plan.backoff = backoff;
    }
    ~LineRun()
    {
        requestStop(0);
        join();
    }
    LineRun(const LineRun &) = delete;
    LineRun &operator=(const LineRun &) = delete;

    // Takes the port: empty, or why not. A line another program holds and
    // shares is refused: two collectors would poll its modules twice.
    QString open()
    {
        const modbus::Result r = m_master.open(m_cfg.line);
        if (!r.ok())
            return r.text;
        if (const std::optional<modbus::LineOwner> owner = m_master.owner()) {
            m_master.close();
            m_refused = true;
            return QStringLiteral("%1: busy: %2 holds it and shares it").arg(m_cfg.line.port, modbus::OwnerText(*owner));
        }
        return {};
    }

    // Shares the line it holds, before its polls start: empty, or why the
    // file's listeners cannot be had. Without them (tcp false, or none in the
    // file) the local socket is a help, said when it fails.
    QString share(bool tcp = true)
    {
        if (m_refused || !m_master.isOpen())
            return {};
        m_shareOptions.program = QStringLiteral("tq84ctl export");
        m_shareOptions.listen = tcp ? m_cfg.listen : QStringList();
        m_shareOptions.tcpWrites = m_cfg.tcpWrites;
        m_shareOptions.maxClients = m_cfg.maxClients;
        QString why;
        m_share = ShareLine(m_master, m_shareOptions, m_metrics, [this](const QString &s) { say(s); }, why);
        return why;
    }
    // Once running, the collector keeps the line: a listener it cannot have
    // is said, and the line shared with our own programs at least.
    void shareRunning()
    {
        if (const QString why = share(); !why.isEmpty()) {
            say(QStringLiteral("not shared over TCP: %1").arg(why));
            share(false);
        }
    }

    void start()
    {
        if (m_refused)
            return;
        m_collector.emplace(m_master, m_plan, m_at, m_metrics, m_publisher, [this](const QString &s) { say(s); },
                            true);
        m_poller.emplace(m_master, m_plan);
        m_poller->setStop(&m_stop);
        m_poller->onOverrun([this](qint64 tookMs, qint64 paceMs) { m_collector->onOverrun(tookMs, paceMs); });
        m_clock.start();
        m_thread = std::thread([this] {
            const QByteArray name = QStringLiteral("tq84-%1").arg(m_cfg.name).left(15).toUtf8();
            ::pthread_setname_np(::pthread_self(), name.constData());
            m_end = m_poller->run([this](const Poll &p) {
                m_collector->onPoll(p);
                // A port that could not be opened when the line started is
                // shared once it is: from here the line is this thread's.
                if (p.reopened && !m_share) {
                    shareRunning();
                    if (m_share)
                        say(SharedOnText(*m_share, m_shareOptions));
                }
            });
            m_seconds = m_clock.elapsed() / 1000.0;
        });
    }

    // Where it is shared, when it is.
    QString sharedText() const
    {
        return m_share ? QStringLiteral("; ") + SharedOnText(*m_share, m_shareOptions) : QString();
    }

    void requestStop(int sig) { m_stop.request(sig); }
    // After requestStop: the poll under way finishes, the share ends, the port is let go.
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
        m_share.reset();
        m_master.close();
    }

    const LineConfig &config() const { return m_cfg; }
    bool refused() const { return m_refused; }
    const exporter::Place &place() const { return m_at; }
    const std::shared_ptr<exporter::LineMetrics> &metrics() const { return m_metrics; }
    QString stationsText() const { return JoinNumbers(m_plan.stations); }

    // After join: every poll of the line, counted.
    void printSummary(QTextStream &to) const
    {
        to << "line " << m_cfg.name << " (" << LineText(m_cfg.line) << "): ";
        if (!m_collector) {
            to << "not polled" << Qt::endl;
            return;
        }
        PrintPollSummary(to, m_collector->tallies, m_collector->rounds, m_seconds, *m_poller, m_end);
    }

private:
    void say(const QString &s) const { SayLine(QStringLiteral("line %1: %2").arg(m_cfg.name, s)); }

    LineConfig m_cfg;
    exporter::Place m_at;
    exporter::MqttPublisher *m_publisher;
    std::shared_ptr<exporter::LineMetrics> m_metrics;
    PollPlan m_plan;
    modbus::Master m_master;
    bool m_refused = false;
    modbus::ShareOptions m_shareOptions;
    std::unique_ptr<modbus::LineShare> m_share;
    PollStop m_stop;
    std::optional<LineCollector> m_collector;
    std::optional<PollLoop> m_poller;
    PollLoop::End m_end = PollLoop::End::Done;
    QElapsedTimer m_clock;
    double m_seconds = 0;
    std::thread m_thread;
};

using Lines = std::vector<std::unique_ptr<LineRun>>;

std::vector<std::shared_ptr<exporter::LineMetrics>> metricsOf(const Lines &lines)
{
    std::vector<std::shared_ptr<exporter::LineMetrics>> all;
    for (const auto &l : lines)
        all.push_back(l->metrics());
    return all;
}

// Stopped at once, each finishing the poll under way, rather than one after the other.
void stopAll(const std::vector<LineRun *> &lines, int sig)
{
    for (LineRun *l : lines)
        l->requestStop(sig);
    for (LineRun *l : lines)
        l->join();
}

class Site
{
public:
    Site(Invocation &inv, SiteConfig config) : m_inv(inv), m_config(std::move(config)) {}

    int run();

private:
    void reload();
    void announce(const LineRun &l) const;

    Invocation &m_inv;
    SiteConfig m_config;
    bool m_backoff = true;
    std::unique_ptr<exporter::MetricsServer> m_server;
    std::unique_ptr<exporter::MqttPublisher> m_publisher;
    Lines m_lines;
};

void Site::announce(const LineRun &l) const
{
    SayLine(QStringLiteral("line %1: %2, station %3 every %4 s%5")
                .arg(l.config().name, LineText(l.config().line), l.stationsText())
                .arg(l.config().intervalMs / 1000.0)
                .arg(l.sharedText()));
}

int Site::run()
{
    m_backoff = !m_inv.isSet("no-backoff");
    // Every thread started from here on leaves the signals to this one.
    sigset_t taken, before;
    sigemptyset(&taken);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&taken, s);
    pthread_sigmask(SIG_BLOCK, &taken, &before);
    std::optional<QCoreApplication> app;
    NeedApp(app);

    // Nothing is opened before the file is read whole, nor published before every port is ours.
    const auto fail = [&](int status, const QString &why) {
        m_lines.clear();
        m_server.reset();
        m_publisher.reset();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return m_inv.fail(status, why);
    };
    exporter::MqttConfig mqtt;
    if (m_config.mqtt) {
        mqtt = *m_config.mqtt;
        if (mqtt.clientId.isEmpty())
            mqtt.clientId = exporter::DefaultClientId({m_config.site, {}, {}});
        m_publisher = std::make_unique<exporter::MqttPublisher>(mqtt, SayLine);
    }
    for (const LineConfig &cfg : m_config.lines) {
        m_lines.push_back(std::make_unique<LineRun>(m_config, cfg, m_publisher.get(), m_backoff, m_inv.tracer(cfg.name)));
        if (const QString why = m_lines.back()->open(); !why.isEmpty())
            return fail(PortFailed, QStringLiteral("line %1: %2").arg(cfg.name, why));
    }
    for (const auto &l : m_lines)
        if (const QString why = l->share(); !why.isEmpty())
            return fail(BadUsage, QStringLiteral("line %1: %2").arg(l->config().name, why));
    QStringList where;
    if (m_config.listen) {
        m_server = std::make_unique<exporter::MetricsServer>(metricsOf(m_lines));
        if (const platform::Expected<> listening = m_server->listen(*m_config.listen, m_config.web); !listening)
            return fail(BadUsage, QStringLiteral("prometheus: %1").arg(listening.error()));
        where << MetricsWhere(*m_config.listen, m_config.web, m_server->port());
    }
    if (m_publisher) {
        for (const auto &l : m_lines)
            m_publisher->setLine(l->place(), l->config().stations);
        if (const platform::Expected<> started = m_publisher->start(); !started)
            return fail(BadUsage, started.error());
        where << MqttWhere(mqtt, QStringLiteral("%1/%2/<line>/<station>").arg(mqtt.prefix, m_config.site));
    }
    SayLine(QStringLiteral("site %1 from %2, %3 line%4; %5")
                .arg(m_config.site, m_config.path)
                .arg(m_config.lines.size())
                .arg(m_config.lines.size() == 1 ? QString() : QStringLiteral("s"))
                .arg(where.join(QStringLiteral("; "))));
    for (auto &l : m_lines) {
        l->start();
        announce(*l);
    }
    for (const QString &w : m_config.warnings)
        SayLine(w);

    int sig = 0;
    for (;;) {
        int s = 0;
        if (sigwait(&taken, &s) != 0)
            continue;
        if (s == SIGHUP) {
            reload();
            continue;
        }
        sig = s;
        break;
    }
    // A second signal ends it at once, by the handlers every program sets up first.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::vector<LineRun *> all;
    for (auto &l : m_lines)
        all.push_back(l.get());
    stopAll(all, sig);
    if (m_publisher)
        m_publisher->stop();
    m_server.reset();
    for (const auto &l : m_lines)
        l->printSummary(m_inv.err);
    m_inv.err.flush();
    m_lines.clear();
    modbus::EndBySignal(sig);
}

void Site::reload()
{
    const QString path = m_config.path;
    platform::Expected<SiteConfig> read = exporter::ReadSiteConfig(path);
    if (!read) {
        SayLine(QStringLiteral("%1 not taken: the configuration running is kept. It says:").arg(path));
        for (const QString &e : read.error().split(u'\n'))
            SayLine(QStringLiteral("  ") + e);
        return;
    }
    SiteConfig next = std::move(read).value();
    if (const QStringList changed = changedServices(m_config, next); !changed.isEmpty()) {
        SayLine(QStringLiteral("%1 not taken: the configuration running is kept. It changes %2, which %3 read at "
                               "the start only ([site], [prometheus] and [mqtt] are): restart the collector for "
                               "that (systemctl restart tq84-export)")
                    .arg(path, changed.join(QStringLiteral(" and ")),
                         changed.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
        return;
    }
    for (const QString &w : next.warnings)
        SayLine(w);
    const auto newConfig = [&](const QString &name) -> const LineConfig * {
        for (const LineConfig &l : next.lines)
            if (l.name == name)
                return &l;
        return nullptr;
    };
    // The lines that go or change stop first: a port may pass from one line to another.
    QStringList stopped, restarted, started;
    std::vector<LineRun *> going;
    for (auto &l : m_lines) {
        const LineConfig *now = newConfig(l->config().name);
        if (!now || !now->sameSettings(l->config()))
            going.push_back(l.get());
    }
    stopAll(going, 0);
    for (LineRun *l : going) {
        // Their polls so far, which the summary at the end will not have.
        QString text;
        QTextStream to(&text);
        l->printSummary(to);
        to.flush();
        for (const QString &row : text.split(u'\n', Qt::SkipEmptyParts))
            SayLine(QStringLiteral("%1 %2").arg(newConfig(l->config().name) ? QStringLiteral("restarting:")
                                                                            : QStringLiteral("stopped:"),
                                                row));
    }
    Lines old = std::move(m_lines);
    for (auto &l : old) {
        if (std::find(going.begin(), going.end(), l.get()) == going.end())
            continue;
        const QString name = l->config().name;
        if (!newConfig(name)) {
            stopped << name;
            if (m_publisher)
                m_publisher->removeLine(name);
        }
        l.reset();
    }
    for (const LineConfig &cfg : next.lines) {
        const auto kept = std::find_if(old.begin(), old.end(), [&](const std::unique_ptr<LineRun> &l) {
            return l && l->config().name == cfg.name;
        });
        if (kept != old.end()) {
            m_lines.push_back(std::move(*kept));
            continue;
        }
        const bool wasThere = std::any_of(m_config.lines.begin(), m_config.lines.end(),
                                          [&](const LineConfig &l) { return l.name == cfg.name; });
        (wasThere ? restarted : started) << cfg.name;
        auto run = std::make_unique<LineRun>(next, cfg, m_publisher.get(), m_backoff, m_inv.tracer(cfg.name));
        if (const QString why = run->open(); !why.isEmpty() && run->refused())
            SayLine(QStringLiteral("line %1: %2; not polled: stop that program and reload").arg(cfg.name, why));
        else if (!why.isEmpty())
            SayLine(QStringLiteral("line %1: %2; polled as a lost port, and shared once it opens").arg(cfg.name, why));
        else
            run->shareRunning();
        if (m_publisher)
            m_publisher->setLine(run->place(), cfg.stations);
        run->start();
        announce(*run);
        m_lines.push_back(std::move(run));
    }
    if (m_server)
        m_server->setLines(metricsOf(m_lines));
    m_config = std::move(next);
    QStringList what;
    if (!restarted.isEmpty())
        what << QStringLiteral("restarted %1").arg(restarted.join(QStringLiteral(", ")));
    if (!started.isEmpty())
        what << QStringLiteral("started %1").arg(started.join(QStringLiteral(", ")));
    if (!stopped.isEmpty())
        what << QStringLiteral("stopped %1").arg(stopped.join(QStringLiteral(", ")));
    const qsizetype same = m_lines.size() - restarted.size() - started.size();
    if (same)
        what << QStringLiteral("%1 unchanged").arg(same);
    SayLine(QStringLiteral("%1 read again: %2").arg(path, what.isEmpty() ? QStringLiteral("nothing to change")
                                                                        : what.join(QStringLiteral("; "))));
}

} // namespace

int RunSite(Invocation &inv)
{
    if (inv.isSet("check-config"))
        return checkConfig(inv);
    if (const int st = refuseOptions(inv, "config"))
        return st;
    platform::Expected<SiteConfig> site = exporter::ReadSiteConfig(inv.value("config"));
    if (!site) {
        inv.err << site.error() << Qt::endl;
        return BadUsage;
    }
    Site s(inv, std::move(site).value());
    return s.run();
}

} // namespace cli

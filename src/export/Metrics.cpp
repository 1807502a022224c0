#include "export/Metrics.h"

#include "module/LogCsv.h"
#include "module/Map.h"

#include <prometheus/exposer.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sys/resource.h>
#include <unistd.h>

namespace exporter {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

// Every series of these results exists from the start at 0, so that a rate()
// over them is defined before the first failure.
const char *const resultsAlways[] = {"ok", "no-answer", "bad-crc", "exception", "port-error", "late"};

ClientMetric sample(std::vector<ClientMetric::Label> labels, double value, MetricType type)
{
    ClientMetric m;
    m.label = std::move(labels);
    if (type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    return m;
}

double degrees(int tenths)
{
    return tenths / 10.0;
}

} // namespace

const std::vector<double> &LineMetrics::DurationBuckets()
{
    // A poll at 9600 takes about 30 ms; a timeout ends at the reply's time
    // allowance, a few hundred milliseconds.
    static const std::vector<double> b{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};
    return b;
}

LineMetrics::LineMetrics(const QString &port, const QList<int> &stations) : m_port(port.toStdString())
{
    for (int s : stations) {
        Station st;
        st.station = s;
        st.label = std::to_string(s);
        for (const char *r : resultsAlways)
            st.polls[r] = 0;
        st.buckets.assign(DurationBuckets().size() + 1, 0);
        m_stations.push_back(std::move(st));
    }
}

LineMetrics::Station *LineMetrics::find(int station)
{
    for (Station &s : m_stations)
        if (s.station == station)
            return &s;
    return nullptr;
}

void LineMetrics::setFacts(int station, const ModuleFacts &facts)
{
    std::lock_guard lock(m_mutex);
    if (Station *s = find(station))
        s->facts = facts;
}

void LineMetrics::record(const Reading &r)
{
    const std::string word = r.result().toStdString();
    const auto &bounds = DurationBuckets();
    const size_t bucket = size_t(std::lower_bound(bounds.begin(), bounds.end(), r.seconds) - bounds.begin());
    std::lock_guard lock(m_mutex);
    Station *s = find(r.station);
    if (!s)
        return;
    s->last = r;
    ++s->polls[word];
    ++s->buckets[bucket];
    s->durationSum += r.seconds;
    ++s->durationCount;
}

std::vector<MetricFamily> LineMetrics::Collect() const
{
    MetricFamily temperature{"tq84_temperature_celsius",
                             "Temperature of a channel at the latest answered poll; absent while the "
                             "channel is faulty or the station does not answer.",
                             MetricType::Gauge,
                             {}};
    MetricFamily fault{"tq84_channel_fault", "1 when the module marks the channel faulty (sensor open or shorted).",
                       MetricType::Gauge, {}};
    MetricFamily offset{"tq84_offset_celsius", "Offset correction the module adds to the channel.",
                        MetricType::Gauge, {}};
    MetricFamily up{"tq84_up", "1 when the station answered its latest poll.", MetricType::Gauge, {}};
    MetricFamily polls{"tq84_polls_total", "Polls of the station by result.", MetricType::Counter, {}};
    MetricFamily duration{"tq84_poll_duration_seconds",
                          "Request written to reply read, or to the end of the wait for one.",
                          MetricType::Histogram,
                          {}};
    MetricFamily info{"tq84_module_info", "The module on the station: its ID, sensor type and line settings.",
                      MetricType::Gauge, {}};

    std::lock_guard lock(m_mutex);
    for (const Station &s : m_stations) {
        const ClientMetric::Label port{"port", m_port}, station{"station", s.label};
        const bool answered = s.last && s.last->ok();
        up.metric.push_back(sample({port, station}, answered ? 1 : 0, MetricType::Gauge));
        for (int ch = 0; ch < tq84::Channels; ++ch) {
            const ClientMetric::Label channel{"channel", std::to_string(ch + 1)};
            if (answered) {
                const std::optional<int> &t = s.last->temps.tenths[ch];
                if (t)
                    temperature.metric.push_back(sample({port, station, channel}, degrees(*t), MetricType::Gauge));
                fault.metric.push_back(
                    sample({port, station, channel}, s.last->temps.fault[ch] ? 1 : 0, MetricType::Gauge));
            }
            if (s.facts)
                offset.metric.push_back(
                    sample({port, station, channel}, degrees(s.facts->offsets[ch]), MetricType::Gauge));
        }
        for (const auto &[word, count] : s.polls)
            polls.metric.push_back(sample({port, station, {"result", word}}, double(count), MetricType::Counter));

        ClientMetric h;
        h.label = {port, station};
        h.histogram.sample_count = s.durationCount;
        h.histogram.sample_sum = s.durationSum;
        quint64 cumulative = 0;
        const auto &bounds = DurationBuckets();
        for (size_t i = 0; i <= bounds.size(); ++i) {
            cumulative += s.buckets[i];
            h.histogram.bucket.push_back(
                {cumulative, i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity()});
        }
        duration.metric.push_back(std::move(h));

        if (s.facts)
            info.metric.push_back(sample({port,
                                          station,
                                          {"id", std::to_string(s.facts->id)},
                                          {"sensor", s.facts->sensor.toStdString()},
                                          {"baud", s.facts->baud.toStdString()},
                                          {"format", s.facts->format.toStdString()}},
                                         1, MetricType::Gauge));
    }
    std::vector<MetricFamily> all;
    for (MetricFamily *f : {&temperature, &fault, &offset, &up, &polls, &duration, &info})
        all.push_back(std::move(*f));
    return all;
}

namespace {

// The fields of /proc/self/stat after the command's name, from field 3 on.
QList<QByteArray> statFields()
{
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = f.readAll();
    // The name is in parentheses and may hold spaces or parentheses itself.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return {};
    return text.mid(close + 2).trimmed().split(' ');
}

double bootTime()
{
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("btime "))
            return line.mid(6).trimmed().toDouble();
    return 0;
}

} // namespace

ProcessMetrics::ProcessMetrics()
{
    // Field 22 of stat: the start in clock ticks after boot.
    const QList<QByteArray> f = statFields();
    if (f.size() > 19)
        m_startTime = bootTime() + f[19].toDouble() / double(::sysconf(_SC_CLK_TCK));
}

std::vector<MetricFamily> ProcessMetrics::Collect() const
{
    std::vector<MetricFamily> all;
    const auto one = [&](const char *name, const char *help, MetricType type, double value) {
        all.push_back({name, help, type, {sample({}, value, type)}});
    };
    const QList<QByteArray> f = statFields();
    if (f.size() > 21) {
        const double ticks = double(::sysconf(_SC_CLK_TCK));
        // Fields 14 and 15 (user and system time), 23 (virtual size), 24 (resident pages).
        one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
            (f[11].toDouble() + f[12].toDouble()) / ticks);
        one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, f[20].toDouble());
        one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
            f[21].toDouble() * double(::sysconf(_SC_PAGESIZE)));
    }
    one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
        double(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size()));
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
        one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
            double(files.rlim_cur));
    if (m_startTime > 0)
        one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            MetricType::Gauge, m_startTime);
    return all;
}

std::optional<std::string> ListenAddress(const QString &text, QString *error)
{
    static const QRegularExpression form(
        QStringLiteral("^(?:(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+):)?(\\d{1,5})$"));
    const auto m = form.match(text.trimmed());
    const int port = m.hasMatch() ? m.captured(2).toInt() : -1;
    if (!m.hasMatch() || port > 65535) {
        if (error)
            *error = QStringLiteral("--prometheus takes [ADDRESS:]PORT (9184, 0.0.0.0:9184, [::1]:9184), not %1")
                         .arg(text);
        return std::nullopt;
    }
    // A bare port listens on loopback only: the readings leave the machine
    // when the user says so.
    const QString host = m.captured(1).isEmpty() ? QStringLiteral("127.0.0.1") : m.captured(1);
    return QStringLiteral("%1:%2").arg(host).arg(port).toStdString();
}

MetricsServer::MetricsServer() = default;
MetricsServer::~MetricsServer() = default;

bool MetricsServer::listen(const std::string &address, QString *error)
{
    try {
        m_exposer = std::make_unique<prometheus::Exposer>(address, 2);
    } catch (const std::exception &e) {
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2")
                         .arg(QString::fromStdString(address), QString::fromLocal8Bit(e.what()));
        return false;
    }
    for (const auto &c : m_collectables)
        m_exposer->RegisterCollectable(c);
    return true;
}

void MetricsServer::add(const std::shared_ptr<prometheus::Collectable> &c)
{
    m_collectables.push_back(c);
    if (m_exposer)
        m_exposer->RegisterCollectable(c);
}

int MetricsServer::port() const
{
    if (!m_exposer)
        return 0;
    const std::vector<int> ports = m_exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

} // namespace exporter

#pragma once
// The collector's readings as Prometheus metrics, answered from the latest
// poll: a scrape never sends anything on the line.
//
//   tq84_temperature_celsius{...,station,channel}    absent for a faulty channel
//   tq84_channel_fault{...,station,channel}          1 faulty, 0 not
//   tq84_offset_celsius{...,station,channel}         the module's offsets
//   tq84_up{...,station}                             1 when the last poll was answered
//   tq84_polls_total{...,station,result}             ok, no-answer, bad-crc, exception, port-error, late ...
//   tq84_poll_duration_seconds{...,station}          histogram
//   tq84_module_info{...,station,id,sensor,baud,format} = 1
//   tq84_round_overrun_total{...}                    rounds that took longer than the interval
//   tq84_build_info{version} = 1, process_*          the collector's own process
// where ... is site, line, port.
//
// What a station's module says (readings, offsets, its facts) exists only
// while its last poll was answered; a station that never answered has
// tq84_up 0 and its counters.

#include "export/Names.h"
#include "export/Reading.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <QList>
#include <QString>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mg_connection;
struct mg_context;

namespace exporter {

class LineMetrics : public prometheus::Collectable
{
public:
    LineMetrics(const Place &at, const QList<int> &stations);

    // The facts hold until the station's next failed poll.
    void setFacts(int station, const ModuleFacts &facts);
    void record(const Reading &r);
    void roundOverrun();

    std::vector<prometheus::MetricFamily> Collect() const override;
    // Called after every change, from the thread that made it.
    void onChange(std::function<void()> f);

    // Upper bounds of the poll duration's buckets, in seconds.
    static const std::vector<double> &DurationBuckets();

private:
    struct Station
    {
        int station = 0;
        std::string label; // the station as its label value
        std::optional<Reading> last;
        std::optional<ModuleFacts> facts;
        std::map<std::string, quint64> polls; // by result word
        std::vector<quint64> buckets;         // not cumulative: polls within each bound, then above the last
        double durationSum = 0;
        quint64 durationCount = 0;
    };
    Station *find(int station);

    std::vector<prometheus::ClientMetric::Label> m_line; // site, line, port
    std::function<void()> m_onChange;
    mutable std::mutex m_mutex;
    std::vector<Station> m_stations;
    quint64 m_overruns = 0;
};

// The collector's own process, as every Prometheus client names it: CPU time,
// resident and virtual memory, open and allowed descriptors, start time; and
// the build's version.
class ProcessMetrics : public prometheus::Collectable
{
public:
    ProcessMetrics();
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    double m_startTime = 0; // seconds since the epoch
};

// "9184" (loopback), "0.0.0.0:9184", "192.168.1.20:9184" (and "[::1]:9184"
// where civetweb has IPv6) into the address the server listens on; nullopt
// and why for anything else. Port 0 takes any free one.
std::optional<std::string> ListenAddress(const QString &text, QString *error);

// The HTTP endpoint /metrics (civetweb, the server prometheus-cpp's own
// exposer runs on). The line's text is made by prometheus-cpp's serializer
// on a thread of its own after the readings change, at most every
// RefreshMs, so that a scrape only sends it: made on every scrape, as the
// exposer does, it took most of a millisecond for eight stations. The
// process's few lines are made fresh for each scrape.
class MetricsServer
{
public:
    static constexpr int RefreshMs = 50;

    explicit MetricsServer(std::shared_ptr<LineMetrics> line);
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Listens on address (ListenAddress's form); false and why when it cannot.
    bool listen(const std::string &address, QString *error);
    // The port it listens on (the one it got for port 0); 0 before listen.
    int port() const { return m_port; }

private:
    static int handle(struct mg_connection *conn, void *self);
    void refresh();

    std::shared_ptr<LineMetrics> m_line;
    ProcessMetrics m_process;
    struct mg_context *m_ctx = nullptr;
    int m_port = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_changed = true, m_stopping = false;
    std::shared_ptr<const std::string> m_text;
    std::thread m_thread;
};

} // namespace exporter

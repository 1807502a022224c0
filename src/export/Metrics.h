#pragma once
// The collector's readings as Prometheus metrics, answered from the latest
// poll: a scrape never sends anything on the line.
//
//   tq84_temperature_celsius{...,station,name,channel,channel_name}    absent for a faulty channel
//   tq84_channel_fault{...,station,name,channel,channel_name}          1 faulty, 0 not
//   tq84_offset_celsius{...,station,name,channel,channel_name}         the module's offsets
//   tq84_up{...,station}                             1 when the last poll was answered
//   tq84_polls_total{...,station,result}             ok, no-answer, bad-crc, exception, port-error, late ...
//   tq84_polls_skipped_total{...,station}            polls a station that stopped answering was not asked
//   tq84_backoff_seconds{...,station}                the pause between its asks then; 0: every round
//   tq84_poll_duration_seconds{...,station}          histogram
//   tq84_module_info{...,station,id,sensor,baud,format} = 1
//   tq84_share_requests_total{...,client}            requests served for others on the line: local, tcp
//   tq84_share_refused_writes_total{...}             writes over TCP refused
//   tq84_share_refused_total{...}                    requests refused unsent: malformed, too many waiting
//   tq84_share_queue_wait_seconds{...}               histogram: a request's wait for its turn
//   tq84_round_overrun_total{...}                    rounds that took longer than the interval
//   tq84_build_info{version} = 1, process_*          the collector's own process
// where ... is site, line, port, and name the station's (StationNames); a
// skipped channel has no series at all.
//
// What a station's module says (readings, offsets, its facts) exists only
// while its last poll was answered; a station that never answered has
// tq84_up 0 and its counters.

#include "export/Names.h"
#include "export/Reading.h"
#include "modbus/LineShare.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace exporter {

class LineMetrics : public prometheus::Collectable
{
public:
    LineMetrics(const Place &at, const QList<StationNames> &stations);

    // The facts hold until the station's next failed poll.
    void setFacts(int station, const ModuleFacts &facts);
    void record(const Reading &r);
    // What the line's share did for another program.
    void record(const modbus::ShareEvent &e);
    void roundOverrun();

    std::vector<prometheus::MetricFamily> Collect() const override;
    // Called after every change, from the thread that made it.
    void onChange(std::function<void()> f);

    // Upper bounds of the poll duration's buckets, in seconds.
    static const std::vector<double> &DurationBuckets();
    // And of a shared request's wait for its turn.
    static const std::vector<double> &WaitBuckets();

private:
    struct Station
    {
        int station = 0;
        std::string label; // the station as its label value
        StationNames names;
        std::string name;                  // names.name, as a label value
        std::vector<std::string> channels; // each channel's name, as a label value
        std::optional<Reading> last;
        std::optional<ModuleFacts> facts;
        std::map<std::string, quint64> polls; // by result word
        quint64 skipped = 0;
        double pauseSeconds = 0;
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
    struct Share
    {
        quint64 local = 0, tcp = 0, refusedWrites = 0, refused = 0;
        std::vector<quint64> buckets; // as a station's
        double waitSum = 0;
        quint64 waitCount = 0;
    } m_share;
};

// The families of several lines as one: a name's HELP and TYPE once, with
// every line's samples under it.
std::vector<prometheus::MetricFamily> MergeFamilies(std::vector<std::vector<prometheus::MetricFamily>> lines);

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

} // namespace exporter

#pragma once
// What the collector does with each poll of a line, the same for the one
// line of the options and for every line of a site's file: the readings to
// the metrics and the broker, a station's module read again when it comes
// back, and a word on standard error when something changes.

#include "cli/Poll.h"

#include "export/Metrics.h"
#include "export/Mqtt.h"
#include "export/Names.h"
#include "export/WebConfig.h"
#include "modbus/LineShare.h"

#include <functional>
#include <memory>
#include <optional>

namespace cli {

using Say = std::function<void(const QString &)>;

// One line for the journal, from any thread: "tq84ctl export: " and line.
void SayLine(const QString &line);

// Shares the line the collector holds, what it serves counted in metrics;
// its warnings said. None when it cannot: with listeners asked for, why
// goes back (they are the collector's job); without, the local socket is
// a help, and its failure is said.
std::unique_ptr<modbus::LineShare> ShareLine(modbus::Master &master, const modbus::ShareOptions &options,
                                             const std::shared_ptr<exporter::LineMetrics> &metrics, const Say &say,
                                             QString &why);

// For the start's line: "metrics on http://127.0.0.1:9184/metrics (basic auth)".
QString MetricsWhere(const std::string &listen, const exporter::WebConfig &web, int port);
// "mqtt mqtt://host:1883 as ID, topics TOPICS/...".
QString MqttWhere(const exporter::MqttConfig &cfg, const QString &topics);

class LineCollector
{
public:
    // publisher: none without MQTT. fromFile: the line is a site file's,
    // whose keys are what the words name, not the options.
    LineCollector(modbus::Master &master, const PollPlan &plan, const exporter::Place &at,
                  std::shared_ptr<exporter::LineMetrics> metrics, exporter::MqttPublisher *publisher, Say say,
                  bool fromFile = false);

    void onPoll(const Poll &p);
    void onOverrun(qint64 tookMs, qint64 paceMs);

    QList<StationTally> tallies;
    int rounds = 0;

private:
    // Told once when a station stops or starts answering, and its module's
    // settings read again whenever it comes back.
    struct Watch
    {
        int station = 0;
        // The last told of it: a failure, or ok after one. A lost port is
        // told for the line and changes nothing here.
        std::optional<modbus::Status> said;
        bool answering = false;
        std::optional<quint16> id; // read since it last failed
    };

    tq84::Client m_client;
    PollPlan m_plan;
    exporter::Place m_at;
    std::shared_ptr<exporter::LineMetrics> m_metrics;
    exporter::MqttPublisher *m_publisher;
    Say m_say;
    QList<Watch> m_watches;
    bool m_lineLost = false; // said once for the line, not for each station
    bool m_overrunSaid = false;
    bool m_fromFile;
};

} // namespace cli

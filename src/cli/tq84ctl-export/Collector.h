#pragma once
// What the collector does with each poll of a line, the same for the one
// line of the options and for every line of a site's file: the readings to
// the metrics and the broker, a station's module read again when it comes
// back, and a word on standard error when something changes.

#include "cli/Poll.h"

#include "export/Metrics.h"
#include "export/Mqtt.h"
#include "export/Names.h"

#include <functional>
#include <memory>
#include <optional>

namespace cli {

using Say = std::function<void(const QString &)>;

// One line for the journal, from any thread: "tq84ctl export: " and line.
void SayLine(const QString &line);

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

/*
 * Turns each poll of a line into a tally, a reading for the metrics and the broker, and a message
 * when there is news. onPoll works in a fixed order: the line's state, the tally, the module's
 * settings after a station comes back, then the reading, and last the station's own messages. The
 * Watch entries carry each station's state from one poll to the next without a lock, so a
 * collector is to be called from one thread. The free functions word the start's messages and
 * share the line, for one line and for a site alike.
 */
#include "Collector.h"

#include <cstdio>
#include <mutex>

namespace cli {

void SayLine(const QString &line)
{
    // One lock for the whole program, so lines from several polling threads do not mix. The text
    // is built before it is taken, and only the write waits.
    static std::mutex m;
    const QByteArray text = (QStringLiteral("tq84ctl export: ") + line + QLatin1Char('\n')).toLocal8Bit();
    std::lock_guard lock(m);
    std::fputs(text.constData(), stderr);
    std::fflush(stderr);
}

std::unique_ptr<modbus::LineShare> ShareLine(modbus::Master &master, const modbus::ShareOptions &options,
                                             const std::shared_ptr<exporter::LineMetrics> &metrics, const Say &say,
                                             QString &why)
{
    // The observer is set before the start, so nothing is served uncounted, and it holds its own
    // reference to the metrics.
    auto share = std::make_unique<modbus::LineShare>(master, options);
    share->setObserver([metrics](const modbus::ShareEvent &e) { metrics->record(e); });
    QStringList warnings;
    why = share->start(&warnings);
    for (const QString &w : warnings)
        say(QStringLiteral("warning: ") + w);
    if (why.isEmpty())
        return share;
    // Null with an empty why tells the caller to go on unshared; null with a why left in it is a
    // failure to act on.
    if (options.listen.isEmpty()) {
        say(QStringLiteral("the line is not shared: %1").arg(why));
        why.clear();
    }
    return nullptr;
}

QString MetricsWhere(const std::string &listen, const exporter::WebConfig &web, int port)
{
    // Cuts at the last colon only, so an IPv6 address keeps its own: [::1]:9184 gives [::1].
    const QString host = QString::fromStdString(listen).section(u':', 0, -2);
    return QStringLiteral("metrics on %1://%2:%3/metrics%4")
        .arg(web.tls() ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(port)
        .arg(web.users.empty() ? QString() : QStringLiteral(" (basic auth)"));
}

QString MqttWhere(const exporter::MqttConfig &cfg, const QString &topics)
{
    return QStringLiteral("mqtt %1://%2:%3 as %4, topics %5/...")
        .arg(cfg.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), cfg.host)
        .arg(cfg.port)
        .arg(cfg.clientId, topics);
}

LineCollector::LineCollector(modbus::Master &master, const PollPlan &plan, const exporter::Place &at,
                             std::shared_ptr<exporter::LineMetrics> metrics, exporter::MqttPublisher *publisher,
                             Say say, bool fromFile)
    : tallies(TalliesFor(plan)), m_client(master), m_plan(plan), m_at(at), m_metrics(std::move(metrics)),
      m_publisher(publisher), m_say(std::move(say)), m_fromFile(fromFile)
{
    // Eight bytes a poll for the summary's latencies would grow without end;
    // the histogram has them.
    for (StationTally &t : tallies)
        t.keepLatencies = false;
    for (int s : plan.stations)
        m_watches << Watch{s, std::nullopt, false, std::nullopt};
}

void LineCollector::onOverrun(qint64 tookMs, qint64 paceMs)
{
    m_metrics->roundOverrun();
    if (m_overrunSaid)
        return;
    m_overrunSaid = true;
    // Said once: a line that cannot keep up stays so, and the metric counts it.
    m_say(QStringLiteral("a round of polls took %1 s, longer than %2 %3 s: polling every %4 s (a "
                         "station that does not answer takes its whole %5)")
              .arg(tookMs / 1000.0, 0, 'f', 1)
              .arg(m_fromFile ? QStringLiteral("its interval") : QStringLiteral("--interval"))
              .arg(m_plan.intervalMs / 1000.0)
              .arg(paceMs / 1000.0, 0, 'f', 1)
              .arg(m_fromFile ? QStringLiteral("timeout") : QStringLiteral("--timeout")));
}

void LineCollector::onPoll(const Poll &p)
{
    // Looked at before the loss below, so a port back and lost again in one poll would be told in
    // that order.
    if (p.reopened) {
        m_say(QStringLiteral("%1 is back").arg(m_at.port));
        m_lineLost = false;
    }
    if (p.result.status == modbus::Status::PortError && !m_lineLost) {
        m_say(QStringLiteral("%1; every station down until the port is back").arg(p.result.text));
        m_lineLost = true;
    }
    TallyOf(tallies, p.station).add(p);
    // Adds 1 at the plan's last station and 0 elsewhere: with stations 1, 2 and 5 a round counts
    // at 5, and one cut short does not.
    rounds += p.station == m_plan.stations.last();
    // The poll must be of a station in the plan, as the constructor made a watch for those alone.
    Watch &w = *std::find_if(m_watches.begin(), m_watches.end(), [&](const Watch &x) { return x.station == p.station; });
    // Whoever answers after a failure may be another module.
    if (!p.result.ok())
        w.id.reset();
    // When the settings cannot be read the ID stays empty, and the next good poll tries again.
    if (p.result.ok() && !w.id) {
        tq84::Settings settings;
        const modbus::Result r = m_client.readSettings(p.station, settings);
        if (r.ok()) {
            const exporter::ModuleFacts facts = exporter::FactsOf(settings);
            w.id = facts.id;
            // The ID register is random and may repeat.
            for (const Watch &other : m_watches)
                if (other.station != w.station && other.answering && other.id == facts.id)
                    m_say(QStringLiteral("stations %1 and %2 answer with the same module ID %3")
                              .arg(other.station)
                              .arg(w.station)
                              .arg(facts.id));
            m_metrics->setFacts(p.station, facts);
            if (m_publisher)
                m_publisher->setFacts(m_at.line, p.station, facts);
        }
    }
    w.answering = p.result.ok();
    // Times go on in seconds, 250 ms as 0.25. The metrics get skipped and port-error polls too,
    // ahead of the returns below.
    const exporter::Reading reading{p.time, p.station, p.result.status, p.temps, p.latencyMs / 1000.0,
                                    p.pauseMs / 1000.0};
    m_metrics->record(reading);
    if (!p.note.isEmpty())
        m_say(p.note);
    // A poll not asked tells nothing new: MQTT keeps the last state, and
    // the station's messages its last word.
    if (p.result.status == modbus::Status::Skipped)
        return;
    if (m_publisher)
        m_publisher->publish(m_at.line, reading);
    // The broker has been told of the lost port, but said stays as it was: a station silent before
    // and after the outage is not told twice.
    if (p.result.status == modbus::Status::PortError)
        return;
    // An empty said differs from every status, so a first failure is told. Later only a change of
    // failure is.
    if (!p.result.ok() && w.said != p.result.status)
        m_say(QStringLiteral("station %1: %2").arg(p.station).arg(p.result.text));
    // The back-off's note says it where it has one.
    else if (p.result.ok() && w.said && *w.said != modbus::Status::Ok && p.note.isEmpty())
        m_say(QStringLiteral("station %1 answers again").arg(p.station));
    // A station good from the start keeps said empty, so its first answer is no news. After a
    // failure ok is stored as well, and "answers again" comes once.
    if (!p.result.ok() || w.said)
        w.said = p.result.status;
}

} // namespace cli

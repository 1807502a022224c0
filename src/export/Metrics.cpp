/*
 * Keeps the counters and latest readings of one line and turns them, with figures about the
 * process itself, into metric families for the serializer. The record(), setFacts() and
 * roundOverrun() calls change the state under m_mutex and then, with it released, run the callback
 * set by onChange(); Collect() takes the same mutex and builds its families afresh, so one
 * collection shows one moment of the line. MergeFamilies() joins the families of several lines,
 * which the labels in m_line keep apart. ProcessMetrics reads /proc and the system's clocks and
 * limits instead and has no part in that locking.
 */
#include "export/Metrics.h"

#include "module/LogCsv.h"
#include "module/Map.h"


#include <QFile>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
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

// Fills the one value field that goes with type, which has to be the type of the family the sample
// is put in, since the serializer picks the field by it. Types other than Counter are written as a
// gauge; histograms have their own function below.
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

// A histogram's sample from its buckets, each counting the values within its
// bound (and the last those above every bound).
ClientMetric histogram(std::vector<ClientMetric::Label> labels, const std::vector<quint64> &buckets, double sum,
                       quint64 count, const std::vector<double> &bounds)
{
    // buckets needs one element more than bounds. The format wants running totals: counts 3, 0, 2
    // for the bounds 1 and 2 become 3 up to 1, 3 up to 2 and 5 up to infinity, and that last total
    // is to equal count.
    ClientMetric h;
    h.label = std::move(labels);
    h.histogram.sample_count = count;
    h.histogram.sample_sum = sum;
    quint64 cumulative = 0;
    for (size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += buckets[i];
        h.histogram.bucket.push_back({cumulative, i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity()});
    }
    return h;
}

} // namespace

// Upper bounds in seconds, which have to stay in ascending order for the binary search in
// record(). The bucket vector is sized from this list in the constructor, so a bound can be added
// here alone.
const std::vector<double> &LineMetrics::WaitBuckets()
{
    // Nothing ahead is no wait; one request ahead at 9600 about 40 ms; a
    // station that does not answer holds the line for its retries.
    static const std::vector<double> b{0.001, 0.01, 0.05, 0.1, 0.5, 1, 2.5, 5, 10};
    return b;
}

const std::vector<double> &LineMetrics::DurationBuckets()
{
    // A poll at 9600 takes about 30 ms; a timeout ends at the reply's time
    // allowance, a few hundred milliseconds.
    static const std::vector<double> b{0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};
    return b;
}

// Sizes the histograms with one bucket more than there are bounds, for values above the last, and
// makes the label texts once instead of at each collection.
LineMetrics::LineMetrics(const Place &at, const QList<StationNames> &stations)
    : m_line{{"site", at.site.toStdString()}, {"line", at.line.toStdString()}, {"port", at.port.toStdString()}}
{
    m_share.buckets.assign(WaitBuckets().size() + 1, 0);
    for (const StationNames &names : stations) {
        Station st;
        st.station = names.station;
        st.label = std::to_string(names.station);
        st.names = names;
        st.name = names.name.toStdString();
        for (int ch = 1; ch <= tq84::Channels; ++ch)
            st.channels.push_back(names.channelName(ch).toStdString());
        for (const char *r : resultsAlways)
            st.polls[r] = 0;
        st.buckets.assign(DurationBuckets().size() + 1, 0);
        m_stations.push_back(std::move(st));
    }
}

// Counts what becomes of other programs' requests. Dropped changes no figure, though the callback
// still runs.
void LineMetrics::record(const modbus::ShareEvent &e)
{
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        switch (e.kind) {
        case modbus::ShareEvent::Served: {
            ++(e.tcp ? m_share.tcp : m_share.local);
            const auto &bounds = WaitBuckets();
            // lower_bound finds the first bound not below the wait, so a wait equal to a bound
            // counts within it: 0.05 s goes to bucket 2, 12 s to bucket 9, the one past the
            // bounds.
            ++m_share.buckets[size_t(std::lower_bound(bounds.begin(), bounds.end(), e.waitSeconds) - bounds.begin())];
            m_share.waitSum += e.waitSeconds;
            ++m_share.waitCount;
            break;
        }
        case modbus::ShareEvent::RefusedWrite:
            ++m_share.refusedWrites;
            break;
        case modbus::ShareEvent::Refused:
            ++m_share.refused;
            break;
        case modbus::ShareEvent::Dropped:
            break;
        }
        // Copied under the lock, as onChange() may replace it, and called after it: a callback
        // that came back to this line would otherwise block on the mutex its own thread holds.
        changed = m_onChange;
    }
    if (changed)
        changed();
}

// The caller has to hold m_mutex, for the search and for as long as it uses the pointer.
LineMetrics::Station *LineMetrics::find(int station)
{
    for (Station &s : m_stations)
        if (s.station == station)
            return &s;
    return nullptr;
}

// Holds a single callback: a new one takes the place of the old, and an empty function switches
// the notice off, which is how MetricsServer lets go of a line.
void LineMetrics::onChange(std::function<void()> f)
{
    std::lock_guard lock(m_mutex);
    m_onChange = std::move(f);
}

// Facts for an unknown station are dropped without a word. Stored ones last until a failed poll
// clears them in record(), and Collect() needs them for the offsets and the module's info.
void LineMetrics::setFacts(int station, const ModuleFacts &facts)
{
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        if (Station *s = find(station))
            s->facts = facts;
        changed = m_onChange;
    }
    if (changed)
        changed();
}

void LineMetrics::roundOverrun()
{
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        ++m_overruns;
        changed = m_onChange;
    }
    if (changed)
        changed();
}

// Takes one poll's outcome. The result's word and the bucket are worked out before the lock to
// keep it short. A station that is not on the line leaves everything as it was and wakes nobody.
void LineMetrics::record(const Reading &r)
{
    const std::string word = r.result().toStdString();
    const auto &bounds = DurationBuckets();
    const size_t bucket = size_t(std::lower_bound(bounds.begin(), bounds.end(), r.seconds) - bounds.begin());
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        Station *s = find(r.station);
        if (!s)
            return;
        s->pauseSeconds = r.pauseSeconds;
        if (r.status == modbus::Status::Skipped) {
            // Not asked: the last poll that was still holds, tq84_up 0 with it.
            ++s->skipped;
        } else {
            // Only a poll that was really asked replaces last and enters the duration histogram:
            // after 3 asked and 2 skipped polls the histogram counts 3.
            s->last = r;
            // Whoever answers next may be another module.
            if (!r.ok())
                s->facts.reset();
            ++s->polls[word];
            ++s->buckets[bucket];
            s->durationSum += r.seconds;
            ++s->durationCount;
        }
        changed = m_onChange;
    }
    if (changed)
        changed();
}

// Each family is made without station samples, filled station by station and moved into the result
// at the end. A station without an answer still gives its up, poll, pause and duration series, but
// none for its channels, so an old temperature is not shown as a current one.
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
    MetricFamily skipped{"tq84_polls_skipped_total",
                         "Polls the station was not asked: it stopped answering and is asked less often.",
                         MetricType::Counter,
                         {}};
    MetricFamily pause{"tq84_backoff_seconds",
                       "Pause between asks of a station that stopped answering; 0 while it is asked every round.",
                       MetricType::Gauge,
                       {}};
    MetricFamily duration{"tq84_poll_duration_seconds",
                          "Request written to reply read, or to the end of the wait for one.",
                          MetricType::Histogram,
                          {}};
    MetricFamily info{"tq84_module_info", "The module on the station: its ID, sensor type and line settings.",
                      MetricType::Gauge, {}};
    MetricFamily overrun{"tq84_round_overrun_total",
                         "Rounds of polls that took longer than the interval, so that the next one started "
                         "later than due.",
                         MetricType::Counter, {}};

    std::lock_guard lock(m_mutex);
    // The line's labels, then these.
    const auto labels = [this](std::initializer_list<ClientMetric::Label> more) {
        std::vector<ClientMetric::Label> all = m_line;
        all.insert(all.end(), more);
        return all;
    };
    overrun.metric.push_back(sample(labels({}), double(m_overruns), MetricType::Counter));
    for (const Station &s : m_stations) {
        const ClientMetric::Label station{"station", s.label}, name{"name", s.name};
        const bool answered = s.last && s.last->ok();
        up.metric.push_back(sample(labels({station, name}), answered ? 1 : 0, MetricType::Gauge));
        for (int ch = 0; ch < tq84::Channels && answered; ++ch) {
            if (!s.names.exported(ch + 1))
                continue;
            const ClientMetric::Label channel{"channel", std::to_string(ch + 1)},
                channelName{"channel_name", s.channels[size_t(ch)]};
            const std::optional<int> &t = s.last->temps.tenths[ch];
            if (t)
                temperature.metric.push_back(
                    sample(labels({station, name, channel, channelName}), tq84::Degrees(*t), MetricType::Gauge));
            fault.metric.push_back(sample(labels({station, name, channel, channelName}),
                                          s.last->temps.fault[ch] ? 1 : 0, MetricType::Gauge));
            if (s.facts)
                offset.metric.push_back(sample(labels({station, name, channel, channelName}),
                                               tq84::Degrees(s.facts->offsets[ch]), MetricType::Gauge));
        }
        for (const auto &[word, count] : s.polls)
            polls.metric.push_back(
                sample(labels({station, name, {"result", word}}), double(count), MetricType::Counter));
        skipped.metric.push_back(sample(labels({station, name}), double(s.skipped), MetricType::Counter));
        pause.metric.push_back(sample(labels({station, name}), s.pauseSeconds, MetricType::Gauge));

        duration.metric.push_back(
            histogram(labels({station, name}), s.buckets, s.durationSum, s.durationCount, DurationBuckets()));

        // The value is a constant 1 and the labels carry the content. A change of baud rate
        // therefore starts a new series, and the old one ends.
        if (answered && s.facts)
            info.metric.push_back(sample(labels({station, name,
                                                 {"id", std::to_string(s.facts->id)},
                                                 {"sensor", s.facts->sensor.toStdString()},
                                                 {"baud", s.facts->baud.toStdString()},
                                                 {"format", s.facts->format.toStdString()}}),
                                         1, MetricType::Gauge));
    }
    MetricFamily shared{"tq84_share_requests_total",
                        "Requests of other programs put on the line: local (tq84ctl, tq84-trend) or tcp.",
                        MetricType::Counter,
                        {sample(labels({{"client", "local"}}), double(m_share.local), MetricType::Counter),
                         sample(labels({{"client", "tcp"}}), double(m_share.tcp), MetricType::Counter)}};
    MetricFamily refusedWrites{"tq84_share_refused_writes_total",
                               "Writes from Modbus TCP clients refused (the collector takes none over TCP).",
                               MetricType::Counter,
                               {sample(labels({}), double(m_share.refusedWrites), MetricType::Counter)}};
    MetricFamily refused{"tq84_share_refused_total",
                         "Requests of other programs refused unsent: malformed, or too many of one client waiting.",
                         MetricType::Counter,
                         {sample(labels({}), double(m_share.refused), MetricType::Counter)}};
    MetricFamily wait{"tq84_share_queue_wait_seconds",
                      "How long another program's request waited for its turn on the line.",
                      MetricType::Histogram,
                      {histogram(labels({}), m_share.buckets, m_share.waitSum, m_share.waitCount, WaitBuckets())}};
    std::vector<MetricFamily> all;
    for (MetricFamily *f : {&temperature, &fault, &offset, &up, &polls, &skipped, &pause, &duration, &info, &shared,
                            &refusedWrites, &refused, &wait, &overrun})
        all.push_back(std::move(*f));
    return all;
}

// The text format allows a name one block of samples, so families of the same name are joined:
// tq84_up with 8 samples from one line and 4 from another becomes one family of 12. Help and type
// are those of the line that came first. A single line passes through unchanged, and no lines give
// an empty list.
std::vector<MetricFamily> MergeFamilies(std::vector<std::vector<MetricFamily>> lines)
{
    if (lines.size() == 1)
        return std::move(lines.front());
    std::vector<MetricFamily> all;
    for (std::vector<MetricFamily> &line : lines)
        for (MetricFamily &f : line) {
            const auto same = std::find_if(all.begin(), all.end(), [&](const MetricFamily &a) { return a.name == f.name; });
            if (same == all.end())
                all.push_back(std::move(f));
            else
                same->metric.insert(same->metric.end(), std::make_move_iterator(f.metric.begin()),
                                    std::make_move_iterator(f.metric.end()));
        }
    return all;
}

namespace {

// The fields of /proc/self/stat after the command's name, from field 3 on.
// Plain reads: Qt's file classes took a tenth of a millisecond of each scrape.
std::vector<std::string> statFields()
{
    // One read into a fixed buffer, with the file closed before the result is looked at. An
    // unreadable file gives an empty list, and the callers test the size before they index.
    char buf[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return {};
    const std::string text(buf, size_t(n));
    // The name is in parentheses and may hold spaces or parentheses itself.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    // Element 0 is field 3, so field n is at n - 3. In "42 (a b) S 1" the last parenthesis is at 7
    // and the fields start at 9: "S", "1".
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

double bootTime()
{
    QFile f(QStringLiteral("/proc/stat"));
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("btime "))
                return line.mid(6).trimmed().toDouble();
    // The unit's ProcSubset=pid leaves /proc/self alone: the clocks tell it too.
    timespec now{}, up{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0)
        return 0;
    // The time now less the time since boot. The nanosecond part may be negative and still adds
    // up: 1000.2 s and 300.5 s give 700 - 0.3 = 699.7.
    return double(now.tv_sec - up.tv_sec) + double(now.tv_nsec - up.tv_nsec) / 1e9;
}

// Open descriptors, the one that lists them left out.
int openDescriptors()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    // The names that begin with a dot are . and .., so with 0, 1, 2 and the directory's own 3 open
    // the count is 4 and the result 3.
    int n = 0;
    while (const dirent *e = ::readdir(dir))
        n += e->d_name[0] != '.';
    ::closedir(dir);
    return n - 1;
}

} // namespace

ProcessMetrics::ProcessMetrics()
{
    // Field 22 of stat: the start in clock ticks after boot.
    const std::vector<std::string> f = statFields();
    // Worked out once, so that the start does not drift between scrapes when the clock is set.
    // Field 22 is element 19; 250 ticks at 100 a second are 2.5 s after boot.
    if (f.size() > 19)
        m_startTime = bootTime() + std::stod(f[19]) / double(::sysconf(_SC_CLK_TCK));
}

// Runs on the thread that serves the scrape, so several may be in it at once; it only reads
// m_startTime and makes all else locally. A figure whose source fails is left out, and the others
// still appear.
std::vector<MetricFamily> ProcessMetrics::Collect() const
{
    std::vector<MetricFamily> all;
    const auto one = [&](const char *name, const char *help, MetricType type, double value) {
        all.push_back({name, help, type, {sample({}, value, type)}});
    };
    all.push_back({"tq84_build_info", "The collector's version.", MetricType::Gauge,
                   {sample({{"version", TQ84_VERSION}}, 1, MetricType::Gauge)}});
    const std::vector<std::string> f = statFields();
    if (f.size() > 21) {
        const double ticks = double(::sysconf(_SC_CLK_TCK));
        // Fields 14 and 15 (user and system time), 23 (virtual size), 24 (resident pages).
        one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
            (std::stod(f[11]) + std::stod(f[12])) / ticks);
        one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, std::stod(f[20]));
        one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
            std::stod(f[21]) * double(::sysconf(_SC_PAGESIZE)));
    }
    if (const int fds = openDescriptors(); fds >= 0)
        one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
        one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
            double(files.rlim_cur));
    if (m_startTime > 0)
        one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            MetricType::Gauge, m_startTime);
    return all;
}

} // namespace exporter

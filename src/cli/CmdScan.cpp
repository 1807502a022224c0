// scan: finds modules on many ports at once, at every rate and format, or
// every station of a bus at one rate.

#include "cli/Cli.h"
#include "modbus/Signals.h"

#include "modbus/Ports.h"
#include "module/Map.h"
#include "module/Scan.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace cli
{

using namespace tq84;

namespace
{

// "COM1-16", "1-16", "COM1-COM16": every COM number of the range.
std::optional<QStringList> comRange(const QString &text)
{
    static const QRegularExpression range(QStringLiteral("^(?:COM)?(\\d{1,3})-(?:COM)?(\\d{1,3})$"),
                                          QRegularExpression::CaseInsensitiveOption);
    const auto m = range.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const int first = m.captured(1).toInt(), last = m.captured(2).toInt();
    QStringList ports;
    for (int n = first; n <= last && first >= 1; ++n)
        ports << QStringLiteral("COM%1").arg(n);
    return ports;
}

// The ports named, or every port this computer has; gateway: the first one
// named that is a TCP gateway, which a scan does not search.
QStringList portsToScan(const Invocation &inv, QString &gateway)
{
    QStringList named;
    if (!inv.line.port.isEmpty())
        named << inv.line.port;
    named << inv.args;
    QStringList ports;
    for (const QString &p : named) {
        const modbus::PortTarget t = modbus::ResolvePort(p);
        if (t.kind == modbus::PortTarget::Tcp && gateway.isEmpty())
            gateway = p;
        const int com = t.com;
        ports << comRange(p).value_or(QStringList{com > 0 ? QStringLiteral("COM%1").arg(com) : p});
    }
    if (named.isEmpty())
        for (const modbus::PortEntry &e : modbus::ListPorts())
            ports << QStringLiteral("COM%1").arg(e.com);
    ports.removeDuplicates();
    return ports;
}

QString rateList()
{
    QStringList rates;
    for (int r : ScanRates())
        rates << QString::number(r);
    return rates.join(u' ');
}

// A bar on standard error while the ports are searched; called from their threads.
class ProgressBar
{
public:
    ProgressBar(int ports, bool wanted) : m_ports(ports), m_shown(wanted && CursorTerminal(STDERR_FILENO)) {}
    ~ProgressBar() { clear(); }

    void update(int done, int total)
    {
        if (!m_shown || total <= 0)
            return;
        const std::lock_guard lock(m_mutex);
        const int percent = 100 * done / total;
        if (percent == m_percent)
            return;
        m_percent = percent;
        constexpr int Width = 30;
        const int filled = Width * done / total;
        std::fprintf(stderr, "\rscanning %d port%s [%s%s] %3d%% ", m_ports, m_ports == 1 ? "" : "s",
                     QByteArray(filled, '#').constData(), QByteArray(Width - filled, '.').constData(),
                     percent);
        std::fflush(stderr);
    }

    void clear()
    {
        const std::lock_guard lock(m_mutex);
        if (m_shown && m_percent >= 0)
            std::fputs("\r\033[K", stderr);
        m_percent = -1;
    }

private:
    std::mutex m_mutex;
    const int m_ports;
    const bool m_shown;
    int m_percent = -1;
};

QJsonObject hitJson(const ScanHit &h)
{
    return {{QStringLiteral("port"), h.port},
            {QStringLiteral("device"), h.device},
            {QStringLiteral("baud"), h.baud},
            {QStringLiteral("format"), CharFormatName(h.format)},
            {QStringLiteral("parity"), ParityWord(h.format.parity)},
            {QStringLiteral("stop"), h.format.stopBits},
            {QStringLiteral("station"), h.moduleStation()},
            {QStringLiteral("id"), h.id ? QJsonValue(*h.id) : QJsonValue()},
            {QStringLiteral("sensor"),
             h.sensorIndex ? QJsonValue(ChoiceWord(Field::Sensor, *h.sensorIndex)) : QJsonValue()}};
}

// The plan from the options; a status when they are refused.
std::optional<int> readPlan(Invocation &inv, ScanPlan &plan)
{
    QString gateway;
    plan.ports = portsToScan(inv, gateway);
    if (!gateway.isEmpty())
        return inv.fail(BadUsage, QStringLiteral("%1: a scan searches serial ports; over TCP ask the "
                                                 "station with --port %1 --station N")
                                      .arg(gateway));
    plan.rates = ScanRates();
    plan.formats = ScanFormats(inv.isSet("all-formats"));
    plan.rs485 = inv.line.rs485;
    plan.rts = inv.line.rts;
    plan.timeoutMs = inv.line.timeoutMs;
    // Each probe once: a retry doubles the time every silent port takes.
    plan.retries = inv.isSet("retries") ? inv.line.retries : 0;
    if (inv.isSet("rates")) {
        const platform::Expected<QList<int>> rates = ParseNumberList(inv.value("rates"), 1, 10000000);
        if (!rates)
            return inv.fail(BadUsage, QStringLiteral("--rates: %1").arg(rates.error()));
        for (int r : *rates)
            if (!ScanRates().contains(r))
                return inv.fail(
                    BadUsage,
                    QStringLiteral("--rates: %1 is not a rate the module runs (%2)").arg(r).arg(rateList()));
        plan.rates = *rates;
    }
    if (inv.isSet("stations")) {
        if (inv.isSet("rates") || inv.isSet("all-formats"))
            return inv.fail(BadUsage, QStringLiteral("--stations asks every station at one rate and format: "
                                                     "give them with --baud, --parity and --stop"));
        const platform::Expected<QList<int>> stations = ParseNumberList(inv.value("stations"), StationMin, StationMax);
        if (!stations)
            return inv.fail(BadUsage, QStringLiteral("--stations: %1").arg(stations.error()));
        plan.stations = *stations;
        plan.rates = {inv.line.baud};
        plan.formats = {{inv.line.parity, inv.line.stopBits}};
    }
    if (plan.ports.isEmpty())
        return inv.fail(PortFailed, QStringLiteral("no serial port found (tq84ctl ports lists them)"));
    return std::nullopt;
}

// Every port searched at once, with the bar (or the frames, with --trace) on
// standard error; signal: the one that ended the search early, else 0.
QList<PortScan> search(Invocation &inv, ScanPlan &plan, int &signal)
{
    modbus::SignalCatcher catcher;
    plan.stopped = [] { return modbus::SignalCatcher::caught() != 0; };
    if (inv.isSet("trace"))
        plan.trace = [&](const QString &port, const char *what, const QByteArray &bytes) {
            inv.tracer(port)(what, bytes);
        };
    // The frames are on standard error then, where the bar would be.
    ProgressBar bar(int(plan.ports.size()), !plan.trace);
    const QList<PortScan> ports = Scan(plan, [&](int done, int total) { bar.update(done, total); });
    signal = modbus::SignalCatcher::caught();
    return ports;
}

struct Outcome {
    QList<ScanHit> hits;
    int searched = 0, absent = 0, signal = 0, status = 0;
    QString tally;        // "3 ports, 2 searched, 1 absent, 0.94 s"
    QString nothingFound; // what to say when no module answered
};

// The ports' notes and errors on standard error, and what they add up to.
Outcome sumUp(Invocation &inv, const QList<PortScan> &ports, int signal, double seconds)
{
    Outcome o;
    o.signal = signal;
    for (const PortScan &p : ports) {
        o.hits << p.hits;
        o.searched += p.probes > 0;
        o.absent += p.absent;
        for (const QString &n : p.notes)
            inv.err << "tq84ctl: " << n << Qt::endl;
        if (!p.error.isEmpty() && !p.absent)
            inv.err << "tq84ctl: " << p.error << Qt::endl;
    }
    // Absent ports only matter when none was left to search.
    if (o.searched == 0)
        for (const PortScan &p : ports)
            if (p.absent)
                inv.err << "tq84ctl: " << p.error << Qt::endl;
    o.tally = QStringLiteral("%1, %2 searched, %3 absent, %4 s%5")
                  .arg(Counted(ports.size(), "port"))
                  .arg(o.searched)
                  .arg(o.absent)
                  .arg(seconds, 0, 'f', 2)
                  .arg(signal ? QStringLiteral(", ended by %1").arg(modbus::SignalName(signal)) : QString());
    o.status = signal                ? 128 + signal
               : !o.hits.isEmpty()   ? int(Done)
               : o.searched > 0      ? int(NoAnswer)
                                     : int(PortFailed);
    o.nothingFound = QStringLiteral("%1 (%2)").arg(signal       ? QStringLiteral("no module found so far")
                                                   : o.searched ? QStringLiteral("no module answered")
                                                                : QStringLiteral("no port could be searched"),
                                                   o.tally);
    return o;
}

void printJson(Invocation &inv, const QList<PortScan> &ports, const Outcome &o, double seconds)
{
    QJsonArray modules, portList;
    for (const ScanHit &h : o.hits)
        modules.append(hitJson(h));
    for (const PortScan &p : ports) {
        QJsonObject port{{QStringLiteral("port"), p.port},
                         {QStringLiteral("device"), p.device},
                         {QStringLiteral("probes"), p.probes},
                         {QStringLiteral("modules"), int(p.hits.size())}};
        if (!p.error.isEmpty())
            port.insert(QStringLiteral("error"), p.error);
        // What standard error says of the port (two modules at once, an ID
        // unread, a slow adapter) is the JSON reader's to know too.
        if (!p.notes.isEmpty())
            port.insert(QStringLiteral("notes"), QJsonArray::fromStringList(p.notes));
        portList.append(port);
    }
    QJsonObject doc{{QStringLiteral("modules"), modules},
                    {QStringLiteral("ports"), portList},
                    {QStringLiteral("seconds"), seconds}};
    if (o.signal)
        doc.insert(QStringLiteral("signal"), o.signal);
    if (o.hits.isEmpty() && !o.signal) {
        doc.insert(QStringLiteral("status"), ExitWord(o.status));
        doc.insert(QStringLiteral("error"), o.nothingFound);
    }
    inv.printJson(doc);
}

void printTable(Invocation &inv, const Outcome &o)
{
    QList<QStringList> table{{QStringLiteral("port"), QStringLiteral("device"), QStringLiteral("rate"),
                              QStringLiteral("format"), QStringLiteral("station"), QStringLiteral("id"),
                              QStringLiteral("sensor")}};
    for (const ScanHit &h : o.hits)
        table << QStringList{h.port,
                             h.device,
                             QString::number(h.baud),
                             CharFormatName(h.format),
                             QString::number(h.moduleStation()),
                             h.id ? QString::number(*h.id) : QStringLiteral("?"),
                             h.sensorIndex ? ChoiceWord(Field::Sensor, *h.sensorIndex) : QStringLiteral("?")};
    PrintColumns(inv.out, table);
    inv.out << Counted(o.hits.size(), "module") << " (" << o.tally << ")\n";
}

int runScan(Invocation &inv)
{
    ScanPlan plan;
    if (const std::optional<int> refused = readPlan(inv, plan))
        return *refused;
    QElapsedTimer clock;
    clock.start();
    int signal = 0;
    const QList<PortScan> ports = search(inv, plan, signal);
    const double seconds = clock.elapsed() / 1000.0;
    const Outcome o = sumUp(inv, ports, signal, seconds);
    if (inv.json)
        printJson(inv, ports, o, seconds);
    else if (o.hits.isEmpty())
        inv.err << "tq84ctl: " << o.nothingFound << Qt::endl;
    else
        printTable(inv, o);
    return o.status;
}

const OptionRow scanOptions[] = {
    {"rates", "The rates to try, in this order: a list such as 9600,1200.", "list", nullptr},
    {"all-formats", "Try odd and even parity and two stop bits too, after 8N1 at every rate.", nullptr,
     nullptr},
    {"stations",
     "Ask each of these stations (1-247, or a list such as 1-10,17) at one rate and format, given by --baud, "
     "--parity and --stop, instead of station 0 at every rate: for a bus with several modules.",
     "list", nullptr},
};

// The line's options set the one rate and format of --stations; without it
// every rate is tried.
const UnusedOption scanUnused[] = {
    {"baud", "stations", "--baud is for scan --stations; without it every rate is tried (--rates 19200 tries one)"},
    {"parity", "stations", "--parity is for scan --stations; without it --all-formats tries every format"},
    {"stop", "stations", "--stop is for scan --stations; without it --all-formats tries every format"},
    {"station", nullptr, "--station has no effect on scan: --stations 1-10 asks each of those stations"},
};

} // namespace

extern const Command scanCommand = {
    "scan",
    "[PORT ...]",
    "Find modules: every port at once, every rate (and format), or every station",
    "Searches the ports given (COM numbers, ranges such as 1-16, device paths; --port counts too), or "
    "every port of this computer, all at once, each in its own thread. On each port the window's probe "
    "(station 0, five registers from 0x0000) goes out at every rate of the module, 9600 first, then "
    "19200 38400 57600 115200 4800 2400 1200, at 8N1 (--all-formats: then 8E1, 8O1 and 8N2), until a "
    "module answers; then its random ID and sensor type are read. Each probe waits only as long as the "
    "request and the start of the reply take at that rate, plus 30 ms (--timeout sets the wait), and is "
    "sent once (unless --retries).\n\n"
    "With --stations, one probe for each station at the rate and format of --baud, --parity and --stop, "
    "for a bus with several modules (station 0 would make all of them answer at once).\n\n"
    "Each module found is a line: port, device, rate, format, its station (the one its reply names; its "
    "station register when the reply names station 0), "
    "random ID and sensor type. A bar on standard error shows the progress when that is a terminal (not "
    "under TERM=dumb). Ctrl-C ends the search and prints what was found so far. Exit status 0 when a module "
    "was found, 2 when none answered, 4 when no port could be opened, 130 (128 + the signal) when "
    "interrupted.\n\n"
    "JSON: {\"modules\": [{\"port\", \"device\", \"baud\", \"format\", \"parity\", \"stop\", \"station\", "
    "\"id\", \"sensor\"}], \"ports\": [{\"port\", \"device\", \"probes\", \"modules\", \"error\", \"notes\"}], "
    "\"seconds\", \"signal\" (when one ended it), \"status\" and \"error\" (when none was found)}",
    scanOptions,
    runScan,
    0,
    -1,
    false,
    scanUnused};

} // namespace cli

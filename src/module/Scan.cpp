/*
 * Searches ports for modules, one thread per port, and gathers what each gave in a PortScan of its
 * own. Scan starts a PortSearch per port; its run() resolves the port, then tries rates and
 * formats until one answers, or asks the listed stations on one line. A clean reply leads to
 * follow-up reads that fill the hit. The threads share the plan and an atomic count of probes,
 * which reaches the full total even when a port ends early.
 */
#include "module/Scan.h"

#include "modbus/LineShare.h"
#include "modbus/Ports.h"
#include "module/Client.h"

#include <QFileInfo>

#include <atomic>
#include <cmath>
#include <thread>

namespace tq84
{

using modbus::Line;
using modbus::Master;
using modbus::Result;
using modbus::Status;

namespace
{

// A Modbus RTU read request: station, function, and two bytes each for register, count and CRC.
constexpr int ProbeRequestBytes = 8;

// A hit: the module's station, ID and sensor type, at the normal reply time;
// the read of the ID.
Result readDetails(Master &master, const Line &quick, ScanHit &hit)
{
    // A copy, so that the caller's line keeps its short probe times. The master stays open on the
    // copy, though: a caller that goes on probing must open its own line again.
    Line normal = quick;
    normal.firstByteMs = normal.gapMs = 0;
    normal.timeoutMs = 0;
    normal.retries = 1;
    if (const Result r = master.open(normal); !r.ok())
        return r;
    QList<quint16> v;
    // A reply names its station, unless a module answers station 0 with 0:
    // then only its register says. An address written and not yet applied is
    // info's to show, not worth a read of every hit.
    if (hit.station == 0 && master.readRegisters(hit.station, Register(Field::Station).reg, 1, v).ok())
        hit.address = v[0];
    // Of the three reads this one decides the returned result; a failed station or sensor read
    // merely leaves its field empty.
    const Result id = master.readRegisters(hit.station, Register(Field::Id).reg, 1, v);
    if (id.ok())
        hit.id = v[0];
    if (master.readRegisters(hit.station, Register(Field::Sensor).reg, 1, v).ok())
        hit.sensorIndex = v[0];
    return id;
}

} // namespace

bool Garbled(const Result &r)
{
    return r.status == Status::BadCrc || r.status == Status::BadReply || r.status == Status::WrongStation;
}

namespace
{

// One port's search, run on that port's thread. It holds references to the plan, the result slot
// and the counter, so all three must outlive it; Scan sees to that by joining the threads before
// it returns.
class PortSearch
{
public:
    PortSearch(const ScanPlan &plan, PortScan &out, const std::function<void(int)> &probed)
        : m_plan(plan), m_out(out), m_probed(probed)
    {
    }

    // However the search ends, the probes reported add up to probesPerPort(): those made count one
    // by one, the rest in one go at the end. With 32 planned and a hit at the third, the last call
    // reports 29.
    void run()
    {
        if (m_plan.trace)
            m_master.setTrace([this](const char *what, const QByteArray &bytes) { m_plan.trace(m_out.port, what, bytes); });
        m_target = modbus::ResolvePort(m_out.port);
        const modbus::PortTarget &target = m_target;
        m_out.device = target.kind == modbus::PortTarget::Tcp ? m_out.port : target.device;
        const int total = m_plan.probesPerPort();
        if (!target.error.isEmpty() ||
            (target.kind == modbus::PortTarget::Serial && !QFileInfo::exists(target.device))) {
            m_out.absent = true;
            m_out.error = target.error.isEmpty()
                              ? QStringLiteral("%1 (%2): no such device").arg(m_out.port, target.device)
                              : target.error;
            m_probed(total);
            return;
        }
        if (m_plan.stations.isEmpty())
            probeRates();
        else
            probeStations();
        m_probed(total - m_done);
    }

private:
    Line lineAt(int baud, const CharFormat &f) const
    {
        Line line;
        line.port = m_out.port;
        line.target = m_target;
        line.baud = baud;
        line.parity = f.parity;
        line.stopBits = f.stopBits;
        line.retries = m_plan.retries;
        // The times are worked out from the line, so its rate and format must be set by now. A
        // plan's own timeout replaces this wait but not the gap.
        line.firstByteMs = m_plan.timeoutMs > 0 ? m_plan.timeoutMs : ProbeFirstByteMs(line);
        line.gapMs = ProbeGapMs(line);
        line.rs485 = m_plan.rs485;
        line.rts = m_plan.rts;
        return line;
    }

    // False when the port is gone or cannot be had: nothing more to try on it.
    bool open(const Line &line)
    {
        const Result r = m_master.open(line);
        if (!r.ok()) {
            m_out.error = r.text;
            return false;
        }
        // The master is opened again for each rate, so the same note would otherwise be listed
        // over and over.
        if (!m_master.note().isEmpty() && !m_out.notes.contains(m_master.note()))
            m_out.notes << m_master.note();
        return true;
    }

    // A line another program holds and shares runs at its owner's rate and
    // format, the only ones its modules answer here: line becomes that, and
    // its probes wait their turn at the owner's time. False when not shared.
    bool shared(Line &line)
    {
        // What follows changes line alone, not the open master: the caller must open again before
        // probing, or the probe goes out at the rate opened before.
        const std::optional<modbus::LineOwner> owner = m_master.owner();
        if (!owner)
            return false;
        line.baud = owner->line.baud;
        line.parity = owner->line.parity;
        line.stopBits = owner->line.stopBits;
        line.firstByteMs = line.gapMs = 0;
        m_out.notes << QStringLiteral("%1 is shared by %2: its line at %3 %4 was searched, no other")
                           .arg(m_out.port, modbus::OwnerText(*owner))
                           .arg(line.baud)
                           .arg(CharFormatName({line.parity, line.stopBits}));
        return true;
    }

    bool stopped() const { return m_plan.stopped && m_plan.stopped(); }

    void counted()
    {
        ++m_done;
        ++m_out.probes;
        m_probed(1);
    }

    void note(const Line &line, const QString &what)
    {
        m_out.notes << QStringLiteral("%1 at %2 %3: %4")
                           .arg(m_out.port)
                           .arg(line.baud)
                           .arg(CharFormatName({line.parity, line.stopBits}), what);
    }

    void noteGarbled(const Line &line, const Result &r)
    {
        if (m_out.garbled.isEmpty())
            m_out.garbled = QStringLiteral("%1 %2: %3")
                                .arg(line.baud)
                                .arg(CharFormatName({line.parity, line.stopBits}), r.text);
    }

    ScanHit hitAt(const Line &line, int station)
    {
        ScanHit hit;
        hit.port = m_out.port;
        hit.device = m_out.device;
        hit.baud = line.baud;
        hit.format = {line.parity, line.stopBits};
        hit.station = station;
        // readDetails fills hit.address too, so the note below can name the module's own station.
        // A module whose ID cannot be read still counts as a hit, with id empty.
        if (const Result id = readDetails(m_master, line, hit); !id.ok())
            // Two modules at one station answer the probe alike, but not
            // with their IDs.
            note(line, QStringLiteral("a module answers at station %1 but its ID cannot be read: %2%3")
                           .arg(hit.moduleStation())
                           .arg(id.text, Garbled(id) ? QStringLiteral(" (two modules at once? connect one at a "
                                                                      "time, or --stations asks each)")
                                                     : QString()));
        return hit;
    }

    // Runs the rates of one format before going to the next format, and ends at the first clean
    // reply, so this search yields at most one hit per port.
    void probeRates()
    {
        Client client(m_master);
        for (const CharFormat &f : m_plan.formats) {
            bool parityChecked = true;
            for (int baud : m_plan.rates) {
                if (stopped())
                    return;
                Line line = lineAt(baud, f);
                if (!open(line))
                    return;
                // Only the owner's line is worth a try, so a shared port gets at most one probe,
                // however many the plan lists.
                const bool onlyRate = shared(line);
                if (onlyRate && !open(line))
                    return;
                // A pseudo-terminal carries no parity: odd and even would
                // only repeat the probes without it.
                if (m_master.parityDropped()) {
                    // The skipped rates are not counted here; run() adds them at the end. With 8
                    // rates and 4 formats and no answer, losing E and O leaves 16 probes made and
                    // 16 added.
                    parityChecked = false;
                    break;
                }
                std::array<quint16, 5> block{};
                const Result r = client.readProbe(0, block);
                counted();
                if (r.ok()) {
                    m_out.hits << hitAt(line, r.station);
                    return;
                }
                if (r.status == Status::PortError) {
                    m_out.error = r.text;
                    return;
                }
                // Garbling does not end the search: another rate or format may still bring a clean
                // reply.
                if (Garbled(r)) {
                    noteGarbled(line, r);
                    note(line,
                         r.text + QStringLiteral(" (several modules on the line? --stations asks each)"));
                }
                if (onlyRate)
                    return;
            }
            if (!parityChecked)
                m_out.notes << QStringLiteral("%1: %2 left out: the port carries no parity")
                                   .arg(m_out.port, CharFormatName(f));
        }
    }

    void probeStations()
    {
        // An empty rate list falls back to 9600, an empty format list to a default CharFormat.
        Line line = lineAt(m_plan.rates.value(0, 9600), m_plan.formats.value(0));
        if (!open(line) || (shared(line) && !open(line)))
            return;
        Client client(m_master);
        for (int station : m_plan.stations) {
            if (stopped())
                return;
            std::array<quint16, 5> block{};
            const Result r = client.readProbe(station, block);
            counted();
            if (r.ok()) {
                m_out.hits << hitAt(line, r.station);
                // hitAt left the master open with the normal times and its own retries; without
                // this the next stations would be probed with those.
                if (!open(line))
                    return;
            } else if (r.status == Status::PortError) {
                m_out.error = r.text;
                return;
            } else if (Garbled(r)) {
                noteGarbled(line, r);
                note(line, QStringLiteral("station %1: %2").arg(station).arg(r.text));
            }
        }
    }

    const ScanPlan &m_plan;
    PortScan &m_out;
    const std::function<void(int)> &m_probed;
    Master m_master;
    modbus::PortTarget m_target;
    int m_done = 0;
};

} // namespace

QList<CharFormat> ScanFormats(bool all)
{
    if (!all)
        return {{'N', 1}};
    return {{'N', 1}, {'E', 1}, {'O', 1}, {'N', 2}};
}

QList<int> ScanRates()
{
    return {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200};
}

int ProbeFirstByteMs(const Line &line)
{
    // In characters: 8 + 3.5 + 1 = 12.5. Where one takes 1.04 ms (ten bits at 9600 baud) that is
    // 13.02, rounded up to 14, plus 30: 44 ms.
    return int(std::ceil((ProbeRequestBytes + 3.5 + 1) * modbus::CharMs(line))) + ProbeSlackMs;
}

int ProbeGapMs(const Line &line)
{
    return int(std::ceil(1.5 * modbus::CharMs(line))) + ProbeSlackMs;
}

int ScanPlan::probesPerPort() const
{
    // Retries are not counted. Eight rates and four formats make 32 probes; a station list makes
    // its own length, whatever the rates.
    return stations.isEmpty() ? int(rates.size() * formats.size()) : int(stations.size());
}

QList<PortScan> Scan(const ScanPlan &plan, const std::function<void(int, int)> &probed)
{
    // Sized before the first thread starts and not resized after: each thread keeps a reference to
    // its own element, which growth could move.
    QList<PortScan> result(plan.ports.size());
    const int total = plan.probesPerPort() * int(plan.ports.size());
    std::atomic<int> done{0};
    const std::function<void(int)> count = [&](int n) {
        // fetch_add returns the count before the addition, so now is this call's own sum. Calls
        // from two threads can still reach probed out of order.
        const int now = done.fetch_add(n) + n;
        if (probed && n > 0)
            probed(now, total);
    };
    std::vector<std::thread> threads;
    threads.reserve(plan.ports.size());
    for (int i = 0; i < plan.ports.size(); ++i) {
        result[i].port = plan.ports[i];
        threads.emplace_back([&, i] { PortSearch(plan, result[i], count).run(); });
    }
    for (std::thread &t : threads)
        t.join();
    return result;
}

} // namespace tq84

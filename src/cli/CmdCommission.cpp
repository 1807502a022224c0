// commission: a batch of new modules, one after another on one line, each
// given the site's settings, offsets and a station of its own, and written
// down in the inventory.

#include "cli/Poll.h"
#include "cli/Writes.h"

#include "codec/Numbers.h"
#include "modbus/Ports.h"
#include "module/Backup.h"
#include "module/Commission.h"
#include "module/CsvFile.h"
#include "module/LogCsv.h"
#include "module/Scan.h"

#include <QFileInfo>

#include <unistd.h>

namespace cli {

using namespace tq84;

namespace {

// "station 1, baud 9600, stop 1, parity none, sensor pt100, offsets 0.0 0.0 ...".
QString SettingsText(const Settings &s)
{
    // The registers come from the table, so a new setting appears here by itself. The value is
    // read through a pointer to member: r->block.member picks the field, and .* applies it to
    // s.info.
    QStringList parts;
    for (const RegisterInfo *r : BlockRegisters())
        if (r->isSetting())
            parts << QStringLiteral("%1 %2").arg(QLatin1String(r->key), SettingText(r->field, s.info.*r->block.member));
    // Offsets are kept in tenths and printed with a fixed decimal, after the registers, separated
    // by spaces where the settings have commas.
    QStringList offsets;
    for (int t : s.offsets)
        offsets << TenthsTextFixed(t);
    parts << QStringLiteral("offsets ") + offsets.join(u' ');
    return parts.join(QStringLiteral(", "));
}

// How long a restarted module may take before it answers again.
constexpr int RestartAnswerMs = 2000;
// How long after a clean answer a second module's may still come.
constexpr int SecondAnswerMs = 100;

// A module found: its random ID and the station it answers.
struct Found
{
    // IDs are random and can repeat, so a module is recognised by ID and station together, not by
    // the ID alone.
    quint16 id = 0;
    int station = 0;
};
// The pause between two searches for the next module.
constexpr int SearchIntervalMs = 300;

// Works through the batch as a polled loop. run() repeats step(), which searches the line, has
// identify() make sure of one module, and passes over one that is still connected or done before.
// commission() then takes the next free station, has configure() write and check the module, and
// records the result in the inventory and the batch. The steps share m_last, which keeps a module
// left on the line from being handled twice, and m_status, which is other than Done once an error
// has ended the run. An object is meant for a single run.
class Commission
{
public:
    // Template, batch and plan are held by reference and must outlive the object. inventory is
    // null in a dry run, so its uses are guarded.
    Commission(Invocation &inv, const Settings &tmpl, Batch &batch, CsvFile *inventory, const ScanPlan &plan,
               int total)
        : m_inv(inv), m_tmpl(tmpl), m_batch(batch), m_inventory(inventory), m_plan(plan), m_total(total)
    {
    }

    int run()
    {
        announce();
        int signal = 0;
        // The first search starts at once, later ones follow at SearchIntervalMs. step() returns
        // false to end the loop; a signal ends it as Interrupted.
        const PollLoop::End end = Repeat(0, SearchIntervalMs, [this] { return step(); }, &signal);
        // The close can be the moment a write error shows. It is reported only if no earlier error
        // ended the run, so the first cause keeps the exit status.
        if (m_inventory && !m_inventory->close() && m_status == Done)
            m_status = m_inv.fail(OutputFailed, m_inventory->error());
        if (m_status != Done)
            return m_status;
        const QString summary = summaryText();
        // An interrupted run returns 128 plus the signal even if modules failed; the failures are
        // then told by the summary alone.
        if (end == PollLoop::End::Interrupted) {
            m_inv.out << EndText(end, signal) << ": " << summary << Qt::endl;
            return 128 + signal;
        }
        // A dry run that showed its module has said how it ended. "batch done" is left out when
        // the loop stopped short of the total.
        if (!m_dryRunShown)
            m_inv.out << (m_done >= m_total ? "batch done: " : "") << summary << Qt::endl;
        // One failed module is enough for Refused, however many others succeeded.
        return m_failed ? int(Refused) : int(Done);
    }

    // Set by the caller between construction and run(); it makes commission() print the frames
    // instead of sending them.
    bool dryRun = false;

private:
    QString summaryText() const
    {
        // Two done and one failed reads "2 modules done, 1 failed", followed by the inventory's
        // path when there is one.
        return QStringLiteral("%1 module%2 done%3%4")
            .arg(m_done)
            .arg(m_done == 1 ? "" : "s")
            .arg(m_failed ? QStringLiteral(", %1 failed").arg(m_failed) : QString())
            .arg(m_inventory ? QStringLiteral("; inventory ") + m_inventory->path() : QString());
    }

    // A reader of standard output that went away (| head) ends the run, seen
    // at the line it did not take or between searches, with the summary on
    // standard error.
    bool outputGone()
    {
        // The flush brings a failed write into status(). When nothing was pending there is no
        // error to see, so the descriptor itself is asked as well.
        m_inv.out.flush();
        const bool failed = m_inv.out.status() == QTextStream::WriteFailed;
        if (!failed && !ReaderGone(STDOUT_FILENO))
            return false;
        const QString why = failed ? OutputFailure(m_inv) : QStringLiteral("standard output closed: its reader has gone");
        m_status = m_inv.fail(OutputFailed, why + QStringLiteral("; ") + summaryText());
        return true;
    }

    // Called once, before the loop, when m_done is still 0. Later prompts come from step() and
    // commission().
    void announce()
    {
        m_inv.out << "connect module " << m_done + 1 << " of " << m_total << "…" << Qt::endl;
    }

    // A problem of the bench (two modules at once, one that cannot be read)
    // is said once, not at every search that sees it; empty: none now.
    void notice(const QString &problem)
    {
        // Searches follow each other by fractions of a second, so a lasting problem would fill the
        // screen. An empty text clears the memory, and the same problem is said again if it comes
        // back.
        if (problem == m_notice)
            return;
        m_notice = problem;
        if (!problem.isEmpty())
            m_inv.err << "tq84ctl: " << problem << Qt::endl;
    }

    // One search, and the whole work on a module it finds; false to end.
    bool step()
    {
        if (outputGone())
            return false;
        // The plan names a single port, which is what entitles first() to take the only result.
        const QList<PortScan> scan = Scan(m_plan);
        const PortScan &port = scan.first();
        // A port error ends the run only when nothing was found; a module found in spite of it is
        // still worked on.
        if (!port.error.isEmpty() && port.hits.isEmpty()) {
            m_status = m_inv.fail(PortFailed, port.error);
            return false;
        }
        if (port.hits.isEmpty()) {
            m_last.reset(); // nothing answers: the next module may even be the last one again
            notice(port.garbled.isEmpty()
                       ? QString()
                       : QStringLiteral("the search's answers collide at %1: two modules at once? connect one at a time")
                             .arg(port.garbled));
            return true;
        }
        // Only the first hit is used. Whether a second module shares the line is for identify() to
        // find out.
        const ScanHit &hit = port.hits.first();
        // A new connection at the rate and format where the module answered, with the rest of the
        // line settings as the user gave them. The module keeps that rate and format until it is
        // restarted.
        modbus::Master master;
        master.setTrace(m_inv.tracer());
        modbus::Line line = m_inv.line;
        line.baud = hit.baud;
        line.parity = hit.format.parity;
        line.stopBits = hit.format.stopBits;
        if (const modbus::Result r = master.open(line); !r.ok()) {
            m_status = m_inv.fail(r);
            return false;
        }
        Found who;
        // An unclear bench does not end the run. Forgetting the last module means that whatever
        // answers next is looked at afresh.
        if (const QString problem = identify(master, hit, who); !problem.isEmpty()) {
            m_last.reset();
            notice(problem);
            return true;
        }
        notice({});
        // The same module is still connected, so it is passed over in silence. After ID 4711 went
        // from station 1 to 11, the next search finds 4711 at 11, which is the pair commission()
        // left in m_last.
        if (m_last && m_last->id == who.id && m_last->station == who.station)
            return true;
        // Remembered before any work, so that "done already" is printed once and a failed module
        // is not tried again at every search while it stays connected.
        m_last = who;
        // Compares ID and station: a done ID at another station is a different module and goes on
        // to commission().
        if (m_batch.isDone(who.id, who.station)) {
            m_inv.out << "ID " << who.id << " is done already (station " << who.station
                      << "): skipped; connect the next one" << Qt::endl;
            return true;
        }
        Client client(master);
        return commission(client, hit, who);
    }

    // Where the module found is asked from now on: its station register,
    // whatever station byte its reply carried (a module may answer station 0
    // with 0), so that nothing is ever sent to every module on the line. Empty
    // when it holds one station and one ID, else why not.
    QString identify(modbus::Master &master, const ScanHit &hit, Found &who)
    {
        const auto twoModules = [](int station) {
            return QStringLiteral("two modules answer at station %1: connect one at a time").arg(station);
        };
        QList<quint16> v;
        // The one question put to the address that answered the search, which may be 0. Later
        // requests use the station read here.
        const modbus::Result at = master.readRegisters(hit.station, Register(Field::Station).reg, 1, v);
        // A garbled reply is taken as two modules talking at once. Station 0 gets its own wording,
        // as it names no single module. Other failures tell the rate and format, so the module can
        // be found again.
        if (!at.ok())
            return Garbled(at) ? (hit.station ? twoModules(hit.station)
                                              : QStringLiteral("two modules answer at once: connect one at a time"))
                               : QStringLiteral("a module answers at %1 baud %2 but its station cannot be read: %3")
                                     .arg(hit.baud)
                                     .arg(CharFormatName(hit.format), at.text);
        // Station 0 is the broadcast address in Modbus; a value outside the range must not be used
        // as an address for the writes that follow.
        if (v[0] < StationMin || v[0] > StationMax)
            return QStringLiteral("a module answers at %1 baud %2 but its station register holds %3, no station")
                .arg(hit.baud)
                .arg(CharFormatName(hit.format))
                .arg(v[0]);
        who.station = v[0];
        // Asked at the register's station, so this also proves that the module answers there and
        // not only at the address the search used.
        const modbus::Result id = master.readRegisters(who.station, Register(Field::Id).reg, 1, v);
        if (!id.ok())
            return Garbled(id) ? twoModules(who.station)
                               : QStringLiteral("a module answers at station %1 but its ID cannot be read: %2")
                                     .arg(who.station)
                                     .arg(id.text);
        who.id = v[0];
        // One clean answer, then a second module's after it.
        if (master.listen(SecondAnswerMs) > 0)
            return twoModules(who.station);
        // An empty text means that who is filled in and can be used.
        return {};
    }

    // Handles one identified module. Returns true to go on searching; false when no station is
    // left, after a dry run, when the inventory cannot be written, when the total is reached or
    // when the output is gone.
    bool commission(Client &client, const ScanHit &hit, const Found &who)
    {
        // Counts successes, so a failed module's number is used again: with 2 done, module 3 fails
        // and the next one is also module 3.
        const int n = m_done + 1;
        // Asking does not use the station up. The batch learns what became of it from the row
        // added below, and a failed module leaves it free.
        const std::optional<int> station = m_batch.nextStation();
        if (!station)
            return false;
        const Settings want = TemplateFor(m_tmpl, *station);
        // Needed for the dry run's display; configure() builds the same list from the same
        // template and station.
        const QList<Write> writes = CommissionWrites(m_tmpl, *station);
        const QString found = QStringLiteral("ID %1 %2 station %3, %4 baud %5")
                                  .arg(who.id)
                                  .arg(dryRun ? "at" : "found at")
                                  .arg(who.station)
                                  .arg(hit.baud)
                                  .arg(CharFormatName(hit.format));
        // A notice only. Random IDs can coincide, and isDone() has already ruled out that this is
        // the recorded module at its recorded station.
        if (const QList<int> earlier = m_batch.doneStations(who.id); !earlier.isEmpty()) {
            QStringList at;
            for (int s : earlier)
                at << QString::number(s);
            m_inv.out << "ID " << who.id << " repeats: station " << at.join(QStringLiteral(", "))
                      << " holds a module with it already; this one, at station " << who.station << ", is another"
                      << Qt::endl;
        }
        // Frames are shown for the station the module answers now, since the new one takes effect
        // with the restart that closes the list. Returning false ends the run after this first
        // module.
        if (dryRun) {
            m_inv.out << "module " << n << ": " << found << "; would be written:" << Qt::endl;
            PrintFrames(m_inv, who.station, writes + QList<Write>{Write::restart()});
            m_inv.out << "dry run: nothing was written" << Qt::endl;
            m_dryRunShown = true;
            return false;
        }
        m_inv.out << "module " << n << ": " << found << Qt::endl;
        Settings holds = want;
        QStringList account;
        // Empty on success. On failure it is the text for the user, while m_step holds the short
        // form for the status column.
        const QString failure = configure(client, who.station, want, holds, account);
        // Failed modules get a row as well, with what they hold and not what was wanted, as far as
        // configure() could find out.
        const InventoryRow row =
            InventoryFor(QDateTime::currentDateTime(), who.id, holds, failure.isEmpty() ? QStringLiteral("ok") : m_step);
        // The row is stored before the module is reported as done, so a "done" on the screen has
        // its line in the inventory. If it cannot be stored, the run stops rather than go on
        // without a record.
        if (m_inventory && !m_inventory->append(FormatInventoryRow(row))) {
            m_status = m_inv.fail(OutputFailed, m_inventory->error());
            return false;
        }
        m_batch.add(row);
        // m_last still names this module where it was found, so it is left alone until something
        // else, or nothing, answers. Taking it off the line and connecting it again gives it
        // another try.
        if (!failure.isEmpty()) {
            ++m_failed;
            m_inv.err << "tq84ctl: module " << n << " failed: ID " << who.id << ": " << failure << "; station "
                      << *station << " stays free" << Qt::endl;
            PrintWriteAccount(m_inv, account);
            m_inv.out << "connect the next one" << Qt::endl;
            return true;
        }
        ++m_done;
        // The module now answers at its new station. With the old one kept here, the next search
        // would take it for a newcomer.
        m_last = Found{who.id, *station};
        m_inv.out << "module " << n << " done: ID " << who.id << " → station " << *station;
        // Ends the line without a prompt for another module; run() adds the summary.
        if (m_done >= m_total) {
            m_inv.out << Qt::endl;
            return false;
        }
        m_inv.out << "; connect the next one" << Qt::endl;
        return !outputGone();
    }

    // Writes the template, restarts, and reads the module back where it
    // should now answer; empty when it holds what it should, else why not
    // (m_step names the step for the inventory). holds: what the module
    // holds, as far as it was read back, for its row; account: what became
    // of each write, once one went out.
    QString configure(Client &client, int station, const Settings &want, Settings &holds, QStringList &account)
    {
        // Makes both forms of a failure: m_step for the inventory, such as "write:" with the word
        // for the status, and the returned sentence for the user, led by what was being done.
        const auto failed = [&](const char *step, const modbus::Result &r, const QString &what = {}) {
            m_step = QStringLiteral("%1:%2").arg(QLatin1String(step), modbus::StatusWord(r.status));
            // A read-back that differs says what was written already.
            return what.isEmpty() || r.status == modbus::Status::Mismatch ? r.text : what + QStringLiteral(": ") + r.text;
        };
        holds = want;
        // What it holds as it came, and that it answers more than a probe.
        Settings found;
        // Comes before any write: a module that cannot be read is given up unchanged. The settings
        // found also serve to work out what it holds if a later read fails.
        if (const modbus::Result r = client.readSettings(station, found); !r.ok())
            return failed("read", r);
        m_inv.out << "  it holds " << SettingsText(found) << "; writing station " << want.info.station
                      << Qt::endl;
        // A module is finished once begun: a signal ends the run after it.
        WriteJournal journal(client, station, WriteAnnouncer(m_inv));
        // Has to be set before the first write, or a signal could stop the sequence between two of
        // them.
        journal.finishOnSignal();
        const QList<Write> writes = CommissionWrites(m_tmpl, want.info.station);
        // All writes and the restart are planned before the first is sent, so the account can also
        // list those that were not reached.
        journal.plan(writes);
        journal.plan({Write::restart()});
        // Called on failures after the writes began. When the first read fails, the account stays
        // empty, as there is nothing to tell.
        const auto unfinished = [&] { account = journal.lines(); };
        // Goes on only after a write that was read back as written. Any other outcome, a differing
        // read-back included, stops before the restart, so a half-written configuration is not put
        // into force here.
        for (qsizetype i = 0; i < writes.size(); ++i) {
            const WriteEntry &e = journal.applyNext();
            if (e.outcome == WriteOutcome::Written)
                continue;
            unfinished();
            // Not restarted: it still answers where it did, with all it holds.
            if (!client.readSettings(station, holds).ok())
                holds = Holding(found, journal.entries());
            return failed("write", e.result, e.write.what);
        }
        Info now;
        // Takes the old station, for the restart request, and the wanted settings, for where to
        // look afterwards. The journal is passed along so that the restart planned above gets its
        // outcome too.
        if (const modbus::Result r = RestartAndReach(client, station, want.info, RestartAnswerMs, now, nullptr, &journal);
            !r.ok()) {
            unfinished();
            return failed("restart", r);
        }
        Settings got;
        // Asked at the new station. The values were read back one by one before, but only this
        // shows that they are in force together after the restart.
        if (const modbus::Result r = client.readSettings(want.info.station, got); !r.ok()) {
            unfinished();
            return failed("confirm", r);
        }
        // Set before the comparison, so that the row of a module that differs shows its real
        // values.
        holds = got;
        // Compares the whole set, offsets and line settings alike, and names each difference in
        // the failure text.
        if (const QStringList diff = Differences(want, got); !diff.isEmpty()) {
            unfinished();
            return failed("confirm",
                          modbus::Result::fail(modbus::Status::Mismatch,
                                               QStringLiteral("after the restart ") + diff.join(QStringLiteral(", "))));
        }
        return {};
    }

    Invocation &m_inv;
    const Settings &m_tmpl;
    Batch &m_batch;
    // Owned by runCommission; null in a dry run.
    CsvFile *m_inventory;
    const ScanPlan &m_plan;
    int m_total;
    // m_done numbers the modules and decides when the batch is full; m_failed counts only towards
    // the summary and the exit status, so failures do not use up the total.
    int m_done = 0, m_failed = 0;
    int m_status = Done;
    bool m_dryRunShown = false;
    std::optional<Found> m_last; // the module handled last, while it stays on the line
    // The bench problem last printed, empty when there is none.
    QString m_notice;
    // Not cleared on success, so it means something only directly after configure() returned a
    // failure.
    QString m_step;
};

// Matches by name without regard to case, so "8e1" finds 8E1. Trying the search's own list means
// that an accepted format is one the search can use.
std::optional<CharFormat> parseFormat(const QString &text)
{
    for (const CharFormat &f : ScanFormats(true))
        if (text.compare(CharFormatName(f), Qt::CaseInsensitive) == 0)
            return f;
    return std::nullopt;
}

// Checks everything that needs no hardware first, then tries the port, then opens the inventory,
// so a mistake is reported before a file is created or a module touched.
int runCommission(Invocation &inv)
{
    // Stops at the first of the three that is missing, and names it.
    for (const char *needed : {"template", "stations", "inventory"})
        if (!inv.isSet(needed))
            return inv.fail(BadUsage, QStringLiteral("commission needs --template FILE, --stations RANGE and "
                                                     "--inventory FILE (--%1 is missing)")
                                          .arg(QLatin1String(needed)));
    const QString tmplPath = inv.value("template");
    const platform::Expected<Settings> tmpl = ReadBackup(tmplPath);
    if (!tmpl)
        return inv.fail(BadUsage, tmpl.error() + QStringLiteral("; nothing was written"));
    const platform::Expected<QList<int>> stations = ParseNumberList(inv.value("stations"), StationMin, StationMax);
    if (!stations)
        return inv.fail(BadUsage, QStringLiteral("--stations: %1").arg(stations.error()));
    // Empty means no limit besides the free stations. The condition below stores the parsed number
    // and tests it in one go, so a bad value is reported and a good one is already in place.
    std::optional<int> count;
    if (inv.isSet("count") && !(count = ParseWholeNumber(inv.value("count"), 1, StationMax)))
        return inv.fail(BadUsage, QStringLiteral("--count takes 1 ... 247, not %1").arg(inv.value("count")));

    // By default all rates and formats are searched; --from-rate and --from-format each cut their
    // list to one entry, which shortens a search.
    ScanPlan plan;
    // Exactly one port, which step() relies on when it takes the first result.
    plan.ports = {inv.line.port};
    plan.rates = ScanRates();
    plan.formats = ScanFormats(true);
    // A module slow to answer is found with --timeout, as it is then served.
    plan.rs485 = inv.line.rs485;
    plan.rts = inv.line.rts;
    plan.timeoutMs = inv.line.timeoutMs;
    // The search reports the port with each trace line, the tracer has no place for it. The
    // adapter drops the name, which is no loss with one port, and holds its own copy of the
    // tracer.
    if (const modbus::Master::Trace trace = inv.tracer())
        plan.trace = [trace](const QString &, const char *what, const QByteArray &bytes) { trace(what, bytes); };
    if (inv.isSet("from-rate")) {
        const std::optional<int> rate = ParseWholeNumber(inv.value("from-rate"), 1, 1000000);
        // Three conditions: a number in range, a rate the module has an index for, and a rate the
        // line can be set to.
        if (!rate || !BaudIndexOf(*rate) || !modbus::IsLineRate(*rate))
            return inv.fail(BadUsage, QStringLiteral("--from-rate %1 is not one of the module's rates").arg(inv.value("from-rate")));
        plan.rates = {*rate};
    }
    if (inv.isSet("from-format")) {
        const std::optional<CharFormat> f = parseFormat(inv.value("from-format"));
        if (!f)
            return inv.fail(BadUsage,
                            QStringLiteral("--from-format takes 8N1, 8E1, 8O1 or 8N2, not %1").arg(inv.value("from-format")));
        plan.formats = {*f};
    }

    // A wrong port is said before anything else, and leaves no inventory behind.
    {
        // Opened only as a trial. The block ends the object's life here, so it is gone before the
        // searches open the port for themselves.
        modbus::Master master;
        if (const int st = inv.open(master))
            return st;
    }
    const QString path = inv.value("inventory");
    const bool dryRun = inv.isSet("dry-run");
    CsvFile inventory;
    QByteArray earlier;
    if (dryRun) {
        // A dry run reads the inventory without creating it. exists() is false for a link whose
        // target is missing, so links are asked for separately; such a path is then reported
        // instead of passing for a new inventory.
        const QFileInfo there(path);
        if (there.exists() || there.isSymLink()) {
            platform::Expected<QByteArray> read = platform::ReadFileBounded(path, CsvFile::MaxEarlierBytes);
            if (!read)
                return inv.fail(BadUsage, read.error());
            earlier = std::move(read).value();
        }
    } else {
        // A file that is something other than an inventory counts as a usage error, other trouble
        // as a failed output. Opening it here holds it for the whole run.
        if (!inventory.open(path, InventoryHeader(), QStringLiteral("an inventory"), true))
            return inv.fail(inventory.foreign() ? BadUsage : OutputFailed,
                            inventory.error() + QStringLiteral("; nothing was sent"));
        inv.noteCutRow(path, inventory.cutBytes());
        earlier = inventory.earlier();
    }
    // With no earlier rows every listed station counts as free. Text that cannot be understood
    // ends the run, since a station already given might otherwise be given again.
    const InventoryParse parsed = ParseInventory(earlier);
    if (!parsed.ok())
        return inv.fail(BadUsage, QStringLiteral("%1 %2; left as it is").arg(path, parsed.error));
    Batch batch(*stations, parsed.rows);
    // Listed stations less those the inventory has given already. None left is an error here, not
    // an empty batch.
    const int free = batch.freeStations();
    if (free == 0)
        return inv.fail(BadUsage, QStringLiteral("every station of %1 is given already (%2)").arg(inv.value("stations"), path));
    // The total is the smaller of --count and the free stations: --count 20 with 8 free makes "1
    // of 8". A dry run passes no inventory, so nothing can be appended.
    Commission job(inv, *tmpl, batch, dryRun ? nullptr : &inventory, plan, count ? std::min(*count, free) : free);
    job.dryRun = dryRun;
    return job.run();
}

// None of these rows has a default. That the first three are required is checked in runCommission,
// not expressed here.
const OptionRow commissionOptions[] = {
    {"template", "A backup file (tq84ctl backup) with the site's settings and offsets; its station is not used.",
     "file", nullptr},
    {"stations", "The stations to give, in order: 11-30, or 11,12,20-25.", "range", nullptr},
    {"inventory",
     "The inventory CSV, one row per module (time, id, station, baud, format, sensor, offset1 ... offset8, "
     "status); a new file, or one from an earlier run, whose modules are skipped and stations not given again.",
     "file", nullptr},
    {"count", "Stop after this many modules (default: when the stations are used up, or Ctrl-C).", "n", nullptr},
    {"from-rate", "The new modules' rate, when known: only it is searched (default: every rate).", "rate",
     nullptr},
    {"from-format", "Their format, when known: 8N1, 8E1, 8O1 or 8N2 (default: every one).", "format", nullptr},
    {"n,dry-run", "Find the first module and show what would be written to it; write nothing.", nullptr, nullptr},
};

// Each module is found where it answers, and given its station and line
// from the template.
const UnusedOption commissionUnused[] = {
    {"station", nullptr,
     "--station has no effect on commission: each module is asked at the station it answers, and given the "
     "next of --stations"},
    {"broadcast", nullptr, "--broadcast has no effect on commission: each module is written at its own station"},
    {"baud", nullptr,
     "--baud has no effect on commission: the new modules are searched at every rate; --from-rate RATE "
     "searches one"},
    {"parity", nullptr,
     "--parity has no effect on commission: the new modules are searched in every format; --from-format "
     "8E1 searches one"},
    {"stop", nullptr,
     "--stop has no effect on commission: the new modules are searched in every format; --from-format 8N2 "
     "searches one"},
};

} // namespace

// As for calibrateCommand, extern gives the const object external linkage.
extern const Command commissionCommand = {
    "commission",
    "--template FILE --stations RANGE --inventory FILE",
    "Commission a batch of new modules one after another",
    "Waits for a module on the line (a search of the port at every rate and format, or --from-rate and "
    "--from-format), asks it from then on at the station its register holds (never station 0), reads its "
    "random ID and settings, writes the template's settings and offsets with the next free station of "
    "--stations, each read back, restarts it and confirms it answers at its new station, rate and format with "
    "the template's values. Then appends its row to the inventory and waits until another module answers "
    "(the technician swapped it). Two modules at once, or one whose ID cannot be read, are said and left "
    "alone. A module that answers with its ID at the station the inventory gives it is skipped; the same ID "
    "elsewhere is a new module and is commissioned. A station the inventory holds is never given again, and "
    "one run at a time has the inventory. A module that fails gets a row of what it holds with the failure "
    "(\"read:...\", \"write:...\", \"restart:...\", \"confirm:...\"), what became of each write is said, and "
    "its station stays free. Ends when the stations or --count are used up, or on Ctrl-C (the module under "
    "way is finished first).\n\n"
    "Exit status 3 when a module failed; 128 + the signal after Ctrl-C (130) or SIGTERM (143).",
    commissionOptions,
    runCommission,
    0,
    0,
    false,
    commissionUnused};

} // namespace cli

// watch and log: the temperatures again and again, as a live table or as
// rows of a log, with a tally of every poll.

#include "cli/Poll.h"

#include "module/LogCsv.h"
#include "module/PollRow.h"
#include "module/Map.h"

#include "platform/Files.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <unistd.h>

namespace cli
{

using namespace tq84;

namespace
{

// Runs watch and log on one common frame: read the poll plan, set the retries, open the line, then
// let PollLoop hand polls to a lambda that adds them to their station's tally and shows them. In
// log the lambda writes CSV rows through RowSink; in watch it redraws a Table, prints plain lines,
// or prints no readings when the result is JSON. Either lambda calls stop() on the loop once
// output fails. Afterwards the tallies feed the summary, PollExit derives the exit status from the
// loop and the tallies, and finishPolls adds a hint if nothing was answered.
QString valueText(const std::optional<int> &tenths, const QString &none)
{
    return tenths ? TenthsTextFixed(*tenths) : none;
}

// Not one answer: the likely causes, once, after the summary. A module that
// answered every time, only too late, is no wiring fault.
int finishPolls(Invocation &inv, int status, const QList<StationTally> &tallies)
{
    // Other statuses pass through without a hint; the status itself is never changed here, so
    // callers can return the result directly.
    if (status != NoAnswer)
        return status;
    int polls = 0, late = 0;
    for (const StationTally &t : tallies) {
        polls += t.polls;
        late += t.late;
    }
    // Lateness is blamed only if it explains every poll: 10 late out of 10 gives the timeout
    // advice, 9 out of 10 the general hint. The test for more than zero keeps a run with no polls,
    // where 0 equals 0, out of the first branch.
    if (late > 0 && late == polls)
        inv.err << "tq84ctl: no poll was answered in time: every answer came later than the time allowed and "
                   "was dropped; --timeout MS allows more"
                << Qt::endl;
    else
        inv.err << "tq84ctl: no poll was answered: " << NoAnswerHint(inv) << Qt::endl;
    return status;
}

// Builds the JSON summary for both commands. The optional callback lets watch add its readings to
// each station's object while log passes nothing, so the layout the two have in common stays in
// one place.
QJsonObject summaryJson(const QList<StationTally> &tallies, int rounds, double seconds, const PollLoop &poller,
                        PollLoop::End end, const std::function<void(const StationTally &, QJsonObject &)> &more = {})
{
    QJsonArray list;
    int polls = 0;
    for (const StationTally &t : tallies) {
        QJsonObject o = t.json();
        // An empty std::function throws when called, so it is tested first. The callback must also
        // run before the append, because the list stores the object as it is at that moment.
        if (more)
            more(t, o);
        list.append(o);
        polls += t.polls;
    }
    // The rate is guarded because JSON has no way to write an infinite number: 30 polls in 12 s
    // give 2.5, and a run of 0 s gives 0.0. An end that matches none of the three named cases is
    // reported as done.
    QJsonObject o{{QStringLiteral("rounds"), rounds},
                  {QStringLiteral("seconds"), seconds},
                  {QStringLiteral("polls_per_second"), seconds > 0 ? polls / seconds : 0.0},
                  {QStringLiteral("end"), end == PollLoop::End::LineLost       ? QStringLiteral("line-lost")
                                          : end == PollLoop::End::Interrupted  ? QStringLiteral("interrupted")
                                          : end == PollLoop::End::OutputFailed ? QStringLiteral("output-failed")
                                                                               : QStringLiteral("done")},
                  {QStringLiteral("stations"), list}};
    // The key exists only when a signal ended the run. In that case the status word below is left
    // out as well, so a reader finds either the signal, a failing status, or neither after a
    // normal end.
    if (poller.signal())
        o.insert(QStringLiteral("signal"), poller.signal());
    // Not one poll answered, or the line lost: the word of the exit status.
    if (const int status = PollExit(poller, end, tallies); status != Done && !poller.signal())
        o.insert(QStringLiteral("status"), ExitWord(status));
    return o;
}

// Where the rows go: a log file, appended through one descriptor, or
// standard output. The first write that fails ends the log.
class RowSink
{
public:
    // A null file selects the text stream. Neither target is owned, so both must outlive the sink;
    // in runLog they do, being declared before it or belonging to the invocation.
    RowSink(platform::AppendFile *file, QTextStream &out) : m_file(file), m_out(out) {}

    bool put(const QString &line)
    {
        // The error is sticky: after one failed write no later row is tried, so the log cannot
        // continue past a missing row.
        if (!m_error.isEmpty())
            return false;
        if (m_file) {
            // Row and line break go out in a single append, so the break is never a separate
            // write. An empty error text means success here and throughout the class.
            m_error = m_file->append((line + u'\n').toUtf8()).error();
        } else {
            m_out << line << '\n';
            // Flushing after each row lets a reader following the output see it at once, and ties
            // a write error to the row that caused it instead of a later one.
            m_error = Flush(m_out, QStringLiteral("standard output")).error();
        }
        return m_error.isEmpty();
    }
    // Synced and closed: a write the disk refuses late shows here.
    QString finish()
    {
        // Closing is skipped after an earlier failure so that the first error is the one reported.
        // Standard output needs nothing here, since put() has already flushed each row.
        if (m_file && m_error.isEmpty())
            m_error = m_file->close().error();
        return m_error;
    }
    const QString &error() const { return m_error; }

private:
    platform::AppendFile *m_file;
    QTextStream &m_out;
    QString m_error;
};

// Checks usage and the log file before opening the line, so a bad option or a file that cannot be
// continued is refused before any request is sent.
int runLog(Invocation &inv)
{
    PollPlan plan;
    // A nonzero result is already an exit status and is returned unchanged; zero means the plan is
    // filled in. Opening the line below follows the same pattern.
    if (const int st = ReadPollPlan(inv, plan))
        return st;
    plan.reconnect = inv.isSet("reconnect");
    const bool toFile = inv.isSet("csv");
    if (inv.json && !toFile)
        return inv.fail(BadUsage,
                        QStringLiteral("log --json needs --csv FILE: the rows are CSV, the summary JSON"));
    // Done before the line is opened, as in runWatch. The help promises one request per poll
    // unless --retries sets more, which is what makes each lost reply count.
    PollRetries(inv);
    // --csv FILE: a new log, or more rows for one this program wrote; nothing
    // else is overwritten.
    platform::AppendFile file;
    // Standard output starts with a header each time; for a file, the opened log decides, so
    // continuing an existing one does not put a second header among its rows.
    bool header = true;
    if (toFile) {
        const LogAppend opened = OpenLogForAppend(file, inv.value("csv"));
        if (!opened.error.isEmpty())
            return inv.fail(BadUsage, opened.error + QStringLiteral("; nothing was sent"));
        inv.noteCutRow(file.path(), opened.cutBytes);
        header = opened.needsHeader;
    }
    modbus::Master master;
    if (const int st = inv.open(master))
        return st;

    RowSink rows(toFile ? &file : nullptr, inv.out);
    QList<StationTally> tallies = TalliesFor(plan);
    int rounds = 0;
    bool lost = false; // said once for each gap
    QElapsedTimer clock;
    clock.start();
    PollLoop poller(master, plan);
    // This starting value stands if the header cannot be written: the loop is then never run, no
    // station is polled, and the run ends as an output failure.
    PollLoop::End end = PollLoop::End::OutputFailed;
    if (!header || rows.put(LogCsvHeader()))
        end = poller.run([&](const Poll &p) {
            // Clearing the flag lets the next gap be announced again. It comes before the
            // port-error check below, so a poll is judged against the state after the reopening.
            if (p.reopened) {
                inv.err << "tq84ctl: " << inv.line.port << " is back; the log goes on" << Qt::endl;
                lost = false;
            }
            TallyOf(tallies, p.station).add(p);
            // The comparison adds 1 only on the plan's last station. With stations 1,2,5 a round
            // counts at station 5, so a run interrupted after station 2 leaves that partial round
            // out.
            rounds += p.station == plan.stations.last();
            if (!p.note.isEmpty())
                inv.err << "tq84ctl: " << p.note << Qt::endl;
            // A failed write only asks the loop to stop; its text is kept in the sink and printed
            // after the loop. The port message sits in the else branch, so it is not given for a
            // row that was not written.
            if (!rows.put(FormatLogRow(PollRow(p.time, p.station, p.result, p.temps, p.latencyMs)))) {
                poller.stop();
            } else if (p.result.status == modbus::Status::PortError && !lost) {
                inv.err << "tq84ctl: " << p.result.text
                        << (plan.reconnect ? "; port-error rows until the port is back" : "; the log ends here")
                        << Qt::endl;
                // Set only with --reconnect, where further port-error rows follow and would
                // otherwise repeat the message at each poll.
                lost = plan.reconnect;
            }
        });
    // Finished before the summary is printed, because closing the file can still fail and that
    // must show in the reported end, even if the loop itself ended normally.
    const QString failed = rows.finish();
    if (!failed.isEmpty()) {
        end = PollLoop::End::OutputFailed;
        inv.err << "tq84ctl: " << failed << "; the log ends here" << Qt::endl;
    }
    const double seconds = clock.elapsed() / 1000.0;
    // With --json the rows are known to be in a file, so the document has standard output to
    // itself. Otherwise the summary goes to standard error whenever the rows use standard output,
    // which keeps the CSV free of other text.
    if (inv.json)
        inv.printJson(summaryJson(tallies, rounds, seconds, poller, end));
    else
        PrintPollSummary(toFile ? inv.out : inv.err, tallies, rounds, seconds, poller, end);
    // An output failure takes precedence over the result of the polls, and finishPolls is then not
    // called, so no wiring or timeout hint is given.
    return failed.isEmpty() ? finishPolls(inv, PollExit(poller, end, tallies), tallies) : int(OutputFailed);
}

// The live table, redrawn in place.
class Table
{
public:
    Table(QTextStream &out, const QString &title) : m_out(out), m_title(title) {}

    // Collects the complete table as a list first and writes it in one go, since the number of
    // lines must be known for the next redraw.
    void draw(const QList<StationTally> &tallies, const Poll &last)
    {
        QStringList lines{m_title + QStringLiteral("   ") + last.time.toString(QStringLiteral("HH:mm:ss"))};
        for (const StationTally &t : tallies) {
            // The two-argument arg() calls fill two places at once, while a single one fills the
            // lowest place left, so the order of the calls must follow the numbers. A station with
            // 3 skipped polls ends in ", 3 skipped"; with none, nothing is added.
            lines << QString()
                  << QStringLiteral("station %1: %2, %3, %4 late, %5%6")
                         .arg(t.station)
                         .arg(Counted(t.polls, "request"), Counted(t.timeouts, "timeout"))
                         .arg(t.late)
                         .arg(Counted(t.errors(), "error"),
                              t.skipped ? QStringLiteral(", %1 skipped").arg(t.skipped) : QString());
            lines << QStringLiteral("channel      value      min      max");
            // Four columns of 9 characters, 36 in all, match the heading above: "channel" and
            // "value" with six spaces between them make 18. An empty last value reads as fault
            // once the station has answered, and as a dash before that.
            for (int ch = 0; ch < Channels; ++ch)
                lines << QStringLiteral("CH%1").arg(ch + 1).leftJustified(9) +
                             valueText(t.last[ch], t.answered ? QStringLiteral("fault") : QStringLiteral("-"))
                                 .rightJustified(9) +
                             valueText(t.min[ch], QStringLiteral("-")).rightJustified(9) +
                             valueText(t.max[ch], QStringLiteral("-")).rightJustified(9);
        }
        // Adds two lines, a blank one and the message, so the table's height varies between draws;
        // the erase below uses the height of the previous draw, not of this one.
        if (!last.result.ok())
            lines << QString()
                  << QStringLiteral("last poll of station %1: %2").arg(last.station).arg(last.result.text);
        // Back to the table's first line, clear to the end, draw again.
        if (m_lines > 0)
            m_out << "\033[" << m_lines << "F\033[J";
        for (const QString &l : lines)
            m_out << l << '\n';
        m_out.flush();
        // Zero before the first draw, so text already on the terminal is not erased. The next draw
        // moves up by this count, so an entry must not contain a line break. One station with
        // eight channels takes 12 lines, or 14 after a failed poll.
        m_lines = int(lines.size());
    }

private:
    QTextStream &m_out;
    QString m_title;
    int m_lines = 0;
};

// Takes the poll for its values and the tally for its counts. The caller adds the poll to the
// tally first, so the counts on a line include that line's own poll.
QString plainLine(const Poll &p, const StationTally &t)
{
    QStringList values;
    // A failed poll gives a dash for each channel and its temps are not looked at, so fault
    // appears only where the module did answer. The number of cells is the same either way, which
    // keeps the columns countable.
    for (int ch = 0; ch < Channels; ++ch)
        values << (p.result.ok() ? valueText(p.temps.tenths[ch], QStringLiteral("fault"))
                                 : QStringLiteral("-"));
    const QString status = p.result.ok() ? QStringLiteral("ok %1 ms").arg(p.latencyMs, 0, 'f', 1)
                                         : modbus::StatusWord(p.result.status);
    return QStringLiteral("%1 station %2  %3  %4  requests %5 timeouts %6 late %7 errors %8")
        .arg(FormatLogTime(p.time))
        .arg(p.station)
        .arg(values.join(u' '), status)
        .arg(t.polls)
        .arg(t.timeouts)
        .arg(t.late)
        .arg(t.errors());
}

// The position gives the channel: index 0 is channel 1. A channel without a value still gets an
// entry, so the positions never shift.
QJsonArray channelsJson(const std::array<std::optional<int>, Channels> &tenths)
{
    QJsonArray a;
    for (const auto &t : tenths)
        a.append(DegreesJson(t));
    return a;
}

int runWatch(Invocation &inv)
{
    PollPlan plan;
    if (const int st = ReadPollPlan(inv, plan))
        return st;
    PollRetries(inv);
    modbus::Master master;
    if (const int st = inv.open(master))
        return st;

    // Redrawing needs cursor movement, so a pipe or a file gets plain lines instead, and --json
    // turns the table off even on a terminal.
    const bool live = !inv.json && CursorTerminal(STDOUT_FILENO);
    Table table(inv.out, QStringLiteral("tq84ctl watch: %1, every %2 s; Ctrl-C ends")
                             .arg(LineText(inv.line))
                             .arg(plan.intervalMs / 1000.0));
    QList<StationTally> tallies = TalliesFor(plan);
    int rounds = 0;
    QElapsedTimer clock;
    clock.start();
    PollLoop poller(master, plan);
    const PollLoop::End end = poller.run([&](const Poll &p) {
        // A reference, not a copy: add() has to change the entry in the list that the table and
        // the summary read later.
        StationTally &t = TallyOf(tallies, p.station);
        t.add(p);
        const bool roundDone = p.station == plan.stations.last();
        rounds += roundDone;
        // The table waits for the end of a round, so three stations cause one redraw and not
        // three. A port error draws at once, as the rest of the round may not come.
        if (live && (roundDone || p.result.status == modbus::Status::PortError))
            table.draw(tallies, p);
        else if (!live && !inv.json)
            inv.out << plainLine(p, t) << Qt::endl;
        if (p.result.status == modbus::Status::PortError)
            inv.err << "tq84ctl: " << p.result.text << Qt::endl;
        if (!p.note.isEmpty())
            inv.err << "tq84ctl: " << p.note << Qt::endl;
        // Nobody sees what cannot be written: the watch ends, its summary on
        // standard error says how, and the status is 5.
        if (inv.out.status() == QTextStream::WriteFailed)
            poller.stop();
    });
    const double seconds = clock.elapsed() / 1000.0;
    if (inv.json) {
        // Adds the last, minimum and maximum values to each station, as JSON mode has printed no
        // readings during the run.
        inv.printJson(summaryJson(tallies, rounds, seconds, poller, end, [](const StationTally &t, QJsonObject &o) {
            o.insert(QStringLiteral("last"), channelsJson(t.last));
            o.insert(QStringLiteral("min"), channelsJson(t.min));
            o.insert(QStringLiteral("max"), channelsJson(t.max));
        }));
        return finishPolls(inv, PollExit(poller, end, tallies), tallies);
    }
    // The live table already shows the minimum and maximum, so only plain output needs them here,
    // as one min and one max line per station. A channel that never gave a value shows a dash.
    if (!live)
        for (const StationTally &t : tallies)
            for (const auto &[name, values] : {std::pair{"min", &t.min}, std::pair{"max", &t.max}}) {
                QStringList cells;
                for (const auto &v : *values)
                    cells << valueText(v, QStringLiteral("-"));
                inv.out << name << " station " << t.station << "  " << cells.join(u' ') << '\n';
            }
    // On a terminal the summary follows the table; with plain lines it goes to standard error, so
    // redirected output holds only the readings.
    PrintPollSummary(live ? inv.out : inv.err, tallies, rounds, seconds, poller, end);
    return finishPolls(inv, PollExit(poller, end, tallies), tallies);
}

// The order counts: watch takes the first four rows and log takes the whole table. An option for
// both must go before csv, and the count that watch passes must grow with it; csv and reconnect
// are read only by runLog.
const OptionRow pollOptions[] = {
    {"interval", "Seconds from the start of one round of polls to the next (0.5, 10, 5m; 0: back to back).",
     "s", "1"},
    {"count", "End after this many rounds.", "n", nullptr},
    {"duration", "End after this long: 90, 90s, 15m, 8h.", "time", nullptr},
    {"no-backoff", NoBackoffHelp, nullptr, nullptr},
    {"csv",
     "Write the rows to this file instead of standard output: a new log, or more rows at the end of "
     "one this command wrote (anything else is left alone).",
     "file", nullptr},
    {"reconnect",
     "Survive a lost port (an adapter unplugged): each round tries to open it again, the gap is logged as "
     "port-error rows at the poll interval (at least 1 s apart), and logging goes on when the port is back.",
     nullptr, nullptr},
};

// How both end, for their --help.
#define TQ84_POLL_END                                                                                        \
    "It ends after --count rounds, after --duration, on Ctrl-C, SIGTERM or SIGHUP (the poll under way is "  \
    "abandoned, the summary printed, and the exit status is 128 + the signal: 130 for Ctrl-C; a second "     \
    "signal ends at once) or when the line is lost (an adapter unplugged: exit status 4). Each poll is one " \
    "request (--retries sets more), so every lost reply counts. When not one poll was answered the exit "    \
    "status is 3 if the module refused (an exception), else 2."

} // namespace

// The help ends in the macro's text, joined at compile time, so watch and log describe their
// ending in the same words. The options are a view into pollOptions, not a copy.
extern const Command watchCommand = {
    "watch",
    "",
    "A live table of the temperatures, with their minimum, maximum and the counts of requests, timeouts, "
    "late replies and errors",
    "Reads the eight temperatures of each station (--station 1,2,5; default 0, the one module on the line) "
    "every --interval seconds. On a terminal the table is redrawn in place: each channel's last value, "
    "minimum and maximum, and each station's counts of requests, timeouts, late replies and errors. When standard output "
    "is not a terminal each poll is one plain line: time, station, the eight values (fault for a faulty "
    "channel, - without an answer), the poll's status (skipped: a station that stopped answering, not "
    "asked this round, see --no-backoff) and the counts; the minimum and maximum follow at "
    "the end. The summary closes it.\n\n" TQ84_POLL_END,
    std::span(pollOptions).first(4),
    runWatch,
    0,
    0,
    true};

// The help spells out the keys of the JSON summary, which come from summaryJson and from the
// tally's own json(); a key added or renamed there has to be changed here too.
extern const Command logCommand = {
    "log",
    "",
    "Log the temperatures as CSV, one row per poll, with a summary at the end",
    "Reads the eight temperatures of each station (--station 1,2,5; default 0) every --interval seconds "
    "and writes one CSV row per poll, flushed at once (tail -f and spreadsheets see it): "
    "time,station,ch1,...,ch8,faults,status,latency_ms. With --reconnect a lost port does not end the log: "
    "the gap is port-error rows, and the rows go on when the port is back. The time is local with milliseconds and the UTC "
    "offset; a faulty channel is an empty cell and its number in faults; a poll without an answer has "
    "every channel empty and its status (no-answer, bad-crc, exception, port-error ...). A station that "
    "stopped answering is asked less and less often while others are polled (see --no-backoff): the "
    "polls it is not asked are rows with the status skipped. The station is the one that answered. The summary (polls, timeouts, late replies, CRC errors, exceptions, latency min / median / "
    "p95 / max per station) goes to standard error when the rows go to standard output, else to standard "
    "output; with --json (which needs --csv) it is one JSON document: {\"rounds\", \"seconds\", "
    "\"polls_per_second\", \"end\", \"stations\": [{\"station\", \"polls\", \"answered\", \"timeouts\", \"late\", "
    "\"crc_errors\", \"exceptions\", \"other_errors\", \"port_errors\", \"skipped\", \"latency_ms\": {\"min\", \"median\", "
    "\"p95\", \"max\"}}], \"signal\" (when one ended it), \"status\" (the word of a failing exit status: "
    "no-answer, refused, port-error)}.\n\n" TQ84_POLL_END,
    pollOptions,
    runLog,
    0,
    0,
    true};

} // namespace cli

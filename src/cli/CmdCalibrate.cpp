// calibrate CH... --ref DEG: each channel's offset from readings against a
// reference thermometer, written, read back and measured again.

#include "cli/Poll.h"
#include "cli/Writes.h"
#include "modbus/Signals.h"

#include "codec/Numbers.h"
#include "module/Calibration.h"
#include "module/CsvFile.h"
#include "module/LogCsv.h"

#include <QJsonArray>

#include <unistd.h>

namespace cli {

using namespace tq84;

namespace {

// The checked options of one run. readArgs fills it, and the Calibrate object keeps only a
// reference, so it must live until run() has returned; runCalibrate holds it on its stack for that
// long.
struct CalibrateArgs
{
    // The channels, the reference and the spread limit in tenths of a degree, and the force flag:
    // all that PlanCalibration is told besides the readings and the current offsets.
    CalibrationPlan plan;
    // readArgs assigns samples, both times and dryRun on the path that returns Done, so these
    // initialisers do not reach a run. The defaults a user is told of stand in calibrateOptions.
    int samples = 10;
    qint64 intervalMs = 1000;
    qint64 settleMs = 2000;
    bool dryRun = false;
};

// Joins channel numbers for a message: {1, 3} becomes "CH1, CH3", and an empty list an empty text.
QString channelsText(const QList<int> &channels)
{
    QStringList names;
    for (int ch : channels)
        names << QStringLiteral("CH%1").arg(ch);
    return names.join(QStringLiteral(", "));
}

// "1 3-5", "all", "1,2": the channels, each once, in the order given.
platform::Expected<QList<int>> parseChannels(const QStringList &args)
{
    QList<int> channels;
    for (const QString &a : args) {
        // "all" is looked for in each argument, so it may stand beside numbers: "3 all" gives 3,
        // 1, 2, 4, 5, 6, 7, 8. The list is written out here and has to agree with Channels, the
        // upper limit for typed numbers.
        const platform::Expected<QList<int>> list =
            a == QLatin1String("all") ? QList<int>{1, 2, 3, 4, 5, 6, 7, 8} : ParseNumberList(a, 1, Channels);
        if (!list)
            return platform::Fail(QStringLiteral("channels: %1").arg(list.error()));
        // A repeated channel is dropped and keeps its first place: "3 1-4" gives 3, 1, 2, 4.
        for (int ch : *list)
            if (!channels.contains(ch))
                channels << ch;
    }
    return channels;
}

// Checks the options in order and stops at the first bad one, with the status inv.fail returns.
// The struct may then be half filled and must not be used. Nothing here touches the port, so a
// usage error costs no traffic.
int readArgs(Invocation &inv, CalibrateArgs &a)
{
    const platform::Expected<QList<int>> channels = parseChannels(inv.args);
    if (!channels)
        return inv.fail(BadUsage, channels.error());
    a.plan.channels = *channels;
    if (!inv.isSet("ref"))
        return inv.fail(BadUsage, QStringLiteral("calibrate needs --ref DEG: what the reference thermometer reads"));
    // Temperatures are whole tenths from here on: 25.0 becomes 250. The range in the message,
    // -3276.8 to 3276.7, is that of a signed 16-bit number of tenths.
    const std::optional<int> ref = ParseReference(inv.value("ref"));
    if (!ref)
        return inv.fail(BadUsage, QStringLiteral("--ref takes degrees with at most one decimal, -3276.8 ... "
                                                 "3276.7, not %1")
                                      .arg(inv.value("ref")));
    a.plan.referenceTenths = *ref;
    const std::optional<int> samples = ParseWholeNumber(inv.value("samples"), 1, 10000);
    if (!samples)
        return inv.fail(BadUsage, QStringLiteral("--samples takes 1 ... 10000, not %1").arg(inv.value("samples")));
    a.samples = *samples;
    // Shared by --interval and --settle. The target is assigned only when the value is good; the
    // limit of 3600000 ms is one hour. The cast to int gives both returns one type, which the
    // lambda's deduced return type needs.
    const auto duration = [&](const char *option, qint64 &ms) {
        const std::optional<qint64> v = ParseDuration(inv.value(option));
        if (!v || *v > 3600000)
            return inv.fail(BadUsage, QStringLiteral("--%1 takes seconds (0.5, 2, 1m), up to an hour, not %2")
                                          .arg(QLatin1String(option), inv.value(option)));
        ms = *v;
        return int(Done);
    };
    // Testing the status as a condition relies on Done being zero, here and wherever a step's
    // status is passed on like this.
    if (const int st = duration("interval", a.intervalMs))
        return st;
    if (const int st = duration("settle", a.settleMs))
        return st;
    // In tenths like the reference: 0.3 becomes 3. Zero is accepted, a negative limit is not.
    const std::optional<int> spread = ParseTenths(inv.value("max-spread"));
    if (!spread || *spread < 0)
        return inv.fail(BadUsage,
                        QStringLiteral("--max-spread takes degrees, 0 or more, not %1").arg(inv.value("max-spread")));
    a.plan.maxSpreadTenths = *spread;
    a.plan.force = inv.isSet("force");
    a.dryRun = inv.isSet("dry-run");
    // finish() appends rows whenever there is a record file, without asking whether the run was
    // dry. Refusing the pair here is what keeps a dry run out of a certificate.
    if (a.dryRun && inv.isSet("record"))
        return inv.fail(BadUsage, QStringLiteral("--record keeps the certificate of offsets written, and a dry run "
                                                 "writes none: nothing was sent"));
    return Done;
}

// Does one calibration: run() measures, plans the offsets into m_rows, prints the table, writes,
// measures again, and leaves through finish(). The same rows are completed step by step (write
// outcome, then the readings after) and feed the table, the JSON and the certificate. Failures
// while nothing is written mostly return straight through m_inv.fail; once a write went out they
// go through end(), which also accounts for the write and the record. An object serves one run,
// since the journal, the rows and m_rowsAt are not reset.
class Calibrate
{
public:
    // Invocation, arguments and client are held by reference and must outlive the object.
    Calibrate(Invocation &inv, const CalibrateArgs &a, Client &client, int station)
        : m_inv(inv), m_a(a), m_client(client), m_station(station),
          m_journal(client, station, WriteAnnouncer(inv))
    {
    }

    // record may be null, meaning no certificate; otherwise it must be open already. The file
    // object stays the caller's, but end() and finish() close it.
    int run(CsvFile *record)
    {
        m_record = record;
        Info info;
        // The id is read first because the table, the JSON and the certificate all carry it.
        if (const modbus::Result r = m_client.readInfo(m_station, info); !r.ok())
            return m_inv.fail(r, QStringLiteral("nothing was written"));
        m_id = info.id;
        // The new offset builds on the one in force, so the current offsets have to be known
        // before planning.
        std::array<int, Channels> offsets{};
        if (const modbus::Result r = m_client.readOffsets(m_station, offsets); !r.ok())
            return m_inv.fail(r, QStringLiteral("nothing was written"));
        Samples before;
        if (const int st = measure(0, before, QStringLiteral("nothing was written")))
            return st;
        // Offset 0.5, reference 25.0 and mean 24.7 give a new offset of 0.5 + (25.0 - 24.7) = 0.8.
        // The readings already contain the old offset, which is why it is added to and not
        // replaced.
        m_rows = PlanCalibration(m_a.plan, before, offsets);
        // The table comes before the write, so when nobody can read it the run ends with the
        // module untouched. In JSON mode the single document waits for the end of the run, when
        // the rows are complete.
        if (!m_inv.json && !printTable())
            return end(OutputFailed, outputClosed(QStringLiteral("nothing was written")));
        // A dry run still leaves through finish(), so a refused channel gives the same exit status
        // as in a real run.
        if (m_a.dryRun) {
            if (!m_inv.json)
                m_inv.out << "dry run: nothing was written" << Qt::endl;
            return finish();
        }
        // Empty when no offset changes; the run then skips both the write and the second
        // measurement.
        const std::optional<Write> w = CalibrationWrite(m_rows, offsets);
        // Without a write the first readings also serve as the readings after, so the residual can
        // be worked out without measuring twice.
        Samples after = before;
        if (w) {
            const WriteEntry &e = m_journal.apply(*w);
            // A signal came before the write went out. There is no write to account for, so the
            // run returns directly instead of through end(). The status is 128 plus the signal:
            // 130 for SIGINT, which is 2.
            if (m_journal.stopped()) {
                const int signal = modbus::SignalCatcher::caught();
                return m_inv.fail(128 + signal, EndText(PollLoop::End::Interrupted, signal) +
                                                    QStringLiteral(": nothing was written"));
            }
            // The outcome must be in the rows before appendRows() formats them, or the certificate
            // would not tell what became of the write.
            AddWriteOutcome(m_rows, e);
            // On the disk before anything else: the module holds them now.
            if (m_record && !appendRows())
                return end(OutputFailed, QStringLiteral("%1; the offsets are on the module already")
                                             .arg(m_record->error()));
            // Differs goes on like Written: the module answered with an offset, and measuring
            // shows how far off it leaves the channel. finish() reports the difference. Other
            // outcomes end the run here.
            if (e.outcome != WriteOutcome::Written && e.outcome != WriteOutcome::Differs)
                return end(ExitFor(e.result), w->what + QStringLiteral(": ") + e.result.text);
            if (!m_inv.json) {
                // Qt::endl flushes, so a closed output shows in the status at once, before time is
                // spent on settling and measuring.
                m_inv.out << e.line() << Qt::endl;
                if (m_inv.out.status() == QTextStream::WriteFailed)
                    return end(OutputFailed, outputClosed(QStringLiteral("the offsets were written, but not "
                                                                         "measured again")));
            }
            // Starts again from nothing, because after is a copy of the first readings and
            // measure() adds to what it is given. With 10 samples the copy would already count 10
            // polls; one more makes 11, 11 < 10 is false, and the loop would stop after a single
            // new reading mixed with the old.
            after = Samples();
            // Something has been sent by now, so measure() prints nothing itself; its reason is
            // waiting in m_measureFailure.
            if (const int st = measure(m_a.settleMs, after,
                                       QStringLiteral("the offsets were written, but not measured again")))
                return end(st, m_measureFailure);
        } else if (!m_inv.json) {
            m_inv.out << "no offset changes: nothing was written" << Qt::endl;
        }
        // Runs with or without a write, as finish() judges the residuals in both cases.
        AddAfter(m_rows, after);
        if (!m_inv.json && w) {
            m_inv.out << '\n';
            if (!printTable())
                return end(OutputFailed, outputClosed({}));
        }
        return finish();
    }

private:
    // The readings of every channel, --samples times at --interval, the first
    // after delayMs; Done, or the status after printing why not, unless
    // after a write (then why is left in m_measureFailure for end()).
    int measure(qint64 delayMs, Samples &out, const QString &consequence)
    {
        // Progress goes to standard error and only when that is a terminal, so redirected output
        // and JSON stay free of it. Dividing by 1000.0 keeps fractions: 500 ms shows as 0.5.
        if (!m_inv.json && m_inv.err.device() && isatty(2))
            m_inv.err << QStringLiteral("measuring: %1 readings, %2 s apart%3…")
                             .arg(m_a.samples)
                             .arg(m_a.intervalMs / 1000.0)
                             .arg(delayMs ? QStringLiteral(", after %1 s to settle").arg(delayMs / 1000.0)
                                          : QString())
                      << Qt::endl;
        modbus::Result failed;
        int signal = 0;
        // The callback returns false both when a reading fails and when enough are taken. The two
        // are told apart afterwards by failed, which keeps the result of the last reading.
        const PollLoop::End end = Repeat(delayMs, m_a.intervalMs, [&] {
            Temperatures t;
            failed = m_client.readTemperatures(m_station, t);
            if (!failed.ok())
                return false;
            out.add(t.tenths);
            return out.polls < m_a.samples;
        }, &signal);
        // Decides who speaks. Before a write the failure is printed here; after one it is left to
        // end(), which prints it together with the JSON and the write account, so it is not said
        // twice.
        const bool written = m_journal.anySent();
        // The signal is looked at before the reading's result, so an interrupted run gets 128 plus
        // the signal and not a bus error.
        if (end == PollLoop::End::Interrupted) {
            m_measureFailure = QStringLiteral("%1: %2").arg(EndText(end, signal), consequence);
            return written ? 128 + signal : m_inv.fail(128 + signal, m_measureFailure);
        }
        if (!failed.ok()) {
            m_measureFailure = consequence + QStringLiteral(": ") + failed.text;
            return written ? ExitFor(failed) : m_inv.fail(failed, consequence);
        }
        return Done;
    }

    // False when standard output failed.
    bool printTable()
    {
        // Called before the write and again after the second measurement; the rows have gained
        // their new values in between.
        m_inv.out << QStringLiteral("station %1 (id %2), reference %3, %4 readings each:")
                         .arg(m_station)
                         .arg(m_id)
                         .arg(TenthsTextFixed(m_a.plan.referenceTenths))
                         .arg(m_a.samples)
                  << '\n';
        for (const QString &line : CalibrationTable(m_rows, m_a.plan.referenceTenths))
            m_inv.out << line << '\n';
        // QTextStream buffers, so a failed write may show in status() only after the flush.
        m_inv.out.flush();
        return m_inv.out.status() != QTextStream::WriteFailed;
    }

    // Adds what the failure means for the module. An empty consequence leaves the plain text, as
    // for the second table, when nothing remains undone on the module.
    QString outputClosed(const QString &consequence)
    {
        const QString text = OutputFailure(m_inv);
        return consequence.isEmpty() ? text : text + QStringLiteral("; ") + consequence;
    }

    // Does nothing in text mode, so callers need not ask. extra is inserted last and would replace
    // a member of the same name; end() uses it to add the status, the error and the exit code.
    void printJson(const QJsonObject &extra = {})
    {
        if (!m_inv.json)
            return;
        QJsonArray rows;
        for (const CalibrationRow &r : m_rows)
            rows << CalibrationRowJson(r, m_a.plan.referenceTenths);
        QJsonObject doc{{QStringLiteral("station"), m_station},
                        {QStringLiteral("id"), m_id},
                        {QStringLiteral("reference"), Degrees(m_a.plan.referenceTenths)},
                        {QStringLiteral("samples"), m_a.samples},
                        {QStringLiteral("channels"), rows},
                        {QStringLiteral("dry_run"), m_a.dryRun},
                        {QStringLiteral("refused"), QJsonArray::fromVariantList(toVariants(RefusedChannels(m_rows)))},
                        {QStringLiteral("residual_above"),
                         QJsonArray::fromVariantList(toVariants(ResidualChannels(m_rows, m_a.plan.referenceTenths)))}};
        // run() applies at most one write, so the first entry is the whole story. Without a write
        // the document has no "write" member.
        if (!m_journal.entries().isEmpty())
            doc.insert(QStringLiteral("write"), m_journal.entries().first().json());
        for (auto it = extra.begin(); it != extra.end(); ++it)
            doc.insert(it.key(), it.value());
        m_inv.printJson(doc);
    }

    static QVariantList toVariants(const QList<int> &list)
    {
        QVariantList v;
        for (int i : list)
            v << i;
        return v;
    }

    QStringList certificateRows() const
    {
        // One context for the whole set, so the rows of a calibration share a single time. Rows
        // written again later take the time of the rewrite.
        const CertificateContext c{QDateTime::currentDateTime(), m_id, m_station, m_a.plan.referenceTenths,
                                   m_inv.value("by")};
        QStringList rows;
        for (const CalibrationRow &r : m_rows)
            rows << CertificateRow(c, r);
        return rows;
    }

    // The rows as they stand, in place of those this run appended before:
    // the certificate says at each step what the module holds.
    bool appendRows()
    {
        // The first call notes where the file ended, later calls cut back to that point: if it
        // ended at 500, the rows written after the write and the completed ones after measuring
        // both begin at 500. Taking the size again would leave both sets in the file. A size that
        // stays negative makes the call fail without writing.
        if (m_rowsAt < 0)
            m_rowsAt = m_record->size();
        return m_rowsAt >= 0 && m_record->replaceFrom(m_rowsAt, certificateRows());
    }

    // Ends a run cut short after the write: why, what the module holds, the
    // rows as far as they go.
    int end(int status, const QString &why)
    {
        // Zero when no signal was caught. Status 130 with signal 2 is named "interrupted"; any
        // other pairing gets the word for its exit status.
        const int signal = modbus::SignalCatcher::caught();
        printJson({{QStringLiteral("status"), status == 128 + signal ? QStringLiteral("interrupted") : ExitWord(status)},
                   {QStringLiteral("error"), why},
                   {QStringLiteral("exit"), status}});
        // The return value is ignored on purpose of the flow: the caller's status is what the
        // process ends with, even if closing the record fails further down.
        m_inv.fail(status, why);
        PrintWriteAccount(m_inv, m_journal);
        if (m_record) {
            // Said only when this run put rows in the file. With OutputFailed the file itself may
            // be what failed, so nothing is claimed about its rows.
            if (m_rowsAt >= 0 && status != OutputFailed)
                m_inv.err << "tq84ctl: " << m_record->path() << ": a row per channel, as the module now stands"
                          << Qt::endl;
            if (!m_record->close() && status != OutputFailed)
                m_inv.fail(OutputFailed, m_record->error());
            // Cleared so that the file is not closed or written again through this pointer.
            m_record = nullptr;
        }
        return status;
    }

    // The normal way out, for dry runs and runs without a write too. The certificate is completed
    // and closed first, so trouble with standard output afterwards cannot cost its rows.
    int finish()
    {
        // The close is tried only if the rows went in. The error text is taken before the pointer
        // is cleared, and clearing it makes end() pass over the record.
        if (m_record && (!appendRows() || !m_record->close())) {
            const QString why = m_record->error();
            m_record = nullptr; // closed, or failing to
            return end(OutputFailed, why + (m_journal.anySent()
                                                ? QStringLiteral("; the offsets are on the module already")
                                                : QStringLiteral("; nothing was written")));
        }
        m_record = nullptr;
        printJson();
        if (const int signal = modbus::SignalCatcher::caught())
            return end(128 + signal, EndText(PollLoop::End::Interrupted, signal) +
                                         QStringLiteral(": the calibration was finished and recorded"));
        if (const QString why = Flush(m_inv.out, QStringLiteral("standard output")).error(); !why.isEmpty())
            return end(OutputFailed, why);
        // Three separate reasons for the same exit status. Each is named on its own line, since
        // one run can have refused some channels and missed the reference on others.
        const QList<int> refused = RefusedChannels(m_rows);
        const QList<int> off = ResidualChannels(m_rows, m_a.plan.referenceTenths);
        QList<int> differ;
        for (const CalibrationRow &r : m_rows)
            if (r.written == WriteOutcome::Differs)
                differ << r.channel;
        if (!differ.isEmpty())
            m_inv.fail(Refused, QStringLiteral("%1: the module holds another offset than was written")
                                    .arg(channelsText(differ)));
        if (!off.isEmpty())
            m_inv.fail(Refused, QStringLiteral("%1: more than 0.1 off the reference after the new offset")
                                    .arg(channelsText(off)));
        if (!refused.isEmpty())
            m_inv.fail(Refused, QStringLiteral("%1 refused, left as %2").arg(channelsText(refused),
                                                                            refused.size() == 1 ? "it was" : "they were"));
        // The full account of the write is added only when a read-back differed, where the user
        // needs to know what the module holds.
        if (!differ.isEmpty())
            PrintWriteAccount(m_inv, m_journal);
        return off.isEmpty() && refused.isEmpty() && differ.isEmpty() ? int(Done) : int(Refused);
    }

    Invocation &m_inv;
    const CalibrateArgs &m_a;
    Client &m_client;
    int m_station;
    // Its anySent() is the test, in measure() and finish(), for whether the module may have
    // changed.
    WriteJournal m_journal;
    // Not owned. Null without --record, and again once the file has been closed.
    CsvFile *m_record = nullptr;
    qint64 m_rowsAt = -1; // where this run's rows begin in the certificate
    quint16 m_id = 0;
    QList<CalibrationRow> m_rows;
    // Set by measure() when it fails; run() reads it only for the measurement after the write.
    QString m_measureFailure;
};

// Checks usage, then the station, then opens the port through withClient, and only then the
// certificate, so a run that stops early leaves as little behind as possible.
int runCalibrate(Invocation &inv)
{
    CalibrateArgs a;
    if (const int st = readArgs(inv, a))
        return st;
    // A dry run only reads and takes the read station, which is there in any case. A run that
    // writes has to pass writeStation(), which may give none.
    std::optional<int> station = a.dryRun ? std::optional<int>(inv.readStation()) : inv.writeStation();
    if (!station)
        return BadUsage;
    return inv.withClient([&](Client &client) {
        // A signal in the write lets it finish; the measuring stops at one.
        modbus::SignalCatcher catcher;
        // Opened once the port is, so that a wrong port leaves no file behind.
        CsvFile record;
        const bool recording = inv.isSet("record");
        // One run at a time: a run rewrites its own rows once measured again,
        // which would cut off the rows of another run on the same file.
        if (recording &&
            !record.open(inv.value("record"), CertificateHeader(), QStringLiteral("a certificate"), true))
            return inv.fail(record.foreign() ? BadUsage : OutputFailed,
                            record.error() + QStringLiteral("; nothing was sent"));
        // Runs after a successful open, when the file knows how much of an incomplete last row it
        // cut off.
        if (recording)
            inv.noteCutRow(record.path(), record.cutBytes());
        // The temporary lives until run() returns, and the lambda's captures and the record live
        // longer, so the references inside it hold.
        return Calibrate(inv, a, client, *station).run(recording ? &record : nullptr);
    });
}

// Name, help, name of the value, default. A row without a value name is a plain flag. The defaults
// are texts in the form readArgs parses, so a changed default must pass the same checks as a typed
// value.
const OptionRow calibrateOptions[] = {
    {"ref", "What the reference thermometer reads, in degrees (one decimal).", "deg", nullptr},
    {"samples", "Readings of each channel, before and again after the new offsets.", "k", "10"},
    {"interval", "Seconds between readings.", "s", "1"},
    {"max-spread",
     "A channel whose readings move more than this (max - min, degrees) is not settled: it is reported and "
     "left alone.",
     "deg", "0.3"},
    {"force", "Calibrate an unsettled channel all the same.", nullptr, nullptr},
    {"settle", "Seconds the module is given after the new offsets, before it is measured again.", "s", "2"},
    {"n,dry-run", "Measure and print the table, write nothing.", nullptr, nullptr},
    {"record",
     "Append one CSV row per channel to FILE, the calibration certificate: time, id, station, channel, "
     "reference, mean before, spread, old and new offset, mean after, residual, by, status.",
     "file", nullptr},
    {"by", "Who calibrated, for --record.", "name", nullptr},
};

const UnusedOption calibrateUnused[] = {
    {"by", "record", "--by names who calibrated, in the --record file; without --record it has nowhere to go"},
};

} // namespace

// A const at namespace scope is local to its source file by default in C++; extern makes this one
// visible to others.
extern const Command calibrateCommand = {
    "calibrate",
    "CH... --ref DEG",
    "Set channels' offsets so they read what a reference thermometer reads",
    "A one-point calibration, with the probes in a bath, a dry block or beside a reference thermometer. "
    "CH: channel numbers, ranges (1-8) or all. The channels are read --samples times at --interval; "
    "each channel's new offset is its current offset plus (reference - mean), rounded to a tenth. A channel "
    "that reads \"fault\", moves more than --max-spread, or would need an offset outside -12.8 ... 12.7 is "
    "refused with the likely cause and keeps its offset. The table (channel, mean, spread, offset, new, "
    "change) is printed before anything is written; then the changed offsets are written in one request and "
    "read back, the module is given --settle, and the channels are measured again: the table gains the mean "
    "after and the residual (reference - mean after). Needs --station (not with --dry-run).\n\n"
    "Exit status 3 when a channel was refused, holds another offset than was written, or its residual is "
    "above 0.1 (they are named); 128 + the signal after Ctrl-C (130): nothing is written when it comes before "
    "the write; in the write, the write is finished, and the channels are not measured again.\n\n"
    "--record rows are on the disk as soon as the write has its outcome, and completed once the channels are "
    "measured again; their status: ok, residual, forced, unsettled, out-of-range, fault, no-readings, or for a "
    "run cut short written-not-measured, not-measured, differs, not-read-back, no-answer, not-written. "
    "new_offset is what the module holds.\n\n"
    "JSON: {\"station\", \"id\", \"reference\", \"samples\", \"dry_run\", \"channels\": [{\"channel\", "
    "\"readings\", \"mean\", \"spread\", \"offset\", \"new_offset\", \"change\", \"holds\", \"status\" (as "
    "the certificate's), \"why\", \"mean_after\", \"residual\"}], \"write\": {\"what\", \"status\", "
    "\"outcome\", \"holds\"}, \"refused\": [CH], \"residual_above\": [CH]}",
    calibrateOptions,
    runCalibrate,
    1,
    -1,
    false,
    calibrateUnused};

} // namespace cli

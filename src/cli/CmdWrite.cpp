// set-offset, set-offsets, set, restart: writes, every one read back.

#include "cli/Writes.h"

#include "cli/Poll.h"

#include "codec/Module1.h"
#include "codec/Numbers.h"
#include "module/Map.h"

#include <QJsonObject>

#include <unistd.h>

namespace cli {

using namespace tq84;

namespace {

// How long a restarted module may take before it answers again.
constexpr int RestartAnswerMs = 2000;

QString lineText(const modbus::Line &l)
{
    return QStringLiteral("%1 baud %2").arg(l.baud).arg(tq84::CharFormatName({l.parity, l.stopBits}));
}

// "offsets", "baud", "offset CH2", "restart": a write without its value.
QString writeName(const Write &w)
{
    // A text without " =", such as "restart", has one section only and comes back whole.
    return w.what.section(QStringLiteral(" ="), 0, 0);
}

// "a", "a and b", "a, b and c".
QString listed(const QStringList &items)
{
    // value(0) yields an empty string for an empty list, so no caller has to test for one. With
    // three items, mid(0, 2) is joined to "a, b" and the last is added as " and c".
    return items.size() < 2 ? items.value(0)
                            : items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
                                  items.last();
}

} // namespace

// The returned function keeps a reference to the invocation, so the journal that holds it must not
// outlive inv. The trace option is looked up at each write, not once when the function is made.
WriteJournal::Announce WriteAnnouncer(Invocation &inv)
{
    return [&inv](const Write &w) {
        if (inv.isSet("trace"))
            inv.err << "tq84ctl: writing " << w.what << Qt::endl;
    };
}

WriteRun::WriteRun(Invocation &inv, Client &client, int station)
    : inv(inv), client(client), station(station), journal(client, station, WriteAnnouncer(inv))
{
}

// Failures and interruptions of a run leave through here: the JSON document goes out first, then
// the message, then the account of the writes if it adds something. The status comes back
// unchanged, so a caller can return the call itself. An empty word is replaced by the one that
// belongs to the status.
int WriteRun::end(int status, const QString &why, const QString &word, const QString &hint)
{
    QJsonObject doc{{QStringLiteral("status"), word.isEmpty() ? ExitWord(status) : word},
                    {QStringLiteral("error"), why},
                    {QStringLiteral("exit"), status}};
    if (!hint.isEmpty())
        doc.insert(QStringLiteral("hint"), hint);
    // The signal is named only when it is the reason for the end. If a write fails with a status
    // of its own while a signal is pending, the document keeps that status and has no "signal".
    if (const int sig = modbus::SignalCatcher::caught(); sig && status == 128 + sig)
        doc.insert(QStringLiteral("signal"), sig);
    printJson(doc);
    inv.fail(status, why, word, hint);
    // One write that failed is said by the line above, unless what the
    // module holds is left open, or standard output never showed it.
    const QList<WriteEntry> &entries = journal.entries();
    // Only a single entry is tested here, because two or more get the account in any case.
    const bool open = entries.size() == 1 && (entries[0].outcome == WriteOutcome::NoAnswer ||
                                              entries[0].outcome == WriteOutcome::NotReadBack);
    if (entries.size() > 1 || open || status == OutputFailed)
        PrintWriteAccount(inv, journal);
    return status;
}

void PrintWriteAccount(Invocation &inv, const WriteJournal &journal)
{
    PrintWriteAccount(inv, journal.lines());
}

void PrintWriteAccount(Invocation &inv, const QStringList &lines)
{
    // A run that planned no write prints nothing, not even the heading.
    if (lines.isEmpty())
        return;
    inv.err << "tq84ctl: what became of each write:\n";
    for (const QString &line : lines)
        inv.err << "  " << line << '\n';
    inv.err.flush();
}

// Tells the user what state the module was left in. Each planned write is sorted by
// mayHaveChanged(), not by success, so a write that was sent but not confirmed can count as
// written; entries that were not sent make up the other list.
int WriteRun::interrupted()
{
    const int sig = modbus::SignalCatcher::caught();
    QStringList written, notWritten;
    for (const WriteEntry &e : journal.entries())
        (e.mayHaveChanged() ? written : notWritten) << writeName(e.write);
    QString text = EndText(PollLoop::End::Interrupted, sig) + QStringLiteral(": ");
    // The order of the cases matters. With parity, baud and a restart planned and a signal after
    // the second write, the lists are "parity and baud" and "restart": only the restart is
    // missing, so the text offers that command. With baud missing too, the module holds a mix, and
    // the whole command has to be run again.
    if (written.isEmpty())
        text += QStringLiteral("nothing was written");
    else if (notWritten.isEmpty())
        text += QStringLiteral("%1 written, nothing was left to send").arg(listed(written));
    else if (notWritten == QStringList{writeName(Write::restart())})
        text += QStringLiteral("%1 written, the restart not sent (tq84ctl restart sends it)").arg(listed(written));
    else
        text += QStringLiteral("%1 written, %2 not: the module holds a mix of old and new values; %3 again")
                    .arg(listed(written), listed(notWritten), QLatin1String(inv.command.name));
    // The status has to be exactly 128 + sig, since end() compares against that to add "signal" to
    // the JSON.
    return end(128 + sig, text, QStringLiteral("interrupted"));
}

// The stream may have failed on an earlier write and yet flush without an error now; the fixed
// text covers that case, so the message is not empty.
QString OutputFailure(Invocation &inv)
{
    const platform::Expected<> flushed = Flush(inv.out, QStringLiteral("standard output"));
    return flushed ? QStringLiteral("standard output: cannot be written") : flushed.error();
}

// Sends the writes in order and stops at the first that fails. Those in "then" are entered in the
// journal but not sent here: the caller sends them afterwards, and until then they show up as not
// sent in the account and in the text of an interruption. Done means that every write succeeded
// and no signal is waiting.
int WriteRun::apply(const QList<Write> &writes, const QList<Write> &then)
{
    // Both lists are planned before the first write goes out, so a run that ends early can still
    // name what it left undone.
    journal.plan(writes);
    journal.plan(then);
    for (qsizetype i = 0; i < writes.size(); ++i) {
        const WriteEntry &e = journal.applyNext();
        // Tested before the result is looked at: a stopped journal ends the run as interrupted,
        // not as a failed write.
        if (journal.stopped())
            return interrupted();
        const modbus::Result r = e.result;
        const QString what = e.write.what;
        // Comes before the general error case, which would give the exit status and word of the
        // bare result instead of "collided".
        if (BroadcastCollided(station, r))
            return end(Collided, CollidedText(what), QStringLiteral("collided"));
        // A read-back that differs names the channel or field itself. A late
        // reply is the module's own: it heard the write.
        if (!r.ok()) {
            const QString why = r.status == modbus::Status::Mismatch ? r.text : what + QStringLiteral(": ") + r.text;
            // Three cases: a late reply suggests the new value was taken, a write without any
            // answer gets the general advice for a silent line, and everything else has no hint.
            // The second needs both the outcome and the status to say so, since a silent read-back
            // follows a write that was answered.
            const QString hint =
                r.status == modbus::Status::Late
                    ? QStringLiteral("the module answered, only late: it most likely holds the new value "
                                     "(tq84ctl read shows what it holds); --timeout MS allows more")
                // The module that answered the write is on this line, at this rate.
                : e.outcome == WriteOutcome::NoAnswer && r.status == modbus::Status::NoAnswer ? NoAnswerHint(inv)
                                                                                               : QString();
            return end(ExitFor(r), why, modbus::StatusWord(r.status), hint);
        }
        // With JSON nothing is printed per write; the whole journal goes out once, from done() or
        // end().
        if (!inv.json) {
            // Qt::endl flushes, so a closed pipe shows in the stream's status right here, before
            // the next write is sent.
            inv.out << e.line() << Qt::endl;
            // A reader that went away (| head) ends the run as a signal would.
            if (inv.out.status() == QTextStream::WriteFailed) {
                // Entries stand in the order of sending, so if anything is left, the last one is
                // still NotSent. A planned restart counts too: after the only setting of "set
                // --restart" the message still says that nothing more was sent.
                const bool more = journal.entries().last().outcome == WriteOutcome::NotSent;
                return end(OutputFailed,
                           OutputFailure(inv) + (more ? QStringLiteral("; nothing more was sent") : QString()));
            }
        }
    }
    // A signal in the last write: it was finished, and the run ends for it.
    if (modbus::SignalCatcher::caught())
        return interrupted();
    return Done;
}

// The successful end of a run. It looks for a signal once more, and then success depends on
// standard output taking the text: a failed flush turns finished writes into OutputFailed, so a
// script does not take a lost result for a good one.
int WriteRun::done(const QJsonObject &extra)
{
    if (modbus::SignalCatcher::caught())
        return interrupted();
    printJson(extra);
    if (const platform::Expected<> flushed = Flush(inv.out, QStringLiteral("standard output")); !flushed)
        return end(OutputFailed, flushed.error());
    return Done;
}

// Reads the settings, restarts, finds the module again and compares what it now reports with what
// was read before. It ends through done(), end() or interrupted(), so the caller returns its
// status as it is and must not call done() again.
int WriteRun::restartAndConfirm()
{
    // What the module holds now is what it takes at the restart.
    Info pending;
    if (const modbus::Result r = client.readInfo(station, pending); !r.ok()) {
        if (BroadcastCollided(station, r))
            return end(Collided, CollidedText(QStringLiteral("reading the settings before the restart")),
                       QStringLiteral("collided"));
        return fail(r, QStringLiteral("reading the settings before the restart"));
    }
    // A signal that came during the read ends the run while the restart is still unsent.
    if (modbus::SignalCatcher::caught())
        return interrupted();
    Info now;
    // Takes the outcome of the restart write alone, while r tells whether the module was reached
    // afterwards. Colliding replies to a broadcast can only be told from the first.
    modbus::Result sent;
    const modbus::Result r = RestartAndReach(client, station, pending, RestartAnswerMs, now, &sent, &journal);
    // The stop is tested before both results, so an interrupted restart is reported as one and not
    // as a module that does not answer.
    if (journal.stopped())
        return interrupted();
    if (BroadcastCollided(station, sent))
        return end(Collided, CollidedText(QStringLiteral("restart")), QStringLiteral("collided"));
    if (!r.ok())
        return fail(r, {});
    // Answering is not enough: the module must report the settings it held before the restart.
    // Only the first difference goes into the message.
    if (const QStringList diff = InfoDifferences(pending, now); !diff.isEmpty())
        return fail(modbus::Result::fail(modbus::Status::Mismatch, diff.first()), QStringLiteral("after the restart"));
    const modbus::Line newLine = LineFor(now, client.master().line());
    if (!inv.json)
        inv.out << "restarted: the module answers at station " << now.station << ", " << lineText(newLine)
                << Qt::endl;
    // The station here is the one the module answers at now, while printJson() adds the one that
    // was asked. After "set station=5 --restart" sent to station 1, the document has "station" 1
    // and "answers" with station 5.
    return done({{QStringLiteral("answers"),
                  QJsonObject{{QStringLiteral("station"), now.station},
                              {QStringLiteral("baud"), newLine.baud},
                              {QStringLiteral("parity"), ChoiceJson(Field::Parity, now.parityIndex)},
                              {QStringLiteral("stop"), ChoiceJson(Field::Stop, now.stopIndex)}}}});
}

// Completes both good and failed documents with the station and the journal. insert() replaces an
// existing key, so "station" and "writes" given in extra would be lost.
void WriteRun::printJson(const QJsonObject &extra)
{
    if (!inv.json)
        return;
    QJsonObject doc = extra;
    doc.insert(QStringLiteral("station"), station);
    doc.insert(QStringLiteral("writes"), journal.json());
    inv.printJson(doc);
}

// Turns a Modbus result into the end of the run. A hint from the caller wins; without one, only a
// missing answer gets the general advice.
int WriteRun::fail(const modbus::Result &r, const QString &context, const QString &hint)
{
    const QString why = context.isEmpty() ? r.text : context + QStringLiteral(": ") + r.text;
    return end(ExitFor(r), why, modbus::StatusWord(r.status),
               hint.isEmpty() && r.status == modbus::Status::NoAnswer ? NoAnswerHint(inv) : hint);
}

// The frames are built from the same Write objects a real run sends, with the CRC added here, and
// no client is needed for it. In plain text each line has the frame first and its meaning after
// four spaces.
void PrintFrames(Invocation &inv, int station, const QList<Write> &writes)
{
    if (inv.json) {
        QJsonArray frames;
        for (const Write &w : writes)
            frames.append(QJsonObject{{QStringLiteral("frame"), GetHEXString(WithCRC(w.request(station)))},
                                      {QStringLiteral("what"), w.what}});
        inv.printJson({{QStringLiteral("station"), station},
                       {QStringLiteral("dry_run"), true},
                       {QStringLiteral("frames"), frames}});
        return;
    }
    for (const Write &w : writes)
        inv.out << GetHEXString(WithCRC(w.request(station))) << "    " << w.what << '\n';
}

// On false the reason has already been reported, so the caller only returns BadUsage. Nothing is
// sent from here.
bool ConfirmSameStation(Invocation &inv, int newStation)
{
    const QString warning =
        QStringLiteral("a broadcast gives every module on the line station %1, and after their restart they "
                       "all answer there at once")
            .arg(newStation);
    if (inv.isSet("yes") || inv.isSet("dry-run"))
        return true;
    // Without a terminal nobody can answer, and a script would wait or have its input eaten, so
    // the question becomes a usage error.
    if (!::isatty(STDIN_FILENO)) {
        inv.fail(BadUsage, warning + QStringLiteral(": add --yes to send it; nothing was sent"));
        return false;
    }
    // Flushed because the prompt has no line end and must be visible before the read blocks.
    inv.err << "tq84ctl: " << warning << ".\nType yes to send it: " << Qt::flush;
    QTextStream in(stdin);
    // End of input gives an empty string, which counts as a refusal, as does anything but "y" or
    // "yes" in either case.
    const QString answer = in.readLine().trimmed().toLower();
    if (answer == QLatin1String("yes") || answer == QLatin1String("y"))
        return true;
    inv.fail(BadUsage, QStringLiteral("not confirmed; nothing was sent"));
    return false;
}

extern const OptionRow DryRunOption = {
    "n,dry-run", "Print the frames (with CRC) instead of sending them; opens no port.", nullptr, nullptr};
extern const OptionRow YesOption = {
    "y,yes", "Send a broadcast that gives every module the same station without asking.", nullptr, nullptr};

namespace {

// The common frame of the writing commands: station rules, --dry-run, the
// line, the run.
template <typename Body> int writeCommand(Invocation &inv, const QList<Write> &writes, Body body)
{
    // The station comes first because even a dry run needs it: it is part of each frame.
    const std::optional<int> station = inv.writeStation();
    if (!station)
        return int(BadUsage);
    if (inv.isSet("dry-run")) {
        PrintFrames(inv, *station, writes);
        return int(Done);
    }
    // The run refers to the client, so it is made inside the callback and gone before the call
    // returns. The body's return value becomes the exit status.
    return inv.withClient([&](Client &client) {
        WriteRun run(inv, client, *station);
        return body(run);
    });
}

// Any status other than Done was already reported by end(); calling done() as well would print a
// second result.
int finish(WriteRun &run, int status)
{
    return status == Done ? run.done() : status;
}

int runSetOffset(Invocation &inv)
{
    if (inv.args.size() != 2)
        return inv.fail(BadUsage,
                        QStringLiteral("set-offset takes a channel and degrees: set-offset 2 -0.5"));
    const std::optional<int> ch = ParseWholeNumber(inv.args[0], 1, Channels);
    if (!ch)
        return inv.fail(BadUsage, QStringLiteral("%1 is not a channel of 1 ... 8").arg(inv.args[0]));
    // Offsets are carried as whole tenths of a degree: "set-offset 2 -0.5" becomes channel 2 with
    // -5.
    const platform::Expected<int> tenths = ParseOffset(inv.args[1]);
    if (!tenths)
        return inv.fail(BadUsage, tenths.error());
    const QList<Write> writes{Write::offset(*ch, *tenths)};
    return writeCommand(inv, writes, [&](WriteRun &run) { return finish(run, run.apply(writes)); });
}

// All eight texts are parsed before the line is opened, and an error names the channel counted
// from 1. They form a single Write, so the journal has one entry for all of them.
int runSetOffsets(Invocation &inv)
{
    if (inv.args.size() != Channels)
        return inv.fail(BadUsage,
                        QStringLiteral("set-offsets takes eight offsets in degrees, channel 1 first"));
    std::array<int, Channels> tenths{};
    for (int i = 0; i < Channels; ++i) {
        const platform::Expected<int> t = ParseOffset(inv.args[i]);
        if (!t)
            return inv.fail(BadUsage, QStringLiteral("CH%1: %2").arg(i + 1).arg(t.error()));
        tenths[i] = *t;
    }
    const QList<Write> writes{Write::offsets(tenths)};
    return writeCommand(inv, writes, [&](WriteRun &run) { return finish(run, run.apply(writes)); });
}

// Arguments are first gathered by field, then turned into writes in a fixed order; a bad one ends
// the command before a port is opened.
int runSet(Invocation &inv)
{
    QMap<Field, SettingValue> values;
    for (const QString &a : inv.args) {
        const qsizetype eq = a.indexOf(u'=');
        // Catches both a missing sign (-1, as in "baud") and an empty key (0, as in "=9600").
        if (eq <= 0)
            return inv.fail(BadUsage, QStringLiteral("%1 is not KEY=VALUE").arg(a));
        const platform::Expected<SettingValue> v = ParseSetting(a.left(eq), a.mid(eq + 1));
        if (!v)
            return inv.fail(BadUsage, v.error());
        // Compared by the parsed field and not by the text of the key, so the later value cannot
        // silently replace the earlier.
        if (values.contains(v->field))
            return inv.fail(BadUsage, QStringLiteral("%1 is given twice").arg(a.left(eq)));
        values.insert(v->field, *v);
    }
    QList<Write> writes;
    // The order typed does not matter: "station=5 baud=9600" is written as baud, then station.
    for (Field f : SettingOrder())
        if (values.contains(f))
            writes << Write::setting(values[f]);
    const bool restart = inv.isSet("restart");
    // Asked before writeCommand() opens the line, and only for a broadcast that sets the station;
    // other broadcast settings go out without a question.
    if (inv.station == 0 && values.contains(Field::Station) && !ConfirmSameStation(inv, values[Field::Station].value))
        return int(BadUsage);
    // This list is for --dry-run, which has to show the restart frame too. The real run gives the
    // restart to apply() as planned only, and restartAndConfirm() sends it.
    const QList<Write> shown = restart ? writes + QList<Write>{Write::restart()} : writes;
    return writeCommand(inv, shown, [&](WriteRun &run) {
        if (const int st = run.apply(writes, restart ? QList<Write>{Write::restart()} : QList<Write>{}))
            return st;
        if (!restart)
            return finish(run, Done);
        return run.restartAndConfirm();
    });
}

// The list serves --dry-run alone: the body does not call apply(), and restartAndConfirm() sends
// the restart itself.
int runRestart(Invocation &inv)
{
    return writeCommand(inv, {Write::restart()}, [&](WriteRun &run) { return run.restartAndConfirm(); });
}

const OptionRow setOptions[] = {
    {"restart",
     "Restart the module afterwards, and confirm it answers at its new station, rate and format "
     "(the line is reopened to match).",
     nullptr, nullptr},
    DryRunOption,
    YesOption,
};
const OptionRow dryRunOptions[] = {DryRunOption};

} // namespace

// The extern is needed: a const object at namespace scope is otherwise local to its file, and the
// table in Commands.cpp could not link to it.
extern const Command setOffsetCommand = {
    "set-offset",
    "CH DEG",
    "Set one channel's offset correction (-12.8 ... 12.7 degrees)",
    "Writes the offset of channel CH (1 ... 8) in degrees with at most one decimal, then reads it back. "
    "Needs --station.\n\nJSON: {\"station\", \"writes\": [{\"what\", \"status\", \"outcome\" (written, "
    "differs, not-read-back, no-answer, refused, not-sent), \"holds\" (read back)}]}; with --dry-run "
    "{\"station\", \"dry_run\": true, \"frames\": [{\"frame\", \"what\"}]}; on failure also \"status\", "
    "\"error\" and \"exit\", and after a signal \"signal\".",
    dryRunOptions,
    runSetOffset,
    2,
    2};

extern const Command setOffsetsCommand = {
    "set-offsets",
    "D1 D2 D3 D4 D5 D6 D7 D8",
    "Set all eight offsets in one request",
    "Writes the eight offsets (degrees, -12.8 ... 12.7, channel 1 first) in one request (function 0x10), "
    "then reads them back. Needs --station.\n\nJSON: as set-offset.",
    dryRunOptions,
    runSetOffsets,
    8,
    8};

extern const Command setCommand = {
    "set",
    "KEY=VALUE ...",
    "Set station, baud, stop, parity or sensor",
    "Keys: station=1...247, baud=1200|2400|4800|9600|19200|38400|57600|115200, stop=1|1.5|2, "
    "parity=none|odd|even, sensor=pt100|pt1000. Every value is checked before anything is sent; each is "
    "written and read back, in the order sensor, stop, parity, baud, station. The module takes the new "
    "station, rate and format at its next restart. Needs --station.\n\n"
    "With --station 0 --broadcast every module on the line obeys. Their replies then collide when there are "
    "several: that is exit status 6, and each is checked with --station N. A broadcast station= gives every "
    "module the same address, so it asks first (--yes does not).\n\n"
    "JSON: {\"station\", \"writes\": [{\"what\", \"status\"}], \"answers\" (with --restart): {\"station\", "
    "\"baud\", \"parity\", \"stop\"}}; --dry-run and failures as set-offset.",
    setOptions,
    runSet,
    1,
    -1};

extern const Command restartCommand = {
    "restart",
    "",
    "Restart the module, and confirm it answers again",
    "Writes 55 AA to the restart register, then reads the module's settings until it answers (about two "
    "seconds at most). Needs --station.\n\nJSON: as set --restart.",
    dryRunOptions,
    runRestart,
    0,
    0};

} // namespace cli

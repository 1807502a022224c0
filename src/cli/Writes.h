#pragma once
// What the writing commands share: sending a list of writes, each read back,
// showing their frames instead, and the restart that confirms the new settings.

#include "cli/Cli.h"
#include "modbus/Signals.h"
#include "module/Client.h"
#include "module/WriteJournal.h"

#include <QJsonArray>

namespace cli {

// What -v says before each write goes out.
tq84::WriteJournal::Announce WriteAnnouncer(Invocation &inv);

struct WriteRun
{
    WriteRun(Invocation &inv, tq84::Client &client, int station);

    Invocation &inv;
    tq84::Client &client;
    int station;
    // From the start of the run: a signal stops it before its next write,
    // never in one (a request once sent is waited for, else neither the line
    // nor the module is known to be where it was).
    modbus::SignalCatcher catcher{};
    tq84::WriteJournal journal; // every write of the run, sent or not

    // Sends each write and reads it back, stopping at the first failure, at
    // a signal or when standard output fails; Done or the exit status after
    // printing why and what became of every write. then: writes the run
    // sends afterwards (the restart), named as not sent if it ends first.
    int apply(const QList<tq84::Write> &writes, const QList<tq84::Write> &then = {});
    // Reads the settings the module will take, restarts it, reopens the
    // line to match, and reads it at its new station until it answers (about
    // two seconds at most); what it then holds must be what was pending.
    int restartAndConfirm();
    // The JSON document of the run (printed once at the end with --json).
    void printJson(const QJsonObject &extra = {});
    // Ends the run with a failed exchange: its JSON document carries the
    // status and the message; hint, when given, on a line of its own.
    int fail(const modbus::Result &r, const QString &context, const QString &hint = {});
    // Ends the run for the signal that came: what was written and what not,
    // status 128 + the signal.
    int interrupted();
    // The run went well: its JSON document with extra, and Done once
    // standard output took everything; else status 5 (or 128 + a signal that
    // came in the last write) after saying what became of every write.
    int done(const QJsonObject &extra = {});
    // Ends the run with status and why, followed on standard error by what
    // became of every write; word: the JSON status word.
    int end(int status, const QString &why, const QString &word = {}, const QString &hint = {});
};


// "tq84ctl: what became of each write:" on standard error, then a line for
// each write of the journal; nothing for none.
void PrintWriteAccount(Invocation &inv, const tq84::WriteJournal &journal);
// The same of a journal's lines() kept after it.
void PrintWriteAccount(Invocation &inv, const QStringList &lines);

// Why standard output failed: "standard output closed: ..." for a reader
// that went away, else the reason.
QString OutputFailure(Invocation &inv);

// The frames of writes, with CRC, one a line (under --json one document),
// without sending them.
void PrintFrames(Invocation &inv, int station, const QList<tq84::Write> &writes);

// A broadcast that gives every module one station asks first: --yes, or
// "yes" typed at a terminal. False after saying why not (BadUsage).
bool ConfirmSameStation(Invocation &inv, int newStation);

// --dry-run and --yes, as every writing command takes them.
extern const OptionRow DryRunOption;
extern const OptionRow YesOption;

} // namespace cli

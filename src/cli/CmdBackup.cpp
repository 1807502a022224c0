// backup FILE, restore FILE: a module's configuration to a file and back.

#include "cli/Writes.h"

#include "module/Backup.h"

#include "platform/Files.h"

#include <QDateTime>
#include <QJsonDocument>

namespace cli {

using namespace tq84;

namespace {

// Opens the output first, then reads the settings through withClient and commits them as one
// document. A failed read returns before commit() is reached, so only a complete configuration is
// ever written.
int runBackup(Invocation &inv)
{
    const QString path = inv.args[0];
    const bool toStdout = path == QLatin1String("-");
    // A file that cannot be made is found before the module is asked.
    platform::ReplacingFile file;
    if (!toStdout)
        if (const platform::Expected<> opened = file.open(path); !opened)
            return inv.fail(BadUsage, opened.error() + QStringLiteral("; nothing was sent"));
    return inv.withClient([&](Client &client) {
        Settings s;
        // Without --station this asks station 0. The confirmation further down prints the station
        // found in the settings, so it can name another number than the one asked.
        if (const modbus::Result r = client.readSettings(inv.readStation(), s); !r.ok())
            return inv.fail(r);
        const QJsonObject doc =
            BackupJson(s, client.master().line(), inv.readStation(), QDateTime::currentDateTime());
        const QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Indented);
        // Standard output gets the document itself with or without --json, so this branch returns
        // before inv.json is looked at; going on would print it twice.
        if (toStdout) {
            inv.out << QString::fromUtf8(text);
            // The cast is needed: fail() returns int, and a lambda without a declared return type
            // must return one type throughout.
            return int(Done);
        }
        if (const platform::Expected<> saved = file.commit(text); !saved)
            return inv.fail(OutputFailed, saved.error() + QStringLiteral("; the backup was not saved (a file "
                                                                         "already there is as it was)"));
        if (inv.json)
            inv.printJson(doc);
        else
            inv.out << "station " << s.info.station << " (id " << s.info.id << ") saved to " << path
                    << Qt::endl;
        return int(Done);
    });
}

// Everything that can be settled without the module (file, station, confirmation, dry run) comes
// before withClient opens the line, so a BadUsage up to there means nothing was sent.
int runRestore(Invocation &inv)
{
    const QString path = inv.args[0];
    // An empty string still counts as one argument, so minArgs does not rule it out.
    if (path.isEmpty())
        return inv.fail(BadUsage, QStringLiteral("no file name given; nothing was written"));
    const platform::Expected<Settings> backup = ReadBackup(path);
    if (!backup)
        return inv.fail(BadUsage, backup.error() + QStringLiteral("; nothing was written"));
    const std::optional<int> station = inv.writeStation();
    if (!station)
        return BadUsage;
    const bool withStation = inv.isSet("with-station");
    const int backupStation = backup->info.station;
    // Station 0 reaches every module on the line, and --with-station would give them all the same
    // station, hence the extra confirmation. It comes before the dry run, so it applies there too.
    if (withStation && *station == 0 && !ConfirmSameStation(inv, backupStation))
        return BadUsage;
    const QList<Write> writes = RestoreWrites(*backup, withStation);
    if (inv.isSet("dry-run")) {
        // The restart goes last, since the station, rate and format take effect with it. writes
        // itself stays without it.
        PrintFrames(inv, *station, inv.isSet("restart") ? writes + QList<Write>{Write::restart()} : writes);
        return Done;
    }
    return inv.withClient([&](Client &client) {
        WriteRun run(inv, client, *station);
        // Nothing is written unless the module answers first.
        Info before;
        // The collision is tested before the general failure, otherwise it would not end with the
        // status Collided.
        if (const modbus::Result r = client.readInfo(*station, before); !r.ok()) {
            if (BroadcastCollided(*station, r))
                return inv.collided(QStringLiteral("nothing was written"));
            // Its document says so too: no writes.
            return run.fail(r, QStringLiteral("nothing was written"));
        }
        // Two modules at one station answer together and neither is
        // reachable: the backup's station is taken only while no other
        // module answers there.
        if (withStation && backupStation != before.station) {
            // With the module at 3 and a backup of station 7, station 7 is asked. If both are 3
            // the question is skipped, because the module itself would answer and look like a
            // rival.
            Info other;
            const modbus::Result r = client.readInfo(backupStation, other);
            if (r.status == modbus::Status::PortError)
                return run.fail(r, QStringLiteral("nothing was written"));
            // Silence is the good outcome here. Any other result, even an exception or a garbled
            // reply, counts as the station being taken; the id is added only when the reply could
            // be read.
            if (r.status != modbus::Status::NoAnswer)
                return run.end(
                    Refused,
                    QStringLiteral("another module answers at station %1%2: both would answer there after the "
                                   "restart; nothing was written (restore without --with-station keeps station "
                                   "%3)")
                        .arg(backupStation)
                        .arg(r.ok() ? QStringLiteral(" (id %1)").arg(other.id) : QString())
                        .arg(before.station),
                    QStringLiteral("station-taken"));
        }
        // Done is 0, so any other value is an exit status and ends the restore before the restart.
        if (const int st = run.apply(writes, inv.isSet("restart") ? QList<Write>{Write::restart()} : QList<Write>{}))
            return st;
        // Module at 3, backup of 7: "station 7 from the backup" with --with-station, else "its own
        // station 3 kept (the backup's is 7; ...)".
        const QString kept =
            withStation ? QStringLiteral("station %1 from the backup").arg(backupStation)
                        : QStringLiteral("its own station %1 kept (the backup's is %2; --with-station writes it)")
                              .arg(before.station)
                              .arg(backupStation);
        if (inv.isSet("restart")) {
            if (!inv.json)
                inv.out << path << " restored, " << kept << Qt::endl;
            return run.restartAndConfirm();
        }
        if (!inv.json)
            inv.out << path << " restored to station " << *station << ", " << kept
                    << "; the rate and format count from the next restart" << Qt::endl;
        // module_station is the station that counts after the next restart: for a module at 3 and
        // a backup of 7, that is 7 with --with-station and 3 without.
        return run.done({{QStringLiteral("station_written"), withStation},
                         {QStringLiteral("module_station"), withStation ? backupStation : before.station}});
    });
}

// The names must match the strings runRestore passes to isSet(): QCommandLineParser reports an
// undefined option as not set.
const OptionRow restoreOptions[] = {
    DryRunOption,
    {"restart",
     "Restart the module afterwards, and confirm it answers at its station, rate and format (the line is "
     "reopened to match).",
     nullptr, nullptr},
    {"with-station",
     "Write the backup's station too (to replace a failed module); refused when another module answers "
     "there already (exit status 3).",
     nullptr, nullptr},
    YesOption,
};

} // namespace

// A const at namespace scope is private to its file unless declared extern, and the command table
// needs to reach this one. The closing 1, 1 means exactly one argument.
extern const Command backupCommand = {
    "backup",
    "FILE",
    "Save the module's configuration to a JSON file",
    "Reads the settings and the eight offsets and writes them to FILE (- for standard output) with a format "
    "version, the time and the line settings used. restore FILE writes them to a module.\n\n"
    "JSON: the backup document itself.",
    {},
    runBackup,
    1,
    1};

// stationList keeps its default of false, so --station takes a single station here.
extern const Command restoreCommand = {
    "restore",
    "FILE",
    "Write a backup to a module, every value read back",
    "Checks the whole file first, and refuses a bad one with the reason, writing nothing. Then writes the "
    "offsets in one request and the settings one by one (sensor, stop, parity, baud), reading each back. "
    "The module keeps its own station, so that a backup cloned onto the next module on a bus leaves the "
    "two at different addresses; --with-station writes the backup's station too, to replace a failed "
    "module, after checking that no other module answers there (exit status 3 if one does). The station, "
    "rate and format count from the module's next restart (--restart, or tq84ctl restart). Needs "
    "--station: the module written to. Backups of version 1 and 2 are read.\n\n"
    "JSON: {\"station\", \"writes\": [{\"what\", \"status\"}], \"station_written\", \"module_station\"}; "
    "with --dry-run {\"station\", \"dry_run\": true, \"frames\": [{\"frame\", \"what\"}]}",
    restoreOptions,
    runRestore,
    1,
    1};

} // namespace cli

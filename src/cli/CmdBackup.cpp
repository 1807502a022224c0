// backup FILE, restore FILE: a module's configuration to a file and back.

#include "cli/Writes.h"

#include "module/Backup.h"

#include "platform/Files.h"

#include <QDateTime>
#include <QJsonDocument>

namespace cli {

using namespace tq84;

namespace {

int runBackup(Invocation &inv)
{
    const QString path = inv.args[0];
    const bool toStdout = path == QLatin1String("-");
    // A file that cannot be made is found before the module is asked.
    platform::ReplacingFile file;
    if (!toStdout)
        if (const QString why = file.open(path); !why.isEmpty())
            return inv.fail(BadUsage, why + QStringLiteral("; nothing was sent"));
    return inv.withClient([&](Client &client) {
        Settings s;
        if (const modbus::Result r = client.readSettings(inv.readStation(), s); !r.ok())
            return inv.fail(r);
        const QJsonObject doc =
            BackupJson(s, client.master().line(), inv.readStation(), QDateTime::currentDateTime());
        const QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Indented);
        if (toStdout) {
            inv.out << QString::fromUtf8(text);
            return int(Done);
        }
        if (const QString why = file.commit(text); !why.isEmpty())
            return inv.fail(OutputFailed,
                            why + QStringLiteral("; the backup was not saved (a file already there is as it was)"));
        if (inv.json)
            inv.printJson(doc);
        else
            inv.out << "station " << s.info.station << " (id " << s.info.id << ") saved to " << path
                    << Qt::endl;
        return int(Done);
    });
}

int runRestore(Invocation &inv)
{
    const QString path = inv.args[0];
    QByteArray text;
    if (const QString why = platform::ReadFileBounded(path, MaxBackupBytes, text); !why.isEmpty())
        return inv.fail(BadUsage, why + QStringLiteral("; nothing was written"));
    const BackupParse backup = ParseBackup(text);
    if (!backup.ok())
        return inv.fail(BadUsage, QStringLiteral("%1: %2; nothing was written").arg(path, backup.error));
    const std::optional<int> station = inv.writeStation();
    if (!station)
        return BadUsage;
    const QList<Write> writes = RestoreWrites(backup.settings);
    if (inv.isSet("dry-run")) {
        PrintFrames(inv, *station, writes);
        return Done;
    }
    return inv.withClient([&](Client &client) {
        // Nothing is written unless the module answers first.
        Info before;
        if (const modbus::Result r = client.readInfo(*station, before); !r.ok())
            return inv.fail(r, QStringLiteral("nothing was written"));
        WriteRun run{inv, client, *station, {}};
        if (const int st = run.apply(writes))
            return st;
        if (inv.isSet("restart"))
            return run.restartAndConfirm();
        if (!inv.json)
            inv.out << path << " restored to station " << *station
                    << "; the station, rate and format count from the next restart" << Qt::endl;
        run.printJson();
        return int(Done);
    });
}

const OptionRow restoreOptions[] = {
    {"n,dry-run", "Print the frames (with CRC) instead of sending them; opens no port.", nullptr, nullptr},
    {"restart",
     "Restart the module afterwards, and confirm it answers at the restored station, rate and format (the "
     "line "
     "is reopened to match).",
     nullptr, nullptr},
};

} // namespace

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

extern const Command restoreCommand = {
    "restore",
    "FILE",
    "Write a backup to a module, every value read back",
    "Checks the whole file first, and refuses a bad one with the reason, writing nothing. Then writes the "
    "offsets in one request and the settings one by one (sensor, stop, parity, baud, station), reading each "
    "back. The station, rate and format count from the module's next restart (--restart, or tq84ctl "
    "restart). Needs "
    "--station: the module written to.\n\nJSON: {\"station\", \"writes\": [{\"what\", \"status\"}]}",
    restoreOptions,
    runRestore,
    1,
    1};

} // namespace cli

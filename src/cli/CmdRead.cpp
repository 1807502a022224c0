// read, temps, offsets, info: what the module holds, in degrees and words.

#include "cli/Cli.h"

#include "codec/Numbers.h"
#include "module/Client.h"
#include "module/LogCsv.h"

#include <QJsonArray>

namespace cli {

using namespace tq84;

namespace {

QJsonObject infoJson(const Info &i)
{
    QJsonObject o;
    for (const RegisterInfo *r : BlockRegisters())
        InsertBlockJson(o, *r, i.*r->block.member);
    return o;
}

// The settings, then what the module only reports (its ID).
void printInfo(Invocation &inv, const Info &i)
{
    for (const bool settings : {true, false})
        for (const RegisterInfo *r : BlockRegisters())
            if (r->isSetting() == settings)
                inv.out << QString::fromLatin1(r->key).leftJustified(9) << SettingText(r->field, i.*r->block.member)
                        << '\n';
}

QString degreesText(const std::optional<int> &tenths)
{
    return tenths ? TenthsTextFixed(*tenths) : QStringLiteral("fault");
}

QJsonArray temperaturesJson(const Temperatures &t, const QList<int> &channels)
{
    QJsonArray a;
    for (int ch : channels)
        a.append(DegreesJson(t.tenths[ch - 1]));
    return a;
}

QJsonArray offsetsJson(const std::array<int, Channels> &tenths)
{
    QJsonArray a;
    for (int t : tenths)
        a.append(Degrees(t));
    return a;
}

QList<int> allChannels()
{
    QList<int> all;
    for (int ch = 1; ch <= Channels; ++ch)
        all << ch;
    return all;
}

int runTemps(Invocation &inv)
{
    QList<int> channels;
    for (const QString &a : inv.args) {
        const std::optional<int> ch = ParseWholeNumber(a, 1, Channels);
        if (!ch)
            return inv.fail(BadUsage, QStringLiteral("%1 is not a channel of 1 ... 8").arg(a));
        channels << *ch;
    }
    const bool all = channels.isEmpty();
    if (all)
        channels = allChannels();
    return inv.withClient([&](Client &client) {
        Temperatures t;
        if (const modbus::Result r = client.readTemperatures(inv.readStation(), t); !r.ok())
            return inv.fail(r);
        if (inv.json) {
            QJsonObject doc{{QStringLiteral("temperatures"), temperaturesJson(t, channels)}};
            if (!all) {
                QJsonArray chs;
                for (int ch : channels)
                    chs.append(ch);
                doc.insert(QStringLiteral("channels"), chs);
            }
            inv.printJson(doc);
            return int(Done);
        }
        for (int ch : channels)
            inv.out << "CH" << ch << "  " << degreesText(t.tenths[ch - 1]) << '\n';
        return int(Done);
    });
}

int runOffsets(Invocation &inv)
{
    return inv.withClient([&](Client &client) {
        std::array<int, Channels> tenths{};
        if (const modbus::Result r = client.readOffsets(inv.readStation(), tenths); !r.ok())
            return inv.fail(r);
        if (inv.json) {
            inv.printJson({{QStringLiteral("offsets"), offsetsJson(tenths)}});
            return int(Done);
        }
        for (int ch = 1; ch <= Channels; ++ch)
            inv.out << "CH" << ch << "  " << TenthsTextFixed(tenths[ch - 1]) << '\n';
        return int(Done);
    });
}

int runInfo(Invocation &inv)
{
    return inv.withClient([&](Client &client) {
        Info info;
        if (const modbus::Result r = client.readInfo(inv.readStation(), info); !r.ok())
            return inv.fail(r);
        if (inv.json)
            inv.printJson(infoJson(info));
        else
            printInfo(inv, info);
        return int(Done);
    });
}

int runRead(Invocation &inv)
{
    return inv.withClient([&](Client &client) {
        Settings s;
        Temperatures t;
        modbus::Result r = client.readSettings(inv.readStation(), s);
        if (r.ok())
            r = client.readTemperatures(inv.readStation(), t);
        if (!r.ok())
            return inv.fail(r);
        if (inv.json) {
            QJsonObject doc = infoJson(s.info);
            doc.insert(QStringLiteral("temperatures"), temperaturesJson(t, allChannels()));
            doc.insert(QStringLiteral("offsets"), offsetsJson(s.offsets));
            inv.printJson(doc);
            return int(Done);
        }
        printInfo(inv, s.info);
        inv.out << "\nchannel  temperature  offset\n";
        for (int ch = 1; ch <= Channels; ++ch)
            inv.out << QStringLiteral("CH%1").arg(ch).leftJustified(9)
                    << degreesText(t.tenths[ch - 1]).rightJustified(11)
                    << TenthsTextFixed(s.offsets[ch - 1]).rightJustified(8) << '\n';
        return int(Done);
    });
}

} // namespace

extern const Command readCommand = {
    "read",
    "",
    "Everything at once: settings, temperatures and offsets",
    "Reads the settings, the eight temperatures and the eight offsets.\n\n"
    "JSON: the keys of info, plus \"temperatures\" (as temps) and \"offsets\" (as offsets).",
    {},
    runRead,
    0,
    0};

extern const Command tempsCommand = {
    "temps",
    "[CH ...]",
    "The temperatures of all channels, or of the channels given",
    "Reads the eight temperatures in one request and prints those of the channels given (1 ... 8), or "
    "all. A faulty channel (the module's fault marker) prints \"fault\".\n\n"
    "JSON: {\"temperatures\": [...]}: degrees, null for a faulty channel; with channels given, only "
    "theirs, and \"channels\": [...] saying which.",
    {},
    runTemps,
    0,
    8};

extern const Command offsetsCommand = {
    "offsets",
    "",
    "The offset corrections of the eight channels, in degrees",
    "JSON: {\"offsets\": [...]}: eight numbers in degrees, channel 1 first.",
    {},
    runOffsets,
    0,
    0};

extern const Command infoCommand = {
    "info",
    "",
    "Station, baud rate, stop bits, parity, sensor type and random ID",
    "The module's settings as it holds them (written settings count from the next restart).\n\n"
    "JSON: {\"station\", \"baud\" (null for a position without a usable rate), \"baud_index\", \"stop\" "
    "(1, 1.5 or 2), \"parity\" (none, odd, even), \"sensor\" (pt100, pt1000), \"id\"}. A register "
    "holding a position the module does not list gives null, and the register's value beside it as "
    "\"stop_raw\", \"parity_raw\" or \"sensor_raw\". Numbers are JSON numbers in every command; a failure under "
    "--json is {\"status\", \"error\", \"exit\"}.",
    {},
    runInfo,
    0,
    0};

} // namespace cli

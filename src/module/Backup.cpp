/*
 * Turns a module's settings into a JSON object, and a JSON text back into settings, refusing a
 * text that contradicts itself. Both directions walk BlockRegisters() and name the stored keys
 * through storedKey, so writer and reader stay in step when that list changes. ReadBackup loads a
 * file up to a size limit and hands the bytes to ParseBackup, which fills a local Settings and
 * returns it only after the last check has passed. Offsets are degrees in the file and tenths in
 * memory.
 */
#include "module/Backup.h"

#include "module/LogCsv.h"
#include "platform/Files.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace tq84 {

namespace {

// The word that makes a JSON file a backup of this program.
const QString backupFormat = QStringLiteral("tq84-backup");

// An integer JSON value in [lo, hi].
std::optional<int> intIn(const QJsonValue &v, int lo, int hi)
{
    // A missing key yields an undefined value, which is no double either, so absence and a wrong
    // type both end here.
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // The range is tested on the double, before the cast, because converting a double outside
    // int's range is undefined. 5.0 passes as 5, 5.5 does not.
    if (d != std::floor(d) || d < lo || d > hi)
        return std::nullopt;
    return static_cast<int>(d);
}

// A block value in a backup: a number under its key, a position of a list
// under key_index, with its rate or word under the key beside it.
QString storedKey(const RegisterInfo &r)
{
    return QLatin1String(r.key) + (r.block.kind == Kind::Number ? QString() : QStringLiteral("_index"));
}

} // namespace

QJsonObject BackupJson(const Settings &s, const modbus::Line &line, int station, const QDateTime &time)
{
    QJsonArray offsets;
    for (int t : s.offsets)
        offsets.append(Degrees(t));
    // The connection's baud, parity and stop sit inside "line", apart from the module's own keys
    // of the same names at the top level.
    QJsonObject o{
        {QStringLiteral("format"), backupFormat},
        {QStringLiteral("version"), BackupVersion},
        {QStringLiteral("time"), FormatLogTime(time)},
        {QStringLiteral("line"), QJsonObject{{QStringLiteral("port"), line.port},
                                             {QStringLiteral("baud"), line.baud},
                                             {QStringLiteral("parity"), ParityWord(line.parity)},
                                             {QStringLiteral("stop"), line.stopBits},
                                             {QStringLiteral("station"), station}}},
        {QStringLiteral("offsets"), offsets},
    };
    for (const RegisterInfo *r : BlockRegisters()) {
        const int v = s.info.*r->block.member;
        o.insert(storedKey(*r), v);
        if (r->block.kind == Kind::Rate) {
            // An index without a known rate is still stored, with null beside it. ParseBackup
            // refuses such a file, since null never equals a rate.
            const std::optional<int> rate = BaudRateAt(v);
            o.insert(QLatin1String(r->key), rate ? QJsonValue(*rate) : QJsonValue());
        } else if (r->block.kind == Kind::Choice) {
            o.insert(QLatin1String(r->key), ChoiceJson(r->field, v));
        }
    }
    return o;
}

platform::Expected<Settings> ParseBackup(const QByteArray &text)
{
    using platform::Fail;
    Settings settings;
    QJsonParseError jerr;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &jerr);
    if (jerr.error != QJsonParseError::NoError)
        return Fail(QStringLiteral("not JSON: %1 at byte %2").arg(jerr.errorString()).arg(jerr.offset));
    if (!doc.isObject())
        return Fail(QStringLiteral("not a backup: the file holds no JSON object"));
    const QJsonObject o = doc.object();
    if (o.value(QStringLiteral("format")).toString() != backupFormat)
        return Fail(QStringLiteral("not a backup: \"format\" is not \"%1\"").arg(backupFormat));
    const std::optional<int> version = intIn(o.value(QStringLiteral("version")), 1, BackupVersion);
    if (!version)
        return Fail(QStringLiteral("backup version %1 is not one this program reads (1 ... %2)")
                        .arg(o.value(QStringLiteral("version")).toVariant().toString())
                        .arg(BackupVersion));
    // The time and the line are checked for their form only; neither becomes part of the returned
    // Settings.
    if (!QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs).isValid())
        return Fail(QStringLiteral("\"time\" is not an ISO 8601 time"));
    if (!o.value(QStringLiteral("line")).isObject())
        return Fail(QStringLiteral("\"line\" is missing"));

    // The ID first, then the settings; the first fault found says why.
    Info &info = settings.info;
    // Two passes put the registers that are not settings first and keep the list's order within
    // each group. Inside the loop the bool named settings hides the Settings object of that name.
    QList<const RegisterInfo *> block;
    for (const bool settings : {false, true})
        for (const RegisterInfo *r : BlockRegisters())
            if (r->isSetting() == settings)
                block << r;
    for (const RegisterInfo *r : block) {
        const QString key = storedKey(*r);
        const std::optional<int> v = intIn(o.value(key), BlockMin(*r), BlockMax(*r));
        if (!v)
            return Fail(QStringLiteral("\"%1\" is not a number of %2 ... %3").arg(key).arg(BlockMin(*r)).arg(BlockMax(*r)));
        info.*r->block.member = *v;
    }
    // The words beside the positions must agree with them.
    for (const RegisterInfo *r : BlockRegisters()) {
        const QString key = QLatin1String(r->key);
        const int v = info.*r->block.member;
        if (r->block.kind == Kind::Rate) {
            // This must come before BaudRates()[v] below, which is then indexed only with a
            // position accepted here.
            if (!SettableBaudIndex(v))
                return Fail(QStringLiteral("\"%1_index\" %2 (%3) is not a rate the module can be set to")
                                .arg(key)
                                .arg(v)
                                .arg(BaudText(v)));
            // Changing "baud" by hand from 9600 to 19200 while "baud_index" stays 5 is refused;
            // neither of the two silently wins.
            if (o.value(key) != QJsonValue(BaudRates()[v]))
                return Fail(QStringLiteral("\"%1\" does not agree with \"%1_index\" %2 (%3)").arg(key).arg(v).arg(BaudText(v)));
        } else if (r->block.kind == Kind::Choice) {
            // Version 1 wrote every word as a string.
            const QJsonValue want = *version == 1 ? QJsonValue(ChoiceWord(r->field, v)) : ChoiceJson(r->field, v);
            // The comparison includes the JSON type: the string "1" does not equal the number 1,
            // hence the separate form for version 1.
            if (o.value(key) != want)
                return Fail(QStringLiteral("\"%1\" does not agree with \"%1_index\" %2 (%3)")
                                .arg(key)
                                .arg(v)
                                .arg(ChoiceWord(r->field, v)));
        }
    }

    const QJsonArray offsets = o.value(QStringLiteral("offsets")).toArray();
    if (!o.value(QStringLiteral("offsets")).isArray() || offsets.size() != Channels)
        return Fail(QStringLiteral("\"offsets\" is not a list of eight numbers"));
    for (int ch = 0; ch < Channels; ++ch) {
        const QJsonValue v = offsets[ch];
        // A fraction such as 0.3 has no exact double, so the product is compared with a small
        // tolerance. -0.5 gives -5 and passes; 0.25 gives 2.5 and is refused.
        const double tenths = v.toDouble() * 10;
        if (!v.isDouble() || std::fabs(tenths - std::round(tenths)) > 1e-6 ||
            std::round(tenths) < OffsetMinTenths || std::round(tenths) > OffsetMaxTenths)
            return Fail(
                QStringLiteral("offset of CH%1 is not a number of -12.8 ... 12.7 with at most one decimal")
                    .arg(ch + 1));
        settings.offsets[ch] = static_cast<int>(std::round(tenths));
    }
    return settings;
}

platform::Expected<Settings> ReadBackup(const QString &path)
{
    const platform::Expected<QByteArray> text = platform::ReadFileBounded(path, MaxBackupBytes);
    if (!text)
        return platform::Fail(text.error());
    platform::Expected<Settings> backup = ParseBackup(*text);
    if (!backup)
        return platform::Fail(QStringLiteral("%1: %2").arg(path, backup.error()));
    return backup;
}

} // namespace tq84

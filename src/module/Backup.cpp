#include "module/Backup.h"

#include "module/LogCsv.h"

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
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (d != std::floor(d) || d < lo || d > hi)
        return std::nullopt;
    return static_cast<int>(d);
}

struct IndexKey
{
    const char *index;
    const char *word; // the word beside it, nullptr for none
    int lo, hi;
    int Info::*target;
};

} // namespace

QJsonObject BackupJson(const Settings &s, const modbus::Line &line, int station, const QDateTime &time)
{
    QJsonArray offsets;
    for (int t : s.offsets)
        offsets.append(Degrees(t));
    const Info &i = s.info;
    const std::optional<int> rate = BaudRateAt(i.baudIndex);
    return {
        {QStringLiteral("format"), backupFormat},
        {QStringLiteral("version"), BackupVersion},
        {QStringLiteral("time"), FormatLogTime(time)},
        {QStringLiteral("line"), QJsonObject{{QStringLiteral("port"), line.port},
                                             {QStringLiteral("baud"), line.baud},
                                             {QStringLiteral("parity"), ParityWord(line.parity)},
                                             {QStringLiteral("stop"), line.stopBits},
                                             {QStringLiteral("station"), station}}},
        {QStringLiteral("id"), i.id},
        {QStringLiteral("station"), i.station},
        {QStringLiteral("baud_index"), i.baudIndex},
        {QStringLiteral("baud"), rate ? QJsonValue(*rate) : QJsonValue()},
        {QStringLiteral("stop_index"), i.stopIndex},
        {QStringLiteral("stop"), ChoiceJson(Field::Stop, i.stopIndex)},
        {QStringLiteral("parity_index"), i.parityIndex},
        {QStringLiteral("parity"), ChoiceJson(Field::Parity, i.parityIndex)},
        {QStringLiteral("sensor_index"), i.sensorIndex},
        {QStringLiteral("sensor"), ChoiceJson(Field::Sensor, i.sensorIndex)},
        {QStringLiteral("offsets"), offsets},
    };
}

BackupParse ParseBackup(const QByteArray &text)
{
    BackupParse p;
    auto fail = [&](const QString &why) {
        p.error = why;
        return p;
    };
    QJsonParseError jerr;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &jerr);
    if (jerr.error != QJsonParseError::NoError)
        return fail(QStringLiteral("not JSON: %1 at byte %2").arg(jerr.errorString()).arg(jerr.offset));
    if (!doc.isObject())
        return fail(QStringLiteral("not a backup: the file holds no JSON object"));
    const QJsonObject o = doc.object();
    if (o.value(QStringLiteral("format")).toString() != backupFormat)
        return fail(QStringLiteral("not a backup: \"format\" is not \"%1\"").arg(backupFormat));
    const std::optional<int> version = intIn(o.value(QStringLiteral("version")), 1, BackupVersion);
    if (!version)
        return fail(QStringLiteral("backup version %1 is not one this program reads (1 ... %2)")
                        .arg(o.value(QStringLiteral("version")).toVariant().toString())
                        .arg(BackupVersion));
    if (!QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs).isValid())
        return fail(QStringLiteral("\"time\" is not an ISO 8601 time"));
    if (!o.value(QStringLiteral("line")).isObject())
        return fail(QStringLiteral("\"line\" is missing"));

    Info &info = p.settings.info;
    const std::optional<int> id = intIn(o.value(QStringLiteral("id")), 0, 65535);
    if (!id)
        return fail(QStringLiteral("\"id\" is not a number of 0 ... 65535"));
    info.id = quint16(*id);

    const IndexKey keys[] = {
        {"station", nullptr, StationMin, StationMax, &Info::station},
        {"baud_index", "baud", 0, int(BaudRates().size()) - 1, &Info::baudIndex},
        {"stop_index", "stop", 0, int(ChoicesOf(Field::Stop).words.size()) - 1, &Info::stopIndex},
        {"parity_index", "parity", 0, int(ChoicesOf(Field::Parity).words.size()) - 1, &Info::parityIndex},
        {"sensor_index", "sensor", 0, int(ChoicesOf(Field::Sensor).words.size()) - 1, &Info::sensorIndex},
    };
    for (const IndexKey &k : keys) {
        const QString key = QLatin1String(k.index);
        const std::optional<int> v = intIn(o.value(key), k.lo, k.hi);
        if (!v)
            return fail(QStringLiteral("\"%1\" is not a number of %2 ... %3").arg(key).arg(k.lo).arg(k.hi));
        info.*k.target = *v;
    }
    if (!SettableBaudIndex(info.baudIndex))
        return fail(QStringLiteral("\"baud_index\" %1 (%2) is not a rate the module can be set to")
                        .arg(info.baudIndex)
                        .arg(BaudText(info.baudIndex)));
    if (o.value(QStringLiteral("baud")) != QJsonValue(BaudRates()[info.baudIndex]))
        return fail(QStringLiteral("\"baud\" does not agree with \"baud_index\" %1 (%2)")
                        .arg(info.baudIndex)
                        .arg(BaudText(info.baudIndex)));
    const Field words[] = {Field::Stop, Field::Parity, Field::Sensor};
    const int indexes[] = {info.stopIndex, info.parityIndex, info.sensorIndex};
    for (int i = 0; i < 3; ++i) {
        const QString key = QLatin1String(Register(words[i]).key);
        // Version 1 wrote every word as a string.
        const QJsonValue want = *version == 1 ? QJsonValue(ChoiceWord(words[i], indexes[i]))
                                              : ChoiceJson(words[i], indexes[i]);
        if (o.value(key) != want)
            return fail(QStringLiteral("\"%1\" does not agree with \"%1_index\" %2 (%3)")
                            .arg(key)
                            .arg(indexes[i])
                            .arg(ChoiceWord(words[i], indexes[i])));
    }

    const QJsonArray offsets = o.value(QStringLiteral("offsets")).toArray();
    if (!o.value(QStringLiteral("offsets")).isArray() || offsets.size() != Channels)
        return fail(QStringLiteral("\"offsets\" is not a list of eight numbers"));
    for (int ch = 0; ch < Channels; ++ch) {
        const QJsonValue v = offsets[ch];
        const double tenths = v.toDouble() * 10;
        if (!v.isDouble() || std::fabs(tenths - std::round(tenths)) > 1e-6 ||
            std::round(tenths) < OffsetMinTenths || std::round(tenths) > OffsetMaxTenths)
            return fail(
                QStringLiteral("offset of CH%1 is not a number of -12.8 ... 12.7 with at most one decimal")
                    .arg(ch + 1));
        p.settings.offsets[ch] = static_cast<int>(std::round(tenths));
    }
    return p;
}

} // namespace tq84

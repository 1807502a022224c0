#include "module/Map.h"

#include "codec/Numbers.h"

#include <QRegularExpression>

#include <algorithm>

namespace tq84 {

namespace {

constexpr RegisterInfo registerMap[] = {
    {Field::Probe, "probe", 0x0000, 5, true, false, "probe block the search reads"},
    {Field::Station, "station", 0x001E, 1, true, true, "station address"},
    {Field::Baud, "baud", 0x001F, 1, true, true, "baud-rate index"},
    {Field::Id, "id", 0x0021, 1, true, false, "random ID (may repeat between modules)"},
    {Field::Stop, "stop", 0x0022, 1, true, true, "stop-bits index"},
    {Field::Parity, "parity", 0x0023, 1, true, true, "parity index"},
    {Field::Restart, "restart", 0x0025, 1, false, true, "restart: 55 AA restarts the module"},
    {Field::Temperatures, "temperatures", 0x0028, Channels, true, false, "temperatures, tenths of a degree"},
    {Field::Offsets, "offsets", 0x01F4, Channels, true, true, "offset corrections, tenths of a degree"},
    {Field::Sensor, "sensor", 0x0258, 1, true, true, "sensor type index"},
};

constexpr int baudRates[] = {0, 0, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200};
constexpr int unreachableRates[] = {43000, 56000};

constexpr const char *stopWords[] = {"1", "1.5", "2"};
constexpr const char *parityWords[] = {"none", "odd", "even"};
constexpr const char *sensorWords[] = {"pt100", "pt1000"};

const Choices choiceLists[] = {
    {Field::Stop, "stop", stopWords},
    {Field::Parity, "parity", parityWords},
    {Field::Sensor, "sensor", sensorWords},
};

// The settings `set` writes, in this order: the line format before the rate
// and the station, so a failure leaves the module reachable as it was longest.
constexpr Field settingOrder[] = {Field::Sensor, Field::Stop, Field::Parity, Field::Baud, Field::Station};

} // namespace

std::span<const RegisterInfo> RegisterMap()
{
    return registerMap;
}

const RegisterInfo &Register(Field field)
{
    for (const RegisterInfo &r : registerMap)
        if (r.field == field)
            return r;
    Q_UNREACHABLE();
}

const RegisterInfo *RegisterAt(int reg)
{
    for (const RegisterInfo &r : registerMap)
        if (reg >= r.reg && reg < r.reg + r.count)
            return &r;
    return nullptr;
}

std::span<const int> BaudRates()
{
    return baudRates;
}

bool SettableBaudIndex(int index)
{
    if (index < 0 || index >= int(std::size(baudRates)) || baudRates[index] == 0)
        return false;
    return std::find(std::begin(unreachableRates), std::end(unreachableRates), baudRates[index]) ==
           std::end(unreachableRates);
}

std::optional<int> BaudIndexOf(int baud)
{
    for (int i = 0; i < int(std::size(baudRates)); ++i)
        if (baud > 0 && baudRates[i] == baud)
            return i;
    return std::nullopt;
}

QString BaudText(int index)
{
    if (const std::optional<int> rate = BaudRateAt(index))
        return QString::number(*rate);
    return QStringLiteral("index %1 (not supported)").arg(index);
}

const Choices &ChoicesOf(Field field)
{
    for (const Choices &c : choiceLists)
        if (c.field == field)
            return c;
    Q_UNREACHABLE();
}

QString ChoiceWord(Field field, int index)
{
    const Choices &c = ChoicesOf(field);
    if (index >= 0 && index < int(c.words.size()))
        return QString::fromLatin1(c.words[index]);
    return QStringLiteral("index %1").arg(index);
}

QJsonValue ChoiceJson(Field field, int index)
{
    const Choices &c = ChoicesOf(field);
    if (index < 0 || index >= int(c.words.size()) || !*c.words[index])
        return QJsonValue::Null;
    const QString word = QString::fromLatin1(c.words[index]);
    if (field == Field::Stop)
        return word.toDouble();
    return word;
}

void InsertChoiceJson(QJsonObject &o, Field field, int index)
{
    const QString key = QLatin1String(ChoicesOf(field).key);
    const QJsonValue v = ChoiceJson(field, index);
    o.insert(key, v);
    if (v.isNull())
        o.insert(key + QStringLiteral("_raw"), index);
}

std::optional<int> ChoiceIndex(Field field, const QString &word)
{
    const Choices &c = ChoicesOf(field);
    for (int i = 0; i < int(c.words.size()); ++i)
        if (word.compare(QLatin1String(c.words[i]), Qt::CaseInsensitive) == 0)
            return i;
    // "2.0" and "1.0" as the window's list writes them.
    if (field == Field::Stop)
        for (int i = 0; i < int(c.words.size()); ++i)
            if (word == QLatin1String(c.words[i]) + QLatin1String(".0"))
                return i;
    return std::nullopt;
}

int LineStopBits(int stopIndex)
{
    return stopIndex == 0 ? 1 : 2;
}

char LineParity(int parityIndex)
{
    return parityIndex == 1 ? 'O' : parityIndex == 2 ? 'E' : 'N';
}

QString CharFormatName(const CharFormat &f)
{
    return QStringLiteral("8%1%2").arg(QLatin1Char(f.parity)).arg(f.stopBits);
}

QString ParityWord(char letter)
{
    for (int i = 0; i < int(ChoicesOf(Field::Parity).words.size()); ++i)
        if (LineParity(i) == letter)
            return ChoiceWord(Field::Parity, i);
    return QString(QLatin1Char(letter));
}

std::optional<int> BaudRateAt(int index)
{
    if (index >= 0 && index < int(std::size(baudRates)) && baudRates[index] > 0)
        return baudRates[index];
    return std::nullopt;
}

QString TenthsTextFixed(int tenths)
{
    const int magnitude = tenths < 0 ? -tenths : tenths;
    return QStringLiteral("%1%2.%3").arg(tenths < 0 ? "-" : "").arg(magnitude / 10).arg(magnitude % 10);
}

std::optional<int> TemperatureTenths(quint16 raw)
{
    if (raw == FaultMarker)
        return std::nullopt;
    return Signed(raw);
}

std::optional<int> ParseOffset(const QString &text, QString *error)
{
    auto fail = [&](const QString &why) -> std::optional<int> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // "0.5", ".5", "5." and "-0.50"; not "0.05".
    static const QRegularExpression shape(QStringLiteral("^\\s*[+-]?(\\d+\\.?|\\d*\\.(\\d)(\\d*))\\s*$"));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return fail(QStringLiteral("offset %1 is not a number of degrees").arg(text));
    if (m.captured(3).contains(QRegularExpression(QStringLiteral("[1-9]"))))
        return fail(QStringLiteral("offset %1 has more than one decimal: the module stores tenths of a degree")
                        .arg(text.trimmed()));
    const std::optional<int> tenths = ParseTenths(text);
    if (!tenths || *tenths < OffsetMinTenths || *tenths > OffsetMaxTenths)
        return fail(
            QStringLiteral("offset %1 is outside the module's range -12.8 ... 12.7").arg(text.trimmed()));
    return tenths;
}

std::span<const Field> SettingOrder()
{
    return settingOrder;
}

QStringList SettingKeys()
{
    QStringList keys;
    for (Field f : settingOrder)
        keys << QString::fromLatin1(Register(f).key);
    return keys;
}

std::optional<SettingValue> ParseSetting(const QString &key, const QString &value, QString *error)
{
    auto fail = [&](const QString &why) -> std::optional<SettingValue> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QString k = key.trimmed().toLower();
    const QString v = value.trimmed();
    if (k == QLatin1String("station")) {
        const std::optional<int> n = ParseWholeNumber(v, StationMin, StationMax);
        if (!n)
            return fail(QStringLiteral("station %1 is not a station of 1 ... 247").arg(v));
        return SettingValue{Field::Station, quint16(*n)};
    }
    if (k == QLatin1String("baud")) {
        QStringList rates;
        for (int i = 0; i < int(std::size(baudRates)); ++i)
            if (SettableBaudIndex(i))
                rates << QString::number(baudRates[i]);
        const std::optional<int> rate = ParseWholeNumber(v, 1, 10000000);
        const std::optional<int> index = rate ? BaudIndexOf(*rate) : std::nullopt;
        if (!index || !SettableBaudIndex(*index))
            return fail(
                QStringLiteral("baud %1 is not one of the module's rates: %2").arg(v, rates.join(u' ')));
        return SettingValue{Field::Baud, quint16(*index)};
    }
    for (const Choices &c : choiceLists) {
        if (k != QLatin1String(c.key))
            continue;
        const std::optional<int> index = ChoiceIndex(c.field, v);
        if (!index) {
            QStringList words;
            for (const char *w : c.words)
                words << QString::fromLatin1(w);
            return fail(QStringLiteral("%1 %2 is not one of %3").arg(k, v, words.join(u'|')));
        }
        return SettingValue{c.field, quint16(*index)};
    }
    return fail(
        QStringLiteral("%1 is not a setting; the settings are %2").arg(key, SettingKeys().join(u' ')));
}

QString SettingText(Field field, int value)
{
    switch (field) {
    case Field::Baud:
        return BaudText(value);
    case Field::Stop:
    case Field::Parity:
    case Field::Sensor:
        return ChoiceWord(field, value);
    default:
        return QString::number(value);
    }
}

} // namespace tq84

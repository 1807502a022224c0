/*
 * Holds one table of the module's registers and answers from it what may be written, how a stored
 * value reads and how a typed one is stored. ParseSetting goes from text to register value;
 * SettingText and InsertBlockJson go back to text and JSON, and all three branch on the Kind of
 * the table row. Rates and words are stored as positions in the lists below, so the lists serve
 * both directions. Reading is lenient, with a fallback for positions a list lacks, while setting
 * accepts only what the module can still be reached with. Nothing here talks to the module, and
 * the tables never change at run time.
 */
#include "module/Map.h"

#include "codec/Numbers.h"

#include <QRegularExpression>

#include <algorithm>

namespace tq84 {

namespace {

// The position of a word is the number in the register: "1.5" is 1 in the stop register.
// Reordering a list or inserting into it would change what existing register values mean.
constexpr const char *stopWords[] = {"1", "1.5", "2"};
constexpr const char *parityWords[] = {"none", "odd", "even"};
constexpr const char *sensorWords[] = {"pt100", "pt1000"};

// The settings are written the line format first, then the rate, the station
// last, so a failure leaves the module reachable as it was longest.
constexpr RegisterInfo registerMap[] = {
    {Field::Probe, "probe", 0x0000, 5, true, false, "probe block the search reads"},
    {Field::Station, "station", 0x001E, 1, true, true, "station address",
     {&Info::station, Kind::Number, StationMin, StationMax, {}, 5}},
    {Field::Baud, "baud", 0x001F, 1, true, true, "baud-rate index", {&Info::baudIndex, Kind::Rate, 0, 0, {}, 4}},
    {Field::Id, "id", 0x0021, 1, true, false, "random ID (may repeat between modules)",
     {&Info::id, Kind::Number, 0, 65535}},
    {Field::Stop, "stop", 0x0022, 1, true, true, "stop-bits index", {&Info::stopIndex, Kind::Choice, 0, 0, stopWords, 2}},
    {Field::Parity, "parity", 0x0023, 1, true, true, "parity index",
     {&Info::parityIndex, Kind::Choice, 0, 0, parityWords, 3}},
    {Field::Restart, "restart", 0x0025, 1, false, true, "restart: 55 AA restarts the module"},
    {Field::Temperatures, "temperatures", 0x0028, Channels, true, false, "temperatures, tenths of a degree"},
    {Field::Offsets, "offsets", 0x01F4, Channels, true, true, "offset corrections, tenths of a degree"},
    {Field::Sensor, "sensor", 0x0258, 1, true, true, "sensor type index",
     {&Info::sensorIndex, Kind::Choice, 0, 0, sensorWords, 1}},
};

// The index is what the register holds, so 9600 is stored as 5. A 0 keeps the place of a position
// without a rate, and the lookups have to step around it.
constexpr int baudRates[] = {0, 0, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200};
// These stay in the list above so that a module already set to one is shown properly: index 8
// reads "43000", yet SettableBaudIndex(8) is false.
constexpr int unreachableRates[] = {43000, 56000};

// Built once, on first use, and kept for the life of the program, which SettingOrder relies on
// when it hands out a span into it. With the table as it stands the order is sensor, stop, parity,
// baud, station.
const QList<Field> &settingOrder()
{
    static const QList<Field> order = [] {
        QList<const RegisterInfo *> settings;
        for (const RegisterInfo &r : registerMap)
            if (r.isSetting())
                settings << &r;
        std::stable_sort(settings.begin(), settings.end(), [](const RegisterInfo *a, const RegisterInfo *b) {
            return a->block.writeOrder < b->block.writeOrder;
        });
        QList<Field> fields;
        for (const RegisterInfo *r : settings)
            fields << r->field;
        return fields;
    }();
    return order;
}

const RegisterInfo &choiceRegister(Field field)
{
    const RegisterInfo &r = Register(field);
    // Checked in debug builds only. In others, a register of another kind has an empty word list,
    // so the lookups find no word and fall back.
    Q_ASSERT(r.block.kind == Kind::Choice);
    return r;
}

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
    // A Field without a row in the table would be undefined behaviour here, so a new enumerator
    // needs its row at the same time.
    Q_UNREACHABLE();
}

const RegisterInfo *RegisterAt(int reg)
{
    for (const RegisterInfo &r : registerMap)
        if (reg >= r.reg && reg < r.reg + r.count)
            return &r;
    return nullptr;
}

QList<const RegisterInfo *> BlockRegisters()
{
    QList<const RegisterInfo *> block;
    for (const RegisterInfo &r : registerMap)
        if (r.inBlock())
            block << &r;
    return block;
}

int BlockMin(const RegisterInfo &r)
{
    // Only Number rows fill in lo and hi; the other kinds leave them 0 and take their limits from
    // their list.
    return r.block.kind == Kind::Number ? r.block.lo : 0;
}

int BlockMax(const RegisterInfo &r)
{
    switch (r.block.kind) {
    case Kind::Rate:
        // The last position, not the last settable one: 11 for the twelve entries of the rate
        // list.
        return int(std::size(baudRates)) - 1;
    case Kind::Choice:
        return int(r.block.words.size()) - 1;
    case Kind::Number:
        break;
    }
    return r.block.hi;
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
    // The test for a positive rate keeps 0 from matching the placeholders at positions 0 and 1. A
    // rate such as 43000 is found, so a caller about to write must also ask SettableBaudIndex.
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

QString ChoiceWord(Field field, int index)
{
    const std::span<const char *const> words = choiceRegister(field).block.words;
    if (index >= 0 && index < int(words.size()))
        return QString::fromLatin1(words[index]);
    return QStringLiteral("index %1").arg(index);
}

QJsonValue ChoiceJson(Field field, int index)
{
    const std::span<const char *const> words = choiceRegister(field).block.words;
    // The range test must come first, as it guards the access to the word behind it. An empty word
    // counts as no word.
    if (index < 0 || index >= int(words.size()) || !*words[index])
        return QJsonValue::Null;
    const QString word = QString::fromLatin1(words[index]);
    if (field == Field::Stop)
        return word.toDouble();
    return word;
}

void InsertChoiceJson(QJsonObject &o, Field field, int index)
{
    const QString key = QLatin1String(choiceRegister(field).key);
    const QJsonValue v = ChoiceJson(field, index);
    o.insert(key, v);
    // Keeps the register's number when there is no word for it: a stop index of 7 gives "stop":
    // null and "stop_raw": 7.
    if (v.isNull())
        o.insert(key + QStringLiteral("_raw"), index);
}

std::optional<int> ChoiceIndex(Field field, const QString &word)
{
    const std::span<const char *const> words = choiceRegister(field).block.words;
    for (int i = 0; i < int(words.size()); ++i)
        if (word.compare(QLatin1String(words[i]), Qt::CaseInsensitive) == 0)
            return i;
    // "2.0" and "1.0" as the window's list writes them.
    if (field == Field::Stop)
        for (int i = 0; i < int(words.size()); ++i)
            if (word == QLatin1String(words[i]) + QLatin1String(".0"))
                return i;
    return std::nullopt;
}

int LineStopBits(int stopIndex)
{
    // Any position but 0 gives 2, those outside the list included.
    return stopIndex == 0 ? 1 : 2;
}

char LineParity(int parityIndex)
{
    // Positions outside the list run as no parity, like position 0.
    return parityIndex == 1 ? 'O' : parityIndex == 2 ? 'E' : 'N';
}

QString CharFormatName(const CharFormat &f)
{
    return QStringLiteral("8%1%2").arg(QLatin1Char(f.parity)).arg(f.stopBits);
}

QString ParityWord(char letter)
{
    // Searches by way of LineParity, so the letters are defined in one place. A letter that no
    // position yields comes back as it is.
    for (int i = 0; i < int(choiceRegister(Field::Parity).block.words.size()); ++i)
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
    // The sign is written separately because -5 / 10 is 0 and would lose it: -5 becomes magnitude
    // 5, then "-0.5".
    const int magnitude = tenths < 0 ? -tenths : tenths;
    return QStringLiteral("%1%2.%3").arg(tenths < 0 ? "-" : "").arg(magnitude / 10).arg(magnitude % 10);
}

std::optional<int> TemperatureTenths(quint16 raw)
{
    // Must come before the conversion, after which the marker would be an ordinary -2048. Other
    // values are two's complement: 0xFFFB is -5.
    if (raw == FaultMarker)
        return std::nullopt;
    return Signed(raw);
}

platform::Expected<int> ParseOffset(const QString &text)
{
    using platform::Fail;
    // "0.5", ".5", "5." and "-0.50"; not "0.05".
    static const QRegularExpression shape(QStringLiteral("^\\s*[+-]?(\\d+\\.?|\\d*\\.(\\d)(\\d*))\\s*$"));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return Fail(QStringLiteral("offset %1 is not a number of degrees").arg(text));
    // Group 3 holds the digits after the first decimal. Zeros there lose nothing, so "-0.50"
    // passes, while the 5 of "0.05" is refused rather than rounded away.
    if (m.captured(3).contains(QRegularExpression(QStringLiteral("[1-9]"))))
        return Fail(QStringLiteral("offset %1 has more than one decimal: the module stores tenths of a degree")
                        .arg(text.trimmed()));
    const std::optional<int> tenths = ParseTenths(text);
    // In tenths the range is not symmetric: "-12.8" is -128 and passes, "12.8" is 128 and does
    // not.
    if (!tenths || *tenths < OffsetMinTenths || *tenths > OffsetMaxTenths)
        return Fail(
            QStringLiteral("offset %1 is outside the module's range -12.8 ... 12.7").arg(text.trimmed()));
    return *tenths;
}

std::span<const Field> SettingOrder()
{
    return settingOrder();
}

QStringList SettingKeys()
{
    QStringList keys;
    for (Field f : settingOrder())
        keys << QString::fromLatin1(Register(f).key);
    return keys;
}

platform::Expected<SettingValue> ParseSetting(const QString &key, const QString &value)
{
    using platform::Fail;
    const QString k = key.trimmed().toLower();
    const QString v = value.trimmed();
    for (const RegisterInfo &r : registerMap) {
        // A readable register that is no setting, such as "id", is skipped like an unknown key and
        // ends in the message at the bottom.
        if (!r.isSetting() || k != QLatin1String(r.key))
            continue;
        switch (r.block.kind) {
        case Kind::Number: {
            const std::optional<int> n = ParseWholeNumber(v, r.block.lo, r.block.hi);
            // The texts go into one arg() call, which fills all places at once, so a "%1" typed by
            // the user is not taken for a place. The range check also ensures that the cast to 16
            // bits below cuts nothing off.
            if (!n)
                return Fail(QStringLiteral("%1 %2 is not a %1 of %3 ... %4")
                                .arg(k, v, QString::number(r.block.lo), QString::number(r.block.hi)));
            return SettingValue{r.field, quint16(*n)};
        }
        case Kind::Rate: {
            QStringList rates;
            for (int i = 0; i < int(std::size(baudRates)); ++i)
                if (SettableBaudIndex(i))
                    rates << QString::number(baudRates[i]);
            // The upper bound only limits the number read; the list decides. "9600" becomes index
            // 5, which is what gets written, while "43000" has an index but is refused with the
            // list of settable rates.
            const std::optional<int> rate = ParseWholeNumber(v, 1, 10000000);
            const std::optional<int> index = rate ? BaudIndexOf(*rate) : std::nullopt;
            if (!index || !SettableBaudIndex(*index))
                return Fail(QStringLiteral("%1 %2 is not one of the module's rates: %3").arg(k, v, rates.join(u' ')));
            return SettingValue{r.field, quint16(*index)};
        }
        case Kind::Choice: {
            const std::optional<int> index = ChoiceIndex(r.field, v);
            if (!index) {
                QStringList words;
                for (const char *w : r.block.words)
                    words << QString::fromLatin1(w);
                return Fail(QStringLiteral("%1 %2 is not one of %3").arg(k, v, words.join(u'|')));
            }
            return SettingValue{r.field, quint16(*index)};
        }
        }
    }
    return Fail(
        QStringLiteral("%1 is not a setting; the settings are %2").arg(key, SettingKeys().join(u' ')));
}

// For listed, settable values ParseSetting reads this text back to the same number. The "index N"
// forms are for display and are refused there.
QString SettingText(Field field, int value)
{
    switch (Register(field).block.kind) {
    case Kind::Rate:
        return BaudText(value);
    case Kind::Choice:
        return ChoiceWord(field, value);
    case Kind::Number:
        break;
    }
    return QString::number(value);
}

void InsertBlockJson(QJsonObject &o, const RegisterInfo &r, int value)
{
    const QString key = QLatin1String(r.key);
    switch (r.block.kind) {
    case Kind::Number:
        o.insert(key, value);
        return;
    case Kind::Rate: {
        const std::optional<int> rate = BaudRateAt(value);
        o.insert(key, rate ? QJsonValue(*rate) : QJsonValue());
        // The index is added even when the rate is known, unlike the raw value of a choice. An
        // index of 0 gives "baud": null and "baud_index": 0.
        o.insert(key + QStringLiteral("_index"), value);
        return;
    }
    case Kind::Choice:
        InsertChoiceJson(o, r.field, value);
        return;
    }
}

} // namespace tq84

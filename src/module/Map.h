#pragma once
// The TQ84 as the new programs know it: its holding registers, the lists whose
// positions it stores, the units of its values and the ranges it accepts.

#include "platform/Expected.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <span>

namespace tq84 {

constexpr int Channels = 8;
// A temperature register holding this marks a channel fault (-204.8 as a value).
constexpr quint16 FaultMarker = 0xF800;
// Written to the restart register, restarts the module with what was written.
constexpr quint16 RestartMagic = 0x55AA;

// Offsets are tenths of a degree the module adds to a channel: -12.8 ... 12.7.
constexpr int OffsetMinTenths = -128;
constexpr int OffsetMaxTenths = 127;
constexpr int StationMin = 1;
constexpr int StationMax = 247;

enum class Field { Probe, Station, Baud, Id, Stop, Parity, Restart, Temperatures, Offsets, Sensor };

// The settings block as the module holds it: a position of its list for the
// rate, the format and the sensor type.
struct Info
{
    int station = 0;
    int baudIndex = 0;
    int stopIndex = 0;
    int parityIndex = 0;
    int sensorIndex = 0;
    int id = 0;
};

// How a value of the settings block reads: a plain number, a position of the
// baud-rate list, or a position of a list of words.
enum class Kind { Number, Rate, Choice };

// A register of the settings block: the Info member it fills, how it reads,
// the numbers it may hold (Number) or its words (Choice; an empty word is a
// position the module lists but nothing here may set), and, for a setting
// that `set` and a restore write, its place in their order (1 first).
struct BlockValue
{
    int Info::*member = nullptr;
    Kind kind = Kind::Number;
    int lo = 0, hi = 0;
    std::span<const char *const> words = {};
    int writeOrder = 0;
};

struct RegisterInfo
{
    Field field;
    const char *key; // the name in commands, JSON and backups
    int reg;
    int count;
    bool readable;
    bool writable;
    const char *what;
    BlockValue block = {}; // none outside the settings block
    bool inBlock() const { return block.member != nullptr; }
    bool isSetting() const { return inBlock() && block.writeOrder > 0; }
};

// The module's holding registers, in address order.
std::span<const RegisterInfo> RegisterMap();
const RegisterInfo &Register(Field field);
// The entry holding reg, or nullptr for an address the module does not have.
const RegisterInfo *RegisterAt(int reg);
// The registers of the settings block, in address order.
QList<const RegisterInfo *> BlockRegisters();
// The lowest and highest value a block register may hold: a Rate or Choice
// any position of its list, settable or not.
int BlockMin(const RegisterInfo &r);
int BlockMax(const RegisterInfo &r);

// Baud rates by index. Positions 0 and 1 are listed by the module as not
// supported; 43000 is refused by the window's own guard, and 56000 is missing
// from the window's line tables and from Linux's serial rates, so a module
// set to either would be out of reach.
std::span<const int> BaudRates();
bool SettableBaudIndex(int index);
// The index of a rate, when the module has it; settable or not.
std::optional<int> BaudIndexOf(int baud);
// "9600", or "index 0 (not supported)" for a position without a usable rate.
QString BaudText(int index);

// The word of a position, or "index N" when the list has none there.
QString ChoiceWord(Field field, int index);
// A position in JSON: stop bits as a number (1, 1.5, 2), the others as
// their word; null when the list has none there.
QJsonValue ChoiceJson(Field field, int index);
// Inserts key: ChoiceJson, and key_raw: the register's value when it is null.
void InsertChoiceJson(QJsonObject &o, Field field, int index);
// The position of a word (case-insensitive), if the list has it.
std::optional<int> ChoiceIndex(Field field, const QString &word);

// Stop-bit positions as a line sets them: "1.5" has no serial-port setting
// here, and runs as 2 (more stop bits only slow the sender).
int LineStopBits(int stopIndex);
// The parity letter of a position for the line: 'N', 'O', 'E'.
char LineParity(int parityIndex);

// The character format of a line: eight data bits, its parity letter and stop bits.
struct CharFormat
{
    char parity = 'N';
    int stopBits = 1;
    bool operator==(const CharFormat &) const = default;
};
// "8N1", "8E1", "8N2".
QString CharFormatName(const CharFormat &f);
// The word of a parity letter, from the parity list: 'O' -> "odd".
QString ParityWord(char letter);

// The rate of a baud-rate index; none for a position without a usable rate.
std::optional<int> BaudRateAt(int index);

// Tenths of a degree with one decimal always, as logs and tq84ctl print them:
// 253 -> "25.3", 250 -> "25.0", -5 -> "-0.5". (The window's boxes drop a zero
// tenth; that is TenthsTextTrimmed of the decoder.)
QString TenthsTextFixed(int tenths);
// Tenths of a degree as degrees, for JSON and metrics.
constexpr double Degrees(int tenths)
{
    return tenths / 10.0;
}

// A register's signed value in tenths; nullopt for the fault marker.
std::optional<int> TemperatureTenths(quint16 raw);
constexpr qint16 Signed(quint16 raw)
{
    return static_cast<qint16>(raw);
}

// Parses a degree text with at most one decimal ("-0.5", "12.7", "3") into
// tenths within the offset range, or says why not.
platform::Expected<int> ParseOffset(const QString &text);

// A value of `set KEY=VALUE`: a setting of the block, its value checked
// against the module's list or range.
struct SettingValue
{
    Field field;
    quint16 value; // what goes into the register
};
// The settings `set` and a restore write, in the order they are written; in
// address order, the settings are BlockRegisters() that isSetting().
std::span<const Field> SettingOrder();
QStringList SettingKeys();
platform::Expected<SettingValue> ParseSetting(const QString &key, const QString &value);
// The text of a block value: "9600", "1.5", "odd", "pt1000", "17".
QString SettingText(Field field, int value);
// Inserts a block value as `info --json` shows it: a number as itself, a rate
// as key and key_index, a word as ChoiceJson with key_raw beside a null.
void InsertBlockJson(QJsonObject &o, const RegisterInfo &r, int value);

} // namespace tq84

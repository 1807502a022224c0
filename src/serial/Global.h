#pragma once
// Line-parameter tables: baud rate to the serial library's baud code.

#include <QString>
#include <array>

namespace Global {

inline constexpr int BaudCount = 20;
extern std::array<QString, BaudCount> BaudNames;
extern std::array<short, BaudCount> BaudCodes;
extern bool TablesReady;

// Fills the tables once; later calls do nothing.
void InitLineTables();

// Library code of a baud rate, -1 when the rate is not in the table.
int BaudToCode(int Baudrate);

} // namespace Global

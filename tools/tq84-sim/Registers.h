#pragma once
// The module's register map: numbers, what each range allows, the fixed
// contents and the rates of the baud-rate index.

#include <cstdint>
#include <string>

namespace sim {

// Register numbers.
inline constexpr int RegProbe = 0x0000, ProbeCount = 5;
inline constexpr int RegAddress = 0x001E, RegBaud = 0x001F, RegId = 0x0021, RegStop = 0x0022, RegParity = 0x0023;
inline constexpr int RegRestart = 0x0025;
inline constexpr int RegTemp = 0x0028, RegOffset = 0x01F4, Channels = 8;
inline constexpr int RegSensor = 0x0258;
inline constexpr int MapSize = RegSensor + 1;
inline constexpr uint16_t FaultMarker = 0xF800;
inline constexpr uint16_t RestartMagic = 0x55AA;

// Rates of the module's baud-rate index. Positions 0 and 1 are listed as
// unsupported by the window; here they are 300 and 600, the rates below 1200
// that the scanner tries first.
inline constexpr unsigned BaudOfIndex[] = {300,   600,   1200,  2400,  4800,  9600,
                                           19200, 38400, 43000, 56000, 57600, 115200};
inline constexpr int BaudIndexCount = sizeof BaudOfIndex / sizeof BaudOfIndex[0];

// Fixed content of the probe block: "TQ", model 84, 8 channels, firmware 1.0.
inline constexpr uint16_t ProbeBlock[ProbeCount] = {0x5451, 0x0084, 0x0008, 0x0100, 0x0000};

enum Access { None = 0, Read = 1, Write = 2 };

struct Range {
    int first, last;
    int access;
    int maxValue; // highest value a write may store; -1 = any
};

// The sparse map. Everything else answers ILLEGAL DATA ADDRESS.
inline constexpr Range Map[] = {
    {RegProbe, RegProbe + ProbeCount - 1, Read, -1},
    {RegAddress, RegAddress, Read | Write, 247},
    {RegBaud, RegBaud, Read | Write, BaudIndexCount - 1},
    {RegId, RegId, Read, -1},
    {RegStop, RegStop, Read | Write, 2}, // 1, 1.5, 2
    {RegParity, RegParity, Read | Write, 2},
    {RegRestart, RegRestart, Write, -1},
    {RegTemp, RegTemp + Channels - 1, Read, -1},
    {RegOffset, RegOffset + Channels - 1, Read | Write, -1},
    {RegSensor, RegSensor, Read | Write, 1},
};

// The range holding reg; nullptr for an unmapped register.
const Range *rangeOf(int reg);

// "1".."8" -> channel 0..7.
bool parseChannel(const std::string &s, int &ch);

} // namespace sim

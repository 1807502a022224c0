#pragma once
// The options that say how to reach a module, read by one set of rules for
// tq84ctl and tq84-trend: --port, --baud, --parity, --stop, --timeout and a
// single --station.

#include "modbus/Master.h"
#include "platform/Expected.h"

#include <QCommandLineParser>
#include <QString>

#include <optional>

namespace tq84 {

// What an option not given stands for.
inline constexpr const char *DefaultBaud = "9600";
inline constexpr const char *DefaultParity = "none";
inline constexpr const char *DefaultStop = "1";

// --port as given; --baud a rate a serial port here runs (any rate over TCP);
// --parity none, odd or even; --stop 1 or 2; --timeout 1 ... 600000 ms, else
// derived from the rate. Into line, or what is wrong with the first that is
// not good; line keeps what was read before it.
platform::Expected<> ReadLineOptions(const QCommandLineParser &p, modbus::Line &line);

// --station as one station 0 ... 247, none when not given.
platform::Expected<std::optional<int>> ReadStationOption(const QCommandLineParser &p);

} // namespace tq84

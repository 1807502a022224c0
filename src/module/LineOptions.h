#pragma once
// The options that say how to reach a module, read by one set of rules for
// tq84ctl and tq84-trend: --port, --baud, --parity, --stop, --timeout and a
// single --station.

#include "modbus/Master.h"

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
// derived from the rate. Empty when all are good, else what is wrong with the
// first that is not; line keeps what was read before it.
QString ReadLineOptions(const QCommandLineParser &p, modbus::Line &line);

// --station as one station 0 ... 247, none when not given; empty when good.
QString ReadStationOption(const QCommandLineParser &p, std::optional<int> &station);

} // namespace tq84

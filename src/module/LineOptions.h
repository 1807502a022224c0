#pragma once
// The options that say how to reach a module, read by one set of rules for
// tq84ctl and tq84-trend: --port, --baud, --parity, --stop, --timeout, the
// direction control (--rs485, --rts) and a single --station.

#include "modbus/Master.h"
#include "platform/Expected.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <functional>

#include <optional>

namespace tq84 {

// What an option not given stands for.
inline constexpr const char *DefaultBaud = "9600";
inline constexpr const char *DefaultParity = "none";
inline constexpr const char *DefaultStop = "1";

// --port as given; --baud a rate a serial port here runs (any rate over TCP);
// --parity none, odd or even; --stop 1 or 2; --timeout 1 ... 600000 ms, else
// derived from the rate; --rs485 or --rts, on a serial line only. Into line,
// or what is wrong with the first that is not good; line keeps what was read
// before it.
platform::Expected<> ReadLineOptions(const QCommandLineParser &p, modbus::Line &line);

// The forms of the direction options, for help texts and messages.
inline constexpr const char *Rs485Form = "[rts-on-send|rts-after-send][,before=MS][,after=MS][,rx-during-tx]";
inline constexpr const char *RtsForm = "up|down[,before=US][,after=US]";
// What a bare --rs485 stands for.
inline constexpr const char *Rs485Default = "rts-on-send";
// The kernel takes its RS-485 delays up to 100 ms; RTS held by this program
// much past a frame would run into the reply.
inline constexpr int Rs485DelayMaxMs = 100;
inline constexpr int RtsDelayMaxUs = 10000;

// The value of --rs485 (empty: the default) and of --rts into mode or rts,
// or what is wrong, naming the option.
platform::Expected<> ParseRs485(const QString &text, modbus::Rs485Mode &mode);
platform::Expected<> ParseRts(const QString &text, modbus::RtsSwitch &rts);

// A line's direction control in the options' words: "rs485 rts-on-send,after=2",
// "rts up,before=50", or "" for the adapter's own; ReadDirection reads them
// back, leaving line as it was when they do not read (the trend window keeps
// them so).
QString DirectionWords(const modbus::Line &line);
platform::Expected<> ReadDirection(const QString &words, modbus::Line &line);

// QCommandLineParser has no option whose value may be left out: a --rs485
// followed by nothing, by an option or by a word that isWord takes (a
// command's name) is given its default value.
QStringList CompleteBareRs485(const QStringList &args, const std::function<bool(const QString &)> &isWord = {});

// --station as one station 0 ... 247, none when not given.
platform::Expected<std::optional<int>> ReadStationOption(const QCommandLineParser &p);

} // namespace tq84

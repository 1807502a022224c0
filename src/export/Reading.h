#pragma once
// What the collector hands on: one poll of one station, and what it knows of
// the module behind it. Both outputs (Prometheus, MQTT) take these and never
// ask the line themselves.

#include "modbus/Master.h"
#include "module/Client.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

namespace exporter {

struct Reading
{
    QDateTime time; // when the request went out
    int station = 0;
    modbus::Status status = modbus::Status::Ok;
    tq84::Temperatures temps; // when answered
    double seconds = 0;       // request written to reply read, or to the end of the wait
    double pauseSeconds = 0;  // between asks of a station that stopped answering; 0: every round
    bool ok() const { return status == modbus::Status::Ok; }
    // The result's word: "ok", "no-answer", "bad-crc", "exception", "port-error", "skipped" ...
    QString result() const { return modbus::StatusWord(status); }
};

// The module's settings as the outputs name them; read when a station first
// answers, and again after it was gone.
struct ModuleFacts
{
    quint16 id = 0;
    QString sensor; // "pt100"
    QString baud;   // "9600"
    QString format; // "8N1", "8E1.5"
    std::array<int, tq84::Channels> offsets{}; // tenths
};
ModuleFacts FactsOf(const tq84::Settings &s);

} // namespace exporter

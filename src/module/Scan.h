#pragma once
// Finding modules: the window's probe (station 0, five registers from 0x0000)
// at every rate and format of a plan, or every station at one rate, on many
// ports at once, each port in a thread of its own with its own master.

#include "modbus/Master.h"
#include "module/Map.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tq84
{

// The formats a scan tries: 8N1, and with all the odd and even parity and
// two stop bits too.
QList<CharFormat> ScanFormats(bool all);

// The module's rates in the order a scan tries them: 9600, the module's
// default, first; then the faster ones, whose probes cost least, and the slow
// ones last.
QList<int> ScanRates();

// How long a probe waits for the first byte of the reply: the request on the
// line, the silence that ends it, one character, and ProbeSlackMs.
int ProbeFirstByteMs(const modbus::Line &line);
// The longest pause allowed between the reply's bytes.
int ProbeGapMs(const modbus::Line &line);
// What a module's turnaround and a USB adapter (its latency timer is 16 ms by
// default) add to the bytes' own time.
inline constexpr int ProbeSlackMs = 30;

struct ScanHit {
    QString port, device;
    int baud = 0;
    CharFormat format;
    int station = 0;                // the station byte of the reply, which the follow-up reads ask
    std::optional<int> address;     // the module's station register, read when the reply's byte is 0
    std::optional<quint16> id;      // empty when the module did not answer the follow-up read
    std::optional<int> sensorIndex; // the same

    // The module's station: its register, else the reply's station byte.
    int moduleStation() const { return address.value_or(station); }
};

struct PortScan {
    QString port;   // as given
    QString device; // what it leads to
    QString error;  // why it could not be searched; empty when it was
    bool absent = false;
    int probes = 0;
    QList<ScanHit> hits;
    QStringList notes; // garbled answers and formats left out, for people
    // The first probe answered with a frame that is no clean answer, where and
    // why: "9600 8N1: a reply with a bad CRC"; empty when none was.
    QString garbled;
};

// A frame came, but no clean answer: on a bus, most likely several modules
// answering at once.
bool Garbled(const modbus::Result &r);

struct ScanPlan {
    QStringList ports;
    QList<int> rates;
    QList<CharFormat> formats;
    // Empty: the window's probe at every rate and format until one answers.
    // Otherwise each of these stations at the first rate and format.
    QList<int> stations;
    int timeoutMs = 0; // for the reply's first byte; 0: ProbeFirstByteMs
    int retries = 0;   // of each probe
    // The direction control of every probe, on every serial port.
    modbus::Rs485Mode rs485;
    modbus::RtsSwitch rts;
    // Asked before every probe: true ends the search with what it found.
    std::function<bool()> stopped;
    // Every frame of every port, from the ports' threads (Master::Trace).
    std::function<void(const QString &port, const char *what, const QByteArray &bytes)> trace;

    int probesPerPort() const;
};

// Searches every port of the plan at once; the result has the plan's order.
// probed is called from the ports' threads, after every probe, with the
// probes done (or no longer needed) of all ports.
QList<PortScan> Scan(const ScanPlan &plan, const std::function<void(int done, int total)> &probed = {});

} // namespace tq84

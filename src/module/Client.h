#pragma once
// The TQ84 over a Modbus master: typed reads, and writes that are read back.

#include "modbus/Master.h"
#include "module/Map.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QString>

#include <array>
#include <optional>

namespace tq84 {

class WriteJournal;

struct Temperatures
{
    std::array<std::optional<int>, Channels> tenths{}; // empty for a faulty channel
    std::array<bool, Channels> fault{};
};

// What a backup holds and a restore writes.
struct Settings
{
    Info info;
    std::array<int, Channels> offsets{}; // tenths
};

// One write with what it means, so that it can be sent, read back, or shown.
struct Write
{
    QString what; // "offset CH2 = -0.5", "baud = 19200"
    int reg = 0;
    QList<quint16> values; // one value: function 06; more: 0x10
    bool readBack = true;  // false for the restart command

    static Write offset(int channel, int tenths);
    static Write offsets(const std::array<int, Channels> &tenths);
    static Write setting(const SettingValue &v);
    static Write restart();
    // The request without CRC: station, function, address, data.
    QByteArray request(int station) const;
};

// A value of the register reg in words, as a write names it: "-0.5" for an
// offset, "19200" for the rate.
QString RegisterValueText(int reg, quint16 value);

// The writes of a restore: the offsets in one request, then the settings one
// by one in the order `set` uses; the station only when withStation.
QList<Write> RestoreWrites(const Settings &s, bool withStation);

class Client
{
public:
    explicit Client(modbus::Master &master) : m_master(master) {}
    modbus::Master &master() { return m_master; }

    modbus::Result readTemperatures(int station, Temperatures &out);
    modbus::Result readOffsets(int station, std::array<int, Channels> &tenths);
    modbus::Result readInfo(int station, Info &out);
    modbus::Result readSettings(int station, Settings &out);
    // The five registers from 0x0000 the window's search reads; the result's
    // station is the one that answered.
    modbus::Result readProbe(int station, std::array<quint16, 5> &out);

    // Sends w, then reads the registers back and compares: Status::Mismatch
    // when they differ. answered: the write's own request had a reply;
    // holds: what the read-back found (empty when none came).
    modbus::Result apply(int station, const Write &w, bool *answered = nullptr, QList<quint16> *holds = nullptr);
    modbus::Result restart(int station);

private:
    modbus::Result read(int station, Field field, QList<quint16> &out);
    modbus::Master &m_master;
};

// The line a module holding `info` answers on after its restart: its rate and
// format, the port and timing of `base`.
modbus::Line LineFor(const Info &info, const modbus::Line &base);
// Every setting of `got` that differs from `want`, in words ("baud is 9600,
// not 19200"); the random ID is not compared.
QStringList InfoDifferences(const Info &want, const Info &got);

// Restarts the module at station, which then takes `pending` (what it holds
// now), reopens the master at its new rate and format (not over TCP: a
// gateway's line is set on the gateway) and reads it at its new station until
// it answers, for at most waitMs. now: what it then holds. sent: the restart
// request's own result (a module may restart before its reply is out).
// journal: the restart goes out through it (then not at all after a signal,
// and the result says "not sent").
modbus::Result RestartAndReach(Client &client, int station, const Info &pending, int waitMs, Info &now,
                               modbus::Result *sent = nullptr, WriteJournal *journal = nullptr);

} // namespace tq84

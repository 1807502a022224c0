#pragma once
// The serial ports of this computer by COM number, as the window numbers them.

#include <QList>
#include <QString>

namespace modbus {

struct PortEntry
{
    int com = 0;
    QString device; // the path the COM number maps to
    QString state;  // "ok", "busy", "permission denied", ...
    // USB adapters only; empty otherwise.
    QString maker, product, serial, vidPid, byId;

    bool usable() const { return state == QLatin1String("ok"); }
};

// Every COM number the window's port list tries whose device exists and is a port: those that open, and
// those that exist but are busy or not permitted, with the reason. Absent
// devices and serial ports without hardware behind them are left out.
QList<PortEntry> ListPorts();

} // namespace modbus

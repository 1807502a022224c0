#pragma once
// Ports as the master's programs name them: the serial ports of this computer
// by COM number, as the window numbers them, device paths and TCP gateways.

#include <QList>
#include <QString>

namespace modbus {

inline constexpr int DefaultTcpPort = 502;

// Rates a serial port can be set to here; on Linux libmodbus quietly falls
// back to 9600 for any other.
bool IsLineRate(int baud);

// Where a port text leads.
struct PortTarget
{
    enum Kind { Serial, Tcp } kind = Serial;
    QString device; // Serial: the path opened
    int com = 0;    // Serial: the COM number when the text was one
    QString host;   // Tcp
    int tcpPort = DefaultTcpPort;
    QString error; // empty when the text made sense
    QString text;  // what was resolved
};
// "4" or "COM4": the window's mapping ($TQ84_PORT_DIR included); a path as it
// is; tcp://HOST[:PORT].
PortTarget ResolvePort(const QString &text);

// The system's reason a port does not open, in words: "no such device",
// "busy", "permission denied" (with the hint to join the dialout group) ...
QString PortErrorReason(int err);
// Just the reason's word, without hints: the state column of a port list.
QString PortStateWord(int err);

// Where the kernel's sysfs is read: /sys, or $TQ84_SYS_DIR (a stand-in for tests).
QString SysfsRoot();
// The tty name of a serial device ("ttyUSB0" for /dev/ttyUSB0 or a link to
// it); empty when the device is not there.
QString TtyName(const QString &device);
// The kernel driver behind a tty: "ftdi_sio", "pl2303", "ch341" for USB
// adapters (the USB interface's), "serial8250", "uart-pl011" ...; empty when
// sysfs does not say.
QString TtyDriver(const QString &tty);
// A USB adapter's latency timer in ms (what a reply shorter than the adapter's
// packet waits in it), and the driver whose setting it is; -1 where the tty has none.
int UsbLatencyTimerMs(const QString &tty, QString *driver = nullptr);

struct PortEntry
{
    int com = 0;
    QString device; // the path the COM number maps to
    QString state;  // "ok", "busy", "permission denied", ...
    // USB adapters only; empty otherwise.
    QString maker, product, serial, vidPid, byId;

    // State "shared": held by a program that shares it, "tq84ctl export (process 2177)".
    QString sharedBy;

    // It opens, or goes through its owner.
    bool usable() const { return state == QLatin1String("ok") || !sharedBy.isEmpty(); }
};

// Every COM number the window's port list tries whose device exists and is a port: those that open, and
// those that exist but are busy or not permitted, with the reason. Absent
// devices and serial ports without hardware behind them are left out.
QList<PortEntry> ListPorts();

} // namespace modbus

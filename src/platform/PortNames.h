#pragma once
// Serial ports by COM number, as the window numbers them, and their kinds:
// shared by the window's serial link and the master, apart from any
// serial-port library, so a program that only names ports loads none.

#include <QString>

// COM numbers 1..PortCount are the ports a port list tries.
inline constexpr int PortCount = 100;

// The device behind a port number; empty when the number maps to nothing.
// Windows: COM<n>. Unix: <portDir>/COM<n> when portDir is not empty,
// otherwise COM1-32 = /dev/ttyS0-31, COM33-64 = /dev/ttyUSB0-31,
// COM65-96 = /dev/ttyACM0-31. Both namings exist on every platform, so the
// Windows one is tested where the tests run.
enum class PortNaming { Windows, Unix };
QString PortNameFor(int port, PortNaming naming, const QString &portDir);

// PortNameFor with this platform's naming; on Unix portDir is $TQ84_PORT_DIR.
QString SystemPortName(int port);

// True for the descriptor of a pseudo-terminal, which has no parity to set and
// no modem-control lines.
bool IsPseudoTerminal(int fd);

// serve: holds the line and shares it, on the local socket always and over
// Modbus TCP where --listen says.

#include "cli/Cli.h"
#include "cli/Poll.h"
#include "modbus/LineShare.h"
#include "modbus/Ports.h"
#include "modbus/Signals.h"

#include <cerrno>
#ifdef Q_OS_UNIX
#include <poll.h>
#endif

namespace cli {

namespace {

const OptionRow serveOptions[] = {ListenOption, AllowWritesOption, MaxClientsOption};

// The run ends where it is started: the port is opened, the share is started on it, and this
// function sleeps until a signal is caught, then prints the counts. A failure before the wait
// returns its own exit status and serves nothing.
int runServe(Invocation &inv)
{
    modbus::ShareOptions options;
    options.program = QStringLiteral("tq84ctl serve");
    options.reopen = true;
    if (const int st = ReadShareOptions(inv, options))
        return st;
    if (inv.line.where().kind == modbus::PortTarget::Tcp)
        return inv.fail(BadUsage, QStringLiteral("serve shares a serial line of this machine, not a TCP gateway"));

    modbus::Master master;
    // Set before open(), so that the wish to keep the line is in place when the port is opened.
    inv.holdLine = true;
    if (const int st = inv.open(master))
        return st;
    // Declared after the master it works on, so it is destroyed before it on every way out of the
    // function.
    modbus::LineShare share(master, options);
    QStringList warnings;
    // An empty text means the share has started. Otherwise its beginning picks the exit status: a
    // message that starts with "--listen" counts as wrong usage, any other as a port failure, so
    // rewording those messages can change the status.
    if (const QString why = share.start(&warnings); !why.isEmpty())
        return inv.fail(why.startsWith(QLatin1String("--listen")) ? BadUsage : PortFailed, why);
    for (const QString &w : warnings)
        inv.err << "tq84ctl: warning: " << w << Qt::endl;
    inv.err << "tq84ctl serve: " << LineText(master.line()) << ' ' << SharedOnText(share, options) << Qt::endl;

    modbus::SignalCatcher catcher;
#ifdef Q_OS_UNIX
    // The wait has no timeout and reads nothing from the descriptor; the loop condition is what
    // ends it. A poll cut short by a signal (EINTR) goes round to test the condition again, any
    // other error leaves the loop.
    pollfd p{catcher.fd(), POLLIN, 0};
    while (!modbus::SignalCatcher::caught())
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            break;
#endif
    const int sig = modbus::SignalCatcher::caught();
    const modbus::LineShare::Counts c = share.counts();
    inv.err << "tq84ctl serve: " << Counted(c.local + c.tcp, "request") << " served (" << c.local << " local, "
            << c.tcp << " over TCP), " << Counted(c.refusedWrites, "write") << " refused, "
            << Counted(c.refused, "request") << " refused as malformed or busy; ended by "
            << modbus::SignalName(sig) << Qt::endl;
    // SIGINT (2) gives 130 and SIGTERM (15) gives 143; when the wait ended without a signal, sig
    // is 0 and the status is Done.
    return sig ? 128 + sig : Done;
}

} // namespace

extern const Command serveCommand = {
    "serve",
    "",
    "Hold the line and share it: our programs go through it, and outside masters over --listen",
    "Opens the port and keeps it, until stopped, for every program that asks: tq84ctl, tq84-trend and "
    "tq84ctl export given this port go through it by themselves (and say so), and so do outside Modbus TCP "
    "masters (mbpoll, Home Assistant, Node-RED) on each --listen. One request is on the line at a time, in "
    "the order they came, writes first; each answer goes to the one that asked. The local socket lies next to "
    "the port's lock (/run/lock/tq84..ttyUSB0), with the port's group and mode 0660. Over TCP, no answer "
    "from the module is exception 0B (gateway target failed to respond), a lost port 0A, a request "
    "the module's functions do not fit 01 or 03, and a broadcast (unit 0) gets no reply. A lost port is "
    "opened again for the next request.\n\n"
    "Ends on SIGINT, SIGTERM or SIGHUP (status 128 + the signal) with a count of what it served; a port "
    "that cannot be opened is status 4.",
    serveOptions,
    runServe,
    0,
    0};

} // namespace cli

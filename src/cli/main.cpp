// tq84ctl: the TQ84 from a terminal. Everything is in cli::Run.

#include "cli/Cli.h"
#include "modbus/Signals.h"
#include "platform/Files.h"

#include <QStringList>
#include <QTextStream>

#include <csignal>

int main(int argc, char **argv)
{
    // No application object here: a one-shot command is over before it would
    // pay for itself, and the polling commands make their own.
#ifdef SIGXFSZ
    // A file grown past the size limit is a failed write that is reported,
    // not a core dump.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // A reader that went away (| head) is a failed write that is reported,
    // with the lock file removed, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
    platform::HoldStandardStreams();
    modbus::EndOnSignals();
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const int status = cli::Run(args, out, err);
    out.flush();
    err.flush();
    if (const int sig = modbus::CaughtSignal())
        modbus::EndBySignal(sig);
    return status;
}

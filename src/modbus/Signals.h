#pragma once
// Ctrl-C, SIGTERM and SIGHUP. By default they end the program at once, as
// they would any program, but without leaving the port's lock file behind.
// While a SignalCatcher lives (a command that runs until stopped or writes,
// the trend's live window) the first one is noted instead (and wakes an
// event loop through fd()), and the program stops at its next step; a second
// one ends it at once. A signal the program was started with ignored (nohup,
// a background job) stays ignored.

#include <QString>

namespace modbus {

// What a program that holds ports sets up first.
void EndOnSignals();

// Catchers nest: an inner one (an event loop's) shares the outer one's signal.
class SignalCatcher
{
public:
    SignalCatcher();
    ~SignalCatcher();
    SignalCatcher(const SignalCatcher &) = delete;
    SignalCatcher &operator=(const SignalCatcher &) = delete;

    // Readable once a signal came.
    int fd() const;
    // The signal that came, 0 for none yet.
    static int caught();
    // While set (>= 0), a signal also cuts the line on this descriptor, so
    // that a request waiting for its reply returns at once instead of after
    // its whole timeout. -1 again before the descriptor may be closed.
    static void setLine(int fd);
};

// The first signal any catcher noted in this process, 0 for none; the
// program ends by it once it has said what it did.
int CaughtSignal();
// Ends the process by sig itself, lock files removed, as its default action
// would: the shell that ran the program sees it and stops too, where an
// exit status of 128 + sig would let a script's loop go on.
[[noreturn]] void EndBySignal(int sig);

// "Ctrl-C", "SIGTERM", "SIGHUP".
QString SignalName(int sig);

} // namespace modbus

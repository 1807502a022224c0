#pragma once
// Ctrl-C, SIGTERM and SIGHUP for the commands that run until stopped: the
// first one is noted (and wakes an event loop through fd()), a second one ends
// the program at once.

#include <QString>

namespace cli {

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

// "Ctrl-C", "SIGTERM", "SIGHUP".
QString SignalName(int sig);

} // namespace cli

#include "modbus/Signals.h"

#include "modbus/PortLock.h"
#include "modbus/Transport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace modbus {

namespace {

constexpr int caughtSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_wake[2] = {-1, -1};
int g_null = -1;
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_first = 0; // never reset
volatile sig_atomic_t g_line = -1;
struct sigaction g_old[std::size(caughtSignals)];
int g_depth = 0; // catchers alive

// /dev/null in place of the line: the master's wait sees it readable, reads
// nothing and gives up. The terminal's exclusive flag goes first, as the
// master clears it before it closes the line.
void cutLine(int fd)
{
    if (fd >= 0 && g_null >= 0) {
        // Put back before the descriptor leads to /dev/null, as close would.
        modbus::RestoreHeldLines();
        ::ioctl(fd, TIOCNXCL);
        ::dup2(g_null, fd);
    }
}

// The signal's own end, once the lock files are gone: it comes when the
// handler returns.
void endNow(int sig)
{
    modbus::RestoreHeldLines();
    modbus::RemoveHeldPortLocks();
    std::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Installs handler for each signal the program was not started ignoring.
void handle(void (*handler)(int), struct sigaction *old = nullptr)
{
    for (size_t i = 0; i < std::size(caughtSignals); ++i) {
        struct sigaction was {};
        sigaction(caughtSignals[i], nullptr, &was);
        if (old)
            old[i] = was;
        if (was.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa {};
        sa.sa_handler = handler;
        // A write to the line must not fail for a Ctrl-C.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int other : caughtSignals)
            sigaddset(&sa.sa_mask, other);
        sigaction(caughtSignals[i], &sa, nullptr);
    }
}

void onSignal(int sig)
{
    if (g_signal) {
        endNow(sig);
        return;
    }
    const int saved = errno;
    g_signal = sig;
    if (!g_first)
        g_first = sig;
    cutLine(g_line);
    const char c = 1;
    const ssize_t n = ::write(g_wake[1], &c, 1);
    (void)n;
    errno = saved;
}

} // namespace

void EndOnSignals()
{
    handle(endNow);
}

SignalCatcher::SignalCatcher()
{
    if (g_depth++ > 0)
        return;
    g_signal = 0;
    g_line = -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wake) != 0)
        g_wake[0] = g_wake[1] = -1;
    g_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    handle(onSignal, g_old);
}

SignalCatcher::~SignalCatcher()
{
    if (--g_depth > 0)
        return;
    for (size_t i = 0; i < std::size(caughtSignals); ++i)
        sigaction(caughtSignals[i], &g_old[i], nullptr);
    g_line = -1;
    for (int *fd : {&g_wake[0], &g_wake[1], &g_null}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

int SignalCatcher::fd() const
{
    return g_wake[0];
}

int SignalCatcher::caught()
{
    return g_signal;
}

void SignalCatcher::setLine(int fd)
{
    g_line = fd;
    // A signal that came just before: the request is not sent into a line
    // that would wait its whole time.
    if (g_signal)
        cutLine(fd);
}

int CaughtSignal()
{
    return g_first;
}

void EndBySignal(int sig)
{
    modbus::RemoveHeldPortLocks();
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    // Not reached: the default action of the signals caught ends the process.
    ::_exit(128 + sig);
}

QString SignalName(int sig)
{
    switch (sig) {
    case SIGINT:
        return QStringLiteral("Ctrl-C");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(sig);
    }
}

} // namespace modbus

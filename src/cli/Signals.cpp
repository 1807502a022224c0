#include "cli/Signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr int caughtSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_wake[2] = {-1, -1};
int g_null = -1;
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_line = -1;
struct sigaction g_old[std::size(caughtSignals)];

// /dev/null in place of the line: libmodbus's wait sees it readable, reads
// nothing and gives up. The terminal's exclusive flag goes first, as the
// master clears it before it closes the line.
void cutLine(int fd)
{
    if (fd >= 0 && g_null >= 0) {
        ::ioctl(fd, TIOCNXCL);
        ::dup2(g_null, fd);
    }
}

void onSignal(int sig)
{
    const int saved = errno;
    if (!g_signal)
        g_signal = sig;
    std::signal(sig, SIG_DFL);
    cutLine(g_line);
    const char c = 1;
    const ssize_t n = ::write(g_wake[1], &c, 1);
    (void)n;
    errno = saved;
}

} // namespace

SignalCatcher::SignalCatcher()
{
    g_signal = 0;
    g_line = -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wake) != 0)
        g_wake[0] = g_wake[1] = -1;
    g_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    // A write to the line must not fail for a Ctrl-C.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(caughtSignals); ++i)
        sigaction(caughtSignals[i], &sa, &g_old[i]);
}

SignalCatcher::~SignalCatcher()
{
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

} // namespace cli

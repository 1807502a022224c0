// tq84-sim: a simulated TQ84 module answering Modbus RTU on a pseudo-terminal.
//
// Frames are cut from the line by silence and checked here; replies are built
// by libmodbus on the far end of a socket pair, so that faults (delay, split,
// bad CRC, garbage, flood) can be applied to the bytes before they go out.
// modbus_receive is not used: it blocks (the control channel and delayed
// replies need one poll loop), reads only as many bytes as it expects for a
// function it knows, so an unknown function never reaches an exception reply,
// and it cannot tell at which rate the bytes came. It drops a bad CRC
// (EMBBADCRC) as this loop does.
//
// One Line (the pseudo-terminal) carries one or more Modules, as an RS-485
// bus does; with wire time on, the line charges every character its time at
// the line's rate in both directions.
//
// Rooms: Registers (the register map), Module (one module and its answer),
// Faults (the fault modes), Line (the pseudo-terminal and its pacing),
// Control (the control channel on stdin), Options (the command line).

#include "Basics.h"
#include "Control.h"
#include "Line.h"
#include "Module.h"
#include "Options.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>
#include <vector>

using namespace sim;

namespace {

volatile sig_atomic_t g_stop = 0;
int g_sigPipe[2] = {-1, -1};

void onSignal(int)
{
    g_stop = 1;
    const char c = 1;
    ssize_t r = write(g_sigPipe[1], &c, 1);
    (void)r;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Line line;
    std::vector<ModuleConfig> configs;

    if (const int status = ReadCommandLine(argc, argv, line, configs); status >= 0)
        return status;

    if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    for (const ModuleConfig &c : configs) {
        auto m = std::make_unique<Module>();
        if (configs.size() > 1)
            m->who = "[" + std::to_string(line.modules.size() + 1) + "] ";
        if (!m->init(c)) {
            std::fprintf(stderr, "tq84-sim: cannot set up a module: %s\n", std::strerror(errno));
            return 1;
        }
        line.modules.push_back(std::move(m));
    }
    if (!line.openLine()) {
        std::fprintf(stderr, "tq84-sim: cannot set up the line: %s\n", std::strerror(errno));
        return 1;
    }

    std::printf("ready %s -> %s\n", line.link.c_str(), line.slaveName.c_str());

    ControlChannel control(line);
    while (!g_stop) {
        pollfd fds[3] = {{g_sigPipe[0], POLLIN, 0}, {line.fd(), POLLIN, 0}, {control.fd(), POLLIN, 0}};
        bool writable = false;
        const long long wake = line.nextWake(writable);
        if (writable)
            fds[1].events |= POLLOUT;
        timespec timeout{};
        if (wake >= 0) {
            const long long left = std::max(0LL, wake - nowNs());
            timeout.tv_sec = left / 1000000000LL;
            timeout.tv_nsec = left % 1000000000LL;
        }
        if (ppoll(fds, 3, wake < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN)
            line.readLine();
        const long long end = line.frameEndsAt();
        if (end >= 0 && nowNs() >= end)
            line.takeFrame();
        if (!line.flushOut()) {
            line.hangup();
            break;
        }
        if ((fds[2].revents & (POLLIN | POLLHUP)) && !control.read())
            break;
    }
    line.closeLine();
    return 0;
}

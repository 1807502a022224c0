#pragma once
// The line: the pseudo-terminal several modules share, as an RS-485 bus, and
// its pacing: when a request has ended, and when each byte of a reply goes
// out (at once, or with wire time at the pace of the module's rate).

#include "Basics.h"
#include "LineRate.h"
#include "Module.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace sim {

// Nanoseconds one character of the module takes on the line.
inline long long charNs(const Module &m)
{
    return m.charHalfBits() * 1000000000LL / (2LL * m.rate());
}

// Silence that ends a request: 3.5 characters, at least 1.75 ms above 19200 baud.
inline long long gapNs(const Module &m)
{
    const long long g = charNs(m) * 7 / 2;
    return m.rate() > 19200 ? std::max(g, 1750000LL) : g;
}

struct Pending {
    long long due; // first bit on the line
    Bytes bytes;
    long long charNs = 0; // 0: written in one go
    long long start = -1; // when its first bit went out, once it did
    size_t sent = 0;
};

class Line
{
public:
    std::string link;
    bool wireTime = false;
    long turnaroundMs = 5;
    std::vector<std::unique_ptr<Module>> modules;
    std::string slaveName;
    long collisions = 0;
    static constexpr long long HangupGraceNs = 200 * Ms;

    ~Line() { closeLine(); }
    int fd() const { return master; }

    bool openLine()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char *name = ptsname(master);
        if (!name)
            return false;
        slaveName = name;
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            return false;
        // Raw at the first module's rate and stop bits, for clients that do not set the line.
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        speed_t sp = B9600;
        switch (modules.front()->rate()) {
        case 300:
            sp = B300;
            break;
        case 600:
            sp = B600;
            break;
        case 1200:
            sp = B1200;
            break;
        case 2400:
            sp = B2400;
            break;
        case 4800:
            sp = B4800;
            break;
        case 19200:
            sp = B19200;
            break;
        case 38400:
            sp = B38400;
            break;
        case 57600:
            sp = B57600;
            break;
        case 115200:
            sp = B115200;
            break;
        default:
            break;
        }
        cfsetspeed(&t, sp);
        if (modules.front()->lineStopBits() == 2)
            t.c_cflag |= CSTOPB;
        tcsetattr(slave, TCSANOW, &t);

        // Replace a stale link atomically; never overwrite anything else.
        struct stat st;
        if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "tq84-sim: %s exists and is not a link\n", link.c_str());
            return false;
        }
        std::string tmp = link + ".tq84-sim-" + std::to_string(getpid());
        unlink(tmp.c_str());
        if (symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "tq84-sim: cannot create link %s: %s\n", link.c_str(), std::strerror(errno));
            unlink(tmp.c_str());
            return false;
        }
        return true;
    }

    void closeLine()
    {
        if (master >= 0) {
            unlink(link.c_str());
            close(master);
            master = -1;
        }
        if (slave >= 0) {
            close(slave);
            slave = -1;
        }
    }

    void readLine()
    {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) {
            const unsigned rate = LineRate(master);
            const int stopBits = LineStopBits(master);
            const auto heard = std::find_if(modules.begin(), modules.end(),
                                            [&](const auto &m) { return m->hears(rate, stopBits); });
            if (heard == modules.end()) {
                log({}, "noise at ",
                    std::to_string(rate) + " baud, " + std::to_string(stopBits) +
                        " stop bits: " + hex(buf, static_cast<size_t>(n)));
                continue;
            }
            const long long now = nowNs();
            if (rx.empty())
                rxBy = heard->get();
            rx.insert(rx.end(), buf, buf + n);
            rxLast = now;
            // The pseudo-terminal hands the bytes over at once; on the line the
            // last of them arrives only after all of them had their time.
            rxWireEnd = std::max(now, rxWireEnd) + n * charNs(*rxBy);
        }
    }

    // When the request being received counts as ended; -1 when there is none.
    long long frameEndsAt() const
    {
        if (rx.empty())
            return -1;
        if (wireTime)
            return rxWireEnd + gapNs(*rxBy);
        return rxLast + oldGapMs() * Ms;
    }

    void takeFrame()
    {
        const long long end = frameEndsAt();
        requestEnd = end;
        Bytes f;
        f.swap(rx);
        log({}, "rx ", hex(f.data(), f.size()));
        if (!crcOk(f)) {
            log({}, "ignored: bad CRC");
            return;
        }
        const long long turn = wireTime ? end + turnaroundMs * Ms : nowNs();
        const unsigned rate = rxBy->rate();
        const int stopBits = rxBy->lineStopBits();
        std::vector<std::vector<Piece>> answers;
        long long pace = 0;
        for (auto &m : modules) {
            if (!m->hears(rate, stopBits))
                continue;
            // Taken before the answer: a restart it asks for comes after the reply.
            const long long modulePace = wireTime ? charNs(*m) : 0;
            std::vector<Piece> p = m->answer(f);
            if (p.empty())
                continue;
            answers.push_back(std::move(p));
            pace = std::max(pace, modulePace);
        }
        if (answers.size() == 1) {
            for (Piece &p : answers.front())
                out.push_back({turn + p.afterNs, std::move(p.bytes), pace});
            return;
        }
        if (answers.size() > 1)
            out.push_back({turn + firstAfter(answers), collide(answers), pace});
    }

    // Writes what is due; false when the line was hung up.
    bool flushOut()
    {
        while (!out.empty()) {
            Pending &p = out.front();
            const long long now = nowNs();
            if (p.start < 0 && startOf(p) > now)
                break;
            if (p.start < 0)
                p.start = startOf(p);
            // On wire time a character is handed over once its last bit is in.
            const size_t upTo =
                p.charNs ? std::min<size_t>(p.bytes.size(), static_cast<size_t>((now - p.start) / p.charNs))
                         : p.bytes.size();
            if (upTo > p.sent) {
                ssize_t n = write(master, p.bytes.data() + p.sent, upTo - p.sent);
                if (n < 0)
                    return errno == EAGAIN || errno == EINTR;
                log({}, "tx ", hex(p.bytes.data() + p.sent, static_cast<size_t>(n)));
                lastTx = now;
                p.sent += static_cast<size_t>(n);
            }
            if (p.sent < p.bytes.size())
                break;
            txWireEnd = p.start + static_cast<long long>(p.bytes.size()) * p.charNs;
            out.pop_front();
        }
        // Hang up only once the last reply had time to be read: closing the
        // master drops whatever the far end has not read yet.
        return !(out.empty() && hangupDue() && nowNs() - lastTx >= HangupGraceNs);
    }

    // The next moment the loop has business; -1 for none. writable: it has
    // bytes to write now.
    long long nextWake(bool &writable) const
    {
        writable = false;
        long long wake = frameEndsAt();
        auto sooner = [&wake](long long at) {
            if (wake < 0 || at < wake)
                wake = at;
        };
        if (out.empty() && hangupDue())
            sooner(lastTx + HangupGraceNs);
        if (!out.empty()) {
            const Pending &p = out.front();
            const long long start = p.start >= 0 ? p.start : startOf(p);
            const long long at = p.charNs ? start + static_cast<long long>(p.sent + 1) * p.charNs : start;
            if (at <= nowNs())
                writable = true;
            else
                sooner(at);
        }
        return wake;
    }

    std::string pacing(const Module &m) const
    {
        if (!wireTime)
            return "wire-time off";
        const unsigned h = m.charHalfBits();
        return "wire-time on char-bits " + std::to_string(h / 2) + (h % 2 ? ".5" : "") + " char-us " +
               std::to_string(charNs(m) / 1000) + " gap-us " + std::to_string(gapNs(m) / 1000) +
               " turnaround-ms " + std::to_string(turnaroundMs);
    }

    std::string status(const Module &m) const
    {
        return m.status() + " line " + std::to_string(master >= 0 ? LineRate(master) : 0) + " modules " +
               std::to_string(modules.size()) + " collisions " + std::to_string(collisions) + " " +
               pacing(m) + " replies " + std::to_string(m.replies) + (m.connected ? "" : " disconnected");
    }

    void hangup()
    {
        log({}, "hang-up");
        closeLine();
        std::printf("hangup\n");
        std::fflush(stdout);
    }

    std::string command(const std::string &line);

private:
    int master = -1;
    int slave = -1; // kept open so the line outlives the tool closing its end
    Bytes rx;
    const Module *rxBy = nullptr; // the first module at the rate the request came
    long long rxLast = 0, rxWireEnd = 0;
    std::deque<Pending> out;
    long long txWireEnd = 0; // when the last character written went off the line
    long long lastTx = 0;
    long long requestEnd = 0; // when the last request counted as ended

    // Without wire time: 3.5 characters of 11 bits, but at least 5 ms since
    // the pseudo-terminal hands data over in lumps.
    long oldGapMs() const
    {
        long g = std::lround(3.5 * 11 * 1000.0 / rxBy->rate()) + 1;
        return g < 5 ? 5 : g;
    }

    // A piece follows what went before it on the line.
    long long startOf(const Pending &p) const { return p.charNs ? std::max(p.due, txWireEnd) : p.due; }

    bool hangupDue() const
    {
        return std::any_of(modules.begin(), modules.end(), [](const auto &m) { return m->hangupDue(); });
    }

    static long long firstAfter(const std::vector<std::vector<Piece>> &answers)
    {
        long long first = answers.front().front().afterNs;
        for (const auto &a : answers)
            first = std::min(first, a.front().afterNs);
        return first;
    }

    // Several drivers on the bus at once: a bit any of them pulls low reads
    // low, so the line carries the AND of their bytes. Identical replies pass
    // unharmed; any other mix must not pass the CRC.
    Bytes collide(const std::vector<std::vector<Piece>> &answers)
    {
        std::vector<Bytes> whole;
        for (const auto &a : answers) {
            Bytes b;
            for (const Piece &p : a)
                b.insert(b.end(), p.bytes.begin(), p.bytes.end());
            whole.push_back(std::move(b));
        }
        Bytes mixed = *std::max_element(whole.begin(), whole.end(),
                                        [](const Bytes &a, const Bytes &b) { return a.size() < b.size(); });
        bool same = true;
        for (const Bytes &b : whole) {
            same = same && b == mixed;
            for (size_t i = 0; i < b.size(); ++i)
                mixed[i] &= b[i];
        }
        if (!same && crcOk(mixed))
            mixed.back() ^= 0x5A;
        ++collisions;
        log({}, "collision: ", std::to_string(whole.size()) + " modules answered at once");
        return mixed;
    }
};

} // namespace sim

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

#include "LineRate.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Register numbers.
constexpr int RegProbe = 0x0000, ProbeCount = 5;
constexpr int RegAddress = 0x001E, RegBaud = 0x001F, RegId = 0x0021, RegStop = 0x0022, RegParity = 0x0023;
constexpr int RegRestart = 0x0025;
constexpr int RegTemp = 0x0028, RegOffset = 0x01F4, Channels = 8;
constexpr int RegSensor = 0x0258;
constexpr int MapSize = RegSensor + 1;
constexpr uint16_t FaultMarker = 0xF800;
constexpr uint16_t RestartMagic = 0x55AA;

// Rates of the module's baud-rate index. Positions 0 and 1 are listed as
// unsupported by the window; here they are 300 and 600, the rates below 1200
// that the scanner tries first.
constexpr unsigned BaudOfIndex[] = {300,   600,   1200,  2400,  4800,  9600,
                                    19200, 38400, 43000, 56000, 57600, 115200};
constexpr int BaudIndexCount = sizeof BaudOfIndex / sizeof BaudOfIndex[0];

// Fixed content of the probe block: "TQ", model 84, 8 channels, firmware 1.0.
constexpr uint16_t ProbeBlock[ProbeCount] = {0x5451, 0x0084, 0x0008, 0x0100, 0x0000};

enum Access { None = 0, Read = 1, Write = 2 };

struct Range {
    int first, last;
    int access;
    int maxValue; // highest value a write may store; -1 = any
};

// The sparse map. Everything else answers ILLEGAL DATA ADDRESS.
const Range Map[] = {
    {RegProbe, RegProbe + ProbeCount - 1, Read, -1},
    {RegAddress, RegAddress, Read | Write, 247},
    {RegBaud, RegBaud, Read | Write, BaudIndexCount - 1},
    {RegId, RegId, Read, -1},
    {RegStop, RegStop, Read | Write, 2}, // 1, 1.5, 2
    {RegParity, RegParity, Read | Write, 2},
    {RegRestart, RegRestart, Write, -1},
    {RegTemp, RegTemp + Channels - 1, Read, -1},
    {RegOffset, RegOffset + Channels - 1, Read | Write, -1},
    {RegSensor, RegSensor, Read | Write, 1},
};

const Range *rangeOf(int reg)
{
    for (const Range &r : Map)
        if (reg >= r.first && reg <= r.last)
            return &r;
    return nullptr;
}

uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool crcOk(const Bytes &f)
{
    if (f.size() < 4)
        return false;
    uint16_t c = crc16(f.data(), f.size() - 2);
    return f[f.size() - 2] == (c & 0xFF) && f[f.size() - 1] == (c >> 8);
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

long long nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

constexpr long long Ms = 1000000; // nanoseconds

bool parseInt(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || *end)
        return false;
    out = v;
    return true;
}

// "25.3" -> 253 tenths.
bool parseTenths(const std::string &s, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (*end || !std::isfinite(v) || std::fabs(v) > 3276.7)
        return false;
    out = std::lround(v * 10);
    return true;
}

struct Faults {
    bool noAnswer = false;
    bool badCrc = false;
    bool garbage = false;
    long delayMs = 0;
    long splitMs = 0;
    long flood = 0; // bytes for the next request only
    long hangupAfter = 0;
};

// One module as the options describe it.
struct ModuleConfig {
    long address = 1, baudIndex = 5, stopIndex = 0, parityIndex = 0, sensor = 0;
    long id = -1; // drawn at start
    long temp[Channels] = {235, 241, 228, 250, 262, 219, 244, 231};
    long offset[Channels] = {};
    bool fault[Channels] = {};
    bool drift = true;
    Faults faults;
};

// Part of a reply and when its first bit goes out, after the module's turn.
struct Piece {
    long long afterNs;
    Bytes bytes;
};

volatile sig_atomic_t g_stop = 0;
int g_sigPipe[2] = {-1, -1};

void onSignal(int)
{
    g_stop = 1;
    const char c = 1;
    ssize_t r = write(g_sigPipe[1], &c, 1);
    (void)r;
}

bool g_verbose = false;

void log(const std::string &who, const char *what, const std::string &s = {})
{
    if (g_verbose)
        std::fprintf(stderr, "tq84-sim: %s%s%s\n", who.c_str(), what, s.c_str());
}

class Module
{
public:
    std::string who; // log prefix, empty when alone on the line
    Faults faults;
    bool drift = true;

    // Settings the module answers with; the registers hold what was written,
    // which takes effect at the next restart.
    int activeAddress = 1;
    int activeBaudIndex = 5;
    int activeStopIndex = 0;
    int activeParityIndex = 0;

    long tempBase[Channels] = {};
    bool fault[Channels] = {};
    long replies = 0;

    Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        if (map)
            modbus_mapping_free(map);
        if (lib >= 0)
            close(lib);
    }

    uint16_t &reg(int r) { return map->tab_registers[r]; }
    unsigned rate() const { return BaudOfIndex[activeBaudIndex]; }
    // Half bits of a character: start, 8 data bits, parity, 1/1.5/2 stop bits.
    // The module's own framing, since a pseudo-terminal drops the parity the
    // far end sets.
    unsigned charHalfBits() const { return 2 * (9 + (activeParityIndex ? 1 : 0)) + 2 + activeStopIndex; }

    bool init(const ModuleConfig &c)
    {
        map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, MapSize, 0, 0);
        if (!map)
            return false;
        for (int i = 0; i < ProbeCount; ++i)
            reg(RegProbe + i) = ProbeBlock[i];
        reg(RegAddress) = activeAddress = static_cast<int>(c.address);
        reg(RegBaud) = activeBaudIndex = static_cast<int>(c.baudIndex);
        const long id = c.id >= 0 ? c.id : static_cast<long>(std::random_device{}() & 0xFFFF);
        reg(RegId) = static_cast<uint16_t>(id);
        reg(RegStop) = static_cast<uint16_t>(activeStopIndex = static_cast<int>(c.stopIndex));
        reg(RegParity) = static_cast<uint16_t>(activeParityIndex = static_cast<int>(c.parityIndex));
        reg(RegSensor) = static_cast<uint16_t>(c.sensor);
        for (int ch = 0; ch < Channels; ++ch) {
            reg(RegOffset + ch) = static_cast<uint16_t>(static_cast<int16_t>(c.offset[ch]));
            tempBase[ch] = c.temp[ch];
            fault[ch] = c.fault[ch];
        }
        drift = c.drift;
        faults = c.faults;

        // libmodbus never touches a device here: it gets one end of a socket
        // pair as its "line", we read its replies from the other end.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return false;
        lib = sv[0];
        fcntl(lib, F_SETFL, O_NONBLOCK);
        ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        if (!ctx || modbus_set_socket(ctx, sv[1]) != 0)
            return false;
        return true;
    }

    uint16_t temperature(int ch)
    {
        if (fault[ch])
            return FaultMarker;
        long v = tempBase[ch] + static_cast<int16_t>(reg(RegOffset + ch));
        if (drift) {
            // About +-0.3 degrees over a minute, each channel in its own phase.
            double t = (nowNs() - start) / 60e9;
            v += std::lround(3 * std::sin(2 * M_PI * t + ch));
        }
        if (v < -32768)
            v = -32768;
        if (v > 32767)
            v = 32767;
        return static_cast<uint16_t>(static_cast<int16_t>(v));
    }

    void refreshTemperatures()
    {
        for (int ch = 0; ch < Channels; ++ch)
            reg(RegTemp + ch) = temperature(ch);
    }

    void restart()
    {
        activeAddress = reg(RegAddress);
        activeBaudIndex = reg(RegBaud);
        activeStopIndex = reg(RegStop);
        activeParityIndex = reg(RegParity);
        log(who, "restart: address ",
            std::to_string(activeAddress) + ", " + std::to_string(BaudOfIndex[activeBaudIndex]) + " baud");
    }

    // Checks a request against the map; 0 when libmodbus may answer it,
    // else the exception code.
    int check(const Bytes &f)
    {
        const int fc = f[1];
        if (fc != 0x03 && fc != 0x06 && fc != 0x10)
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
        if (f.size() < 8)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        const int first = f[2] << 8 | f[3];
        const int count = fc == 0x06 ? 1 : f[4] << 8 | f[5];
        if (fc == 0x03 && (count < 1 || count > 125 || f.size() != 8))
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        if (fc == 0x06 && f.size() != 8)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        if (fc == 0x10 &&
            (f.size() < 9 || count < 1 || count > 123 || f[6] != count * 2 || f.size() != 9u + f[6]))
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        const int need = fc == 0x03 ? Read : Write;
        for (int i = 0; i < count; ++i) {
            const Range *r = rangeOf(first + i);
            if (!r || !(r->access & need))
                return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
            if (fc == 0x03)
                continue;
            const int at = fc == 0x06 ? 4 : 7 + 2 * i;
            const int v = f[at] << 8 | f[at + 1];
            if (r->maxValue >= 0 && v > r->maxValue)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            if (first + i == RegAddress && v == 0)
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        }
        return 0;
    }

    // The pieces this module sends for a frame with a good CRC (its faults
    // applied); none when it keeps quiet.
    std::vector<Piece> answer(Bytes f)
    {
        // libmodbus keeps quiet on broadcasts and only serves its own slave id,
        // but this module answers station 0 too, with its own address: so the
        // address byte is ours before libmodbus sees the request.
        if (f[0] != 0 && f[0] != activeAddress) {
            log(who, "ignored: for station ", std::to_string(f[0]));
            return {};
        }
        f[0] = static_cast<uint8_t>(activeAddress);
        modbus_set_slave(ctx, activeAddress);
        refreshTemperatures();

        const int exc = check(f);
        bool doRestart = false;
        if (exc) {
            modbus_reply_exception(ctx, f.data(), exc);
        } else {
            doRestart =
                f[1] == 0x06 && (f[2] << 8 | f[3]) == RegRestart && (f[4] << 8 | f[5]) == RestartMagic;
            modbus_reply(ctx, f.data(), static_cast<int>(f.size()), map);
        }
        Bytes reply;
        uint8_t buf[512];
        for (ssize_t n; (n = read(lib, buf, sizeof buf)) > 0;)
            reply.insert(reply.end(), buf, buf + n);
        // Written back into the map by libmodbus: keep the fixed ones fixed.
        refreshTemperatures();
        std::vector<Piece> pieces = shape(std::move(reply));
        // The reply goes out before the module restarts, at the old settings.
        if (doRestart)
            restart();
        return pieces;
    }

    std::vector<Piece> shape(Bytes reply)
    {
        if (faults.noAnswer) {
            log(who, "no answer (fault)");
            return {};
        }
        if (faults.flood > 0) {
            reply.resize(faults.flood);
            for (auto &b : reply)
                b = rng() & 0xFF;
            faults.flood = 0;
        } else if (faults.garbage) {
            std::uniform_int_distribution<int> len(1, 16);
            reply.resize(len(rng));
            for (auto &b : reply)
                b = rng() & 0xFF;
        } else if (faults.badCrc && reply.size() >= 2) {
            reply.back() ^= 0x5A;
        }
        ++replies;
        const long long due = faults.delayMs * Ms;
        if (faults.splitMs > 0 && reply.size() > 1) {
            const size_t half = reply.size() / 2;
            return {{due, Bytes(reply.begin(), reply.begin() + half)},
                    {due + faults.splitMs * Ms, Bytes(reply.begin() + half, reply.end())}};
        }
        return {{due, std::move(reply)}};
    }

    bool hangupDue() const { return faults.hangupAfter > 0 && replies >= faults.hangupAfter; }

    std::string status() const
    {
        return "address " + std::to_string(activeAddress) + " baud-index " + std::to_string(activeBaudIndex) +
               " baud " + std::to_string(BaudOfIndex[activeBaudIndex]);
    }

    std::string command(const std::vector<std::string> &w, const std::string &line);

private:
    modbus_mapping_t *map = nullptr;
    modbus_t *ctx = nullptr;
    int lib = -1; // our end of the socket pair libmodbus writes into
    std::mt19937 rng{std::random_device{}()};
    long long start = nowNs();
};

// Nanoseconds one character of the module takes on the line.
long long charNs(const Module &m)
{
    return m.charHalfBits() * 1000000000LL / (2LL * m.rate());
}

// Silence that ends a request: 3.5 characters, at least 1.75 ms above 19200 baud.
long long gapNs(const Module &m)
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
        // Raw at the first module's rate, for clients that do not set the line.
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
            // A module at another rate hears only noise.
            const auto heard = std::find_if(modules.begin(), modules.end(),
                                            [&](const auto &m) { return m->rate() == rate; });
            if (heard == modules.end()) {
                log({}, "noise at ", std::to_string(rate) + " baud: " + hex(buf, static_cast<size_t>(n)));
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
        std::vector<std::vector<Piece>> answers;
        long long pace = 0;
        for (auto &m : modules) {
            if (m->rate() != rate)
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
               pacing(m) + " replies " + std::to_string(m.replies);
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

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])))
            ++j;
        if (j > i)
            w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

bool parseChannel(const std::string &s, int &ch)
{
    long v;
    if (!parseInt(s, v) || v < 1 || v > Channels)
        return false;
    ch = static_cast<int>(v) - 1;
    return true;
}

std::string Module::command(const std::vector<std::string> &w, const std::string &line)
{
    const std::string &c = w[0];
    long a = 0, b = 0;
    int ch = 0;
    if (c == "get" && w.size() == 2 && parseInt(w[1], a)) {
        if (a < 0 || a >= MapSize || !rangeOf(static_cast<int>(a)))
            return "error unmapped register";
        refreshTemperatures();
        return std::to_string(reg(static_cast<int>(a)));
    }
    if (c == "set" && w.size() == 3 && parseInt(w[1], a) && parseInt(w[2], b)) {
        if (a < 0 || a >= MapSize || !rangeOf(static_cast<int>(a)))
            return "error unmapped register";
        if (b < -32768 || b > 65535)
            return "error value out of range";
        if (a >= RegTemp && a < RegTemp + Channels)
            tempBase[a - RegTemp] = static_cast<int16_t>(b);
        else if ((a == RegAddress && (b < 1 || b > 247)) || (a == RegBaud && (b < 0 || b >= BaudIndexCount)))
            return "error value out of range";
        else
            reg(static_cast<int>(a)) = static_cast<uint16_t>(b);
        return "ok";
    }
    if ((c == "fault" || c == "clear") && w.size() == 2 && parseChannel(w[1], ch)) {
        fault[ch] = c == "fault";
        return "ok";
    }
    if (c == "restart" && w.size() == 1) {
        restart();
        return "ok";
    }
    if (c == "mode" && w.size() >= 2) {
        const std::string &m = w[1];
        const bool arg = w.size() == 3 && parseInt(w[2], a) && a >= 0;
        if (m == "normal" && w.size() == 2)
            faults = Faults{};
        else if (m == "no-answer" && w.size() == 2)
            faults.noAnswer = true;
        else if (m == "bad-crc" && w.size() == 2)
            faults.badCrc = true;
        else if (m == "garbage" && w.size() == 2)
            faults.garbage = true;
        else if (m == "delay" && arg)
            faults.delayMs = a;
        else if (m == "split" && arg)
            faults.splitMs = a;
        else if (m == "flood" && arg)
            faults.flood = a;
        else
            return "error unknown mode";
        return "ok";
    }
    return "error unknown command: " + line;
}

std::string Line::command(const std::string &line)
{
    auto w = words(line);
    if (w.empty())
        return "error empty command";
    Module *m = modules.front().get();
    if (w[0] == "module") {
        long n = 0;
        if (w.size() < 3 || !parseInt(w[1], n) || n < 1 || n > static_cast<long>(modules.size()))
            return "error module takes N (1.." + std::to_string(modules.size()) + ") and a command";
        m = modules[n - 1].get();
        w.erase(w.begin(), w.begin() + 2);
    }
    if (w[0] == "status" && w.size() == 1)
        return status(*m);
    if (w[0] == "timing" && w.size() == 1)
        return "request-end-ns " + std::to_string(requestEnd) + " last-tx-ns " + std::to_string(lastTx);
    if (w[0] == "help")
        return "commands: [module N] get REG | set REG VALUE | fault CH | clear CH | restart | status | "
               "mode normal|no-answer|bad-crc|garbage|delay MS|split MS|flood N ; timing | hangup | quit";
    return m->command(w, line);
}

const char *Usage = R"(usage: tq84-sim --link PATH [options]

A simulated TQ84 eight-channel RTD module answering Modbus RTU (functions 03,
06 and 0x10) on a pseudo-terminal. PATH becomes a symbolic link to it, for
example $TQ84_PORT_DIR/COM3. When the line is ready one line is printed:
  ready PATH -> /dev/pts/N
The module answers requests for its own station and for station 0, always with
its own address, and only while the line is set to the module's own baud rate
(at another rate it hears noise and stays silent). Writes to the settings take
effect when 55 AA is written to register 0x0025 (restart); until then the
module keeps its old address and rate. Only the rate of the line is compared
with the module's: a pseudo-terminal carries no parity, and stop bits are not
checked. Unmapped registers, writes to read-only ones and unknown functions get
the standard exception reply; a setting outside its list (address 0 or above
247, baud index above 11, ...) gets ILLEGAL DATA VALUE. SIGTERM or SIGINT ends
it and removes the link.

Line:
  --link PATH          where to put the link to the pseudo-terminal (required)
  --wire-time          keep the pace of a real line (see "Wire time" below)
  --turnaround MS      on wire time, the module's pause between the end of a
                       request and the first bit of its reply, 0..10000
                       (default 5)
  --module OPTIONS     one module on the line; repeat it for several (see
                       "Several modules on one line" below)
  --verbose            log every request and reply in hex on stderr
  --help, --version    show this help or the version and exit

Module (without --module: the one module; with it: the defaults of each):
  --address N          station address, 1..247 (default 1)
  --baud-index N       baud-rate index 0..11 (default 5): 300 600 1200 2400
                       4800 9600 19200 38400 43000 56000 57600 115200
                       (0 and 1, shown as unsupported by the tool, are 300/600)
  --stop-index N       stop-bits index, 0..2: 1, 1.5, 2 (default 0)
  --parity-index N     parity index, 0..2 (default 0)
  --sensor N           sensor type, 0 PT100, 1 PT1000 (default 0)
  --id N               random ID register, 0..65535 (default: drawn at start)
  --temp CH=DEG        temperature of channel CH (1..8) in degrees, e.g. 1=25.3
  --offset CH=DEG      offset correction of channel CH in degrees, e.g. 2=-0.5
  --fault CH           channel CH reads the fault marker 0xF800 (repeatable)
  --no-drift           temperatures stay exactly as set (default: they drift
                       by up to 0.3 degrees over a minute)

Faults of a module (also switchable at run time, see "mode" below):
  --no-answer          never answer
  --delay MS           wait MS milliseconds before answering
  --bad-crc            answer with a corrupted CRC
  --garbage            answer with 1..16 random bytes
  --split MS           send the reply in two pieces, MS milliseconds apart
  --flood N            answer the next request with N random bytes
  --hangup-after N     200 ms after the Nth reply close the line and remove
                       the link, as when an adapter is unplugged; prints
                       "hangup" and exits

Wire time:
  Without --wire-time the line costs nothing: a request counts as ended once
  5 ms (at least 3.5 characters of 11 bits) passed without a byte, and the
  reply goes out in one write. With it, every character costs its time at the
  module's rate and character size (10 bits at 8N1, 11 with parity or two
  stop bits, from its stop-bits and parity settings: a pseudo-terminal drops
  the parity its far end sets): a request is received only when its last
  byte would have arrived, it counts as ended after 3.5 characters of silence
  (at least 1.75 ms above 19200 baud), the module then waits its turnaround,
  and the reply is written a character at a time, each once its last bit
  would have arrived. A delay or split of the reply adds to that.

Several modules on one line:
  Each --module OPTIONS puts one module on the same pseudo-terminal, as on an
  RS-485 bus; the module options given outside are the defaults of every one.
  OPTIONS is a comma-separated list of module options and faults above, without
  their dashes, a value after "=":
    --module address=1 --module address=2,baud-index=2,fault=6,temp=1=18.5
  Each module answers requests for its own station at its own rate; the line
  starts at the first module's rate. A request for station 0 is answered by
  every module that hears it, at once: on a real bus that is a collision. The
  line then carries one burst, the replies ANDed byte by byte (a bit any
  driver pulls low reads low), and a mix that would still pass the CRC gets
  its last byte corrupted: only identical replies come through intact.

Control channel: one command a line on stdin, one answer line on stdout
("ok", a value, or "error ..."); REG and VALUE take decimal or 0x hex.
  get REG              the register as a read would return it (unsigned decimal)
  set REG VALUE        store VALUE in REG (for 0x0028..0x002F: the channel's
                       temperature in tenths before offset and drift)
  fault CH / clear CH  put channel CH into / out of fault
  restart              apply the written settings, as 55 AA to 0x0025 does
  status               address, baud index and rate, the line's rate, the
                       modules on the line, collisions so far, the pacing
                       ("wire-time off", or "wire-time on" with the character
                       size in bits, its time and the end-of-request gap in
                       microseconds and the turnaround), replies
  mode normal          clear every fault, the hang-up count included
  mode no-answer | bad-crc | garbage | delay MS | split MS | flood N
                       add that fault to those in force
  timing               when the last request counted as ended and when the
                       last byte went out, in nanoseconds of CLOCK_MONOTONIC
                       (0 before any), for timing a client from outside
  module N COMMAND     any command above for the Nth module of the line (in
                       the order of --module); without it, for the first
  hangup               close the line now (prints "hangup", exits)
  quit                 end, removing the link
End of input on stdin is not an end: the module keeps running.
)";

bool parseChannelValue(const char *arg, int &ch, long &tenths)
{
    std::string s(arg);
    auto eq = s.find('=');
    return eq != std::string::npos && parseChannel(s.substr(0, eq), ch) &&
           parseTenths(s.substr(eq + 1), tenths);
}

// The options of one module, by name without dashes. The value is null when
// none was given. Returns "" when taken, an error text otherwise; unknown
// names return "unknown".
struct NumberOption {
    const char *name;
    long *(*target)(ModuleConfig &);
    long lo, hi;
    const char *takes;
};
const NumberOption NumberOptions[] = {
    {"address", [](ModuleConfig &c) { return &c.address; }, 1, 247, "1..247"},
    {"baud-index", [](ModuleConfig &c) { return &c.baudIndex; }, 0, BaudIndexCount - 1, "0..11"},
    {"stop-index", [](ModuleConfig &c) { return &c.stopIndex; }, 0, 2, "0..2"},
    {"parity-index", [](ModuleConfig &c) { return &c.parityIndex; }, 0, 2, "0..2"},
    {"sensor", [](ModuleConfig &c) { return &c.sensor; }, 0, 1, "0..1"},
    {"id", [](ModuleConfig &c) { return &c.id; }, 0, 65535, "0..65535"},
    {"delay", [](ModuleConfig &c) { return &c.faults.delayMs; }, 0, 600000, "milliseconds"},
    {"split", [](ModuleConfig &c) { return &c.faults.splitMs; }, 0, 600000, "milliseconds"},
    {"flood", [](ModuleConfig &c) { return &c.faults.flood; }, 0, 100000000, "a byte count"},
    {"hangup-after", [](ModuleConfig &c) { return &c.faults.hangupAfter; }, 1, 1000000000, "a reply count"},
};
struct FlagOption {
    const char *name;
    bool *(*target)(ModuleConfig &);
    bool value;
};
const FlagOption FlagOptions[] = {
    {"no-drift", [](ModuleConfig &c) { return &c.drift; }, false},
    {"no-answer", [](ModuleConfig &c) { return &c.faults.noAnswer; }, true},
    {"bad-crc", [](ModuleConfig &c) { return &c.faults.badCrc; }, true},
    {"garbage", [](ModuleConfig &c) { return &c.faults.garbage; }, true},
};

// Returns 0 when taken, 1 when name is no module option, 2 on a bad value
// (why in err). takesValue tells whether the option consumed value.
int moduleOption(ModuleConfig &c, const std::string &name, const char *value, bool &takesValue,
                 std::string &err)
{
    for (const NumberOption &n : NumberOptions) {
        if (name != n.name)
            continue;
        takesValue = true;
        long &out = *n.target(c);
        if (!value || !parseInt(value, out) || out < n.lo || out > n.hi) {
            err = name + " takes " + n.takes;
            return 2;
        }
        return 0;
    }
    for (const FlagOption &f : FlagOptions) {
        if (name != f.name)
            continue;
        takesValue = false;
        *f.target(c) = f.value;
        return 0;
    }
    int ch = 0;
    long t = 0;
    if (name == "temp" || name == "offset") {
        takesValue = true;
        if (!value || !parseChannelValue(value, ch, t)) {
            err = name + " takes CH=DEGREES, CH 1..8";
            return 2;
        }
        (name == "temp" ? c.temp : c.offset)[ch] = t;
        return 0;
    }
    if (name == "fault") {
        takesValue = true;
        if (!value || !parseChannel(value, ch)) {
            err = "fault takes a channel 1..8";
            return 2;
        }
        c.fault[ch] = true;
        return 0;
    }
    return 1;
}

// "address=2,fault=6,no-answer" over the defaults.
bool moduleOptions(ModuleConfig &c, const std::string &list, std::string &err)
{
    size_t i = 0;
    do {
        const size_t comma = std::min(list.find(',', i), list.size());
        const std::string item = list.substr(i, comma - i);
        i = comma + 1;
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        bool takesValue = false;
        const int r =
            moduleOption(c, name, eq == std::string::npos ? nullptr : value.c_str(), takesValue, err);
        if (r == 1 || (r == 0 && !takesValue && eq != std::string::npos)) {
            err = "--module: no module option \"" + item + "\" in " + list;
            return false;
        }
        if (r == 2) {
            err = "--module " + list + ": " + err;
            return false;
        }
    } while (i <= list.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Line line;
    ModuleConfig defaults;
    std::vector<std::string> moduleLists;

    auto bad = [](const std::string &what) {
        std::fprintf(stderr, "tq84-sim: %s (see --help)\n", what.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (o == "--help" || o == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (o == "--version") {
            std::puts("tq84-sim " TQ84_VERSION);
            return 0;
        } else if (o == "--link" && v) {
            line.link = v;
            ++i;
        } else if (o == "--module" && v) {
            moduleLists.push_back(v);
            ++i;
        } else if (o == "--turnaround") {
            long ms = 0;
            if (!v || !parseInt(v, ms) || ms < 0 || ms > 10000)
                return bad("--turnaround takes milliseconds, 0..10000");
            line.turnaroundMs = ms;
            ++i;
        } else if (o == "--wire-time") {
            line.wireTime = true;
        } else if (o == "--verbose") {
            g_verbose = true;
        } else {
            bool takesValue = false;
            std::string err;
            const int r = o.rfind("--", 0) == 0 ? moduleOption(defaults, o.substr(2), v, takesValue, err) : 1;
            if (r == 1)
                return bad("unknown or incomplete option " + o);
            if (r == 2)
                return bad("--" + err);
            if (takesValue)
                ++i;
        }
    }
    if (line.link.empty())
        return bad("--link PATH is required");
    std::vector<ModuleConfig> configs;
    for (const std::string &s : moduleLists) {
        ModuleConfig c = defaults;
        std::string err;
        if (!moduleOptions(c, s, err))
            return bad(err);
        configs.push_back(c);
    }
    if (configs.empty())
        configs.push_back(defaults);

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

    bool stdinOpen = true;
    std::string cmd;
    while (!g_stop) {
        pollfd fds[3] = {{g_sigPipe[0], POLLIN, 0}, {line.fd(), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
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
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char buf[1024];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                stdinOpen = false;
            } else {
                cmd.append(buf, static_cast<size_t>(n));
                size_t nl;
                bool done = false;
                while (!done && (nl = cmd.find('\n')) != std::string::npos) {
                    std::string l = cmd.substr(0, nl);
                    cmd.erase(0, nl + 1);
                    if (!l.empty() && l.back() == '\r')
                        l.pop_back();
                    const auto w = words(l);
                    if (w.size() == 1 && w[0] == "quit") {
                        std::printf("ok\n");
                        done = true;
                    } else if (w.size() == 1 && w[0] == "hangup") {
                        line.hangup();
                        done = true;
                    } else if (!w.empty()) {
                        std::printf("%s\n", line.command(l).c_str());
                    }
                }
                if (done)
                    break;
            }
        }
    }
    line.closeLine();
    return 0;
}

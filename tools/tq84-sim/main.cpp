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

#include "LineRate.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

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
constexpr unsigned BaudOfIndex[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 43000, 56000, 57600, 115200};
constexpr int BaudIndexCount = sizeof BaudOfIndex / sizeof BaudOfIndex[0];

// Fixed content of the probe block: "TQ", model 84, 8 channels, firmware 1.0.
constexpr uint16_t ProbeBlock[ProbeCount] = {0x5451, 0x0084, 0x0008, 0x0100, 0x0000};

enum Access { None = 0, Read = 1, Write = 2 };

struct Range
{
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

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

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

struct Faults
{
    bool noAnswer = false;
    bool badCrc = false;
    bool garbage = false;
    long delayMs = 0;
    long splitMs = 0;
    long flood = 0; // bytes for the next request only
    long hangupAfter = 0;
};

struct Pending
{
    long long due;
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

class Sim
{
public:
    std::string link;
    bool verbose = false;
    bool drift = true;
    Faults faults;

    // Settings the module answers with; the registers hold what was written,
    // which takes effect at the next restart.
    int activeAddress = 1;
    int activeBaudIndex = 5;

    long tempBase[Channels] = {235, 241, 228, 250, 262, 219, 244, 231};
    bool fault[Channels] = {};

    modbus_mapping_t *map = nullptr;
    modbus_t *ctx = nullptr;
    int lib = -1;  // our end of the socket pair libmodbus writes into
    int master = -1;
    int slave = -1; // kept open so the line outlives the tool closing its end
    std::string slaveName;

    Bytes rx;
    long long rxLast = 0;
    std::deque<Pending> out;
    long replies = 0;
    long long lastTx = 0;
    static constexpr long HangupGraceMs = 200;
    std::mt19937 rng{std::random_device{}()};
    long long start = nowMs();

    ~Sim() { closeLine(); }

    uint16_t &reg(int r) { return map->tab_registers[r]; }

    void log(const char *fmt, const std::string &s = {})
    {
        if (verbose)
            std::fprintf(stderr, "tq84-sim: %s%s\n", fmt, s.c_str());
    }

    bool init(int address, int baudIndex, int stopIndex, int parityIndex, int sensor, long id)
    {
        map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, MapSize, 0, 0);
        if (!map)
            return false;
        for (int i = 0; i < ProbeCount; ++i)
            reg(RegProbe + i) = ProbeBlock[i];
        reg(RegAddress) = activeAddress = address;
        reg(RegBaud) = activeBaudIndex = baudIndex;
        reg(RegId) = static_cast<uint16_t>(id);
        reg(RegStop) = stopIndex;
        reg(RegParity) = parityIndex;
        reg(RegSensor) = sensor;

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
        return openLine();
    }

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
        // Raw at the module's own rate, for clients that do not set the line.
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        speed_t sp = B9600;
        switch (BaudOfIndex[activeBaudIndex]) {
        case 300: sp = B300; break;
        case 600: sp = B600; break;
        case 1200: sp = B1200; break;
        case 2400: sp = B2400; break;
        case 4800: sp = B4800; break;
        case 19200: sp = B19200; break;
        case 38400: sp = B38400; break;
        case 57600: sp = B57600; break;
        case 115200: sp = B115200; break;
        default: break;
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

    uint16_t temperature(int ch)
    {
        if (fault[ch])
            return FaultMarker;
        long v = tempBase[ch] + static_cast<int16_t>(reg(RegOffset + ch));
        if (drift) {
            // About +-0.3 degrees over a minute, each channel in its own phase.
            double t = (nowMs() - start) / 60000.0;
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
        log("restart: address ", std::to_string(activeAddress) + ", " +
                                     std::to_string(BaudOfIndex[activeBaudIndex]) + " baud");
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
        if (fc == 0x10 && (f.size() < 9 || count < 1 || count > 123 || f[6] != count * 2 ||
                           f.size() != 9u + f[6]))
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

    void handleFrame(Bytes f)
    {
        log("rx ", hex(f.data(), f.size()));
        if (!crcOk(f)) {
            log("ignored: bad CRC");
            return;
        }
        // libmodbus keeps quiet on broadcasts and only serves its own slave id,
        // but this module answers station 0 too, with its own address: so the
        // address byte is ours before libmodbus sees the request.
        if (f[0] != 0 && f[0] != activeAddress) {
            log("ignored: for station ", std::to_string(f[0]));
            return;
        }
        f[0] = static_cast<uint8_t>(activeAddress);
        modbus_set_slave(ctx, activeAddress);
        refreshTemperatures();

        const int exc = check(f);
        bool doRestart = false;
        if (exc) {
            modbus_reply_exception(ctx, f.data(), exc);
        } else {
            doRestart = f[1] == 0x06 && (f[2] << 8 | f[3]) == RegRestart && (f[4] << 8 | f[5]) == RestartMagic;
            modbus_reply(ctx, f.data(), static_cast<int>(f.size()), map);
        }
        Bytes reply;
        uint8_t buf[512];
        for (ssize_t n; (n = read(lib, buf, sizeof buf)) > 0;)
            reply.insert(reply.end(), buf, buf + n);
        // Written back into the map by libmodbus: keep the fixed ones fixed.
        refreshTemperatures();
        send(std::move(reply));
        // The reply goes out before the module restarts, at the old settings.
        if (doRestart)
            restart();
    }

    void send(Bytes reply)
    {
        if (faults.noAnswer) {
            log("no answer (fault)");
            return;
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
        long long due = nowMs() + faults.delayMs;
        if (faults.splitMs > 0 && reply.size() > 1) {
            const size_t half = reply.size() / 2;
            out.push_back({due, Bytes(reply.begin(), reply.begin() + half)});
            out.push_back({due + faults.splitMs, Bytes(reply.begin() + half, reply.end())});
        } else {
            out.push_back({due, std::move(reply)});
        }
        ++replies;
    }

    // Writes what is due; false when the line was hung up.
    bool flushOut()
    {
        while (!out.empty() && out.front().due <= nowMs()) {
            Bytes &b = out.front().bytes;
            ssize_t n = write(master, b.data(), b.size());
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            log("tx ", hex(b.data(), static_cast<size_t>(n)));
            lastTx = nowMs();
            if (static_cast<size_t>(n) < b.size()) {
                b.erase(b.begin(), b.begin() + n);
                return true;
            }
            out.pop_front();
        }
        // Hang up only once the last reply had time to be read: closing the
        // master drops whatever the far end has not read yet.
        if (out.empty() && faults.hangupAfter > 0 && replies >= faults.hangupAfter &&
            nowMs() - lastTx >= HangupGraceMs)
            return false;
        return true;
    }

    void readLine()
    {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) {
            // A module at another rate hears only noise.
            const unsigned rate = LineRate(master);
            if (rate != BaudOfIndex[activeBaudIndex]) {
                log("noise at ", std::to_string(rate) + " baud: " + hex(buf, static_cast<size_t>(n)));
                continue;
            }
            rx.insert(rx.end(), buf, buf + n);
            rxLast = nowMs();
        }
    }

    // Silence of 3.5 characters ends a frame, but at least 5 ms since the
    // pseudo-terminal hands data over in lumps.
    long gapMs() const
    {
        long g = std::lround(3.5 * 11 * 1000.0 / BaudOfIndex[activeBaudIndex]) + 1;
        return g < 5 ? 5 : g;
    }

    void hangup()
    {
        log("hang-up");
        closeLine();
        std::printf("hangup\n");
        std::fflush(stdout);
    }

    std::string command(const std::string &line);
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

std::string Sim::command(const std::string &line)
{
    const auto w = words(line);
    if (w.empty())
        return "error empty command";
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
    if (c == "status" && w.size() == 1)
        return "address " + std::to_string(activeAddress) + " baud-index " + std::to_string(activeBaudIndex) +
               " baud " + std::to_string(BaudOfIndex[activeBaudIndex]) + " line " +
               std::to_string(master >= 0 ? LineRate(master) : 0) + " replies " + std::to_string(replies);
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
    if (c == "help")
        return "commands: get REG | set REG VALUE | fault CH | clear CH | restart | status | "
               "mode normal|no-answer|bad-crc|garbage|delay MS|split MS|flood N | hangup | quit";
    return "error unknown command: " + line;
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

Module:
  --link PATH          where to put the link to the pseudo-terminal (required)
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
  --verbose            log every request and reply in hex on stderr
  --help, --version    show this help or the version and exit

Faults (also switchable at run time, see "mode" below):
  --no-answer          never answer
  --delay MS           wait MS milliseconds before answering
  --bad-crc            answer with a corrupted CRC
  --garbage            answer with 1..16 random bytes
  --split MS           send the reply in two pieces, MS milliseconds apart
  --flood N            answer the next request with N random bytes
  --hangup-after N     200 ms after the Nth reply close the line and remove
                       the link, as when an adapter is unplugged; prints
                       "hangup" and exits

Control channel: one command a line on stdin, one answer line on stdout
("ok", a value, or "error ..."); REG and VALUE take decimal or 0x hex.
  get REG              the register as a read would return it (unsigned decimal)
  set REG VALUE        store VALUE in REG (for 0x0028..0x002F: the channel's
                       temperature in tenths before offset and drift)
  fault CH / clear CH  put channel CH into / out of fault
  restart              apply the written settings, as 55 AA to 0x0025 does
  status               address, baud index and rate, the line's rate, replies
  mode normal          clear every fault, the hang-up count included
  mode no-answer | bad-crc | garbage | delay MS | split MS | flood N
                       add that fault to those in force
  hangup               close the line now (prints "hangup", exits)
  quit                 end, removing the link
End of input on stdin is not an end: the module keeps running.
)";

bool parseChannelValue(const char *arg, int &ch, long &tenths)
{
    std::string s(arg);
    auto eq = s.find('=');
    return eq != std::string::npos && parseChannel(s.substr(0, eq), ch) && parseTenths(s.substr(eq + 1), tenths);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Sim sim;
    long address = 1, baudIndex = 5, stopIndex = 0, parityIndex = 0, sensor = 0;
    long id = static_cast<long>(std::random_device{}() & 0xFFFF);
    long offsets[Channels] = {};

    auto bad = [](const std::string &what) {
        std::fprintf(stderr, "tq84-sim: %s (see --help)\n", what.c_str());
        return 2;
    };
    struct NumberOption
    {
        const char *name;
        long *target;
        long lo, hi;
        const char *takes;
    };
    const NumberOption numberOptions[] = {
        {"--address", &address, 1, 247, "1..247"},
        {"--baud-index", &baudIndex, 0, BaudIndexCount - 1, "0..11"},
        {"--stop-index", &stopIndex, 0, 2, "0..2"},
        {"--parity-index", &parityIndex, 0, 2, "0..2"},
        {"--sensor", &sensor, 0, 1, "0..1"},
        {"--id", &id, 0, 65535, "0..65535"},
        {"--delay", &sim.faults.delayMs, 0, 600000, "milliseconds"},
        {"--split", &sim.faults.splitMs, 0, 600000, "milliseconds"},
        {"--flood", &sim.faults.flood, 0, 100000000, "a byte count"},
        {"--hangup-after", &sim.faults.hangupAfter, 1, 1000000000, "a reply count"},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        const NumberOption *number = nullptr;
        for (const NumberOption &n : numberOptions)
            if (o == n.name)
                number = &n;
        if (number) {
            long &out = *number->target;
            if (!v || !parseInt(v, out) || out < number->lo || out > number->hi)
                return bad(o + " takes " + number->takes);
            ++i;
            continue;
        }
        int ch = 0;
        long t = 0;
        if (o == "--help" || o == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (o == "--version") {
            std::puts("tq84-sim " TQ84_VERSION);
            return 0;
        } else if (o == "--link" && v) {
            sim.link = v;
            ++i;
        } else if (o == "--temp" || o == "--offset") {
            if (!v || !parseChannelValue(v, ch, t))
                return bad(o + " takes CH=DEGREES, CH 1..8");
            (o == "--temp" ? sim.tempBase : offsets)[ch] = t;
            ++i;
        } else if (o == "--fault") {
            if (!v || !parseChannel(v, ch))
                return bad("--fault takes a channel 1..8");
            sim.fault[ch] = true;
            ++i;
        } else if (o == "--no-drift") {
            sim.drift = false;
        } else if (o == "--verbose") {
            sim.verbose = true;
        } else if (o == "--no-answer") {
            sim.faults.noAnswer = true;
        } else if (o == "--bad-crc") {
            sim.faults.badCrc = true;
        } else if (o == "--garbage") {
            sim.faults.garbage = true;
        } else {
            return bad("unknown or incomplete option " + o);
        }
    }
    if (sim.link.empty())
        return bad("--link PATH is required");

    if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!sim.init(static_cast<int>(address), static_cast<int>(baudIndex), static_cast<int>(stopIndex),
                  static_cast<int>(parityIndex), static_cast<int>(sensor), id)) {
        std::fprintf(stderr, "tq84-sim: cannot set up the line: %s\n", std::strerror(errno));
        return 1;
    }
    for (int ch = 0; ch < Channels; ++ch)
        sim.reg(RegOffset + ch) = static_cast<uint16_t>(static_cast<int16_t>(offsets[ch]));

    std::printf("ready %s -> %s\n", sim.link.c_str(), sim.slaveName.c_str());

    bool stdinOpen = true;
    std::string cmd;
    while (!g_stop) {
        pollfd fds[3] = {{g_sigPipe[0], POLLIN, 0}, {sim.master, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        long long now = nowMs();
        long long wake = -1;
        if (!sim.rx.empty())
            wake = sim.rxLast + sim.gapMs();
        if (sim.out.empty() && sim.faults.hangupAfter > 0 && sim.replies >= sim.faults.hangupAfter) {
            const long long at = sim.lastTx + Sim::HangupGraceMs;
            if (wake < 0 || at < wake)
                wake = at;
        }
        if (!sim.out.empty()) {
            if (sim.out.front().due <= now)
                fds[1].events |= POLLOUT;
            else if (wake < 0 || sim.out.front().due < wake)
                wake = sim.out.front().due;
        }
        int timeout = wake < 0 ? -1 : static_cast<int>(wake > now ? wake - now : 0);
        if (poll(fds, 3, timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN)
            sim.readLine();
        if (!sim.rx.empty() && nowMs() - sim.rxLast >= sim.gapMs()) {
            Bytes f;
            f.swap(sim.rx);
            sim.handleFrame(std::move(f));
        }
        if (!sim.flushOut()) {
            sim.hangup();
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
                    std::string line = cmd.substr(0, nl);
                    cmd.erase(0, nl + 1);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    const auto w = words(line);
                    if (w.size() == 1 && w[0] == "quit") {
                        std::printf("ok\n");
                        done = true;
                    } else if (w.size() == 1 && w[0] == "hangup") {
                        sim.hangup();
                        done = true;
                    } else if (!w.empty()) {
                        std::printf("%s\n", sim.command(line).c_str());
                    }
                }
                if (done)
                    break;
            }
        }
    }
    sim.closeLine();
    if (sim.ctx) {
        modbus_close(sim.ctx);
        modbus_free(sim.ctx);
    }
    if (sim.map)
        modbus_mapping_free(sim.map);
    return 0;
}

/*
 * Turns the command line into the settings of the line and one ModuleConfig for each module on it.
 * Options of the line itself are stored as they are met, while module options go through one
 * lookup that writes into a given config. That lookup serves both the plain options, which fill
 * the defaults, and the items of each --module list, which are laid over a copy of them. The lists
 * are therefore kept as text until the whole command line has been read. Error texts start at the
 * lookup, and each caller puts its own context in front.
 */
#include "Options.h"

#include <cstdio>
#include <string>

namespace sim {

namespace {

// Printed as it stands by --help. The ranges and defaults in it are written by hand, so a change
// to the option tables, the checks below or the defaults in ModuleConfig has to be repeated here.
constexpr const char *Usage = R"(usage: tq84-sim --link PATH [options]

A simulated TQ84 eight-channel RTD module answering Modbus RTU (functions 03,
06 and 0x10) on a pseudo-terminal. PATH becomes a symbolic link to it, for
example $TQ84_PORT_DIR/COM3. When the line is ready one line is printed:
  ready PATH -> /dev/pts/N
The module answers requests for its own station and for station 0, always with
its own address, and only while the line is set to the module's own baud rate
and stop bits (1.5 as 2, which is how a serial port runs them; at another rate
or stop bits it hears noise and stays silent). The parity is not compared: a
pseudo-terminal carries none. Writes to the settings take effect when 55 AA is
written to register 0x0025 (restart); until then the module keeps its old
address, rate and stop bits. Unmapped registers, writes to read-only ones and
unknown functions get the standard exception reply; a setting outside its list (address 0 or above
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
  --noise DEG          each reading is off by up to DEG either way, drawn
                       anew every time (default 0)
  --settle MS          a new offset reaches the reading over MS milliseconds,
                       in a straight line from the one before (default 0: at
                       once), as a probe and filter take their time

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
  --stuck REG          writes to register REG are answered but not kept, so
                       the read-back differs
  --silent-after-writes N
                       once it answered N writes (06, 0x10) the module answers
                       nothing more, though it still takes every write it
                       hears, as when its driver fails: the read-back after
                       the Nth write and any later write get no reply
  --echo-station       replies carry the station byte of the request, 0 for
                       station 0, as a pymodbus server's do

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
  connect N | all      only the Nth module is on the line, the others are
                       unplugged (they hear and say nothing; their status
                       ends in "disconnected"), as when a technician swaps
                       modules on the bench; all: every one again
  hangup               close the line now (prints "hangup", exits)
  quit                 end, removing the link
End of input on stdin is not an end: the module keeps running.
)";

// Splits at the first "=", so "1=25.3" gives channel text "1" and 253 tenths. The callers use ch
// directly as an array index.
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
    // Compared whole, without the leading dashes, so abbreviations are not accepted.
    const char *name;
    // Gives the field inside whichever config is passed in, so one table serves the defaults as
    // well as each module's own copy.
    long *(*target)(ModuleConfig &);
    // Both ends are allowed values.
    long lo, hi;
    // Completes the error text "NAME takes ...", so it has to agree with lo and hi.
    const char *takes;
};
// The upper bounds of baud-index and stuck keep later array accesses in range: Module looks up its
// rate by the one and reads a register by the other. hangup-after and silent-after-writes start at
// 1 because 0 in those fields means the fault is off. The -1 that id and stuck hold by default
// lies outside their ranges, so it can only come from leaving the option out.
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
    {"silent-after-writes", [](ModuleConfig &c) { return &c.faults.silentAfterWrites; }, 1, 1000000000,
     "a write count"},
    {"settle", [](ModuleConfig &c) { return &c.settleMs; }, 0, 600000, "milliseconds"},
    {"stuck", [](ModuleConfig &c) { return &c.stuck; }, 0, MapSize - 1, "a register address"},
};
// An option that takes no value: its presence stores a fixed one.
struct FlagOption {
    const char *name;
    bool *(*target)(ModuleConfig &);
    // What to store, since not every flag switches something on: no-drift puts false into drift,
    // which starts as true.
    bool value;
};
// No entry undoes another, so a flag given as a default holds for every module and a --module list
// cannot take it back.
const FlagOption FlagOptions[] = {
    {"no-drift", [](ModuleConfig &c) { return &c.drift; }, false},
    {"no-answer", [](ModuleConfig &c) { return &c.faults.noAnswer; }, true},
    {"bad-crc", [](ModuleConfig &c) { return &c.faults.badCrc; }, true},
    {"garbage", [](ModuleConfig &c) { return &c.faults.garbage; }, true},
    {"echo-station", [](ModuleConfig &c) { return &c.echoStation; }, true},
};

// Returns 0 when taken, 1 when name is no module option, 2 on a bad value
// (why in err). takesValue tells whether the option consumed value.
int moduleOption(ModuleConfig &c, const std::string &name, const char *value, bool &takesValue,
                 std::string &err)
{
    // The names in the two tables are tried first, then the options whose value needs parsing of
    // its own.
    for (const NumberOption &n : NumberOptions) {
        if (name != n.name)
            continue;
        takesValue = true;
        // A reference to the field itself, so parsing writes straight into the config. An address
        // of 300 is already stored when the range check refuses it, which is why a caller must
        // give up on the config after a 2.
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
        // Lets the command line leave the next argument alone, and lets a --module list refuse an
        // item such as "no-drift=1".
        takesValue = false;
        *f.target(c) = f.value;
        return 0;
    }
    int ch = 0;
    long t = 0;
    // Both fields hold tenths of a degree, so "2=-0.5" stores -5. Giving the same channel again
    // replaces the earlier value.
    if (name == "temp" || name == "offset") {
        takesValue = true;
        if (!value || !parseChannelValue(value, ch, t)) {
            err = name + " takes CH=DEGREES, CH 1..8";
            return 2;
        }
        (name == "temp" ? c.temp : c.offset)[ch] = t;
        return 0;
    }
    if (name == "noise") {
        takesValue = true;
        // The limits are in tenths: 1000 is the 100 degrees of the message.
        if (!value || !parseTenths(value, t) || t < 0 || t > 1000) {
            err = "noise takes degrees, 0 ... 100";
            return 2;
        }
        c.noise = t;
        return 0;
    }
    if (name == "fault") {
        takesValue = true;
        if (!value || !parseChannel(value, ch)) {
            err = "fault takes a channel 1..8";
            return 2;
        }
        // Only ever set here, so repeated options add up, and a channel faulted in the defaults
        // stays faulted in each module.
        c.fault[ch] = true;
        return 0;
    }
    // Neither the config nor err has been touched, so the caller words the message for an unknown
    // name.
    return 1;
}

// "address=2,fault=6,no-answer" over the defaults.
bool moduleOptions(ModuleConfig &c, const std::string &list, std::string &err)
{
    size_t i = 0;
    // The body runs at least once, so an empty list yields one empty item, which is refused as an
    // unknown option instead of passing as a module with plain defaults.
    do {
        // With no comma left, find gives npos, the largest size_t, and the minimum becomes the end
        // of the list.
        const size_t comma = std::min(list.find(',', i), list.size());
        const std::string item = list.substr(i, comma - i);
        i = comma + 1;
        // Only the first "=" separates name and value: "temp=1=18.5" gives the name "temp" and the
        // value "1=18.5", which is split again as channel and degrees.
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        bool takesValue = false;
        // A null value stands for an item without "=", as opposed to one with nothing after it.
        // Items are applied from left to right, so a later one for the same field wins.
        const int r =
            moduleOption(c, name, eq == std::string::npos ? nullptr : value.c_str(), takesValue, err);
        // A flag with a value counts as unknown too, although moduleOption has taken it by then;
        // the config is given up with the error.
        if (r == 1 || (r == 0 && !takesValue && eq != std::string::npos)) {
            err = "--module: no module option \"" + item + "\" in " + list;
            return false;
        }
        // The list goes in front to show which module is meant, as in "--module address=300:
        // address takes 1..247".
        if (r == 2) {
            err = "--module " + list + ": " + err;
            return false;
        }
    } while (i <= list.size());
    return true;
}

} // namespace

// Returns -1 when the program is to go on, with at least one config added; 0 after help or version
// was printed; 2 after an error was reported on stderr.
int ReadCommandLine(int argc, char **argv, Line &line, std::vector<ModuleConfig> &configs)
{
    ModuleConfig defaults;
    std::vector<std::string> moduleLists;

    // Returns the error code so that a check can report and leave in one statement.
    auto bad = [](const std::string &what) {
        std::fprintf(stderr, "tq84-sim: %s (see --help)\n", what.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string o = argv[i];
        // A look at the next argument, null at the end. It is not consumed until a branch that
        // uses it advances i; otherwise it is read as an option in the next round.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Acts at once: what follows on the command line is no longer looked at, and a missing
        // --link does not matter.
        if (o == "--help" || o == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (o == "--version") {
            // Joined at compile time, so TQ84_VERSION has to be a string literal.
            std::puts("tq84-sim " TQ84_VERSION);
            return 0;
        } else if (o == "--link" && v) {
            // Without a following argument this does not match, and --link ends up in the last
            // branch, where no module option has that name: hence "unknown or incomplete" in the
            // message there.
            line.link = v;
            ++i;
        } else if (o == "--module" && v) {
            // Only stored for now, so module options to the right of --module still count as
            // defaults for it.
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
            // The rfind from position 0 tests for the leading dashes; a bare word such as
            // "address" is reported as unknown.
            const int r = o.rfind("--", 0) == 0 ? moduleOption(defaults, o.substr(2), v, takesValue, err) : 1;
            if (r == 1)
                return bad("unknown or incomplete option " + o);
            if (r == 2)
                return bad("--" + err);
            // After "--no-drift --verbose" the index must stay, or --verbose would be swallowed as
            // a value.
            if (takesValue)
                ++i;
        }
    }
    if (line.link.empty())
        return bad("--link PATH is required");
    for (const std::string &s : moduleLists) {
        // A fresh copy for each list keeps the settings of one module out of the next. The configs
        // keep the order of the --module options.
        ModuleConfig c = defaults;
        std::string err;
        if (!moduleOptions(c, s, err))
            return bad(err);
        configs.push_back(c);
    }
    // Without --module the defaults themselves describe the single module.
    if (configs.empty())
        configs.push_back(defaults);
    return -1;
}

} // namespace sim

#pragma once
// tq84ctl's frame: global options, the command table, exit statuses, and what
// every command needs (the line, the station rules, output in text or JSON).
//
// A command is one `const Command` in its own file, named in Commands.cpp.

#include "modbus/LineShare.h"
#include "modbus/Master.h"
#include "module/Client.h"
#include "platform/Expected.h"

#include <QCommandLineParser>
#include <QJsonObject>
#include <QStringList>
#include <QTextStream>

#include <functional>
#include <optional>
#include <span>

namespace cli {

// Exit statuses, as --help and the README list them.
enum Exit {
    Done = 0,
    BadUsage = 1,   // bad command line or bad value: nothing was sent
    NoAnswer = 2,   // no answer, or none that could be read
    Refused = 3,    // the module refused (an exception), or a read-back differs
    PortFailed = 4, // the port cannot be opened or was lost
    OutputFailed = 5, // the output could not be written: a full disk, a failing device
    Collided = 6,   // a broadcast went out, but the modules' replies collided
};
int ExitFor(const modbus::Result &r);
// The word of an exit status in JSON: "bad-usage", "no-answer", "refused",
// "port-error", "output-error", "collided"; "interrupted" for 128 + a signal.
QString ExitWord(int status);

struct OptionRow
{
    const char *names; // "restart" or "n,dry-run": comma separated
    const char *description;
    const char *valueName; // nullptr for a flag
    const char *defaultValue;
};

struct Invocation;

// The options of a program that shares the line it holds (serve, export).
inline constexpr OptionRow ListenOption{
    "listen",
    "Also serve the line as a Modbus TCP server on HOST:PORT (127.0.0.1:1502; 0.0.0.0:502 for every machine that "
    "reaches this one, which warns). Repeat it for several. Port 0 takes a free one.",
    "host:port", nullptr};
inline constexpr OptionRow AllowWritesOption{
    "allow-writes",
    "Take writes (functions 05, 06, 0F, 10, 16, 17) over TCP too. Without it they are refused with exception 01; "
    "the local socket takes them always.",
    nullptr, nullptr};
inline constexpr OptionRow MaxClientsOption{
    "max-clients", "Connections at once, over the local socket and every listener; more are closed at once.", "n",
    "32"};

// An option a command takes (a global one, or its own) but has no use for,
// unless another is given with it: refused with why, not ignored.
struct UnusedOption
{
    const char *name;   // "station"
    const char *unless; // the option that gives it a use, nullptr for none
    const char *why;    // the whole message
};

struct Command
{
    const char *name;
    const char *synopsis;    // the arguments after the name: "[CH ...]"
    const char *summary;     // one line for the command list
    const char *description; // what COMMAND --help adds: arguments, output
    std::span<const OptionRow> options;
    int (*run)(Invocation &);
    int minArgs = 0;  // positional arguments it takes
    int maxArgs = -1; // -1: any number
    bool stationList = false; // --station takes several: "1,2,5", "1-4"
    std::span<const UnusedOption> unused = {};
};

// Every command, in the order --help lists them.
std::span<const Command *const> Commands();
// The options every command takes, and the exit statuses as --help lists them
// ("Exit status:", then "  N  meaning" with continuation lines indented).
std::span<const OptionRow> GlobalOptions();
const char *ExitStatusText();
const Command *FindCommand(const QString &name);

struct Invocation
{
    const Command &command;
    QCommandLineParser &parser;
    QStringList args;           // positional arguments after the command name
    modbus::Line line;          // --port, --baud, --parity, --stop, --timeout, --retries
    std::optional<int> station; // --station when given
    bool json = false;
    bool broadcast = false;
    QTextStream &out;
    QTextStream &err;
    QList<int> stations{}; // --station of a command that takes several, in the order given

    bool isSet(const char *option) const { return parser.isSet(QLatin1String(option)); }
    QString value(const char *option) const { return parser.value(QLatin1String(option)); }

    // Says on standard error that a file's torn last row was cut off.
    void noteCutRow(const QString &path, qint64 bytes);
    // Prints "tq84ctl: why" (and the hint on a line of its own) on standard
    // error and returns status; under --json, when no document was printed
    // yet, also {"status", "error", "exit", "hint"} on standard output. word:
    // the status word, from status when empty.
    int fail(int status, const QString &why, const QString &word = {}, const QString &hint = {});
    // The same for a failed exchange; its status follows from the result.
    int fail(const modbus::Result &r, const QString &context = {});
    // A broadcast whose replies collided: said as such, status Collided.
    int collided(const QString &what);
    // Station 0 (every module answers, the one on the line does) unless given.
    int readStation() const { return station.value_or(0); }
    // A write needs --station, and station 0 --broadcast too (and is sent
    // once unless --retries); nullopt after printing why not (the caller
    // returns BadUsage).
    std::optional<int> writeStation();
    // Opens the line; Done, or the exit status after printing why not.
    int open(modbus::Master &master);
    // What --trace prints each frame with (empty without it); port: a name
    // before each line, for a command on several ports.
    modbus::Master::Trace tracer(const QString &port = {});
    // Opens the line and runs body with the module on it.
    int withClient(const std::function<int(tq84::Client &)> &body);
    // One JSON document on standard output.
    void printJson(const QJsonObject &doc);
    bool jsonPrinted = false;
    // open() takes the line itself (serve): a line another program shares
    // is refused, not gone through.
    bool holdLine = false;
    bool sharedSaid = false;
};

// --listen, --allow-writes and --max-clients into options; Done, or
// BadUsage after saying why.
int ReadShareOptions(Invocation &inv, modbus::ShareOptions &options);
// Where a started share serves: "shared on /run/lock/tq84..ttyUSB0, modbus
// tcp 127.0.0.1:1502 (reads only over TCP)".
QString SharedOnText(const modbus::LineShare &share, const modbus::ShareOptions &options);

// Flushes a stream: all of it written, or the reason it was not
// ("standard output: No space left on device").
platform::Expected<> Flush(QTextStream &stream, const QString &name);
// The modules' replies to a broadcast collided: a garbled frame, which is
// what several modules answering station 0 at once give.
bool BroadcastCollided(int station, const modbus::Result &r);
// The message for it.
QString CollidedText(const QString &what);

// The likely causes of no answer, said once: the rate, format and station
// tried, and the scan that finds the module.
QString NoAnswerHint(const Invocation &inv);

// fd is a pipe or socket whose reader has gone (| head ended): the next
// write to it fails.
bool ReaderGone(int fd);

// Whether fd is a terminal that takes cursor movement: not under TERM=dumb
// or without TERM.
bool CursorTerminal(int fd);

// Rows of cells in columns as wide as their widest cell, two spaces apart;
// the last column as it is.
void PrintColumns(QTextStream &out, const QList<QStringList> &rows);

// "1 request", "2 requests".
QString Counted(qint64 n, const char *one, const char *many = nullptr);

// The whole program: arguments without the program name; returns the exit status.
int Run(const QStringList &arguments, QTextStream &out, QTextStream &err);

// Whole numbers and ranges from min to max, separated by commas: "1,2,5",
// "1-16"; why not for anything else.
platform::Expected<QList<int>> ParseNumberList(const QString &text, int min, int max);

// Shared by the commands: a JSON number of degrees, null when empty.
QJsonValue DegreesJson(const std::optional<int> &tenths);

} // namespace cli

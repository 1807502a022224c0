#include "cli/Cli.h"

#include "codec/Numbers.h"
#include "modbus/LineShare.h"
#include "modbus/Ports.h"
#include "module/LineOptions.h"
#include "module/Map.h"
#include "platform/Files.h"

#include "codec/Module1.h"

#include <QDateTime>
#include <QIODevice>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace cli {

using modbus::Status;

namespace {

const OptionRow globalOptions[] = {
    {"p,port",
     "The port: a COM number as the window numbers them (4 or COM4: COM1-32 /dev/ttyS0-31, COM33-64 "
     "/dev/ttyUSB0-31, COM65-96 /dev/ttyACM0-31, or $TQ84_PORT_DIR/COM<n> when that is set), a device "
     "path (/dev/ttyUSB0, /dev/serial/by-id/...), or tcp://HOST[:PORT] for a Modbus TCP gateway (port 502 "
     "by default).",
     "port", nullptr},
    {"b,baud", "Line rate in baud.", "rate", tq84::DefaultBaud},
    {"parity", "Line parity: none, odd or even. A pseudo-terminal has none, whatever is asked.", "parity",
     tq84::DefaultParity},
    {"stop", "Stop bits: 1 or 2 (a module set to 1.5 is reached with 2).", "bits", tq84::DefaultStop},
    {"s,station",
     "The module's station, 0 ... 247. Reads default to 0, which the one module on the line answers "
     "(as the window's read-all does). Writes need it given. watch and log take several: 1,2,5 or 1-4.",
     "n", nullptr},
    {"broadcast",
     "Allow a write to station 0, which every module on the line obeys (with several of them their replies "
     "collide: exit status 6).",
     nullptr, nullptr},
    {"timeout",
     "Milliseconds allowed for each reply. Default: both frames' time on the line at this rate and format, "
     "plus 1000 ms for the module's turnaround and the adapter. After no answer or a garbled one the line "
     "is read until it has been quiet this long before anything else is sent; what came late is dropped "
     "and counted as late.",
     "ms", nullptr},
    {"rs485",
     "Direction control by the kernel's RS-485 mode, for a UART or adapter that has no automatic direction but "
     "whose driver has that mode: [rts-on-send|rts-after-send][,before=MS][,after=MS][,rx-during-tx] (the RTS "
     "level while a frame goes out, rts-on-send when left out; RTS set MS before the first bit and held MS "
     "after the last, 0 ... 100). Set at open, read back and checked, put back at close; a driver without the "
     "mode, or one that ignores part of it, is refused (exit status 4). Alone, --rs485 is rts-on-send.",
     "mode", nullptr},
    {"rts",
     "Direction control by this program, for a UART + transceiver with DE and /RE on RTS and no RS-485 mode: "
     "up|down[,before=US][,after=US]. RTS goes up (or down) US before each frame's first byte, stays until "
     "the last byte has left the UART and US more (0 ... 10000), then is released before the reply can start. "
     "A port without modem lines (a pseudo-terminal) is refused (exit status 4).",
     "level", nullptr},
    {"retries", "Further attempts after no answer or a garbled reply.", "n", "1"},
    {"json", "Print one JSON document on standard output instead of text.", nullptr, nullptr},
    {"v,trace",
     "Print every frame sent and received on standard error, with the time, as the window's monitor shows "
     "them.",
     nullptr, nullptr},
};

const char exitStatuses[] = "Exit status:\n"
                            "  0  done\n"
                            "  1  bad command line or bad value; nothing was sent\n"
                            "  2  no answer (or a garbled one: bad CRC, another station, a bad reply)\n"
                            "  3  the module refused (a Modbus exception), or a read-back differs\n"
                            "  4  the port cannot be opened or was lost (no such device, busy, permission "
                            "denied)\n"
                            "  5  the output could not be written (a full disk, a failing device, a reader gone): the "
                            "file and the\n"
                            "     reason are said, and nothing that failed is called saved; a write sends nothing more\n"
                            "  6  a broadcast was sent to every module on the line, but their replies "
                            "collided,\n"
                            "     so nothing could be read back: check each with --station N\n"
                            " 130 (128 + the signal) ended by Ctrl-C (143 SIGTERM, 129 SIGHUP), by the signal itself so\n"
                            "     that a shell script stops too; a write under way is finished first, nothing after it\n"
                            "     is sent, and what became of each write is said\n";

QCommandLineOption toOption(const OptionRow &row)
{
    QString description = QString::fromUtf8(row.description);
    if (row.defaultValue)
        description += QStringLiteral(" Default: %1.").arg(QLatin1String(row.defaultValue));
    QCommandLineOption o(QString::fromLatin1(row.names).split(u','), description);
    if (row.valueName)
        o.setValueName(QString::fromLatin1(row.valueName));
    if (row.defaultValue)
        o.setDefaultValue(QString::fromLatin1(row.defaultValue));
    return o;
}

// Option names that take a value, with their dashes: "-p", "--port", ...
QSet<QString> valueOptions()
{
    QSet<QString> names;
    auto add = [&](const OptionRow &row) {
        if (!row.valueName)
            return;
        for (const QString &n : QString::fromLatin1(row.names).split(u','))
            names << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
    };
    for (const OptionRow &s : globalOptions)
        add(s);
    for (const Command *c : Commands())
        for (const OptionRow &s : c->options)
            add(s);
    return names;
}

struct Split
{
    QStringList options;     // as given, values included
    QStringList positionals; // command name first
    QString error;
};

// Options first, then "--" and the positional arguments, so that a negative
// number ("set-offset 2 -0.5") is an argument and not a cluster of letters.
Split splitArguments(const QStringList &args)
{
    const QSet<QString> takesValue = valueOptions();
    Split s;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--")) {
            s.positionals << args.mid(i + 1);
            break;
        }
        const bool negativeNumber = a.size() > 1 && ((a[1] >= u'0' && a[1] <= u'9') || a[1] == u'.');
        if (a.startsWith(u'-') && a.size() > 1 && !negativeNumber) {
            s.options << a;
            if (takesValue.contains(a)) {
                if (i + 1 == args.size())
                    s.error = QStringLiteral("%1 needs a value").arg(a);
                else
                    s.options << args[++i];
            }
        } else {
            s.positionals << a;
        }
    }
    return s;
}

void addOptions(QCommandLineParser &p, std::span<const OptionRow> rows)
{
    for (const OptionRow &row : rows)
        p.addOption(toOption(row));
}

QString programHelp()
{
    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("tq84ctl: the TQ84 eight-channel RTD module from a terminal."));
    addOptions(p, globalOptions);
    p.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("This help; COMMAND --help explains a command.")));
    p.addOption(QCommandLineOption(QStringLiteral("version"), QStringLiteral("The version.")));
    p.addPositionalArgument(QStringLiteral("command"),
                            QStringLiteral("What to do, one of the commands below."),
                            QStringLiteral("COMMAND [ARGUMENTS]"));
    QString text = p.helpText();
    text.replace(QRegularExpression(QStringLiteral("^Usage: \\S+")), QStringLiteral("Usage: tq84ctl"));
    text += QStringLiteral("\nCommands:\n");
    for (const Command *c : Commands())
        text += QStringLiteral("  %1%2\n")
                    .arg(QString::fromLatin1(c->name).leftJustified(13), QString::fromUtf8(c->summary));
    text += QLatin1Char('\n') + QLatin1String(exitStatuses);
    return text;
}

QString commandHelp(const Command &c, QCommandLineParser &p)
{
    QString text = p.helpText();
    const QString usage = QStringLiteral("Usage: tq84ctl %1 [options] %2")
                              .arg(QLatin1String(c.name), QLatin1String(c.synopsis));
    text.replace(QRegularExpression(QStringLiteral("^Usage: [^\\n]*")), usage.trimmed());
    return text + QLatin1Char('\n') + QLatin1String(exitStatuses);
}

// The global options into a Line and the rest of the invocation.
platform::Expected<> readGlobals(Invocation &inv)
{
    using platform::Fail;
    const QCommandLineParser &p = inv.parser;
    modbus::Line &line = inv.line;
    if (platform::Expected<> read = tq84::ReadLineOptions(p, line); !read)
        return read;
    const std::optional<int> retries = ParseWholeNumber(p.value(QStringLiteral("retries")), 0, 100);
    if (!retries)
        return Fail(QStringLiteral("--retries takes 0 ... 100"));
    line.retries = *retries;
    if (p.isSet(QStringLiteral("station")) && inv.command.stationList) {
        const platform::Expected<QList<int>> list = ParseNumberList(p.value(QStringLiteral("station")), 0, tq84::StationMax);
        if (!list)
            return Fail(QStringLiteral("--station: %1").arg(list.error()));
        inv.stations = *list;
        if (list->size() == 1)
            inv.station = list->first();
    } else if (platform::Expected<std::optional<int>> station = tq84::ReadStationOption(p); !station) {
        return Fail(station.error());
    } else {
        inv.station = *station;
    }
    inv.json = p.isSet(QStringLiteral("json"));
    inv.broadcast = p.isSet(QStringLiteral("broadcast"));
    return {};
}

} // namespace

std::span<const OptionRow> GlobalOptions()
{
    return globalOptions;
}

const char *ExitStatusText()
{
    return exitStatuses;
}

int ExitFor(const modbus::Result &r)
{
    switch (r.status) {
    case Status::Ok:
        return Done;
    case Status::Exception:
    case Status::Mismatch:
        return Refused;
    case Status::PortError:
        return PortFailed;
    default:
        return NoAnswer;
    }
}

const Command *FindCommand(const QString &name)
{
    for (const Command *c : Commands())
        if (name == QLatin1String(c->name))
            return c;
    return nullptr;
}

QString ExitWord(int status)
{
    switch (status) {
    case BadUsage:
        return QStringLiteral("bad-usage");
    case NoAnswer:
        return QStringLiteral("no-answer");
    case Refused:
        return QStringLiteral("refused");
    case PortFailed:
        return QStringLiteral("port-error");
    case OutputFailed:
        return QStringLiteral("output-error");
    case Collided:
        return QStringLiteral("collided");
    default:
        return status > 128 ? QStringLiteral("interrupted") : QStringLiteral("failed");
    }
}


void Invocation::noteCutRow(const QString &path, qint64 bytes)
{
    if (bytes > 0)
        err << "tq84ctl: " << path << ": its last row was incomplete; " << bytes
            << (bytes == 1 ? " byte" : " bytes") << " cut off, back to the last whole row" << Qt::endl;
}

int Invocation::fail(int status, const QString &why, const QString &word, const QString &hint)
{
    err << "tq84ctl: " << why;
    if (!hint.isEmpty())
        err << "\n  " << hint;
    err << Qt::endl;
    if (json && !jsonPrinted) {
        QJsonObject doc{{QStringLiteral("status"), word.isEmpty() ? ExitWord(status) : word},
                        {QStringLiteral("error"), why},
                        {QStringLiteral("exit"), status}};
        if (!hint.isEmpty())
            doc.insert(QStringLiteral("hint"), hint);
        printJson(doc);
    }
    return status;
}

int Invocation::fail(const modbus::Result &r, const QString &context)
{
    return fail(ExitFor(r), context.isEmpty() ? r.text : context + QStringLiteral(": ") + r.text,
                modbus::StatusWord(r.status), r.status == modbus::Status::NoAnswer ? NoAnswerHint(*this) : QString());
}

QString NoAnswerHint(const Invocation &inv)
{
    const modbus::Line &l = inv.line;
    if (l.where().kind == modbus::PortTarget::Tcp)
        return QStringLiteral("the gateway took the request, but no module answered it: check the unit "
                              "(--station), the gateway's serial rate and format, and its wiring to the module");
    // The level that enables the transceiver is the one users most often get wrong.
    const QString otherLevel =
        l.rts.on     ? QStringLiteral("; or RTS enables the transceiver the other way: --rts %1")
                           .arg(l.rts.up ? QLatin1String("down") : QLatin1String("up"))
        : l.rs485.on ? QStringLiteral("; or RTS enables the transceiver the other way: --rs485 %1")
                           .arg(l.rs485.rtsOnSend ? QLatin1String("rts-after-send") : QLatin1String("rts-on-send"))
                     : QString();
    return QStringLiteral("tried %1 baud %2 at station %3: a module at another rate, format or station keeps "
                          "silent, as does one without power or with its A and B wires swapped; tq84ctl scan "
                          "finds it%4")
        .arg(l.baud)
        .arg(tq84::CharFormatName({l.parity, l.stopBits}))
        .arg(inv.station.value_or(0))
        .arg(otherLevel);
}

int Invocation::collided(const QString &what)
{
    return fail(Collided, CollidedText(what));
}

bool BroadcastCollided(int station, const modbus::Result &r)
{
    return station == 0 && (r.status == Status::BadCrc || r.status == Status::BadReply ||
                            r.status == Status::WrongStation);
}

QString CollidedText(const QString &what)
{
    return QStringLiteral("%1: sent to every module on the line; their replies collided, so nothing could "
                          "be read back: check each with --station N")
        .arg(what);
}

bool ReaderGone(int fd)
{
#ifdef Q_OS_UNIX
    // A pipe's writing end reports an error once no reader is left.
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
#else
    Q_UNUSED(fd);
    return false;
#endif
}

bool CursorTerminal(int fd)
{
    const QByteArray term = qgetenv("TERM");
    return ::isatty(fd) && !term.isEmpty() && term != "dumb";
}

void PrintColumns(QTextStream &out, const QList<QStringList> &rows)
{
    QList<qsizetype> widths;
    for (const QStringList &row : rows)
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths << 0;
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const QStringList &row : rows) {
        QString text;
        for (qsizetype i = 0; i < row.size(); ++i)
            text += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        out << text.trimmed() << '\n';
    }
}

QString Counted(qint64 n, const char *one, const char *many)
{
    const QString word = n == 1 ? QLatin1String(one)
                         : many ? QLatin1String(many)
                                : QLatin1String(one) + QLatin1Char('s');
    return QStringLiteral("%1 %2").arg(n).arg(word);
}

std::optional<int> Invocation::writeStation()
{
    if (!station) {
        fail(BadUsage,
             QStringLiteral("a write needs --station N (1 ... 247; 0 with --broadcast reaches every "
                            "module on the line)"));
        return std::nullopt;
    }
    if (*station == 0 && !broadcast) {
        fail(BadUsage,
             QStringLiteral("station 0 reaches every module on the line: add --broadcast to write to it"));
        return std::nullopt;
    }
    // Several modules' replies collide again if asked again.
    if (*station == 0 && !isSet("retries"))
        line.retries = 0;
    return station;
}

modbus::Master::Trace Invocation::tracer(const QString &port)
{
    if (!isSet("trace"))
        return {};
    return [this, port](const char *what, const QByteArray &bytes) {
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        err << QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")) << "  "
            << (port.isEmpty() ? QString() : port + QStringLiteral("  "))
            << QString::fromLatin1(what).leftJustified(9) << GetHEXString(bytes) << Qt::endl;
    };
}

int Invocation::open(modbus::Master &master)
{
    master.setTrace(tracer());
    if (line.port.isEmpty())
        return fail(BadUsage, QStringLiteral("no port given: --port COM-NUMBER, DEVICE or tcp://HOST[:PORT] "
                                             "(tq84ctl ports lists them)"));
    const modbus::Result r = master.open(line);
    if (!r.ok())
        return fail(r);
    if (isSet("trace") && !master.note().isEmpty())
        err << "tq84ctl: " << master.note() << Qt::endl;
    if (const std::optional<modbus::LineOwner> owner = master.owner()) {
        if (holdLine) {
            master.close();
            return fail(PortFailed, QStringLiteral("%1: busy: %2 holds it and shares it already: go through it instead")
                                        .arg(line.port, modbus::OwnerText(*owner)));
        }
        if (const QString conflict = modbus::SharedLineConflict(line, *owner); !conflict.isEmpty()) {
            master.close();
            return fail(BadUsage, conflict);
        }
        if (!sharedSaid)
            err << "tq84ctl: " << modbus::SharedLineNotice(line.port, *owner) << Qt::endl;
        sharedSaid = true;
        // The hints and the summaries name the line as it runs.
        line.baud = owner->line.baud;
        line.parity = owner->line.parity;
        line.stopBits = owner->line.stopBits;
    }
    return Done;
}

int Invocation::withClient(const std::function<int(tq84::Client &)> &body)
{
    modbus::Master master;
    if (const int st = open(master))
        return st;
    tq84::Client client(master);
    return body(client);
}

void Invocation::printJson(const QJsonObject &doc)
{
    jsonPrinted = true;
    out << QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact)) << Qt::endl;
    out.flush();
}

platform::Expected<QList<int>> ParseNumberList(const QString &text, int min, int max)
{
    QList<int> list;
    for (const QString &item : text.split(u',')) {
        const QStringList ends = item.trimmed().split(u'-');
        const std::optional<int> first = ends.size() <= 2 ? ParseWholeNumber(ends.value(0), min, max) : std::nullopt;
        const std::optional<int> last = ends.size() == 2 ? ParseWholeNumber(ends.value(1), min, max) : first;
        if (!first || !last || *last < *first)
            return platform::Fail(QStringLiteral("\"%1\" is not a number or a range of %2 ... %3 (1,2,5 or 1-4)")
                            .arg(item.trimmed())
                            .arg(min)
                            .arg(max));
        for (int n = *first; n <= *last; ++n)
            list << n;
    }
    return list;
}

QJsonValue DegreesJson(const std::optional<int> &tenths)
{
    if (!tenths)
        return QJsonValue::Null;
    return tq84::Degrees(*tenths);
}

int Run(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const Split split = splitArguments(tq84::CompleteBareRs485(
        arguments, [](const QString &word) { return word == QLatin1String("help") || FindCommand(word); }));
    // Before there is an invocation: the same message, and under --json the
    // same document, as Invocation::fail gives.
    const auto usageError = [&](const QString &why) {
        err << "tq84ctl: " << why << Qt::endl;
        if (split.options.contains(QLatin1String("--json")))
            out << QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("status"), QStringLiteral("bad-usage")},
                                                              {QStringLiteral("error"), why},
                                                              {QStringLiteral("exit"), int(BadUsage)}})
                                         .toJson(QJsonDocument::Compact))
                << Qt::endl;
        return int(BadUsage);
    };
    if (!split.error.isEmpty())
        return usageError(split.error + QStringLiteral(" (tq84ctl --help)"));
    QString name = split.positionals.value(0);
    QStringList rest = split.positionals.mid(1);
    bool wantHelp = false;
    if (name == QLatin1String("help")) {
        wantHelp = true;
        name = rest.value(0);
        rest.clear();
    }
    const Command *command = name.isEmpty() ? nullptr : FindCommand(name);
    if (!name.isEmpty() && !command)
        return usageError(QStringLiteral("%1 is not a command (tq84ctl --help lists them)").arg(name));

    QCommandLineParser parser;
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    if (command)
        addOptions(parser, command->options);
    addOptions(parser, globalOptions);
    parser.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Explain this command and its options.")));
    parser.addOption(QCommandLineOption(QStringLiteral("version"), QStringLiteral("The version.")));
    if (command) {
        parser.setApplicationDescription(QStringLiteral("tq84ctl %1: %2\n\n%3")
                                             .arg(QLatin1String(command->name),
                                                  QString::fromUtf8(command->summary),
                                                  QString::fromUtf8(command->description)));
    }
    QStringList forParser{QStringLiteral("tq84ctl")};
    forParser << split.options << QStringLiteral("--") << rest;
    if (!parser.parse(forParser)) {
        const QString help =
            QStringLiteral("tq84ctl %1--help").arg(command ? QLatin1String(command->name) + u' ' : QString());
        const QStringList unknown = parser.unknownOptionNames();
        if (unknown.isEmpty())
            return usageError(QStringLiteral("%1 (%2)").arg(parser.errorText(), help));
        const QString &n = unknown.first();
        return usageError(QStringLiteral("%1%2 is not an option%3 (%4 lists them)")
                              .arg(n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), n,
                                   command ? QStringLiteral(" of ") + QLatin1String(command->name) : QString(),
                                   help));
    }
    // The help and the version are output too: a full disk is not "done".
    const auto printed = [&](const QString &text) {
        out << text;
        if (const platform::Expected<> flushed = Flush(out, QStringLiteral("standard output")); !flushed) {
            err << "tq84ctl: " << flushed.error() << Qt::endl;
            return int(OutputFailed);
        }
        return int(Done);
    };
    if (parser.isSet(QStringLiteral("version")))
        return printed(QStringLiteral("tq84ctl %1\n").arg(QLatin1String(TQ84_VERSION)));
    if (wantHelp || parser.isSet(QStringLiteral("help")))
        return printed(command ? commandHelp(*command, parser) : programHelp());
    if (!command)
        return usageError(QStringLiteral("no command given (tq84ctl --help lists them)"));
    Invocation inv{*command, parser, parser.positionalArguments(), {}, {}, false, false, out, err};
    inv.json = parser.isSet(QStringLiteral("json"));
    const int count = int(inv.args.size());
    if (count < command->minArgs || (command->maxArgs >= 0 && count > command->maxArgs))
        return inv.fail(BadUsage, QStringLiteral("%1 takes %2 (tq84ctl %1 --help)")
                                      .arg(QLatin1String(command->name),
                                           *command->synopsis ? QLatin1String(command->synopsis)
                                                              : QLatin1String("no arguments")));
    if (const platform::Expected<> read = readGlobals(inv); !read)
        return inv.fail(BadUsage, read.error());
    for (const UnusedOption &u : command->unused)
        if (inv.isSet(u.name) && !(u.unless && inv.isSet(u.unless)))
            return inv.fail(BadUsage, QString::fromUtf8(u.why));
    const int status = command->run(inv);
    // Said once: a command that ended for its output has said why.
    if (const platform::Expected<> flushed = Flush(out, QStringLiteral("standard output")); !flushed) {
        if (status != OutputFailed)
            err << "tq84ctl: " << flushed.error() << Qt::endl;
        return status == Done ? int(OutputFailed) : status;
    }
    return status;
}

int ReadShareOptions(Invocation &inv, modbus::ShareOptions &options)
{
    options.listen = inv.parser.values(QStringLiteral("listen"));
    options.tcpWrites = inv.isSet("allow-writes");
    const std::optional<int> max = ParseWholeNumber(inv.value("max-clients"), 1, 1000);
    if (!max)
        return inv.fail(BadUsage, QStringLiteral("--max-clients takes 1 ... 1000"));
    options.maxClients = *max;
    return Done;
}

QString SharedOnText(const modbus::LineShare &share, const modbus::ShareOptions &options)
{
    QStringList where{share.socketPath()};
    const QList<int> ports = share.tcpPorts();
    for (qsizetype i = 0; i < ports.size(); ++i)
        where << QStringLiteral("modbus tcp %1:%2").arg(options.listen[i].section(u':', 0, -2)).arg(ports[i]);
    return QStringLiteral("shared on ") + where.join(QStringLiteral(", ")) +
           (options.listen.isEmpty() ? QString()
            : options.tcpWrites      ? QStringLiteral(" (writes over TCP taken)")
                                     : QStringLiteral(" (reads only over TCP)"));
}

platform::Expected<> Flush(QTextStream &stream, const QString &name)
{
    stream.flush();
    if (stream.status() != QTextStream::WriteFailed)
        return {};
    const QString reason = stream.device() ? stream.device()->errorString() : QStringLiteral("cannot be written");
    // A pipe whose reader has gone (| head): no disk is at fault.
    if (reason == platform::SystemReason(EPIPE))
        return platform::Fail(QStringLiteral("%1 closed: its reader has gone (%2)").arg(name, reason));
    return platform::Fail(QStringLiteral("%1: %2").arg(name, reason));
}

} // namespace cli

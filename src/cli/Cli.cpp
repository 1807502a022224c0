#include "cli/Cli.h"

#include "codec/Numbers.h"
#include "modbus/Ports.h"
#include "module/Map.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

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
    {"b,baud", "Line rate in baud.", "rate", "9600"},
    {"parity", "Line parity: none, odd or even. A pseudo-terminal has none, whatever is asked.", "parity",
     "none"},
    {"stop", "Stop bits: 1 or 2 (a module set to 1.5 is reached with 2).", "bits", "1"},
    {"s,station",
     "The module's station, 0 ... 247. Reads default to 0, which the one module on the line answers "
     "(as the window's read-all does). Writes need it given. watch and log take several: 1,2,5 or 1-4.",
     "n", nullptr},
    {"broadcast", "Allow a write to station 0, which every module on the line obeys.", nullptr, nullptr},
    {"timeout",
     "Milliseconds allowed for each reply. Default: both frames' time on the line at this rate and format, "
     "plus 1000 ms for the module's turnaround and the adapter. After no answer or a garbled one the line "
     "is read until it has been quiet this long before anything else is sent; what came late is dropped "
     "and counted as late.",
     "ms", nullptr},
    {"retries", "Further attempts after no answer or a garbled reply.", "n", "1"},
    {"json", "Print one JSON document on standard output instead of text.", nullptr, nullptr},
};

const char exitStatuses[] = "Exit status:\n"
                            "  0  done\n"
                            "  1  bad command line or bad value; nothing was sent\n"
                            "  2  no answer (or a garbled one: bad CRC, another station, a bad reply)\n"
                            "  3  the module refused (a Modbus exception), or a read-back differs\n"
                            "  4  the port cannot be opened or was lost (no such device, busy, permission "
                            "denied)\n";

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

// The global options into a Line and the rest of the invocation; empty when ok.
QString readGlobals(Invocation &inv)
{
    const QCommandLineParser &p = inv.parser;
    modbus::Line &line = inv.line;
    line.port = p.value(QStringLiteral("port"));
    const std::optional<int> baud = ParseWholeNumber(p.value(QStringLiteral("baud")), 1, 100000000);
    if (!baud)
        return QStringLiteral("--baud %1 is not a rate").arg(p.value(QStringLiteral("baud")));
    line.baud = *baud;
    if (!line.port.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive) && !modbus::IsLineRate(line.baud))
        return QStringLiteral("--baud %1 is not a rate a serial port here can run").arg(line.baud);
    const std::optional<int> parity =
        tq84::ChoiceIndex(tq84::Field::Parity, p.value(QStringLiteral("parity")));
    if (!parity)
        return QStringLiteral("--parity takes none, odd or even, not %1")
            .arg(p.value(QStringLiteral("parity")));
    line.parity = tq84::LineParity(*parity);
    const QString stop = p.value(QStringLiteral("stop"));
    if (stop == QLatin1String("1.5"))
        return QStringLiteral("--stop 1.5: a serial port here has no 1.5 stop bits; a module set to 1.5 is "
                              "reached with --stop 2");
    const std::optional<int> stopBits = ParseWholeNumber(stop, 1, 2);
    if (!stopBits)
        return QStringLiteral("--stop takes 1 or 2, not %1").arg(stop);
    line.stopBits = *stopBits;
    if (p.isSet(QStringLiteral("timeout"))) {
        const std::optional<int> t = ParseWholeNumber(p.value(QStringLiteral("timeout")), 1, 600000);
        if (!t)
            return QStringLiteral("--timeout takes milliseconds, 1 ... 600000");
        line.timeoutMs = *t;
    }
    const std::optional<int> retries = ParseWholeNumber(p.value(QStringLiteral("retries")), 0, 100);
    if (!retries)
        return QStringLiteral("--retries takes 0 ... 100");
    line.retries = *retries;
    if (p.isSet(QStringLiteral("station")) && inv.command.stationList) {
        QString why;
        const auto list = ParseNumberList(p.value(QStringLiteral("station")), 0, tq84::StationMax, &why);
        if (!list)
            return QStringLiteral("--station: %1").arg(why);
        inv.stations = *list;
        if (list->size() == 1)
            inv.station = list->first();
    } else if (p.isSet(QStringLiteral("station"))) {
        inv.station = ParseWholeNumber(p.value(QStringLiteral("station")), 0, tq84::StationMax);
        if (!inv.station)
            return QStringLiteral("--station takes 0 ... 247, not %1")
                .arg(p.value(QStringLiteral("station")));
    }
    inv.json = p.isSet(QStringLiteral("json"));
    inv.broadcast = p.isSet(QStringLiteral("broadcast"));
    return {};
}

} // namespace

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

int Invocation::fail(int status, const QString &why)
{
    err << "tq84ctl: " << why << Qt::endl;
    return status;
}

int Invocation::fail(const modbus::Result &r, const QString &context)
{
    return fail(ExitFor(r), context.isEmpty() ? r.text : context + QStringLiteral(": ") + r.text);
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
    return station;
}

int Invocation::open(modbus::Master &master)
{
    if (line.port.isEmpty())
        return fail(BadUsage, QStringLiteral("no port given: --port COM-NUMBER, DEVICE or tcp://HOST[:PORT] "
                                             "(tq84ctl ports lists them)"));
    const modbus::Result r = master.open(line);
    return r.ok() ? Done : fail(r);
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
    out << QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact)) << Qt::endl;
    out.flush();
}

std::optional<QList<int>> ParseNumberList(const QString &text, int min, int max, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QList<int> list;
    for (const QString &item : text.split(u',')) {
        const QStringList ends = item.trimmed().split(u'-');
        const std::optional<int> first = ends.size() <= 2 ? ParseWholeNumber(ends.value(0), min, max) : std::nullopt;
        const std::optional<int> last = ends.size() == 2 ? ParseWholeNumber(ends.value(1), min, max) : first;
        if (!first || !last || *last < *first)
            return fail(QStringLiteral("\"%1\" is not a number or a range of %2 ... %3 (1,2,5 or 1-4)")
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
    return *tenths / 10.0;
}

int Run(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const Split split = splitArguments(arguments);
    if (!split.error.isEmpty()) {
        err << "tq84ctl: " << split.error << " (tq84ctl --help)" << Qt::endl;
        return BadUsage;
    }
    QString name = split.positionals.value(0);
    QStringList rest = split.positionals.mid(1);
    bool wantHelp = false;
    if (name == QLatin1String("help")) {
        wantHelp = true;
        name = rest.value(0);
        rest.clear();
    }
    const Command *command = name.isEmpty() ? nullptr : FindCommand(name);
    if (!name.isEmpty() && !command) {
        err << "tq84ctl: " << name << " is not a command (tq84ctl --help lists them)" << Qt::endl;
        return BadUsage;
    }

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
        err << "tq84ctl: " << parser.errorText() << " (tq84ctl " << (command ? command->name : "")
            << (command ? " " : "") << "--help)" << Qt::endl;
        return BadUsage;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        out << "tq84ctl " << TQ84_VERSION << Qt::endl;
        return Done;
    }
    if (wantHelp || parser.isSet(QStringLiteral("help"))) {
        out << (command ? commandHelp(*command, parser) : programHelp());
        out.flush();
        return Done;
    }
    if (!command) {
        err << "tq84ctl: no command given (tq84ctl --help lists them)" << Qt::endl;
        return BadUsage;
    }
    Invocation inv{*command, parser, parser.positionalArguments(), {}, {}, false, false, out, err};
    const int count = int(inv.args.size());
    if (count < command->minArgs || (command->maxArgs >= 0 && count > command->maxArgs))
        return inv.fail(BadUsage, QStringLiteral("%1 takes %2 (tq84ctl %1 --help)")
                                      .arg(QLatin1String(command->name),
                                           *command->synopsis ? QLatin1String(command->synopsis)
                                                              : QLatin1String("no arguments")));
    if (const QString bad = readGlobals(inv); !bad.isEmpty())
        return inv.fail(BadUsage, bad);
    const int status = command->run(inv);
    out.flush();
    return status;
}

} // namespace cli

// tq84-trend: the eight temperatures of a TQ84 as curves, live from the
// module or drawn from a log of `tq84ctl log`.

#include "modbus/LineShare.h"
#include "modbus/Signals.h"
#include "module/LineOptions.h"
#include "platform/Display.h"
#include "platform/Language.h"
#include "trend/ModuleReader.h"
#include "trend/Render.h"
#include "trend/StartDialog.h"
#include "trend/TrendWindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>


namespace
{

// The picture could not be written: a full disk, a failing device.
constexpr int OutputFailed = 5;

int Fail(const QString &why, int status = 1)
{
    std::fprintf(stderr, "tq84-trend: %s\n", qPrintable(why));
    return status;
}

// Which of the two ways to run it an option has a use in.
enum class For { Live, Render, Both };

struct Option {
    const char *name;
    const char *valueName;
    const char *help;
    For use;
};

const Option Options[] = {
    {"port", "PORT", "COM number (4, COM4), device path or tcp://HOST[:PORT]; without it a dialog asks.", For::Live},
    {"baud", "RATE", "Line rate (default 9600).", For::Live},
    {"parity", "none|odd|even", "Parity (default none).", For::Live},
    {"stop", "1|2", "Stop bits (default 1).", For::Live},
    {"station", "N",
     "Station to poll, 0 for the one module on the line (default 0); with --render, the "
     "station to draw when the log holds several.",
     For::Both},
    {"interval", "S", "Seconds between polls (default 1).", For::Live},
    {"timeout", "MS", "Reply timeout (default: from the rate and the frame lengths).", For::Live},
    {"rs485", "MODE",
     "Direction control by the kernel's RS-485 mode: [rts-on-send|rts-after-send][,before=MS][,after=MS]"
     "[,rx-during-tx], as tq84ctl takes it (alone: rts-on-send).",
     For::Live},
    {"rts", "LEVEL",
     "Direction control by this program: RTS up|down[,before=US][,after=US] around each frame, as tq84ctl "
     "takes it.",
     For::Live},
    {"render", "LOG.csv", "Draw a log written by tq84ctl log, without a display, and exit.", For::Render},
    {"o", "OUT", "With --render: the picture to write, .png or .svg.", For::Render},
    {"size", "WxH", "With --render: the picture's size in pixels (default 1200x700; %1).", For::Render},
    {"temp", "MIN:MAX", "With --render: hold the temperature axis at MIN..MAX degrees (default: from the readings).",
     For::Render},
    {"lang", "zh|en",
     "The language of the window and the picture, remembered for the next start (default: Chinese where the "
     "user's language is Chinese or none is set, English elsewhere).",
     For::Both},
};

// An option given where it has no use: a live option with --render (the log
// was polled already), a picture's option without it. Empty when none is.
QString MisplacedOption(const QCommandLineParser &parser, bool render)
{
    for (const Option &o : Options) {
        const QString name = QString::fromLatin1(o.name);
        if (!parser.isSet(name) || o.use == For::Both || (o.use == For::Render) == render)
            continue;
        const QString dashed = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        return render ? QStringLiteral("%1 is for the live window; --render draws the log as it was polled").arg(dashed)
                      : QStringLiteral("%1 goes with --render LOG.csv; the live window has no use for it").arg(dashed);
    }
    return {};
}

void Describe(QCommandLineParser &parser)
{
    QCoreApplication::setApplicationName(QStringLiteral("tq84-trend"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TQ84_VERSION));
    parser.setApplicationDescription(
        QStringLiteral("The temperatures of a TQ84 as curves: live from the module (without --port a dialog "
                       "asks for the line), or drawn from a log of tq84ctl log into a picture, without a "
                       "display.\n\n"
                       "Exit status: 0 done, 1 a bad option or a log refused (nothing written), 5 the picture could "
                       "not be written (a full disk, a failing device; no part of it is left, an older picture "
                       "stays as it was), 128+n the live window closed by a signal (130 Ctrl-C, 143 SIGTERM, "
                       "129 SIGHUP), the port let go."));
    parser.addHelpOption();
    parser.addVersionOption();
    for (const Option &o : Options)
        parser.addOption(QCommandLineOption(QString::fromLatin1(o.name),
                                            QString::fromLatin1(o.help).replace(QLatin1String("%1"),
                                                                                trend::RenderSizeLimits()),
                                            QString::fromLatin1(o.valueName)));
}

// What the parser refused, in this program's words rather than Qt's
// ("Unknown option 'bogus'.").
QString ParseError(const QCommandLineParser &parser)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (unknown.isEmpty())
        return QStringLiteral("%1 (tq84-trend --help)").arg(parser.errorText());
    const QString &n = unknown.first();
    return QStringLiteral("%1%2 is not an option (tq84-trend --help lists them)")
        .arg(n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), n);
}


// The two ways to run it, one usage line each (help2man makes them the
// manual page's synopsis).
const char Usage[] =
    "Usage: tq84-trend [--port PORT] [--baud RATE] [--parity P] [--stop 1|2] [--station N] [--interval S] "
    "[--timeout MS] [--rs485 MODE | --rts LEVEL] [--lang zh|en]\n"
    "  or:  tq84-trend --render LOG.csv -o OUT.png|OUT.svg [--station N] [--size WxH] [--temp MIN:MAX] [--lang zh|en]\n";

bool Has(const QCommandLineParser &parser, const char *name)
{
    return parser.isSet(QString::fromLatin1(name));
}

QString Value(const QCommandLineParser &parser, const char *name)
{
    return parser.value(QString::fromLatin1(name));
}

// --help and --version, answered without a display: help2man runs them where
// there is none. Nothing when neither is asked for.
std::optional<int> AnswerInfo(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg != "--help" && arg != "-h" && arg != "--version" && arg != "-v")
            continue;
        QCoreApplication core(argc, argv);
        QCommandLineParser parser;
        Describe(parser);
        if (arg == "--help" || arg == "-h") {
            // Qt's own first line is "Usage: <path> [options]".
            const QString help = QLatin1String(Usage) + parser.helpText().section(u'\n', 1);
            return std::fputs(qPrintable(help), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
        }
        parser.process(core); // prints and exits
    }
    return std::nullopt;
}

// Without a display Qt would abort; a wrong option still deserves its own message.
int RefuseWithoutDisplay(int argc, char **argv, const char *hint)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser check;
    Describe(check);
    if (!check.parse(tq84::CompleteBareRs485(args)))
        return Fail(ParseError(check));
    if (const QString why = MisplacedOption(check, false); !why.isEmpty())
        return Fail(why);
    return NoDisplay("tq84-trend", hint);
}

platform::Expected<> ParseArguments(QCommandLineParser &parser, const QStringList &args, bool render)
{
    Describe(parser);
    if (!parser.parse(tq84::CompleteBareRs485(args)))
        return platform::Fail(ParseError(parser));
    // A word without its option (a second log, "-o" forgotten) is not dropped unseen.
    if (!parser.positionalArguments().isEmpty())
        return platform::Fail(QStringLiteral("%1 is not an option or the value of one (tq84-trend --help)")
                                  .arg(parser.positionalArguments().first()));
    if (const QString why = MisplacedOption(parser, render); !why.isEmpty())
        return platform::Fail(why);
    return {};
}

// --lang, else the one remembered, else the locale's; what could not be done is said.
platform::Expected<> SetLanguage(const QCommandLineParser &parser)
{
    std::optional<platform::Language> given;
    if (Has(parser, "lang") && !(given = platform::ParseLanguage(Value(parser, "lang"))))
        return platform::Fail(QStringLiteral("--lang takes zh or en"));
    QString why;
    const platform::Language language = platform::ChooseLanguage(given, &why);
    if (!why.isEmpty())
        std::fprintf(stderr, "tq84-trend: %s\n", qPrintable(why));
    if (const platform::Expected<> installed =
            platform::InstallTranslation(QStringLiteral("tq84-trend"), platform::Language::English, language);
        !installed)
        std::fprintf(stderr, "tq84-trend: %s\n", qPrintable(installed.error()));
    return {};
}

platform::Expected<trend::RenderRequest> ReadRender(const QCommandLineParser &parser)
{
    trend::RenderRequest r;
    r.logPath = Value(parser, "render");
    r.outPath = Value(parser, "o");
    if (r.outPath.isEmpty())
        return platform::Fail(QStringLiteral("--render needs -o OUT.png or OUT.svg"));
    if (Has(parser, "size")) {
        static const QRegularExpression form(QStringLiteral("^(\\d{1,9})x(\\d{1,9})$"));
        const auto m = form.match(Value(parser, "size"));
        if (!m.hasMatch())
            return platform::Fail(QStringLiteral("--size takes WIDTHxHEIGHT, e.g. 1200x700"));
        r.size = QSize(m.captured(1).toInt(), m.captured(2).toInt());
    }
    if (Has(parser, "temp")) {
        static const QRegularExpression form(QStringLiteral("^(-?\\d+(?:\\.\\d+)?):(-?\\d+(?:\\.\\d+)?)$"));
        const auto m = form.match(Value(parser, "temp"));
        const double lo = m.captured(1).toDouble(), hi = m.captured(2).toDouble();
        if (!m.hasMatch() || !(hi > lo))
            return platform::Fail(QStringLiteral("--temp takes MIN:MAX in degrees, MIN below MAX, e.g. 15:35"));
        r.temperatureRange = std::pair(lo, hi);
    }
    if (Has(parser, "station")) {
        bool ok = false;
        r.station = Value(parser, "station").toInt(&ok);
        if (!ok || r.station < 0 || r.station > 255)
            return platform::Fail(QStringLiteral("--station takes 0..255"));
    }
    return r;
}

int RunRender(const QCommandLineParser &parser)
{
    const platform::Expected<trend::RenderRequest> r = ReadRender(parser);
    if (!r)
        return Fail(r.error());
    bool writeFailed = false;
    const QString error = trend::RenderLog(*r, &writeFailed);
    return error.isEmpty() ? 0 : Fail(error, writeFailed ? OutputFailed : 1);
}

platform::Expected<trend::LiveSettings> ReadLive(const QCommandLineParser &parser)
{
    trend::LiveSettings s;
    if (const platform::Expected<> read = tq84::ReadLineOptions(parser, s.line); !read)
        return platform::Fail(read.error());
    const platform::Expected<std::optional<int>> station = tq84::ReadStationOption(parser);
    if (!station)
        return platform::Fail(station.error());
    s.station = station->value_or(0);
    if (Has(parser, "interval")) {
        bool ok = false;
        const double seconds = Value(parser, "interval").toDouble(&ok);
        if (!ok || seconds < 0.05 || seconds > 3600)
            return platform::Fail(QStringLiteral("--interval takes seconds, 0.05..3600"));
        s.intervalMs = int(seconds * 1000);
    }
    return s;
}

// The start dialog, on the last choice but what the command line says;
// nothing when it is cancelled.
std::optional<trend::LiveSettings> AskStart(const QCommandLineParser &parser, const trend::LiveSettings &given)
{
    trend::LiveSettings shown = trend::RecallStart(given);
    if (Has(parser, "baud"))
        shown.line.baud = given.line.baud;
    if (Has(parser, "parity"))
        shown.line.parity = given.line.parity;
    if (Has(parser, "stop"))
        shown.line.stopBits = given.line.stopBits;
    if (Has(parser, "station"))
        shown.station = given.station;
    if (Has(parser, "interval"))
        shown.intervalMs = given.intervalMs;
    if (Has(parser, "rs485") || Has(parser, "rts")) {
        shown.line.rs485 = given.line.rs485;
        shown.line.rts = given.line.rts;
    }
    trend::StartDialog dialog(shown);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.settings();
}

// A line another program holds and shares is gone through, at its settings.
platform::Expected<> JoinSharedLine(trend::LiveSettings &s)
{
    modbus::Master probe;
    if (!probe.open(s.line).ok() || !probe.owner())
        return {};
    if (const QString why = modbus::SharedLineConflict(s.line, *probe.owner()); !why.isEmpty())
        return platform::Fail(why);
    std::fprintf(stderr, "tq84-trend: %s\n", qPrintable(modbus::SharedLineNotice(s.line.port, *probe.owner())));
    s.line.baud = probe.owner()->line.baud;
    s.line.parity = probe.owner()->line.parity;
    s.line.stopBits = probe.owner()->line.stopBits;
    return {};
}

int RunLive(QApplication &app, const QCommandLineParser &parser)
{
    platform::Expected<trend::LiveSettings> read = ReadLive(parser);
    if (!read)
        return Fail(read.error());
    trend::LiveSettings s = *read;
#ifdef Q_OS_UNIX
    // Ctrl-C, SIGTERM and SIGHUP (a logout, a service stopped) close the live
    // window as its close button does: the poll under way ends, and the port
    // and its lock file are let go.
    modbus::SignalCatcher catcher;
    QSocketNotifier onSignal(catcher.fd(), QSocketNotifier::Read);
    QObject::connect(&onSignal, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    const auto ended = [](int status) {
        const int sig = modbus::SignalCatcher::caught();
        return sig ? 128 + sig : status;
    };
#else
    const auto ended = [](int status) { return status; };
#endif
    if (!Has(parser, "port")) {
        const std::optional<trend::LiveSettings> chosen = AskStart(parser, s);
        if (!chosen)
            return ended(0);
        s = *chosen;
        if (s.line.port.isEmpty())
            return Fail(QStringLiteral("no port chosen"));
        trend::RememberStart(s);
    }
    if (const platform::Expected<> joined = JoinSharedLine(s); !joined)
        return Fail(joined.error());
    trend::TrendWindow window(trend::DescribeLive(s));
    window.startPolling(
        std::make_unique<trend::PollThread>(trend::ModuleReaderFactory(s.line, s.station), s.intervalMs));
    window.show();
    return ended(app.exec());
}

} // namespace

int main(int argc, char **argv)
{
#ifdef SIGXFSZ
    // A picture grown past the file-size limit is a failed write that is
    // reported, not a core dump.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // --help | head, or a log piped in that ends: a failed write is reported.
    std::signal(SIGPIPE, SIG_IGN);
    if (const std::optional<int> answered = AnswerInfo(argc, argv))
        return *answered;
    bool render = false;
    for (int i = 1; i < argc; ++i)
        render = render || QByteArray(argv[i]) == "--render";
    const char *hint = "the live window needs one (--render draws a log without)";
    if (!render && DisplayUnset(argc, argv))
        return RefuseWithoutDisplay(argc, argv, hint);
    // A report is drawn where there is no display.
    if (render && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    DisplayStartGuard guard("tq84-trend", hint);
    // A report drawn from cron or a service has no XDG_RUNTIME_DIR, and Qt's
    // start says so ("QStandardPaths: ..."): no news to whoever reads the
    // report's messages. Only what goes wrong is passed on.
    static QtMessageHandler loud = nullptr;
    if (render)
        loud = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (type == QtCriticalMsg || type == QtFatalMsg)
                loud(type, context, text);
        });
    QApplication app(argc, argv);
    if (render)
        qInstallMessageHandler(loud);
    guard.started();
    QCommandLineParser parser;
    if (const platform::Expected<> parsed = ParseArguments(parser, app.arguments(), render); !parsed)
        return Fail(parsed.error());
    if (const platform::Expected<> set = SetLanguage(parser); !set)
        return Fail(set.error());
    return Has(parser, "render") ? RunRender(parser) : RunLive(app, parser);
}

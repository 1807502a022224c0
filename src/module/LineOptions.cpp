/*
 * Reads the options that describe the line from the command line and checks them before a port is
 * opened. ReadLineOptions fills a modbus::Line, with ParseRs485 and ParseRts for the two ways of
 * direction control; both share readItems for their comma lists. DirectionWords writes the
 * direction control as text and ReadDirection reads that text back, so their forms must stay in
 * step. CompleteBareRs485 works on the raw arguments, so it has to run before they are parsed.
 * Errors come back as a text that names the option.
 */
#include "module/LineOptions.h"

#include "codec/Numbers.h"
#include "modbus/Ports.h"
#include "module/Map.h"

namespace tq84 {

namespace {

QString valueOr(const QCommandLineParser &p, const char *name, const char *fallback)
{
    const QString n = QLatin1String(name);
    return p.isSet(n) ? p.value(n) : QLatin1String(fallback);
}

} // namespace

// line is filled in place and the first bad option ends the work, so after a failure it may be
// partly filled and should not be used.
platform::Expected<> ReadLineOptions(const QCommandLineParser &p, modbus::Line &line)
{
    using platform::Fail;
    line.setPort(p.value(QStringLiteral("port")));
    // A port text that leads nowhere is a bad value, not a failed port.
    const modbus::PortTarget &target = *line.target;
    if (p.isSet(QStringLiteral("port")) && !target.error.isEmpty())
        return Fail(target.error);
    const QString baudText = valueOr(p, "baud", DefaultBaud);
    // This range only keeps out nonsense. Whether a port can run the rate is tested below for
    // anything but TCP, where no serial port here has to run it.
    const std::optional<int> baud = ParseWholeNumber(baudText, 1, 100000000);
    if (!baud)
        return Fail(QStringLiteral("--baud %1 is not a rate").arg(baudText));
    line.baud = *baud;
    if (target.kind != modbus::PortTarget::Tcp && !modbus::IsLineRate(line.baud))
        return Fail(QStringLiteral("--baud %1 is not a rate a serial port here can run").arg(line.baud));
    const QString parityText = valueOr(p, "parity", DefaultParity);
    const std::optional<int> parity = ChoiceIndex(Field::Parity, parityText);
    if (!parity)
        return Fail(QStringLiteral("--parity takes none, odd or even, not %1").arg(parityText));
    line.parity = LineParity(*parity);
    const QString stop = valueOr(p, "stop", DefaultStop);
    // Tested before the whole-number parse, which would refuse 1.5 too but without saying how such
    // a module is reached.
    if (stop == QLatin1String("1.5"))
        return Fail(QStringLiteral("--stop 1.5: a serial port here has no 1.5 stop bits; a module set to 1.5 is "
                                   "reached with --stop 2"));
    const std::optional<int> stopBits = ParseWholeNumber(stop, 1, 2);
    if (!stopBits)
        return Fail(QStringLiteral("--stop takes 1 or 2, not %1").arg(stop));
    line.stopBits = *stopBits;
    // The values above may be defaults. These flags keep the difference between a rate the user
    // asked for and the same rate filled in.
    line.baudGiven = p.isSet(QStringLiteral("baud"));
    line.parityGiven = p.isSet(QStringLiteral("parity"));
    line.stopGiven = p.isSet(QStringLiteral("stop"));
    const bool rs485 = p.isSet(QStringLiteral("rs485")), rts = p.isSet(QStringLiteral("rts"));
    if (rs485 && rts)
        return Fail(QStringLiteral("--rs485 and --rts: one or the other (--rs485 lets the driver switch RTS, --rts "
                                   "switches it from this program)"));
    if ((rs485 || rts) && target.kind == modbus::PortTarget::Tcp)
        return Fail(QStringLiteral("%1 is for a serial line: a TCP gateway drives its own")
                        .arg(rs485 ? "--rs485" : "--rts"));
    if (rs485)
        if (platform::Expected<> read = ParseRs485(p.value(QStringLiteral("rs485")), line.rs485); !read)
            return read;
    if (rts)
        if (platform::Expected<> read = ParseRts(p.value(QStringLiteral("rts")), line.rts); !read)
            return read;
    // Without the option the timeout already in line stays.
    if (p.isSet(QStringLiteral("timeout"))) {
        const std::optional<int> t = ParseWholeNumber(p.value(QStringLiteral("timeout")), 1, 600000);
        if (!t)
            return Fail(QStringLiteral("--timeout takes milliseconds, 1 ... 600000"));
        line.timeoutMs = *t;
    }
    return {};
}

namespace {

// "before=12" as 12 within 0 ... max; matched: the item is key=... at all
// (nullopt then means its number is bad).
std::optional<int> delayOf(const QString &item, const char *key, int max, bool &matched)
{
    // The equals sign is part of the prefix, so a bare "before" is not matched as a delay and ends
    // up refused as an unknown item.
    const QString prefix = QLatin1String(key) + u'=';
    matched = item.startsWith(prefix);
    return matched ? ParseWholeNumber(item.mid(prefix.size()), 0, max) : std::nullopt;
}

// The items of a direction option: the words it may start with, the delays
// it takes, and the flags; what each sets is the caller's.
struct Items
{
    QString word;                 // the first item when it is one of words
    // Empty means not given; the callers turn that into a delay of 0.
    std::optional<int> before, after;
    bool rxDuringTx = false;
};

// Goes through the list once and stops at the first bad item. Out of "rts-on-send,before=2" come
// the word rts-on-send and a before of 2, with after left empty. A delay given twice takes the
// later value.
platform::Expected<> readItems(const QString &option, const QString &text, const char *form,
                               const QStringList &words, int max, const char *unit, bool takesRx, Items &out)
{
    const QString name = QStringLiteral("--") + option;
    const auto bad = [&](const QString &what) {
        return platform::Fail(QStringLiteral("%1 takes %2, not %3").arg(name, QLatin1String(form), what));
    };
    // Splitting an empty text would give one empty item, which is refused below; no items at all
    // is valid here, and the caller decides whether that is enough.
    const QStringList items = text.isEmpty() ? QStringList() : text.split(u',');
    for (int i = 0; i < items.size(); ++i) {
        const QString &item = items[i].trimmed();
        bool matched = false;
        for (const char *key : {"before", "after"}) {
            // Each call sets matched anew, so after the inner loop it is true only if that loop
            // ended at a delay that was read.
            const std::optional<int> ms = delayOf(item, key, max, matched);
            if (!matched)
                continue;
            if (!ms)
                return platform::Fail(
                    QStringLiteral("%1 %2: the delay is 0 ... %3 %4").arg(name, item).arg(max).arg(QLatin1String(unit)));
            (key[0] == 'b' ? out.before : out.after) = *ms;
            break;
        }
        if (matched)
            continue;
        // The word counts only in first place: "up,after=5" is accepted, "after=5,up" is refused.
        if (i == 0 && words.contains(item))
            out.word = item;
        else if (takesRx && item == QLatin1String("rx-during-tx"))
            out.rxDuringTx = true;
        else
            return bad(item.isEmpty() ? QStringLiteral("an empty item") : item);
    }
    return {};
}

} // namespace

platform::Expected<> ParseRs485(const QString &text, modbus::Rs485Mode &mode)
{
    Items items;
    const QStringList words{QStringLiteral("rts-on-send"), QStringLiteral("rts-after-send")};
    if (platform::Expected<> read = readItems(QStringLiteral("rs485"), text.trimmed(), Rs485Form, words,
                                              Rs485DelayMaxMs, "ms", true, items);
        !read)
        return read;
    // mode is touched only once the whole text has been read, so a bad text leaves the former mode
    // in place.
    mode = {};
    mode.on = true;
    // With no word given, RTS on send is the default; only rts-after-send turns it off.
    mode.rtsOnSend = items.word != words[1];
    mode.beforeMs = items.before.value_or(0);
    mode.afterMs = items.after.value_or(0);
    mode.rxDuringTx = items.rxDuringTx;
    return {};
}

platform::Expected<> ParseRts(const QString &text, modbus::RtsSwitch &rts)
{
    Items items;
    const QStringList words{QStringLiteral("up"), QStringLiteral("down")};
    if (platform::Expected<> read =
            readItems(QStringLiteral("rts"), text.trimmed(), RtsForm, words, RtsDelayMaxUs, "us", false, items);
        !read)
        return read;
    // Unlike for rs485 there is no default here: "after=5" alone passes readItems but does not say
    // which level enables the driver.
    if (items.word.isEmpty())
        return platform::Fail(
            QStringLiteral("--rts takes %1: up or down first, the RTS level that enables the line's driver")
                .arg(QLatin1String(RtsForm)));
    rts = {};
    rts.on = true;
    rts.up = items.word == words[0];
    rts.beforeUs = items.before.value_or(0);
    rts.afterUs = items.after.value_or(0);
    return {};
}

QString DirectionWords(const modbus::Line &line)
{
    // A delay of 0 is left out, which loses nothing, since the parsers take a missing delay as 0.
    const auto delays = [](int before, int after) {
        QString s;
        if (before > 0)
            s += QStringLiteral(",before=%1").arg(before);
        if (after > 0)
            s += QStringLiteral(",after=%1").arg(after);
        return s;
    };
    // With both kinds on, only rs485 would be named.
    if (line.rs485.on)
        return QStringLiteral("rs485 %1%2%3")
            .arg(line.rs485.rtsOnSend ? QLatin1String("rts-on-send") : QLatin1String("rts-after-send"),
                 delays(line.rs485.beforeMs, line.rs485.afterMs),
                 line.rs485.rxDuringTx ? QLatin1String(",rx-during-tx") : QLatin1String(""));
    if (line.rts.on)
        return QStringLiteral("rts %1%2")
            .arg(line.rts.up ? QLatin1String("up") : QLatin1String("down"),
                 delays(line.rts.beforeUs, line.rts.afterUs));
    return {};
}

platform::Expected<> ReadDirection(const QString &words, modbus::Line &line)
{
    const QString text = words.trimmed();
    // Cut at the first space: "rts up, after=50" gives the kind "rts" and the value "up,
    // after=50". The space after the comma does no harm, as readItems trims each item.
    const QString kind = text.section(u' ', 0, 0), value = text.section(u' ', 1).trimmed();
    modbus::Rs485Mode rs485;
    modbus::RtsSwitch rts;
    platform::Expected<> read;
    if (kind == QLatin1String("rs485"))
        read = ParseRs485(value, rs485);
    else if (kind == QLatin1String("rts"))
        read = ParseRts(value, rts);
    else if (!text.isEmpty())
        read = platform::Fail(QStringLiteral("direction control is rs485 %1, rts %2 or none, not %3")
                                  .arg(QLatin1String(Rs485Form), QLatin1String(RtsForm), text));
    if (!read)
        return read;
    // Both are assigned, so choosing one kind resets the other to its default, and an empty text
    // resets both. On a failure neither is changed.
    line.rs485 = rs485;
    line.rts = rts;
    return {};
}

// An option that takes a value would swallow the next argument, so a bare --rs485 gets its default
// value put in behind it. With "read" known to isWord, "--rs485 read" becomes --rs485, the
// default, then read.
QStringList CompleteBareRs485(const QStringList &args, const std::function<bool(const QString &)> &isWord)
{
    QStringList out;
    for (int i = 0; i < args.size(); ++i) {
        out << args[i];
        // What follows "--" is no option and is copied unchanged; the "--" itself is already in
        // out.
        if (args[i] == QLatin1String("--"))
            return out + args.mid(i + 1);
        // Only the exact text is looked at, so the form --rs485=... passes through with its own
        // value.
        if (args[i] != QLatin1String("--rs485"))
            continue;
        const QString next = args.value(i + 1);
        // The end of the list, another option or a known word means that no value was given.
        // Anything else is left for ParseRs485 to judge. isWord may be an empty function.
        if (i + 1 == args.size() || next.startsWith(u'-') || (isWord && isWord(next)))
            out << QLatin1String(Rs485Default);
    }
    return out;
}

platform::Expected<std::optional<int>> ReadStationOption(const QCommandLineParser &p)
{
    // Not given is a success with an empty optional, so callers must tell it from station 0, which
    // is a valid value.
    if (!p.isSet(QStringLiteral("station")))
        return std::optional<int>();
    const std::optional<int> station = ParseWholeNumber(p.value(QStringLiteral("station")), 0, StationMax);
    if (!station)
        return platform::Fail(
            QStringLiteral("--station takes 0 ... 247, not %1").arg(p.value(QStringLiteral("station"))));
    return station;
}

} // namespace tq84

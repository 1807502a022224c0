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

QString ReadLineOptions(const QCommandLineParser &p, modbus::Line &line)
{
    line.setPort(p.value(QStringLiteral("port")));
    // A port text that leads nowhere is a bad value, not a failed port.
    const modbus::PortTarget &target = *line.target;
    if (p.isSet(QStringLiteral("port")) && !target.error.isEmpty())
        return target.error;
    const QString baudText = valueOr(p, "baud", DefaultBaud);
    const std::optional<int> baud = ParseWholeNumber(baudText, 1, 100000000);
    if (!baud)
        return QStringLiteral("--baud %1 is not a rate").arg(baudText);
    line.baud = *baud;
    if (target.kind != modbus::PortTarget::Tcp && !modbus::IsLineRate(line.baud))
        return QStringLiteral("--baud %1 is not a rate a serial port here can run").arg(line.baud);
    const QString parityText = valueOr(p, "parity", DefaultParity);
    const std::optional<int> parity = ChoiceIndex(Field::Parity, parityText);
    if (!parity)
        return QStringLiteral("--parity takes none, odd or even, not %1").arg(parityText);
    line.parity = LineParity(*parity);
    const QString stop = valueOr(p, "stop", DefaultStop);
    if (stop == QLatin1String("1.5"))
        return QStringLiteral("--stop 1.5: a serial port here has no 1.5 stop bits; a module set to 1.5 is "
                              "reached with --stop 2");
    const std::optional<int> stopBits = ParseWholeNumber(stop, 1, 2);
    if (!stopBits)
        return QStringLiteral("--stop takes 1 or 2, not %1").arg(stop);
    line.stopBits = *stopBits;
    line.baudGiven = p.isSet(QStringLiteral("baud"));
    line.parityGiven = p.isSet(QStringLiteral("parity"));
    line.stopGiven = p.isSet(QStringLiteral("stop"));
    if (p.isSet(QStringLiteral("timeout"))) {
        const std::optional<int> t = ParseWholeNumber(p.value(QStringLiteral("timeout")), 1, 600000);
        if (!t)
            return QStringLiteral("--timeout takes milliseconds, 1 ... 600000");
        line.timeoutMs = *t;
    }
    return {};
}

QString ReadStationOption(const QCommandLineParser &p, std::optional<int> &station)
{
    if (!p.isSet(QStringLiteral("station")))
        return {};
    station = ParseWholeNumber(p.value(QStringLiteral("station")), 0, StationMax);
    if (!station)
        return QStringLiteral("--station takes 0 ... 247, not %1").arg(p.value(QStringLiteral("station")));
    return {};
}

} // namespace tq84

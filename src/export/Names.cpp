/*
 * Builds the names that topics and keys are made of. LineNameOf and HostSiteName reduce what they
 * are given through NameFrom, so '_' stays free for StationKey to join with. StationTopic and
 * StationKey put the same four parts together and check neither site nor line: those have to be
 * valid before they get here.
 */
#include "export/Names.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>

namespace exporter {

QString StationNames::channelName(int channel) const
{
    return channels.value(channel, QStringLiteral("ch%1").arg(channel));
}

StationNames DefaultNames(const QString &line, int station)
{
    StationNames s;
    s.station = station;
    s.name = QStringLiteral("%1 %2").arg(line).arg(station);
    return s;
}

bool ValidName(const QString &name)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9-]+$"));
    return form.match(name).hasMatch();
}

QString NameFrom(const QString &text)
{
    static const QRegularExpression others(QStringLiteral("[^A-Za-z0-9]+"));
    QString s = text;
    s.replace(others, QStringLiteral("-"));
    while (s.startsWith(u'-'))
        s.remove(0, 1);
    while (s.endsWith(u'-'))
        s.chop(1);
    return s;
}

QString LineNameOf(const QString &port)
{
    if (port.contains(QLatin1String("://"))) {
        const QUrl url(port);
        return NameFrom(url.port() > 0 ? QStringLiteral("%1-%2").arg(url.host()).arg(url.port()) : url.host());
    }
    // A bare number is a COM number, as -p takes it.
    static const QRegularExpression number(QStringLiteral("^\\d+$"));
    if (number.match(port).hasMatch())
        return QStringLiteral("COM") + port;
    return NameFrom(port.contains(u'/') ? QFileInfo(port).fileName() : port);
}

QString HostSiteName()
{
    // Only the first label counts: "hall.lan" gives "hall", where NameFrom alone would give
    // "hall-lan".
    const QString host = NameFrom(QSysInfo::machineHostName().section(u'.', 0, 0));
    return host.isEmpty() ? QStringLiteral("tq84") : host;
}

QString StationTopic(const QString &prefix, const Place &at, int station)
{
    return QStringLiteral("%1/%2/%3/%4").arg(prefix, at.site, at.line).arg(station);
}

QString StationKey(const QString &prefix, const Place &at, int station)
{
    // The prefix takes any character a topic does; its levels may hold '_'
    // themselves, so two prefixes that differ only there share keys.
    static const QRegularExpression others(QStringLiteral("[^A-Za-z0-9_-]"));
    QString p = prefix;
    // The slash goes first, or the second replace would make it '-' too: "plant/hall2" becomes
    // "plant_hall2".
    p.replace(u'/', u'_').replace(others, QStringLiteral("-"));
    return QStringLiteral("%1_%2_%3_%4").arg(p, at.site, at.line).arg(station);
}

} // namespace exporter

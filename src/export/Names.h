#pragma once
// Where a module sits, which is what names it on MQTT, in Home Assistant and
// in Prometheus: the site (a host, by default), the line (the collector's
// name) and the station. The module's ID register is random and may repeat,
// so it names nothing; it is one of the module's facts.

#include <QList>
#include <QMap>
#include <QString>

namespace exporter {

struct Place
{
    QString site; // the host's name unless given
    QString line; // the collector's name: the port's unless given
    QString port; // as given to -p
};

// A station as the site names it: the device in Home Assistant and the
// name label, and its channels.
struct StationNames
{
    int station = 0;
    QString name;                // "<line> <station>" unless given
    QMap<int, QString> channels; // 1 ... 8: the names given; the rest are "chN"
    QList<int> skip;             // channels with no probe: not exported at all
    bool exported(int channel) const { return !skip.contains(channel); }
    QString channelName(int channel) const;
    bool operator==(const StationNames &) const = default;
};
// The names of a station nobody named.
StationNames DefaultNames(const QString &line, int station);

// Letters, digits and '-': what a topic level, a discovery object ID and a
// label all take, and '_' left free to join them.
bool ValidName(const QString &name);
// text in those characters: every run of others one '-', none at either end;
// empty when nothing is left.
QString NameFrom(const QString &text);
// The line's name from its port: "/dev/ttyUSB0" ttyUSB0, "COM4" and "4"
// COM4, "tcp://10.0.0.5:502" 10-0-0-5-502.
QString LineNameOf(const QString &port);
// The host's name as a site's name; "tq84" where there is none.
QString HostSiteName();

// "<prefix>/<site>/<line>/<station>": the root of a station's topics.
QString StationTopic(const QString &prefix, const Place &at, int station);
// The station as one discovery object ID and the root of its unique_ids:
// tq84_hall_ttyUSB0_1, the prefix's levels joined by '_'.
QString StationKey(const QString &prefix, const Place &at, int station);

} // namespace exporter

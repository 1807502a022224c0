#pragma once
// A site's collector described once, in a TOML file: the site's name, where
// the metrics are served and published, and every line with its stations and
// the names of their channels. Everything is checked before anything is
// opened; what is wrong is said as FILE:LINE:COL: why, one line each.

#include "export/Mqtt.h"
#include "export/Names.h"
#include "export/WebConfig.h"
#include "modbus/Master.h"
#include "platform/Expected.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace exporter {

// Larger than any site needs; a bound so that a wrong path (a log, an image)
// is refused before it is read.
inline constexpr qint64 SiteConfigMaxBytes = 1024 * 1024;

using StationConfig = StationNames;

struct LineConfig
{
    QString name;
    modbus::Line line;
    qint64 intervalMs = 5000;
    // Modbus TCP listeners sharing the line, as --listen, --allow-writes and
    // --max-clients; the local socket is always there.
    QStringList listen;
    bool tcpWrites = false;
    int maxClients = 32;
    QList<StationConfig> stations;
    QList<int> stationNumbers() const;
    // Whether polling this line must start again for other to hold.
    bool sameSettings(const LineConfig &other) const;
};

struct SiteConfig
{
    QString path; // the file read
    QString site; // the host's name unless given
    std::optional<std::string> listen; // Prometheus: the address served, when set
    WebConfig web;
    QString webConfigPath;
    std::optional<MqttConfig> mqtt;
    QString credentialsPath;
    QList<LineConfig> lines;
    QStringList warnings; // said, not refused: files with secrets others may read
};

// The file at path, or every error in it, one per line.
platform::Expected<SiteConfig> ReadSiteConfig(const QString &path);

// What the collector would poll and publish, for --check-config.
QString DescribeSite(const SiteConfig &site);

} // namespace exporter

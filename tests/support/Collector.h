#pragma once
// The collector (tq84ctl export) as a site sees it: a running process, its
// scrape as samples, and what it publishes on MQTT.

#include "Broker.h"
#include "CtlRun.h"

#include <QFileDevice>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

// One sample of a scrape.
struct Sample
{
    QString name;
    QMap<QString, QString> labels;
    double value = 0;
};

QList<Sample> parseScrape(const QByteArray &text);
// The samples of name whose labels include these.
QList<Sample> samplesOf(const QList<Sample> &all, const QString &name, const QMap<QString, QString> &labels = {});
// The one sample of name with these labels; none when there is none or several.
std::optional<double> valueOf(const QList<Sample> &all, const QString &name, const QMap<QString, QString> &labels);

// A message's payload as a JSON object; empty when there is none or it is no object.
QJsonObject jsonOf(const std::optional<MqttMessage> &m);
bool isMessage(const MqttMessage &m, const QString &topic, const QString &payload);
qsizetype messagesOn(const MqttWatcher &watch, const QString &topic);

// text written to path, and mode its permissions when given; the path, or
// empty when the write or the mode failed.
QString writeFile(const QString &path, const QByteArray &text, std::optional<QFileDevice::Permissions> mode = {});
// A file only its owner reads and writes, as a secret's is.
inline constexpr QFileDevice::Permissions OwnerOnly{QFileDevice::ReadOwner | QFileDevice::WriteOwner};

// tq84ctl export as a running process; its standard error collected as it comes.
class Export : public RunningCtl
{
public:
    Export(const QStringList &args, const QString &portDir, const QMap<QString, QString> &env = {});

    // The metrics port from the start line; 0 when it did not say one.
    int metricsPort();
    // One scrape; empty when no whole answer came.
    QList<Sample> scrape();
    // Scrapes until check holds for the samples, or the time is up.
    bool scrapeUntil(const std::function<bool(const QList<Sample> &)> &check, int timeoutMs = 10000);
    void signal(int sig);
    bool isRunning() { return process().state() != QProcess::NotRunning; }

private:
    int m_port = 0;
};

/*
 * Turns what a running exporter gives out into values a test can compare: metrics text over HTTP
 * becomes samples, MQTT payloads become JSON objects or counts. Export starts the process through
 * RunningCtl, finds the metrics port in its standard error and scrapes there. samplesOf() and
 * valueOf() then select from the parsed list by name and labels.
 */
#include "Collector.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>

QList<Sample> parseScrape(const QByteArray &text)
{
    static const QRegularExpression line(QStringLiteral("^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\\{(.*)\\})? (\\S+)$"));
    static const QRegularExpression label(QStringLiteral("([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\]|\\\\.)*)\""));
    QList<Sample> samples;
    for (const QByteArray &raw : text.split('\n')) {
        // The line up{port="COM1"} 1 gives the name up, the label port with COM1, and the value 1.
        // Comments, blank lines and lines with a timestamp after the value do not match and are
        // skipped.
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        Sample s{m.captured(1), {}, m.captured(3).toDouble()};
        for (const QRegularExpressionMatch &l : label.globalMatch(m.captured(2)))
            s.labels.insert(l.captured(1), l.captured(2));
        samples << s;
    }
    return samples;
}

QList<Sample> samplesOf(const QList<Sample> &all, const QString &name, const QMap<QString, QString> &labels)
{
    QList<Sample> found;
    for (const Sample &s : all) {
        if (s.name != name)
            continue;
        bool match = true;
        // Labels the caller did not name are ignored, so an empty map takes every sample of that
        // name.
        for (auto it = labels.begin(); it != labels.end(); ++it)
            match = match && s.labels.value(it.key()) == it.value();
        if (match)
            found << s;
    }
    return found;
}

std::optional<double> valueOf(const QList<Sample> &all, const QString &name, const QMap<QString, QString> &labels)
{
    const QList<Sample> s = samplesOf(all, name, labels);
    if (s.size() != 1)
        return std::nullopt;
    return s.first().value;
}

QJsonObject jsonOf(const std::optional<MqttMessage> &m)
{
    return m ? QJsonDocument::fromJson(m->payload).object() : QJsonObject();
}

bool isMessage(const MqttMessage &m, const QString &topic, const QString &payload)
{
    return m.topic == topic && m.payload == payload.toUtf8();
}

qsizetype messagesOn(const MqttWatcher &watch, const QString &topic)
{
    const QList<MqttMessage> all = watch.messages();
    return std::count_if(all.begin(), all.end(), [&](const MqttMessage &m) { return m.topic == topic; });
}

QString writeFile(const QString &path, const QByteArray &text, std::optional<QFileDevice::Permissions> mode)
{
    QFile f(path);
    // flush() makes a write error, such as a full disk, show here and not after the path was
    // returned.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size() || !f.flush() ||
        (mode && !f.setPermissions(*mode)))
        return {};
    return path;
}

Export::Export(const QStringList &args, const QString &portDir, const QMap<QString, QString> &env)
    : RunningCtl(args, CtlStart{portDir, {}, -1, env})
{
}

int Export::metricsPort()
{
    const QRegularExpressionMatch m = waitForErr(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/"));
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

QList<Sample> Export::scrape()
{
    // The port is kept once found. While it is 0, a further scrape searches standard error again,
    // which can take as long as waitForErr() waits.
    const std::optional<QByteArray> body = HttpGet(m_port ? m_port : (m_port = metricsPort()));
    return body ? parseScrape(*body) : QList<Sample>();
}

bool Export::scrapeUntil(const std::function<bool(const QList<Sample> &)> &check, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The time is checked after a scrape, so check runs at least once and a slow scrape can
    // overrun timeoutMs.
    do {
        if (check(scrape()))
            return true;
        QTest::qWait(50);
    } while (clock.elapsed() < timeoutMs);
    return false;
}

void Export::signal(int sig)
{
    ::kill(pid_t(process().processId()), sig);
}

// What the package gives a site's Prometheus and Grafana: the alert rules,
// run by promtool on series written here, and the dashboard, whose every
// expression must parse and name only metrics a real collector serves.

#include "Broker.h"
#include "Collector.h"
#include "CtlRun.h"
#include "SimProcess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

QString packaged(const QString &name)
{
    // With the variable unset this would yield a path from the root, "/monitoring/...", so
    // initTestCase checks the variable before any test asks for a file.
    return qEnvironmentVariable("TQ84_PACKAGING") + QStringLiteral("/monitoring/") + name;
}

// The outcome of one promtool run. A code of -1 stands for no exit code at all: not started, timed
// out or crashed. Callers therefore need only compare with 0 and print the output.
struct Run
{
    int code = -1;
    QString output;
};

Run promtool(const QStringList &args)
{
    QProcess p;
    // Both channels go into one text, so that whatever promtool complains about, on either,
    // reaches the failure message.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("promtool"), args);
    // Waits at most 60 seconds for the end. On failure the reason takes the place of the output,
    // and the destructor of p kills a process that still runs.
    if (!p.waitForStarted() || !p.waitForFinished(60000))
        return {-1, QStringLiteral("promtool did not run: ") + p.errorString()};
    // exitCode() means something only after a normal exit, so a crash is turned into -1 here.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// Every expression of the dashboard: its panels' (rows' too) and its
// variables' queries.
void collectExprs(const QJsonValue &v, QStringList &out)
{
    // Walks the whole JSON tree, so panels nested in rows are found at any depth. Strings and
    // numbers reached by the recursion match neither branch and end it.
    if (v.isArray()) {
        for (const QJsonValue &x : v.toArray())
            collectExprs(x, out);
    } else if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            // Only a string under one of these keys is taken; an object or array under the same
            // key is walked like any other value.
            if ((it.key() == QLatin1String("expr") || it.key() == QLatin1String("definition")) && it->isString())
                out << it->toString();
            else
                collectExprs(*it, out);
        }
    }
}

// Grafana's words in PromQL: its variables, and label_values(SELECTOR, LABEL)
// as the selector it reads.
QString asPromQL(QString e)
{
    // The greedy first group runs to the last comma, so commas inside the selector stay in it:
    // label_values(up{a="1",b="2"}, job) gives up{a="1",b="2"}.
    static const QRegularExpression labelValues(QStringLiteral("^label_values\\((.*),\\s*\\w+\\)$"));
    if (const QRegularExpressionMatch m = labelValues.match(e); m.hasMatch())
        e = m.captured(1);
    // Must come before the general replacement below, which would turn [$__rate_interval] into
    // [.*], and that is no range PromQL can parse.
    e.replace(QStringLiteral("$__rate_interval"), QStringLiteral("5m"));
    // A variable becomes a pattern that matches everything: site=~"$site" turns into site=~".*".
    e.replace(QRegularExpression(QStringLiteral("\\$\\w+")), QStringLiteral(".*"));
    return e;
}

// The metric names an expression reads: names outside quotes, braces and
// the label lists of by/without/on/ignoring, that are no function or keyword.
QSet<QString> metricNames(const QString &expr)
{
    // Strips the expression step by step until only names, numbers and operators are left. For
    // example, sum by (le) (rate(x_bucket{site=~".*"}[5m])) loses the string's content, the
    // braces, the by list and the range; sum and rate are then dropped as known words, and
    // x_bucket is the one name returned.
    QString e = expr;
    // Strings go first: a closing brace or bracket inside one would otherwise end the patterns
    // below too early.
    e.replace(QRegularExpression(QStringLiteral("\"(?:[^\"\\\\]|\\\\.)*\"")), QStringLiteral("\"\""));
    e.replace(QRegularExpression(QStringLiteral("\\{[^}]*\\}")), QString());
    // The keyword goes together with its list, or labels such as le would count as metrics.
    e.replace(QRegularExpression(QStringLiteral("\\b(by|without|on|ignoring|group_left|group_right)\\s*\\([^)]*\\)")),
              QString());
    e.replace(QRegularExpression(QStringLiteral("\\[[^\\]]*\\]")), QString());
    // A function or keyword that is not in this set is taken for a metric, and namesWhatIsServed()
    // then fails on it. When a dashboard or rule starts to use a new one, add it here in lower
    // case.
    static const QSet<QString> words{"sum", "rate", "increase", "histogram_quantile", "max", "min", "avg", "count",
                                     "and", "or", "unless", "bool", "offset", "absent", "changes", "time",
                                     "timestamp", "e", "inf", "nan"};
    QSet<QString> names;
    // The lookbehind keeps the unit of a number from becoming a name: in "offset 5m" the m follows
    // a digit and is skipped.
    static const QRegularExpression name(QStringLiteral("(?<![\\w.])([a-zA-Z_:][a-zA-Z0-9_:]*)(?!\\w)"));
    for (const QRegularExpressionMatch &m : name.globalMatch(e)) {
        const QString n = m.captured(1);
        if (!words.contains(n.toLower()))
            names << n;
    }
    return names;
}

// The series names a scrape holds: every sample's name.
QSet<QString> served(const QByteArray &scrape)
{
    QSet<QString> names;
    // A sample's name ends at its labels or at the space before the value. The HELP and TYPE lines
    // start with # and do not match. Histogram series are kept under their full names, with
    // _bucket, _sum or _count.
    static const QRegularExpression sample(QStringLiteral("^([a-zA-Z_:][a-zA-Z0-9_:]*)[{ ]"));
    for (const QByteArray &line : scrape.split('\n'))
        if (const QRegularExpressionMatch m = sample.match(QString::fromUtf8(line)); m.hasMatch())
            names << m.captured(1);
    return names;
}

// Reads the expressions by line, without a YAML parser. A file that cannot be opened gives an
// empty list, which the caller treats as a failure.
QStringList ruleExprs(const QString &path)
{
    QFile f(path);
    QStringList out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // The rule files keep each expression on its line, or folded (>) below it.
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString l = lines[i].trimmed();
        if (!l.startsWith(QLatin1String("expr:")))
            continue;
        QString e = l.mid(5).trimmed();
        // Joins the following lines until one starts with a key such as "for:" or "labels:", so a
        // folded expression needs such a key after it; a line starting with "- " does not end it.
        // The loop moves i to the last line it joined, and the outer loop goes on at the key.
        if (e == QLatin1String(">"))
            for (e.clear(); i + 1 < lines.size() && !lines[i + 1].trimmed().contains(QRegularExpression("^\\w+:")); ++i)
                e += lines[i + 1].trimmed() + u' ';
        out << e;
    }
    return out;
}

} // namespace

// QtTest runs initTestCase() first and skips the tests if it fails. alert() runs once for each row
// of alert_data(). The temporary directory holds the files written for promtool and goes away with
// the object.
class TestExportMonitoring : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("TQ84_PACKAGING"), "TQ84_PACKAGING is not set");
        QVERIFY(m_dir.isValid());
        // Checks both rule files on their own first, so that a syntax error shows once here and
        // not in every row of alert().
        for (const char *f : {"tq84-alerts.yml", "tq84-bounds.yml.example"}) {
            const Run r = promtool({"check", "rules", packaged(f)});
            QVERIFY2(r.code == 0, qPrintable(r.output));
        }
    }

    // Each row: series over minutes, and the alerts at one moment (none, or
    // the ones named with their labels). The quiet rows are the faults a
    // rule must not cry about.
    void alert_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QString>("series"); // promtool's input_series entries
        QTest::addColumn<QString>("at");
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("expected"); // exp_alerts entries, or [] for none

        // The same labels twice: as PromQL writes them for the series, and as a YAML mapping for
        // the expected alert. Change both together. The station is quoted in YAML because a
        // label's value is a string, not a number.
        const QString st1 = "site=\"hall\",line=\"east\",port=\"COM1\",station=\"1\",name=\"boiler-1\"";
        const QString labels1 = "site: hall, line: east, port: COM1, station: \"1\", name: boiler-1";
        // The indentation must fit below input_series in the template of alert(). Samples are one
        // minute apart from minute 0; "5+0x30" is 5 followed by 30 more samples, each higher by 0,
        // and "0+1x30" counts up by one a minute.
        auto series = [](const QString &name, const QString &labels, const QString &values) {
            return QStringLiteral("      - series: '%1{%2}'\n        values: '%3'\n").arg(name, labels, values);
        };
        auto alert = [](const QString &labels, const QString &severity, const QString &summary) {
            return QStringLiteral("          - exp_labels: {%1, severity: %2}\n            exp_annotations:\n"
                                  "              summary: \"%3\"\n")
                .arg(labels, severity, summary);
        };
        const QString alerts = "tq84-alerts.yml", bounds = "tq84-bounds.yml.example";

        // The value is 0 from minute 2 on, so at 5m the station has been down for three minutes.
        QTest::newRow("station down for minutes") << alerts << series("tq84_up", st1, "1 1 0 0 0 0") << "5m"
                                                  << "TQ84StationDown"
                                                  << alert(labels1, "critical", "TQ84 boiler-1 (hall/east station 1, COM1) does not answer");
        QTest::newRow("station missing one poll") << alerts << series("tq84_up", st1, "1 0 1 1 0 1") << "5m"
                                                  << "TQ84StationDown" << "[]";
        QTest::newRow("sensor fault")
            << alerts << series("tq84_channel_fault", st1 + ",channel=\"3\",channel_name=\"return\"", "0 1 1 1") << "3m"
            << "TQ84SensorFault"
            << alert(labels1 + ", channel: \"3\", channel_name: return", "warning",
                     "TQ84 boiler-1 return (hall/east station 1 channel 3): sensor fault");
        QTest::newRow("sensor fine") << alerts << series("tq84_channel_fault", st1 + ",channel=\"3\"", "0 0 0 0") << "3m"
                                     << "TQ84SensorFault" << "[]";
        QTest::newRow("no poll at all: stale")
            << alerts
            << series("tq84_polls_total", st1 + ",result=\"ok\"", "5+0x30") +
                   series("tq84_polls_skipped_total", st1, "0+0x30")
            << "20m" << "TQ84ReadingsStale"
            << alert(labels1, "critical", "TQ84 boiler-1 (hall/east station 1): no poll for 10 minutes");
        // Successful polls stand still as in the row before, but failed ones rise by one a minute:
        // polling goes on.
        QTest::newRow("polls that fail are not stale")
            << alerts
            << series("tq84_polls_total", st1 + ",result=\"ok\"", "5+0x30") +
                   series("tq84_polls_total", st1 + ",result=\"no-answer\"", "0+1x30") +
                   series("tq84_polls_skipped_total", st1, "0+0x30")
            << "20m" << "TQ84ReadingsStale" << "[]";
        // No poll is counted here at all; only the skipped ones rise, by 3 a minute.
        QTest::newRow("a backed-off station is not stale")
            << alerts
            << series("tq84_polls_total", st1 + ",result=\"no-answer\"", "3+0x30") +
                   series("tq84_polls_skipped_total", st1, "0+3x30")
            << "20m" << "TQ84ReadingsStale" << "[]";
        QTest::newRow("collector gone") << alerts << series("up", "job=\"tq84\",instance=\"127.0.0.1:9184\"", "1 0 0 0 0")
                                        << "4m" << "TQ84CollectorDown"
                                        << alert("job: tq84, instance: \"127.0.0.1:9184\"", "critical",
                                                 "The TQ84 collector at 127.0.0.1:9184 cannot be scraped: every reading "
                                                 "of its lines is stale");
        const QString line = "site=\"hall\",line=\"east\",port=\"COM1\"";
        QTest::newRow("every round overruns")
            << alerts << series("tq84_round_overrun_total", line, "0+1x40") << "30m" << "TQ84RoundOverrun"
            << alert("site: hall, line: east, port: COM1", "warning",
                     "TQ84 hall/east: 10 rounds in 10 minutes took longer than the interval");
        // The counter steps once, at minute 1, and then stays at 1.
        QTest::newRow("one round overran") << alerts << series("tq84_round_overrun_total", line, "0 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1")
                                           << "25m" << "TQ84RoundOverrun" << "[]";
        QTest::newRow("the bound's channel above it")
            << bounds << series("tq84_temperature_celsius", st1 + ",channel=\"1\",channel_name=\"supply\"", "80 95 95 95")
            << "3m" << "TQ84TemperatureHigh"
            << alert(labels1 + ", channel: \"1\", channel_name: supply", "critical", "boiler-1 supply above 90 °C: 95 °C");
        // The values are those of the row before, and the station too; the channel is what keeps
        // the alert quiet.
        QTest::newRow("another channel above it")
            << bounds << series("tq84_temperature_celsius", st1 + ",channel=\"2\",channel_name=\"ch2\"", "80 95 95 95")
            << "3m" << "TQ84TemperatureHigh" << "[]";
        QTest::newRow("frost on the other line")
            << bounds
            << series("tq84_temperature_celsius",
                      "site=\"hall\",line=\"west\",port=\"COM2\",station=\"4\",name=\"west 4\",channel=\"6\",channel_name=\"ch6\"",
                      "3 3 3 3 3 3 3 3")
            << "7m" << "TQ84TemperatureLow"
            << alert("site: hall, line: west, port: COM2, station: \"4\", name: west 4, channel: \"6\", channel_name: ch6",
                     "warning", "west 4 ch6 (hall/west) below 5 °C: 3 °C");
    }
    void alert()
    {
        QFETCH(QString, rules);
        QFETCH(QString, series);
        QFETCH(QString, at);
        QFETCH(QString, alert);
        QFETCH(QString, expected);
        // The multi-argument arg() fills all places in one pass, so a % in a series or summary is
        // left alone. The file lies in the temporary directory and promtool resolves relative
        // rule_files from there, so TQ84_PACKAGING has to be an absolute path. The last newline of
        // the expected entries is cut because the template ends with its own.
        const QString test = QStringLiteral("rule_files: [\"%1\"]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
                                            "    input_series:\n%2    alert_rule_test:\n      - eval_time: %3\n"
                                            "        alertname: %4\n        exp_alerts:%5\n")
                                 .arg(packaged(rules), series, at, alert,
                                      expected == QLatin1String("[]") ? QStringLiteral(" []") : u'\n' + expected.chopped(1));
        const QString path = m_dir.filePath(QStringLiteral("test.yml"));
        QVERIFY(!writeFile(path, test.toUtf8()).isEmpty());
        const Run r = promtool({"test", "rules", path});
        QVERIFY2(r.code == 0, qPrintable(test + r.output));
    }

    // The dashboard and the rules read what a collector on two simulated
    // modules serves, and nothing else.
    void namesWhatIsServed()
    {
        QFile f(packaged("tq84-dashboard.json"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
        QVERIFY2(doc.isObject(), qPrintable(error.errorString()));
        QStringList dashboard;
        collectExprs(doc.object(), dashboard);
        QVERIFY(!dashboard.isEmpty());

        // Every expression parses: promtool checks them as recording rules.
        QByteArray records = "groups:\n  - name: dashboard\n    rules:\n";
        // The record's number is the expression's index in the list, which leads from promtool's
        // message back to it. A single quote is doubled, as YAML's single-quoted strings require.
        // The expression is inserted last, so that nothing in it is taken for a place marker.
        for (int i = 0; i < dashboard.size(); ++i)
            records += QStringLiteral("      - record: dashboard:%1\n        expr: '%2'\n")
                           .arg(i)
                           .arg(asPromQL(dashboard[i]).replace(u'\'', QStringLiteral("''")))
                           .toUtf8();
        const QString recordsPath = m_dir.filePath(QStringLiteral("records.yml"));
        QVERIFY(!writeFile(recordsPath, records).isEmpty());
        const Run check = promtool({"check", "rules", recordsPath});
        QVERIFY2(check.code == 0, qPrintable(QString::fromUtf8(records) + check.output));

        SimProcess sim(SimProcess::busArgs({{1, 5, {"fault=3", "no-drift"}}, {2, 5, {"no-drift"}}}));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        // Port 0 lets the system pick a free port; the collector reports the one it got on stderr,
        // where the next step reads it.
        RunningCtl ex({"-p", "COM1", "-s", "1,2", "--timeout", "150", "export", "--site", "hall", "--name", "east",
                       "--interval", "0.2", "--prometheus", "127.0.0.1:0"},
                      CtlStart{sim.portDir(), {}, -1, {}});
        const QRegularExpressionMatch m = ex.waitForErr(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/"));
        QVERIFY2(m.hasMatch(), qPrintable(ex.err()));
        const int port = m.captured(1).toInt();
        // Empty until a scrape succeeds, which bothAnswered() tests before it looks inside.
        std::optional<QByteArray> scrape;
        // Both stations have answered, so that their series are there.
        const auto bothAnswered = [&] {
            return scrape && scrape->contains("tq84_temperature_celsius{") &&
                   scrape->contains("station=\"2\",name=\"east 2\",channel=\"1\"");
        };
        QElapsedTimer clock;
        clock.start();
        // Scrapes about every 100 ms for up to 10 seconds. Judging by the first scrape could miss
        // series of a station not yet polled.
        while (!bothAnswered() && clock.elapsed() < 10000) {
            QTest::qWait(100);
            scrape = HttpGet(port);
        }
        QVERIFY2(bothAnswered(), scrape ? scrape->constData() : "no scrape");
        const QSet<QString> have = served(*scrape);

        QStringList read = dashboard;
        for (const char *rules : {"tq84-alerts.yml", "tq84-bounds.yml.example"}) {
            const QStringList exprs = ruleExprs(packaged(rules));
            // An empty list would let the rule file pass below without one name being checked.
            QVERIFY2(!exprs.isEmpty(), rules);
            read += exprs;
        }
        for (const QString &e : read) {
            const QSet<QString> wanted = metricNames(asPromQL(e));
            // An expression in which no name is found would pass the inner loop unchecked, so it
            // counts as a failure.
            QVERIFY2(!wanted.isEmpty(), qPrintable(e));
            for (const QString &n : wanted) {
                // up is Prometheus's own series of the scrape.
                QVERIFY2(have.contains(n) || n == QLatin1String("up"),
                         qPrintable(QStringLiteral("%1 reads %2, which the collector does not serve").arg(e, n)));
            }
        }
    }
};

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestExportMonitoring)
#include "tst_export_monitoring.moc"

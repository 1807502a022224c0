#include "trend/ModuleReader.h"
#include "trend/TrendChart.h"
#include "trend/TrendWindow.h"

#include "SimProcess.h"
#include "modbus/PortLock.h"

#include <QChartView>
#include <QtTest>

#include <csignal>

using namespace trend;

namespace
{

constexpr int Station = 2;
constexpr int PollMs = 100;
// Channel temperatures of the simulated module, in tenths; ch4 is faulty.
constexpr int Tenths[Channels] = {253, -35, 1000, 0, 219, 220, 221, 222};
constexpr int FaultyChannel = 3;

QStringList simArgs()
{
    QStringList a{"--address", QString::number(Station), "--no-drift", "--fault",
                  QString::number(FaultyChannel + 1)};
    for (int ch = 0; ch < Channels; ++ch)
        a << "--temp" << QStringLiteral("%1=%2").arg(ch + 1).arg(Tenths[ch] / 10.0, 0, 'f', 1);
    return a;
}

// The window polling the simulator, as main() sets it up.
struct LiveWindow {
    SimProcess sim{simArgs()};
    TrendWindow window{QStringLiteral("test")};

    LiveWindow()
    {
        if (!sim.isReady())
            return;
        modbus::Line line;
        line.port = sim.linkPath();
        line.baud = 9600;
        // A simulated module answers within milliseconds; a silence is over
        // (its timeout and the quiet after it) before the next few polls are due.
        line.timeoutMs = 300;
        window.setSpan(0);
        window.startPolling(std::make_unique<PollThread>(ModuleReaderFactory(line, Station), PollMs));
        window.show();
    }
    // The polls since index from that satisfy pred.
    int count(qsizetype from, const std::function<bool(const Sample &)> &pred) const
    {
        int n = 0;
        for (qsizetype i = from; i < window.store().size(); ++i)
            n += pred(window.store().at(i));
        return n;
    }
};

// The drawn columns of a channel that start a new piece of curve.
int pieces(const Decimated &d, int ch)
{
    int n = 0, prev = -1;
    for (int c = 0; c < d.columns; ++c) {
        if (d.ch[size_t(ch)][size_t(c)].count == 0)
            continue;
        n += !d.joins(ch, prev, c);
        prev = c;
    }
    return n;
}

} // namespace

class TestTrendLive : public QObject
{
    Q_OBJECT
private slots:
    void seriesFillWithTheModulesValues()
    {
        LiveWindow w;
        QVERIFY2(w.sim.isReady(), qPrintable(w.sim.error()));
        QTRY_VERIFY_WITH_TIMEOUT(w.window.store().size() >= 5, 20000);
        const TrendStore &store = w.window.store();
        for (qsizetype i = 0; i < store.size(); ++i) {
            const Sample &s = store.at(i);
            QVERIFY(s.answered());
            for (int ch = 0; ch < Channels; ++ch) {
                if (ch == FaultyChannel) {
                    QVERIFY(s.faulty(ch));
                    QVERIFY(!s.has(ch));
                } else {
                    QCOMPARE(s.tenths[size_t(ch)], Tenths[ch]);
                }
            }
        }
        w.window.redraw();
        const Decimated &d = w.window.chart()->decimated();
        // The faulty channel draws nothing and does not pull the axis down to the marker's -204.8.
        QCOMPARE(pieces(d, FaultyChannel), 0);
        QCOMPARE(pieces(d, 0), 1);
        QVERIFY(w.window.chart()->scaleMin() <= -3.5 && w.window.chart()->scaleMin() > -30);
        QVERIFY(w.window.chart()->scaleMax() >= 100 && w.window.chart()->scaleMax() < 130);
        QVERIFY(w.window.statusText().contains(QStringLiteral("timeouts 0   errors 0")));
    }

    // A fault and a silence at run time each break the curves for as long as they last.
    void faultAndSilenceAreGaps()
    {
        LiveWindow w;
        QVERIFY2(w.sim.isReady(), qPrintable(w.sim.error()));
        QTRY_VERIFY_WITH_TIMEOUT(w.window.store().size() >= 3, 20000);

        const qsizetype faultFrom = w.window.store().size();
        QCOMPARE(w.sim.command(QStringLiteral("fault 1")), QStringLiteral("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(w.count(faultFrom, [](const Sample &s) { return s.faulty(0); }) >= 3, 20000);
        QCOMPARE(w.sim.command(QStringLiteral("clear 1")), QStringLiteral("ok"));
        const qsizetype clearFrom = w.window.store().size();
        QTRY_VERIFY_WITH_TIMEOUT(w.count(clearFrom, [](const Sample &s) { return s.has(0); }) >= 3, 20000);

        const qsizetype silentFrom = w.window.store().size();
        QCOMPARE(w.sim.command(QStringLiteral("mode no-answer")), QStringLiteral("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(w.window.store().counts().timeouts >= 2, 20000);
        QCOMPARE(w.sim.command(QStringLiteral("mode normal")), QStringLiteral("ok"));
        const qsizetype backFrom = w.window.store().size();
        QTRY_VERIFY_WITH_TIMEOUT(w.count(backFrom, [](const Sample &s) { return s.answered(); }) >= 3, 20000);

        QVERIFY(w.count(silentFrom, [](const Sample &s) { return !s.answered() && !s.has(1); }) >= 2);
        QVERIFY(w.window.statusText().contains(
            QStringLiteral("timeouts %1").arg(w.window.store().counts().timeouts)));
        w.window.redraw();
        const Decimated &d = w.window.chart()->decimated();
        // ch1: broken by its fault and by the silence; ch2 only by the silence.
        QCOMPARE(pieces(d, 0), 3);
        QCOMPARE(pieces(d, 1), 2);
        QVERIFY(std::count(d.noAnswer.begin(), d.noAnswer.end(), 1) >= 1);
    }

    void hangUpIsReportedAndTheWindowStaysUsable()
    {
        LiveWindow w;
        QVERIFY2(w.sim.isReady(), qPrintable(w.sim.error()));
        QTRY_VERIFY_WITH_TIMEOUT(w.window.store().size() >= 3, 20000);
        w.sim.command(QStringLiteral("hangup"));
        QVERIFY(w.sim.waitForExit(5000));
        QTRY_VERIFY_WITH_TIMEOUT(w.window.store().counts().errors >= 2, 20000);
        const QString status = w.window.statusText();
        QVERIFY2(status.contains(QStringLiteral("errors ")) && !status.contains(QStringLiteral("errors 0")),
                 qPrintable(status));
        QVERIFY2(status.contains(QStringLiteral("no such")), qPrintable(status));

        // Still a window: the span changes, it pauses, and exports what it shows.
        w.window.setSpan(3);
        w.window.setPaused(true);
        QVERIFY(w.window.statusText().contains(QStringLiteral("paused")));
        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("shown.csv"));
        const platform::Expected<> saved = w.window.exportCsv(csv);
        QVERIFY2(saved, qPrintable(saved.error()));
        QFile f(csv);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const tq84::LogParse parsed = tq84::ParseLogCsv(f);
        QVERIFY2(parsed.ok(), qPrintable(parsed.error));
        QVERIFY(parsed.rows.size() >= 5);
        QCOMPARE(parsed.rows.first().status, QStringLiteral("ok"));
        QCOMPARE(parsed.rows.first().tenths[0], std::optional<int>(Tenths[0]));
        QCOMPARE(parsed.rows.last().status, QStringLiteral("port-error"));
        const platform::Expected<> shown = w.window.exportPng(dir.filePath(QStringLiteral("shown.png")));
        QVERIFY2(shown, qPrintable(shown.error()));
        QCOMPARE(QImage(dir.filePath(QStringLiteral("shown.png"))).size(), w.window.view()->size());

        // Closing ends the polling.
        w.window.close();
        QTRY_VERIFY_WITH_TIMEOUT(!w.window.isPolling(), 20000);
    }

    // Ctrl-C, a logout or a service stopped closes the program's window as
    // its close button does: the port's lock file goes with it.
    void signalClosesTheWindow_data()
    {
        QTest::addColumn<int>("sig");
        QTest::newRow("Ctrl-C") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void signalClosesTheWindow()
    {
        QFETCH(int, sig);
        const QString program = qEnvironmentVariable("TQ84_TREND");
        QVERIFY2(!program.isEmpty(), "TQ84_TREND is not set");
        SimProcess sim(simArgs());
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        const QString lock = modbus::PortLockPath(sim.linkPath());
        if (lock.isEmpty())
            QSKIP("no lock folder on this machine");
        QProcess p;
        // As from a terminal, whatever this test was started with.
        p.setChildProcessModifier([] {
            for (const int s : {SIGINT, SIGTERM, SIGHUP})
                std::signal(s, SIG_DFL);
        });
        p.start(program, {QStringLiteral("--port"), sim.linkPath(), QStringLiteral("--station"),
                          QString::number(Station), QStringLiteral("--interval"), QStringLiteral("0.1")});
        QVERIFY(p.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lock), 10000);
        QCOMPARE(::kill(pid_t(p.processId()), sig), 0);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 128 + sig);
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
    }
};

QTEST_MAIN(TestTrendLive)
#include "tst_trend_live.moc"

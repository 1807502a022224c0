#include "trend/StartDialog.h"
#include "trend/TrendChart.h"
#include "trend/TrendWindow.h"

#include <QChartView>
#include <QComboBox>
#include <QLegend>
#include <QLegendMarker>
#include <QSpinBox>
#include <QtTest>

#include "SimProcess.h"

using namespace trend;

namespace
{

const QDateTime Start(QDate(2026, 12, 31), QTime(8, 0, 0), Qt::OffsetFromUTC, 3600);

// Poll i: channel k at 20 + 10k degrees, ch8 far above at 150, one second apart.
tq84::LogRow poll(int i)
{
    tq84::LogRow row;
    row.time = Start.addSecs(i);
    row.station = 2;
    for (int ch = 0; ch < Channels; ++ch)
        row.tenths[size_t(ch)] = (ch == 7 ? 1500 : 200 + 100 * ch) + i % 10;
    row.latencyMs = 6;
    return row;
}

// Pixels of the channel's colour in the plot area as the view shows it.
int shownPixels(TrendWindow &w, int ch)
{
    QCoreApplication::processEvents();
    const QImage img = w.view()->viewport()->grab().toImage();
    const QRect plot = w.view()->mapFromScene(w.chart()->plotArea()).boundingRect();
    const QRgb colour = TrendChart::channelColor(ch).rgb() & 0xFFFFFF;
    int n = 0;
    for (int y = plot.top(); y <= plot.bottom(); ++y)
        for (int x = plot.left(); x <= plot.right(); ++x)
            n += (img.pixel(x, y) & 0xFFFFFF) == colour;
    return n;
}

} // namespace

class TestTrendWindow : public QObject
{
    Q_OBJECT
private slots:
    void legendHidesAndShowsAChannel()
    {
        TrendWindow w(QStringLiteral("test"));
        for (int i = 0; i < 120; ++i)
            w.addPoll(poll(i));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(shownPixels(w, 7) > 50);
        const double fullMax = w.chart()->tempMax();
        QVERIFY(fullMax >= 150.9);

        // ch8, the hottest: its legend entry hides it, and the axis follows the rest.
        QLegendMarker *marker = w.chart()->legend()->markers().at(7);
        emit marker->clicked();
        QVERIFY(!w.chart()->channelShown(7));
        QCOMPARE(shownPixels(w, 7), 0);
        QVERIFY(shownPixels(w, 6) > 50);
        QVERIFY(w.chart()->tempMax() >= 80.9 && w.chart()->tempMax() < 150);

        emit marker->clicked();
        QVERIFY(w.chart()->channelShown(7));
        QVERIFY(shownPixels(w, 7) > 50);
        QCOMPARE(w.chart()->tempMax(), fullMax);
    }

    void spansAndPause()
    {
        TrendWindow w(QStringLiteral("test"));
        for (int i = 0; i < 300; ++i)
            w.addPoll(poll(i));
        const qint64 first = Start.toMSecsSinceEpoch(), last = Start.addSecs(299).toMSecsSinceEpoch();
        const struct {
            int span;
            qint64 t0, t1;
        } cases[] = {{0, last - 60'000, last},
                     {1, last - 600'000, last},
                     {3, first, last + (last - first) / 20}}; // "all" reaches 5 % beyond the last poll
        for (const auto &c : cases) {
            w.setSpan(c.span);
            QCOMPARE(w.chart()->decimated().t0, c.t0);
            QCOMPARE(w.chart()->decimated().t1, c.t1);
        }
        // ... and stays until the polls reach its end, then moves on.
        for (int i = 300; i < 314; ++i)
            w.addPoll(poll(i));
        QCOMPARE(w.chart()->decimated().t1, last + (last - first) / 20);
        {
            // What was added poll by poll is what a decimation of them all gives.
            const Decimated &d = w.chart()->decimated();
            const Decimated whole = Decimate(w.store().data(), w.store().data() + w.store().size(), d.t0,
                                             d.t1, d.columns, w.store().breakMs());
            QVERIFY(d.ch == whole.ch);
            QVERIFY(d.noAnswer == whole.noAnswer && d.polled == whole.polled);
        }
        w.addPoll(poll(314));
        const qint64 later = Start.addSecs(314).toMSecsSinceEpoch();
        QCOMPARE(w.chart()->decimated().t1, later + (later - first) / 20);

        // Paused, the picture stays while the polls go on counting.
        w.setSpan(0);
        w.setPaused(true);
        for (int i = 315; i < 325; ++i)
            w.addPoll(poll(i));
        QCOMPARE(w.chart()->decimated().t1, later);
        QVERIFY(w.statusText().contains(QStringLiteral("polls 325")));
        w.setPaused(false);
        QCOMPARE(w.chart()->decimated().t1, Start.addSecs(324).toMSecsSinceEpoch());
    }

    // The start dialog lists the ports as tq84ctl ports does and gives what was picked.
    void startDialog()
    {
        SimProcess sim({}, QStringLiteral("COM4"));
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        qputenv("TQ84_PORT_DIR", sim.portDir().toLocal8Bit());
        LiveSettings initial;
        initial.intervalMs = 2000;
        StartDialog dialog(initial);
        auto *port = dialog.findChild<QComboBox *>(QStringLiteral("port"));
        auto *baud = dialog.findChild<QComboBox *>(QStringLiteral("baud"));
        auto *format = dialog.findChild<QComboBox *>(QStringLiteral("format"));
        auto *station = dialog.findChild<QSpinBox *>(QStringLiteral("station"));
        QVERIFY(port && baud && format && station);
        const int com4 = port->findData(QStringLiteral("COM4"));
        QVERIFY2(com4 >= 0, "COM4 is not listed");
        QCOMPARE(baud->currentText(), QStringLiteral("9600"));

        port->setCurrentIndex(com4);
        baud->setCurrentText(QStringLiteral("1200"));
        format->setCurrentText(QStringLiteral("8E2"));
        station->setValue(2);
        const LiveSettings s = dialog.settings();
        QCOMPARE(s.line.port, QStringLiteral("COM4"));
        QCOMPARE(s.line.baud, 1200);
        QCOMPARE(s.line.parity, 'E');
        QCOMPARE(s.line.stopBits, 2);
        QCOMPARE(s.station, 2);
        QCOMPARE(s.intervalMs, 2000);
        QCOMPARE(DescribeLive(s), QStringLiteral("COM4 · 1200 8E2 · station 2"));

        // A port that is not listed is taken as typed.
        port->setEditText(QStringLiteral(" tcp://gateway:502 "));
        QCOMPARE(dialog.settings().line.port, QStringLiteral("tcp://gateway:502"));
        qunsetenv("TQ84_PORT_DIR");
    }
};

QTEST_MAIN(TestTrendWindow)
#include "tst_trend_window.moc"

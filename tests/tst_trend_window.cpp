#include "trend/TrendChart.h"
#include "trend/TrendWindow.h"

#include <QChartView>
#include <QLegend>
#include <QLegendMarker>
#include <QtTest>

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
        } cases[] = {{0, last - 60'000, last}, {1, last - 600'000, last}, {3, first, last}};
        for (const auto &c : cases) {
            w.setSpan(c.span);
            QCOMPARE(w.chart()->decimated().t0, c.t0);
            QCOMPARE(w.chart()->decimated().t1, c.t1);
        }

        // Paused, the picture stays while the polls go on counting.
        w.setSpan(0);
        w.setPaused(true);
        for (int i = 300; i < 310; ++i)
            w.addPoll(poll(i));
        QCOMPARE(w.chart()->decimated().t1, last);
        QVERIFY(w.statusText().contains(QStringLiteral("polls 310")));
        w.setPaused(false);
        QCOMPARE(w.chart()->decimated().t1, Start.addSecs(309).toMSecsSinceEpoch());
    }
};

QTEST_MAIN(TestTrendWindow)
#include "tst_trend_window.moc"

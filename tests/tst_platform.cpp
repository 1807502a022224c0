// The window timer: what a tick may and may not do once the loop was busy past it.
#include "platform/Platform.h"

#include <QElapsedTimer>
#include <QtTest>

namespace
{
// Keeps the thread from the event loop, as a long handler would.
void busyFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
    }
}
} // namespace

class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    // A period that ran out while a handler held the loop is gone once the
    // timer is stopped or restarted: the old expiry must not tick late.
    void expiryBeforeStopOrRestart_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::addColumn<int>("ticks");
        QTest::newRow("stopped") << false << 0;
        QTest::newRow("restarted at 1 s") << true << 0;
    }
    void expiryBeforeStopOrRestart()
    {
        QFETCH(bool, restart);
        QFETCH(int, ticks);
        cTimer timer;
        int seen = 0;
        connect(&timer, &cTimer::Timer, this, [&] { ++seen; });
        timer.setInterval(10);
        timer.start();
        busyFor(40);
        if (restart) {
            timer.setInterval(1000);
            timer.start();
        } else {
            timer.stop();
        }
        QCoreApplication::processEvents();
        QTest::qWait(100);
        QCOMPARE(seen, ticks);
        QCOMPARE(timer.isEnabled(), restart);
    }

    // Periods missed while busy make one tick, then the period goes on.
    void missedPeriodsMakeOneTick()
    {
        cTimer timer;
        int seen = 0;
        connect(&timer, &cTimer::Timer, this, [&] { ++seen; });
        timer.setInterval(20);
        timer.start();
        busyFor(100);
        QCoreApplication::processEvents();
        QCOMPARE(seen, 1);
        QTRY_VERIFY_WITH_TIMEOUT(seen >= 3, 5000);
        timer.stop();
    }

    // Interval 0 ticks on every turn of the loop, as a QTimer does.
    void zeroIntervalTicks()
    {
        cTimer timer;
        int seen = 0;
        connect(&timer, &cTimer::Timer, this, [&] { ++seen; });
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(seen >= 3, 5000);
        timer.stop();
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"

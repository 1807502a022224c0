// tq84-bench-trend: the trend window with a day of polls at one a second:
// its resident memory, and the time from a new poll to the redrawn frame.
// Prints ROW lines for tq84-bench's table; run alone, or by `tq84-bench all`.

#include "Bench.h"

#include "trend/TrendChart.h"
#include "trend/TrendWindow.h"

#include <QApplication>
#include <QChartView>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <functional>

namespace
{

using namespace bench;

constexpr qint64 Day = 86'400;

// Poll i of the day: slow swings, a channel fault now and then, a silence rarely.
tq84::LogRow poll(qint64 startMs, qint64 i)
{
    tq84::LogRow row;
    row.time = QDateTime::fromMSecsSinceEpoch(startMs + i * 1000);
    row.station = 2;
    if (i % 5000 == 4999) {
        row.status = QStringLiteral("no-answer");
        return row;
    }
    for (int ch = 0; ch < trend::Channels; ++ch)
        row.tenths[size_t(ch)] =
            200 + 30 * ch + int(std::lround(80 * std::sin(double(i) / 3000 + ch)) + i % 7);
    if (i % 3600 < 20) {
        row.tenths[5].reset();
        row.fault[5] = true;
    }
    row.latencyMs = 6.0;
    return row;
}

// Ends a loop once the chart's viewport has painted: the quit is queued
// behind the paint.
class PaintWatch : public QObject
{
public:
    QEventLoop loop;
    bool painted = false;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && !painted) {
            painted = true;
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
        }
        return false;
    }
};

// Steps, each until the view has painted it: the chart laid out, the scene's
// change delivered and the viewport painted, all on the window's thread.
// before() runs ahead of each step, outside the time.
QVector<double> frames(trend::TrendWindow &w, int samples, bool &allPainted, const std::function<void()> &step,
                       const std::function<void()> &before = {})
{
    QVector<double> ms;
    allPainted = true;
    for (int i = 0; i < samples; ++i) {
        if (before)
            before();
        PaintWatch watch;
        w.view()->viewport()->installEventFilter(&watch);
        QTimer::singleShot(1000, &watch.loop, &QEventLoop::quit);
        const qint64 t = nowNs();
        step();
        watch.loop.exec();
        ms << nsToMs(nowNs() - t);
        w.view()->viewport()->removeEventFilter(&watch);
        allPainted = allPainted && watch.painted;
    }
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList list;
    for (int i = 1; i < argc; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    const Args a{list};
    const int samples = a.intValue(QStringLiteral("--samples"), 200);

    trend::TrendWindow w(QStringLiteral("bench"));
    w.resize(1280, 800);
    w.show();
    runEventsFor(300);
    const qint64 empty = residentBytes();

    const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - Day * 1000;
    w.store().reserve(Day + samples * 2);
    qint64 next = 0;
    for (; next < Day; ++next)
        w.store().append(poll(startMs, next));
    w.setSpan(3);
    runEventsFor(300);
    const qint64 full = residentBytes();
    const double moreMb = double(full - empty) / 1e6;
    report(QStringLiteral("T.1"), QStringLiteral("Trend: resident memory with a day of polls (86,400 x 8)"),
           {.samples = {moreMb},
            .text = QStringLiteral("+%1 MB (%2 MB empty window, %3 MB full)")
                        .arg(moreMb, 0, 'f', 1)
                        .arg(double(empty) / 1e6, 0, 'f', 1)
                        .arg(double(full) / 1e6, 0, 'f', 1),
            .target = QStringLiteral("(MB more)")});

    // Runs series of steps by turns, step i of each, so that they see the
    // same store (T.4's polls add a day to it); then judges them.
    struct Series {
        QString key, what;
        std::function<void()> before, step;
        QVector<double> ms;
        bool painted = true;
    };
    const auto judge = [&](QList<Series> series, int wanted) {
        int n = 0;
        for (const Series &one : series)
            n = std::max(n, samplesFor(one.key, wanted));
        for (int i = 0; i < n; ++i)
            for (Series &one : series) {
                bool painted = false;
                one.ms += frames(w, 1, painted, one.step, one.before);
                one.painted = one.painted && painted;
            }
        for (const Series &one : series)
            report(one.key, one.what,
                   {.samples = one.ms,
                    .decimals = 2,
                    .failure = one.painted ? QString() : QStringLiteral("a step was not painted")});
    };
    const auto newPoll = [&] { w.addPoll(poll(startMs, next++)); };
    const double middle = w.chart()->plotArea().center().x();
    // The cursor's line and readout over the middle of the plot, read again at every poll.
    const auto cursor = [&](bool shown) {
        return [&w, middle, shown] {
            if (shown)
                w.hoverAt(middle);
            else
                w.hideCursor();
        };
    };
    const QString shown = QStringLiteral(", cursor shown");

    w.setSpan(1);
    runEventsFor(100);
    const QString tenMinutes = QStringLiteral("Trend: new poll to redrawn frame, 10 min window%1, ms");
    judge({{"T.2", tenMinutes.arg(QString()), cursor(false), newPoll},
           {"T.2c", tenMinutes.arg(shown), cursor(true), newPoll}},
          samples);
    w.setSpan(3);
    runEventsFor(100);
    const QString day = QStringLiteral("Trend: new poll to redrawn frame, \"all\" (a day)%1, ms");
    judge({{"T.3", day.arg(QString()), cursor(false), newPoll}, {"T.3c", day.arg(shown), cursor(true), newPoll}},
          samples);
    // "all" reaches 5 % beyond the last poll and moves when the polls get
    // there: that poll decimates the whole day again. The polls up to it go
    // into the store unseen.
    const auto toTheEdge = [&](bool withCursor) {
        return [&, withCursor] {
            cursor(withCursor)();
            while (startMs + next * 1000 <= w.chart()->decimated().t1)
                w.store().append(poll(startMs, next++));
        };
    };
    const QString moves =
        QStringLiteral("Trend: the poll that moves the \"all\" span (the day decimated again)%1, ms");
    judge({{"T.4", moves.arg(QString()), toTheEdge(false), newPoll},
           {"T.4c", moves.arg(shown), toTheEdge(true), newPoll}},
          samples / 40);

    // After a zoom: the wheel on "all" around the pointer, in and out by
    // turns; a drag across it; then polls into the last hour zoomed to.
    double wheel = 1, drag = 20;
    judge({{"T.5z", QStringLiteral("Trend: a wheel step on \"all\" to redrawn frame (zoomed around the pointer), ms"),
            cursor(true),
            [&] {
                w.zoomAt(middle, wheel);
                wheel = -wheel;
            }},
           {"T.6z", QStringLiteral("Trend: a drag step on \"all\" to redrawn frame (panned 20 px), ms"), cursor(true),
            [&] {
                w.panBy(drag);
                drag = -drag;
            }}},
          samples);
    w.followLive();
    // About an hour around the latest poll, which the drag brings to the
    // middle: the polls that follow fall into the span.
    while (w.chart()->spanTo() - w.chart()->spanFrom() > 3'600'000)
        w.zoomAt(w.chart()->xOf(w.store().lastMs()), 1);
    w.panBy(middle - w.chart()->xOf(w.store().lastMs()));
    runEventsFor(100);
    judge({{"T.7z",
            QStringLiteral("Trend: new poll to redrawn frame, zoomed to %1 min around the latest, cursor shown, ms")
                .arg((w.chart()->spanTo() - w.chart()->spanFrom()) / 60'000),
            cursor(true), newPoll}},
          samples);
    note(QStringLiteral("T"),
         QStringLiteral("trend: offscreen at 1280x800, %1 plot columns; a frame is the poll "
                        "taken until the view has painted it")
             .arg(int(w.chart()->plotArea().width())));
    return 0;
}

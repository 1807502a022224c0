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

// New polls, each until the view has painted it: the chart laid out, the
// scene's change delivered and the viewport painted, all on the window's
// thread. before(i) runs ahead of poll i, outside the time.
QVector<double> redraws(trend::TrendWindow &w, qint64 startMs, qint64 &next, int samples, bool &allPainted,
                        const std::function<void()> &before = {})
{
    QVector<double> ms;
    allPainted = true;
    for (int i = 0; i < samples; ++i) {
        if (before)
            before();
        const tq84::LogRow row = poll(startMs, next++);
        PaintWatch watch;
        w.view()->viewport()->installEventFilter(&watch);
        QTimer::singleShot(1000, &watch.loop, &QEventLoop::quit);
        const qint64 t = nowNs();
        w.addPoll(row);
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

    const struct {
        const char *key, *what;
        int span;
    } spans[] = {{"T.2", "Trend: new poll to redrawn frame, 10 min window, ms", 1},
                 {"T.3", "Trend: new poll to redrawn frame, \"all\" (a day), ms", 3}};
    // Runs the series, then judges it.
    const auto judge = [&](const char *key, const char *what, const std::function<void()> &before = {}) {
        bool painted = false;
        const QString k = QString::fromLatin1(key);
        const QVector<double> ms =
            redraws(w, startMs, next, samplesFor(k, before ? samples / 40 : samples), painted, before);
        report(k, QString::fromLatin1(what),
               {.samples = ms,
                .decimals = 2,
                .failure = painted ? QString() : QStringLiteral("a poll was not painted")});
    };
    for (const auto &s : spans) {
        w.setSpan(s.span);
        runEventsFor(100);
        judge(s.key, s.what);
    }
    // "all" reaches 5 % beyond the last poll and moves when the polls get
    // there: that poll decimates the whole day again. The polls up to it go
    // into the store unseen.
    judge("T.4", "Trend: the poll that moves the \"all\" span (the day decimated again), ms", [&] {
        while (startMs + next * 1000 <= w.chart()->decimated().t1)
            w.store().append(poll(startMs, next++));
    });
    note(QStringLiteral("T"),
         QStringLiteral("trend: offscreen at 1280x800, %1 plot columns; a frame is the poll "
                        "taken until the view has painted it")
             .arg(int(w.chart()->plotArea().width())));
    return 0;
}

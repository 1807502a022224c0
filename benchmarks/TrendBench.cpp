// tq84-bench-trend: the trend window with a day of polls at one a second:
// its resident memory, and the time from a new poll to the redrawn frame.
// Prints ROW lines for tq84-bench's table; run alone, or by `tq84-bench all`.

#include "Bench.h"

#include "module/LogCsv.h"
#include "trend/Render.h"
#include "trend/TrendChart.h"
#include "trend/TrendWindow.h"

#include <QApplication>
#include <QChartView>
#include <QFile>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <cmath>
#include <functional>
#include <memory>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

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

// A window shown with a day of polls, the poll index after them in next.
std::unique_ptr<trend::TrendWindow> dayWindow(qint64 startMs, qint64 &next, int extra)
{
    auto w = std::make_unique<trend::TrendWindow>(QStringLiteral("bench"));
    w->resize(1280, 800);
    w->show();
    runEventsFor(300);
    w->store().reserve(Day + extra);
    for (next = 0; next < Day; ++next)
        w->store().append(poll(startMs, next));
    w->setSpan(3);
    runEventsFor(300);
    return w;
}

// Runs tq84-trend with args to its end; its peak resident memory in bytes,
// -1 when it did not run or did not end with status 0.
qint64 renderPeakBytes(const QStringList &args)
{
    QList<QByteArray> bytes{QByteArrayLiteral(TQ84_TREND_PROGRAM)};
    for (const QString &a : args)
        bytes << a.toLocal8Bit();
    QList<char *> argv;
    for (QByteArray &b : bytes)
        argv << b.data();
    argv << nullptr;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return qint64(usage.ru_maxrss) * 1024;
}

// The peak memory of --render at the default size and at the largest ones
// it takes, drawing a day of polls.
void renderRows(qint64 startMs)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("day.csv"));
    QFile f(log);
    QByteArray text = tq84::LogCsvHeader().toUtf8() + '\n';
    for (qint64 i = 0; i < Day; ++i)
        text += tq84::FormatLogRow(poll(startMs, i)).toUtf8() + '\n';
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.flush()) {
        failed(QStringLiteral("T.r1"), QStringLiteral("Trend: --render"), QStringLiteral("the log could not be written"));
        return;
    }
    f.close();
    const qint64 side = trend::MaxRenderSide, area = trend::MaxRenderPixels;
    const struct {
        const char *key;
        QSize size;
    } sizes[] = {{"T.r1", {1200, 700}},
                 {"T.r2", {int(std::sqrt(double(area))), int(std::sqrt(double(area)))}},
                 {"T.r3", {int(side), int(area / side)}}};
    for (const auto &s : sizes) {
        const QString size = QStringLiteral("%1x%2").arg(s.size.width()).arg(s.size.height());
        const QString what = QStringLiteral("Trend: --render of a day's log at %1 px, peak memory, MB").arg(size);
        const qint64 t = nowNs();
        const qint64 peak = renderPeakBytes({QStringLiteral("--render"), log, QStringLiteral("-o"),
                                             dir.filePath(QStringLiteral("day.png")), QStringLiteral("--size"), size});
        const double seconds = double(nowNs() - t) / 1e9;
        if (peak < 0) {
            failed(QLatin1String(s.key), what, QStringLiteral("tq84-trend --render did not draw it"));
            continue;
        }
        report(QLatin1String(s.key), what,
               {.samples = {double(peak) / 1e6},
                .text = QStringLiteral("%1 MB in %2 s").arg(double(peak) / 1e6, 0, 'f', 1).arg(seconds, 0, 'f', 1),
                .target = QStringLiteral("(MB)")});
    }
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
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - Day * 1000;
    qint64 next = 0;
    // T.4 adds a day of polls to its window: each group of rows has a window of its own.
    const int extra = Day + samples * 4;

    qint64 empty = 0;
    {
        trend::TrendWindow bare(QStringLiteral("bench"));
        bare.resize(1280, 800);
        bare.show();
        runEventsFor(300);
        empty = residentBytes();
    }
    std::unique_ptr<trend::TrendWindow> w = dayWindow(startMs, next, extra);
    const qint64 full = residentBytes();
    const double moreMb = double(full - empty) / 1e6;
    report(QStringLiteral("T.1"), QStringLiteral("Trend: resident memory with a day of polls (86,400 x 8)"),
           {.samples = {moreMb},
            .text = QStringLiteral("+%1 MB (%2 MB empty window, %3 MB full)")
                        .arg(moreMb, 0, 'f', 1)
                        .arg(double(empty) / 1e6, 0, 'f', 1)
                        .arg(double(full) / 1e6, 0, 'f', 1),
            .target = QStringLiteral("(MB more)")});

    // Runs a series of steps, then judges it.
    const auto judge = [&](const QString &key, const QString &what, int wanted, const std::function<void()> &step,
                           const std::function<void()> &before = {}) {
        bool painted = false;
        const QVector<double> ms = frames(*w, samplesFor(key, wanted), painted, step, before);
        report(key, what,
               {.samples = ms,
                .decimals = 2,
                .failure = painted ? QString() : QStringLiteral("a step was not painted")});
    };
    const auto newPoll = [&] { w->addPoll(poll(startMs, next++)); };
    // "all" reaches 5 % beyond the last poll and moves when the polls get
    // there: that poll decimates the whole day again. The polls up to it go
    // into the store unseen.
    const auto toTheEdge = [&] {
        while (startMs + next * 1000 <= w->chart()->decimated().t1)
            w->store().append(poll(startMs, next++));
    };
    const double middle = w->chart()->plotArea().center().x();

    // T.2-T.4, then the same on a fresh day with the cursor's line and
    // readout over the middle of the plot, read again at every poll.
    for (const bool cursor : {false, true}) {
        const QString c = cursor ? QStringLiteral("c") : QString();
        const QString with = cursor ? QStringLiteral(", cursor shown") : QString();
        if (cursor) {
            w.reset();
            w = dayWindow(startMs, next, extra);
            w->hoverAt(middle);
        }
        w->setSpan(1);
        runEventsFor(100);
        judge(QStringLiteral("T.2") + c, QStringLiteral("Trend: new poll to redrawn frame, 10 min window%1, ms").arg(with),
              samples, newPoll);
        w->setSpan(3);
        runEventsFor(100);
        judge(QStringLiteral("T.3") + c,
              QStringLiteral("Trend: new poll to redrawn frame, \"all\" (a day)%1, ms").arg(with), samples, newPoll);
        judge(QStringLiteral("T.4") + c,
              QStringLiteral("Trend: the poll that moves the \"all\" span (the day decimated again)%1, ms").arg(with),
              samples / 40, newPoll, toTheEdge);
    }

    // After a zoom, on a fresh day with the cursor shown: the wheel on "all"
    // around the pointer, in and out by turns; a drag across it; then polls
    // into about an hour around the latest.
    w.reset();
    w = dayWindow(startMs, next, extra);
    w->hoverAt(middle);
    runEventsFor(100);
    double wheel = 1, drag = 20;
    judge(QStringLiteral("T.5z"), QStringLiteral("Trend: a wheel step on \"all\" to redrawn frame (zoomed around the pointer), ms"),
          samples, [&] {
              w->zoomAt(middle, wheel);
              wheel = -wheel;
          });
    judge(QStringLiteral("T.6z"), QStringLiteral("Trend: a drag step on \"all\" to redrawn frame (panned 20 px), ms"), samples,
          [&] {
              w->panBy(drag);
              drag = -drag;
          });
    w->followLive();
    // The drag brings the latest poll to the middle: the polls that follow fall into the span.
    while (w->chart()->spanTo() - w->chart()->spanFrom() > 3'600'000)
        w->zoomAt(w->chart()->xOf(w->store().lastMs()), 1);
    w->panBy(middle - w->chart()->xOf(w->store().lastMs()));
    w->hoverAt(middle);
    runEventsFor(100);
    judge(QStringLiteral("T.7z"),
          QStringLiteral("Trend: new poll to redrawn frame, zoomed to %1 min around the latest, cursor shown, ms")
              .arg((w->chart()->spanTo() - w->chart()->spanFrom()) / 60'000),
          samples, newPoll);
    renderRows(startMs);
    note(QStringLiteral("T"),
         QStringLiteral("trend: offscreen at 1280x800, %1 plot columns; a frame is the poll (or the wheel or drag "
                        "step) taken until the view has painted it; each group of rows on a window of its own "
                        "with a day of polls")
             .arg(int(w->chart()->plotArea().width())));
    return 0;
}

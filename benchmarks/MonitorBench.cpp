// Monitor growth: what one more monitor entry costs as the session's text grows,
// and what the text costs in memory.

#include "Bench.h"

#include "SimProcess.h"
#include "ui/frmMain.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextDocument>

namespace bench
{

namespace
{
// The two entries a read produces; each is two lines of the monitor.
const QString kSent = QStringLiteral("发送: \r\n01 03 00 28 00 01 04 02");
const QString kReceived = QStringLiteral("接收: \r\n01 03 02 00 D3 F9 D9");
constexpr int kLinesPerEntry = 2;
constexpr int kMeasured = 200;

struct Point {
    qint64 lines = 0;
    double appendUs = 0;    // median AppendMonitor alone
    double withPaintUs = 0; // median AppendMonitor and the repaint it asks for
    qint64 rss = 0;
    qint64 textBytes = 0;
};
} // namespace

int runMonitor(const Args &a)
{
    Environment env;
    // No port is opened; the module only keeps the window's start-up free of
    // the "no port" message.
    WindowOnSim ws({}, 0);
    if (!ws.ok()) {
        failed(QStringLiteral("3a"), QStringLiteral("Monitor growth"), ws.error);
        return 1;
    }
    frmMain &w = *ws.window;
    auto *box = w.findChild<QPlainTextEdit *>(QStringLiteral("txtMonitor"));
    QList<qint64> checkpoints{1000, 100000, 1000000};
    if (const int max = a.intValue(QStringLiteral("--max-lines"), 0); max > 0)
        checkpoints = {1000, max / 10, max};

    QCoreApplication::processEvents();
    const qint64 rss0 = residentBytes();
    qint64 lines = 0;
    qint64 entries = 0;
    auto append = [&] {
        w.AppendMonitor(entries++ % 2 ? kReceived : kSent);
        lines += kLinesPerEntry;
    };

    QVector<Point> points;
    const qint64 fill0 = nowNs();
    for (const qint64 target : checkpoints) {
        // Filling lets events run now and then, as a session does between replies.
        while (lines < target) {
            append();
            if (entries % 256 == 0)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        Point p;
        p.lines = lines;
        QVector<double> alone, painted;
        for (int i = 0; i < kMeasured; ++i) {
            const qint64 t0 = nowNs();
            append();
            const qint64 t1 = nowNs();
            QCoreApplication::processEvents();
            const qint64 t2 = nowNs();
            alone << double(t1 - t0) / 1e3;
            painted << double(t2 - t0) / 1e3;
        }
        p.appendUs = summarise(alone).median;
        p.withPaintUs = summarise(painted).median;
        p.rss = residentBytes();
        p.textBytes = qint64(box->document()->characterCount()) * qint64(sizeof(QChar));
        points << p;
    }
    const double fillS = double(nowNs() - fill0) / 1e9;

    for (int i = 0; i < points.size(); ++i) {
        const Point &p = points[i];
        const QString k = QStringLiteral("3%1").arg(QChar('a' + i));
        const double perLine = double(p.rss - rss0) / double(p.lines);
        const QString text = QStringLiteral("%1 (with repaint %2); RSS %3 MiB = %4 B/line, text %5 B/line")
                                 .arg(p.appendUs, 0, 'f', 1)
                                 .arg(p.withPaintUs, 0, 'f', 1)
                                 .arg(double(p.rss) / 1048576.0, 0, 'f', 1)
                                 .arg(perLine, 0, 'f', 0)
                                 .arg(double(p.textBytes) / double(p.lines), 0, 'f', 1);
        const QString what = QStringLiteral("Monitor at %L1 lines: one AppendMonitor, us").arg(p.lines);
        if (i == 0) {
            report(k, what, {.text = text, .target = QStringLiteral("(reference)")});
            continue;
        }
        // Judged on the worse of the two against the 1 000-line cost.
        const double ratio = std::max(p.withPaintUs / points[0].withPaintUs, p.appendUs / points[0].appendUs);
        report(k, what,
               {.samples = {ratio},
                .decimals = 2,
                .text = text,
                .target = QStringLiteral("x the 1 000-line cost, alone and with repaint")});
    }
    if (points.size() >= 3) {
        // Proportional: the memory each further line costs stays what it was.
        const double early =
            double(points[1].rss - points[0].rss) / double(points[1].lines - points[0].lines);
        const double late = double(points[2].rss - points[1].rss) / double(points[2].lines - points[1].lines);
        report(QStringLiteral("3z"), QStringLiteral("Monitor memory per further line, B (1k-100k / 100k-1M)"),
               {.samples = {late / early},
                .decimals = 2,
                .text = QStringLiteral("%1 / %2").arg(early, 0, 'f', 0).arg(late, 0, 'f', 0),
                .target = QStringLiteral("(proportional: late / early)"),
                .failure = late > 0 && early > 0 ? QString() : QStringLiteral("no growth measured")});
    }
    note(QStringLiteral("3"), QStringLiteral("Monitor: filling %L1 lines through AppendMonitor took %2 s")
                                  .arg(lines)
                                  .arg(fillS, 0, 'f', 1));
    return 0;
}

} // namespace bench

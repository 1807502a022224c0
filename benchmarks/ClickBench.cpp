// Click to field: a click on a read button until the box (or all eight) shows
// the module's value, through the real window, serial layer and simulator.

#include "Bench.h"

#include "SimProcess.h"
#include "platform/Platform.h"
#include "serial/cComm.h"
#include "ui/frmMain.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest/QTest>

#include <algorithm>
#include <cmath>

namespace bench
{

namespace
{
// Degrees the simulated channels read: distinct, so a value in the wrong box shows.
double channelDegrees(int ch)
{
    return 20.0 + ch + ch / 10.0;
}

bool isBlank(const QString &s)
{
    return s.trimmed().isEmpty();
}
} // namespace

// The design's waits between a click and the field, besides the module's reply.
constexpr double kPollPeriodMs = 50;
constexpr double kIdleShortMs = 100, kIdleLongMs = 150; // more than 100 ms, seen on 50 ms ticks
constexpr double kDecodeWaitMs = 300;
constexpr double kMaxLeftoverMs = 2;

int runClick(const Args &a)
{
    const bool all = a.value(QStringLiteral("--button")) == QLatin1String("all");
    const int baudIndex = a.intValue(QStringLiteral("--baud-index"), 5);
    const int baud = baudIndex == 11 ? 115200 : 9600;
    const bool wireTime = a.flag(QStringLiteral("--wire-time"));
    const QString key = a.value(QStringLiteral("--key"), QStringLiteral("1"));
    const int samples = samplesFor(key + QStringLiteral("b"), a.intValue(QStringLiteral("--samples"), 200));

    QStringList simArgs{QStringLiteral("--baud-index"), QString::number(baudIndex),
                        QStringLiteral("--no-drift")};
    if (wireTime)
        simArgs << SimProcess::wireTimeArgs();
    for (int ch = 1; ch <= 8; ++ch)
        simArgs << QStringLiteral("--temp")
                << QStringLiteral("%1=%2").arg(ch).arg(channelDegrees(ch), 0, 'f', 1);

    Environment env;
    WindowOnSim ws(simArgs, baud);
    const QString what =
        QStringLiteral("%1 @%2%3")
            .arg(all ? QStringLiteral("读取所有 -> CH1..CH8") : QStringLiteral("读取CH1 -> CH1"))
            .arg(baud)
            .arg(wireTime ? QStringLiteral(" wire time") : QString());
    if (!ws.ok()) {
        failed(key + QStringLiteral("a"), what, ws.error);
        return 1;
    }
    frmMain &w = *ws.window;
    auto *button = w.findChild<QPushButton *>(all ? QStringLiteral("Command12") : QStringLiteral("Command8"));
    QList<QLineEdit *> boxes;
    for (int ch = 1; ch <= (all ? 8 : 1); ++ch)
        boxes << w.findChild<QLineEdit *>(QStringLiteral("CH%1").arg(ch));
    if (!button || boxes.contains(nullptr)) {
        failed(key + QStringLiteral("a"), what, QStringLiteral("controls not found"));
        return 1;
    }

    // One sample: the click, the write, the poll tick that took the last
    // reply byte in, the end of the burst, the last box filled.
    qint64 tClick = 0, tSent = 0, tLastRead = 0, tOnComm = 0;
    int bytesRead = 0;
    int filled = 0;
    bool waiting = false, wrongValue = false;
    QEventLoop loop;
    QObject::connect(w.oComm(), &cComm::OnSend, &loop, [&](const QByteArray &) {
        if (waiting && !tSent)
            tSent = nowNs();
    });
    // Connected after the connection's poll step: a tick that grew its buffer
    // took reply bytes in.
    QObject::connect(w.timerPCComm(), &cTimer::Timer, &loop, [&] {
        if (waiting && !tOnComm && w.oComm()->DataLen() > bytesRead) {
            bytesRead = w.oComm()->DataLen();
            tLastRead = nowNs();
        }
    });
    QObject::connect(w.oComm(), &cComm::OnComm, &loop, [&] {
        if (waiting && !tOnComm)
            tOnComm = nowNs();
    });
    qint64 tField = 0;
    for (int i = 0; i < boxes.size(); ++i) {
        QObject::connect(boxes[i], &QLineEdit::textChanged, &loop, [&, i](const QString &text) {
            if (!waiting || isBlank(text))
                return;
            if (std::abs(text.toDouble() - channelDegrees(i + 1)) > 0.01)
                wrongValue = true;
            if (++filled == boxes.size()) {
                tField = nowNs();
                loop.quit();
            }
        });
    }

    QVector<double> clickToField, leftover, replyTime, pollPhase, idleTest, onCommToField, clickToSend;
    QVector<double> runQueue; // the machine's share of each: waiting for a CPU
    int lost = 0, wrong = 0, notBlanked = 0, untimed = 0;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QRandomGenerator rng(quint32(0x7184 + baudIndex * 2 + (all ? 1 : 0) + (wireTime ? 64 : 0)));

    // Sample -1 warms up: the first click of a process pays for first paints and caches.
    for (int s = -1; s < samples; ++s) {
        // A person clicks at no particular moment of the 50 ms poll: a random
        // pause spreads the clicks over its whole period.
        runEventsFor(20 + int(rng.bounded(100)));
        tClick = tSent = tLastRead = tOnComm = tField = 0;
        bytesRead = 0;
        filled = 0;
        wrongValue = false;
        // The button acts on its release; the press before it only repaints the
        // button as pressed, which a person's hold keeps apart from the click.
        QTest::mousePress(button, Qt::LeftButton);
        QCoreApplication::processEvents();
        waiting = true;
        const qint64 queued0 = runQueueNs();
        tClick = nowNs();
        QTest::mouseRelease(button, Qt::LeftButton);
        for (QLineEdit *b : boxes)
            if (!isBlank(b->text()))
                ++notBlanked;
        timeout.start(2000);
        if (filled < boxes.size())
            loop.exec();
        timeout.stop();
        waiting = false;
        const qint64 queued = queued0 < 0 ? -1 : runQueueNs() - queued0;
        if (s < 0)
            continue;
        if (!tField) {
            ++lost;
            continue;
        }
        if (wrongValue)
            ++wrong;
        // When the module put the reply's last byte on the line, by its clock
        // (the same monotonic clock as ours).
        const qint64 tReplied =
            ws.sim->command(QStringLiteral("timing")).section(QStringLiteral("last-tx-ns "), 1).toLongLong();
        if (!tSent || !tLastRead || !tOnComm || tReplied < tSent) {
            ++untimed;
            continue;
        }
        const double total = nsToMs(tField - tClick);
        const double reply = nsToMs(tReplied - tSent);
        const double phase = nsToMs(tLastRead - tReplied);
        const double idle = nsToMs(tOnComm - tLastRead);
        const double decode = nsToMs(tField - tOnComm);
        // Each sample against its own parts: the waits as designed (a late
        // tick is the tool's), the reply as the module took it this time.
        const double idleDesign = idle < (kIdleShortMs + kIdleLongMs) / 2 ? kIdleShortMs : kIdleLongMs;
        clickToField << total;
        leftover << total - reply - std::clamp(phase, 0.0, kPollPeriodMs) - idleDesign - kDecodeWaitMs;
        replyTime << reply;
        pollPhase << phase;
        idleTest << idle;
        onCommToField << decode;
        clickToSend << nsToMs(tSent - tClick);
        runQueue << (queued < 0 ? -1 : nsToMs(queued));
    }

    // A leftover over the bound beside the time that click waited for a CPU.
    QStringList over;
    for (qsizetype i = 0; i < leftover.size(); ++i)
        if (leftover[i] > kMaxLeftoverMs)
            over << QStringLiteral("%1 (%2)")
                        .arg(leftover[i], 0, 'f', 1)
                        .arg(runQueue[i] < 0 ? QStringLiteral("?") : QString::number(runQueue[i], 'f', 1));
    const QString incomplete = clickToField.size() == samples && wrong == 0
                                   ? QString()
                                   : QStringLiteral("%1 of %2 clicks timed, %3 wrong")
                                         .arg(clickToField.size())
                                         .arg(samples)
                                         .arg(wrong);
    report(key + QStringLiteral("a"), what + QStringLiteral(": click -> field, ms"),
           {.samples = clickToField,
            .target = QStringLiteral("(reply + poll 0..50 + idle 100|150 + 300 + tool)"),
            .failure = incomplete});
    report(key + QStringLiteral("b"), what + QStringLiteral(": tool's leftover per click, ms"),
           {.samples = leftover,
            .decimals = 2,
            .extra = over.isEmpty() ? QString()
                                    : QStringLiteral("; %1 over, ms (of it waiting for a CPU): %2")
                                          .arg(over.size())
                                          .arg(over.mid(0, 5).join(QStringLiteral(", ")) +
                                               (over.size() > 5 ? QStringLiteral(", ...") : QString())),
            .failure = incomplete,
            .waited = runQueue});
    const struct {
        const char *suffix, *what, *target;
        const QVector<double> &ms;
        int decimals;
    } parts[] = {
        {"c", ": module's reply (frame written -> last byte out), ms", "(the module's, measured)", replyTime,
         2},
        {"d", ": poll phase (last byte -> tick taking it), ms", "(0..50)", pollPhase, 2},
        {"e", ": idle test (that tick -> OnComm), ms", "(100 or 150: idle > 100 ms)", idleTest, 2},
        {"f", ": OnComm -> field, ms", "(300 decode wait)", onCommToField, 2},
        {"g", ": click -> frame written, ms", "(release repaint + handler)", clickToSend, 3},
    };
    for (const auto &p : parts)
        report(key + QLatin1String(p.suffix), what + QLatin1String(p.what),
               {.samples = p.ms, .decimals = p.decimals, .target = QLatin1String(p.target)});
    if (lost || wrong || notBlanked || untimed)
        note(key,
             QStringLiteral("%1: %2 samples without a reply, %3 with a wrong value, %4 boxes not blanked "
                            "by the click, %5 without a timing")
                 .arg(what)
                 .arg(lost)
                 .arg(wrong)
                 .arg(notBlanked)
                 .arg(untimed));
    return 0;
}

} // namespace bench

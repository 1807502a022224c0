// Click to field: a click on a read button until the box (or all eight) shows
// the module's value, through the real window, serial layer and simulator.

#include "Bench.h"

#include "SimProcess.h"
#include "serial/cComm.h"
#include "ui/frmMain.h"
#include "platform/Platform.h"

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

int runClick(const Args &a)
{
    const bool all = a.value(QStringLiteral("--button")) == QLatin1String("all");
    const int baudIndex = a.intValue(QStringLiteral("--baud-index"), 5);
    const int baud = baudIndex == 11 ? 115200 : 9600;
    const int samples = a.intValue(QStringLiteral("--samples"), 200);
    const QString key = a.value(QStringLiteral("--key"), QStringLiteral("1"));

    QStringList simArgs{QStringLiteral("--baud-index"), QString::number(baudIndex),
                        QStringLiteral("--no-drift")};
    for (int ch = 1; ch <= 8; ++ch)
        simArgs << QStringLiteral("--temp")
                << QStringLiteral("%1=%2").arg(ch).arg(channelDegrees(ch), 0, 'f', 1);

    Environment env;
    WindowOnSim ws(simArgs, baud);
    const QString what =
        QStringLiteral("%1 @%2")
            .arg(all ? QStringLiteral("读取所有 -> CH1..CH8") : QStringLiteral("读取CH1 -> CH1"))
            .arg(baud);
    if (!ws.ok()) {
        row(key + QStringLiteral("a"), what, ws.error, QString(), QStringLiteral("FAILED"));
        return 1;
    }
    frmMain &w = *ws.window;
    auto *button = w.findChild<QPushButton *>(all ? QStringLiteral("Command12") : QStringLiteral("Command8"));
    QList<QLineEdit *> boxes;
    for (int ch = 1; ch <= (all ? 8 : 1); ++ch)
        boxes << w.findChild<QLineEdit *>(QStringLiteral("CH%1").arg(ch));
    if (!button || boxes.contains(nullptr)) {
        row(key + QStringLiteral("a"), what, QStringLiteral("controls not found"), QString(),
            QStringLiteral("FAILED"));
        return 1;
    }

    // One sample: the click, the write, the end of the burst, the last box filled.
    qint64 tClick = 0, tSent = 0, tRx = 0, tOnComm = 0;
    int filled = 0;
    bool waiting = false, wrongValue = false;
    QEventLoop loop;
    QObject::connect(w.oComm(), &cComm::OnSend, &loop, [&](const QByteArray &) {
        if (waiting && !tSent)
            tSent = nowNs();
    });
    // Connected after the connection's poll step: the first tick that leaves
    // bytes in its buffer is the one that took the reply in.
    QObject::connect(w.timerPCComm(), &cTimer::Timer, &loop, [&] {
        if (waiting && !tRx && w.oComm()->DataLen() > 0)
            tRx = nowNs();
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

    QVector<double> clickToField, onCommToField, clickToSend, clickToRx, rxToOnComm;
    int lost = 0, wrong = 0, notBlanked = 0;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QRandomGenerator rng(quint32(0x7184 + baudIndex * 2 + (all ? 1 : 0)));

    for (int s = 0; s < samples; ++s) {
        // A person clicks at no particular moment of the 50 ms poll: a random
        // pause spreads the clicks over its whole period.
        runEventsFor(20 + int(rng.bounded(100)));
        tClick = tSent = tRx = tOnComm = tField = 0;
        filled = 0;
        wrongValue = false;
        // The button acts on its release; the press before it only repaints the
        // button as pressed, which a person's hold keeps apart from the click.
        QTest::mousePress(button, Qt::LeftButton);
        QCoreApplication::processEvents();
        waiting = true;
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
        if (!tField) {
            ++lost;
            continue;
        }
        if (wrongValue)
            ++wrong;
        clickToField << nsToMs(tField - tClick);
        if (tOnComm)
            onCommToField << nsToMs(tField - tOnComm);
        if (tSent)
            clickToSend << nsToMs(tSent - tClick);
        if (tRx && tOnComm) {
            clickToRx << nsToMs(tRx - tClick);
            rxToOnComm << nsToMs(tOnComm - tRx);
        }
    }

    const Summary c = summarise(clickToField);
    const Summary o = summarise(onCommToField);
    const Summary h = summarise(clickToSend);
    const bool cOk = c.n == samples && c.min >= 400 && c.max <= 505;
    const bool oOk = o.n == samples && o.min >= 300 && o.max <= 302;
    const qsizetype outside = std::count_if(clickToField.cbegin(), clickToField.cend(),
                                            [](double ms) { return ms < 400 || ms > 505; });
    const QString n = QStringLiteral(" (n=%1, %2 outside)").arg(c.n).arg(outside);
    row(key + QStringLiteral("a"), what + QStringLiteral(": click -> field, ms"), formatSummary(c) + n,
        QStringLiteral("all in 400..505"), verdict(cOk));
    row(key + QStringLiteral("b"), what + QStringLiteral(": OnComm -> field, ms"), formatSummary(o, 2),
        QStringLiteral("all in 300..302"), verdict(oOk));
    row(key + QStringLiteral("c"), what + QStringLiteral(": click -> frame written, ms"), formatSummary(h, 3),
        QStringLiteral("(release repaint + handler)"), QString());
    row(key + QStringLiteral("d"), what + QStringLiteral(": click -> poll tick taking the reply, ms"),
        formatSummary(summarise(clickToRx), 2), QStringLiteral("(reply + 0..50 poll phase)"), QString());
    row(key + QStringLiteral("e"), what + QStringLiteral(": that tick -> OnComm, ms"),
        formatSummary(summarise(rxToOnComm), 2), QStringLiteral("(100 or 150: idle > 100 ms)"), QString());
    if (lost || wrong || notBlanked)
        note(key,
             QStringLiteral(
                 "%1: %2 samples without a reply, %3 with a wrong value, %4 boxes not blanked by the click")
                 .arg(what)
                 .arg(lost)
                 .arg(wrong)
                 .arg(notBlanked));
    return 0;
}

} // namespace bench

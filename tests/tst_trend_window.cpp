#include "trend/StartDialog.h"
#include "trend/TrendChart.h"
#include "trend/TrendWindow.h"

#include <QChartView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QWheelEvent>
#include <QStandardPaths>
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

// Polls 0..n-1 taken, the window shown.
bool ShowWith(TrendWindow &w, int n)
{
    for (int i = 0; i < n; ++i)
        w.addPoll(poll(i));
    w.show();
    return QTest::qWaitForWindowExposed(&w);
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
    void initTestCase()
    {
        // The settings the start dialog keeps go to a folder of the test's own.
        QStandardPaths::setTestModeEnabled(true);
    }

    void legendHidesAndShowsAChannel()
    {
        TrendWindow w(QStringLiteral("test"));
        QVERIFY(ShowWith(w, 120));
        QVERIFY(shownPixels(w, 7) > 50);
        const double fullMax = w.chart()->tempMax();
        QVERIFY(fullMax >= 150.9);

        // ch8, the hottest: a click on its entry in the key hides it, and the
        // axis follows the rest. A click beside the entries changes nothing.
        QWidget *viewport = w.view()->viewport();
        const auto click = [&](const QPointF &scene) {
            QTest::mouseClick(viewport, Qt::LeftButton, {}, w.view()->mapFromScene(scene));
            QCoreApplication::processEvents();
        };
        const QRectF entry = w.chart()->keyEntryRect(7);
        QVERIFY(w.chart()->keyRect().contains(entry));
        click(QPointF(w.chart()->keyRect().right() + 20, entry.center().y()));
        QVERIFY(w.chart()->channelShown(7));
        click(entry.center());
        QVERIFY(!w.chart()->channelShown(7));
        QVERIFY(w.pins().isEmpty()); // the click was the key's, not a pin
        QCOMPARE(shownPixels(w, 7), 0);
        QVERIFY(shownPixels(w, 6) > 50);
        QVERIFY(w.chart()->tempMax() >= 80.9 && w.chart()->tempMax() < 150);

        click(entry.center());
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
                     {1, first, last}, // 10 min not yet full: the 299 s there are, across the width
                     {3, first, last + 14'950}}; // "all" reaches 5 % beyond the last poll: 299 s
        for (const auto &c : cases) {
            w.setSpan(c.span);
            QCOMPARE(w.chart()->decimated().t0, c.t0);
            QCOMPARE(w.chart()->decimated().t1, c.t1);
        }
        // ... and stays until the polls reach its end, then moves on.
        for (int i = 300; i < 314; ++i)
            w.addPoll(poll(i));
        QCOMPARE(w.chart()->decimated().t1, last + 14'950);
        {
            // Added poll by poll, every poll is in a column; the first column
            // begins with poll 0, the newest poll ends its own.
            const Decimated &d = w.chart()->decimated();
            for (int ch : {0, 7}) {
                int counted = 0;
                for (const Column &c : d.ch[size_t(ch)])
                    counted += c.count;
                QCOMPARE(counted, 314);
            }
            const Column &oldest = d.ch[0][size_t(d.columnOf(first))];
            const Column &newest = d.ch[7][size_t(d.columnOf(Start.addSecs(313).toMSecsSinceEpoch()))];
            QCOMPARE(oldest.first, 200);
            QCOMPARE(newest.last, 1503);
        }
        w.addPoll(poll(314));
        const qint64 later = Start.addSecs(314).toMSecsSinceEpoch();
        QCOMPARE(w.chart()->decimated().t1, later + 15'700); // 5 % of 314 s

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

    // A port that does not open: grey from the first poll on, not over the
    // minutes before the program started; the status line keeps the last
    // error once the polls recover.
    void bandsAndLastError()
    {
        TrendWindow w(QStringLiteral("test"));
        for (int i = 0; i < 60; ++i) {
            tq84::LogRow row = poll(i);
            if (i < 30) {
                row = tq84::LogRow();
                row.time = Start.addSecs(i);
                row.station = 2;
                row.status = QStringLiteral("port-error");
            }
            w.addPoll(row, row.answered() ? QString() : QStringLiteral("no such device"));
        }
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.setSpan(1); // 10 min, the first poll 9 minutes in
        const Decimated &d = w.chart()->decimated();
        const auto bands = d.silentSpans();
        QCOMPARE(int(bands.size()), 1);
        QVERIFY(d.columns > 300);
        QCOMPARE(bands.front().first, d.columnOf(Start.toMSecsSinceEpoch()));
        QCOMPARE(bands.front().second, d.columnOf(Start.addSecs(30).toMSecsSinceEpoch()) - 1);
        QVERIFY(w.statusText().contains(QStringLiteral("last error 08:00:29: no such device")));
        // The whole reason on hover, where the line is cut at the window's edge.
        const QList<QLabel *> labels = w.statusBar()->findChildren<QLabel *>();
        const auto status = std::find_if(labels.begin(), labels.end(),
                                         [&](const QLabel *l) { return l->text() == w.statusText(); });
        QVERIFY(status != labels.end());
        QCOMPARE((*status)->toolTip(), QStringLiteral("last error 08:00:29: no such device"));
    }

    // "keep" typed into the export dialog is asked about as keep.png (or
    // .csv) when that exists, and the file written is the one asked about.
    void exportAsksAboutTheFileItWrites_data()
    {
        QTest::addColumn<int>("kind"); // index into TrendWindow::Exports
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("replace"); // the answer to the question
        QTest::newRow("png, replaced") << 0 << true << true;
        QTest::newRow("png, kept") << 0 << true << false;
        QTest::newRow("csv, replaced") << 1 << true << true;
        QTest::newRow("csv, new") << 1 << false << true;
    }
    void exportAsksAboutTheFileItWrites()
    {
        QFETCH(int, kind);
        QFETCH(bool, exists);
        QFETCH(bool, replace);
        const TrendWindow::ExportKind &k = TrendWindow::Exports[kind];
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("keep.") + QLatin1String(k.suffix));
        if (exists) {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
        }
        TrendWindow w(QStringLiteral("test"));
        QVERIFY(ShowWith(w, 30));

        // Plays the user: types the name, presses Save, answers the question.
        int step = 0;
        QString question;
        QTimer user;
        connect(&user, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (auto *dialog = qobject_cast<QFileDialog *>(modal); dialog && step == 0) {
                dialog->setDirectory(dir.path());
                auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                QVERIFY(name);
                name->setText(QStringLiteral("keep"));
                QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
                step = 1;
            } else if (auto *box = qobject_cast<QMessageBox *>(modal); box && step == 1) {
                question = box->text();
                box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
                step = 2;
            } else if (auto *dialog = qobject_cast<QFileDialog *>(modal); dialog && step == 2 && !replace) {
                QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
                step = 3;
            }
        });
        user.start(20);
        const QString path = w.askExportPath(k);
        user.stop();

        if (exists)
            QVERIFY2(question.contains(QStringLiteral("keep.%1 already exists").arg(QLatin1String(k.suffix))),
                     qPrintable(question));
        else
            QVERIFY2(question.isEmpty(), qPrintable(question));
        if (!replace) {
            QCOMPARE(path, QString());
            QFile old(target);
            QVERIFY(old.open(QIODevice::ReadOnly));
            QCOMPARE(old.readAll(), QByteArray("old"));
            return;
        }
        QCOMPARE(path, target);
        const platform::Expected<> written = (w.*k.write)(path);
        QVERIFY2(written, qPrintable(written.error()));
        if (kind == 0) {
            QVERIFY(!QImage(path).isNull());
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const tq84::LogParse parsed = tq84::ParseLogCsv(f);
            QVERIFY2(parsed.ok(), qPrintable(parsed.error));
            QCOMPARE(parsed.rows.size(), 30);
        }
    }

    // The CSV of a span holds its polls up to the newest, which is its end.
    void exportCsvEndsWithTheNewestPoll_data()
    {
        QTest::addColumn<int>("span");
        QTest::addColumn<int>("firstPoll");
        QTest::newRow("1 min") << 0 << 639;
        QTest::newRow("10 min") << 1 << 99;
        QTest::newRow("1 h") << 2 << 0;
    }
    void exportCsvEndsWithTheNewestPoll()
    {
        QFETCH(int, span);
        QFETCH(int, firstPoll);
        TrendWindow w(QStringLiteral("test"));
        for (int i = 0; i < 700; ++i)
            w.addPoll(poll(i));
        w.setSpan(span);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("span.csv"));
        const platform::Expected<> written = w.exportCsv(path);
        QVERIFY2(written, qPrintable(written.error()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const tq84::LogParse parsed = tq84::ParseLogCsv(f);
        QVERIFY2(parsed.ok(), qPrintable(parsed.error));
        QCOMPARE(parsed.rows.size(), 700 - firstPoll);
        QCOMPARE(parsed.rows.first().time, Start.addSecs(firstPoll));
        QCOMPARE(parsed.rows.last().time, Start.addSecs(699));
        QCOMPARE(parsed.rows.last().tenths[0], std::optional<int>(209));
    }

    // The chart's background, painted by the chart in plain fills, looks as
    // Qt Charts' own rounded one: the same pixels, corners and title too.
    void backgroundAsQtCharts()
    {
        TrendWindow w(QStringLiteral("test"));
        QVERIFY(ShowWith(w, 30));
        w.chart()->setTitle(QStringLiteral("Title"));
        QCoreApplication::sendPostedEvents();
        const QImage ours = w.grab().toImage();
        int hidden = 0;
        for (QGraphicsItem *item : w.chart()->childItems())
            if (item->flags() & QGraphicsItem::ItemStacksBehindParent) {
                item->hide();
                ++hidden;
            }
        QCOMPARE(hidden, 1);
        w.chart()->setBackgroundVisible(true);
        QCoreApplication::sendPostedEvents();
        const QImage qt = w.grab().toImage();
        QCOMPARE(ours.size(), qt.size());
        QVERIFY(ours == qt);
        // Not the same picture for want of a background.
        w.chart()->setBackgroundVisible(false);
        QCoreApplication::sendPostedEvents();
        QVERIFY(w.grab().toImage() != qt);
    }

    // An exported picture carries the title the window does not show.
    void exportedPictureHasATitle()
    {
        TrendWindow w(QStringLiteral("COM4 · 1200 8N1 · station 2"));
        QVERIFY(ShowWith(w, 30));
        w.setSpan(0);
        QCOMPARE(w.exportTitle(),
                 QStringLiteral("COM4 · 1200 8N1 · station 2 · 2026-12-31 08:00:00 – 08:00:29 UTC+01:00 (29 s)"));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("shown.png"));
        const platform::Expected<> written = w.exportPng(path);
        QVERIFY2(written, qPrintable(written.error()));
        // The title's dark text above the window's fault strip, where the window shows none.
        const QRect plot = w.view()->mapFromScene(w.chart()->plotArea()).boundingRect();
        const auto darkAbove = [&](const QImage &img) {
            int n = 0;
            for (int y = 0; y < plot.top() + TrendChart::FaultStripPx; ++y)
                for (int x = plot.left() + plot.width() / 4; x < plot.right() - plot.width() / 4; ++x)
                    n += qGray(img.pixel(x, y)) < 100;
            return n;
        };
        QCOMPARE(darkAbove(w.view()->grab().toImage()), 0);
        QVERIFY(darkAbove(QImage(path)) > 50);
        QCOMPARE(w.chart()->heading(), QString());
        const platform::Expected<> full = w.exportPng(QStringLiteral("/dev/full"));
        QVERIFY(!full);
        QVERIFY2(full.error().contains(QStringLiteral("/dev/full")), qPrintable(full.error()));
    }

    // The cursor reads the poll nearest it, or says why there is no value;
    // two pins give the difference.
    void cursorAndPins()
    {
        TrendWindow w(QStringLiteral("test"));
        // 60 polls; ch3 faulty in 20..24, no answer in 40..42, skipped in
        // 50..52; then a break of five minutes and 30 polls more.
        for (int i = 0; i < 90; ++i) {
            tq84::LogRow row = poll(i < 60 ? i : i + 300);
            if (i >= 20 && i < 25) {
                row.tenths[2].reset();
                row.fault[2] = true;
            }
            if ((i >= 40 && i < 43) || (i >= 50 && i < 53)) {
                row = tq84::LogRow();
                row.time = Start.addSecs(i);
                row.station = 2;
                row.status = QLatin1String(i < 50 ? "no-answer" : "skipped");
            }
            w.addPoll(row);
        }
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.setSpan(3);
        w.chart()->setChannelShown(7, false);
        const auto at = [&](int s, int ms = 0) { return w.chart()->xOf(Start.addSecs(s).addMSecs(ms).toMSecsSinceEpoch()); };
        const auto shown = [&] {
            QStringList out;
            for (const NoteLine &l : w.chart()->notes().value(QStringLiteral("cursor")).lines)
                out << l.text;
            return out.join(u'|');
        };
        const struct {
            int s, ms;
            const char *reads;
        } cases[] = {
            {10, 200, "08:00:10|ch1  20.0 °C|ch2  30.0 °C|ch3  40.0 °C|ch4  50.0 °C|ch5  60.0 °C|ch6  70.0 °C|ch7  80.0 °C"},
            {22, 0, "08:00:22|ch1  20.2 °C|ch2  30.2 °C|ch3  fault|ch4  50.2 °C|ch5  60.2 °C|ch6  70.2 °C|ch7  80.2 °C"},
            {41, 0, "08:00:41|ch1  no answer|ch2  no answer|ch3  no answer|ch4  no answer|ch5  no answer|ch6  no answer|ch7  no answer"},
            // Nearer the answer at 43 s, but after the unanswered poll at 42 s: its silence.
            {42, 700, "08:00:42|ch1  no answer|ch2  no answer|ch3  no answer|ch4  no answer|ch5  no answer|ch6  no answer|ch7  no answer"},
            {51, 300, "08:00:51  skipped: not asked since it stopped answering"},
            {150, 0, "08:02:30  not polled"}, // between the runs
        };
        for (const auto &c : cases) {
            w.hoverAt(at(c.s, c.ms));
            QCOMPARE(shown(), QString::fromUtf8(c.reads));
            QCOMPARE(w.chart()->markers(QStringLiteral("cursor")).size(), 1);
        }
        // Zoomed out to days, the readout also gives the day.
        for (int step = 0; step < 30 && w.chart()->spanTo() - w.chart()->spanFrom() <= 86'400'000; ++step)
            w.zoomAt(at(10), -1);
        w.hoverAt(at(10, 200));
        QVERIFY2(shown().startsWith(QStringLiteral("12-31 08:00:10|ch1  20.0 °C")), qPrintable(shown()));
        w.followLive();
        w.setSpan(3);
        w.hideCursor();
        QVERIFY(w.chart()->notes().value(QStringLiteral("cursor")).lines.isEmpty());

        w.pinAt(at(10));
        QCOMPARE(w.pinText(), QStringList());
        w.pinAt(at(35));
        // The times of A and B, then each channel's values at both and the difference.
        const QStringList pinned = w.pinText();
        QCOMPARE(pinned.mid(0, 3).join(u'|'), QStringLiteral("A  08:00:10|B  08:00:35|B − A  25 s"));
        QCOMPARE(pinned.size(), 3 + 7);
        static const QRegularExpression values(QStringLiteral("^ch(\\d)  (\\d+\\.\\d) → (\\d+\\.\\d)  \\+0\\.5 °C$"));
        for (const QString &line : pinned.mid(3)) {
            const auto m = values.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            QCOMPARE(qRound((m.captured(3).toDouble() - m.captured(2).toDouble()) * 10), 5);
        }
        w.pinAt(at(22)); // a third starts a new pair
        QCOMPARE(w.pins().size(), 1);
        QVERIFY(!w.chart()->notes().contains(QStringLiteral("pins"))); // one pin: no empty box
        w.pinAt(at(12));
        // ch3 was faulty at A: no difference.
        QCOMPARE(w.pinText().at(2), QStringLiteral("B − A  −10 s"));
        QVERIFY2(w.pinText().at(5).startsWith(QStringLiteral("ch3  fault → ")) && w.pinText().at(5).endsWith(QStringLiteral("  –")),
                 qPrintable(w.pinText().at(5)));
        QCOMPARE(w.chart()->markers(QStringLiteral("pins")).size(), 2);
        // A channel hidden afterwards leaves both readouts, each line in its own channel's colour.
        w.hoverAt(at(10, 200));
        w.chart()->setChannelShown(1, false);
        for (const QString &owner : {QStringLiteral("pins"), QStringLiteral("cursor")}) {
            const QList<NoteLine> lines = w.chart()->notes().value(owner).lines;
            const int headings = owner == QStringLiteral("pins") ? 3 : 1;
            QCOMPARE(lines.size(), headings + 6);
            for (const NoteLine &l : lines.mid(headings)) {
                const int ch = l.text.mid(2, 1).toInt() - 1;
                QVERIFY2(ch != 1 && ch != 7, qPrintable(owner + u' ' + l.text));
                QCOMPARE(l.colour, TrendChart::channelColor(ch).darker(130));
            }
        }
        w.chart()->setChannelShown(1, true);
        w.clearPins();
        QVERIFY(w.chart()->markers(QStringLiteral("pins")).isEmpty());
        QVERIFY(!w.chart()->notes().contains(QStringLiteral("pins")));
    }

    // The wheel zooms around the pointer, a drag pans, Live follows the polls
    // again; the temperature axis can be held.
    void zoomPanAndLive()
    {
        TrendWindow w(QStringLiteral("test"));
        QVERIFY(ShowWith(w, 300));
        w.setSpan(3);
        QVERIFY(w.followsLive());
        QWidget *viewport = w.view()->viewport();
        const auto spanNow = [&] { return std::pair(w.chart()->spanFrom(), w.chart()->spanTo()); };
        const auto [a0, a1] = spanNow();
        const QRectF plot = w.chart()->plotArea();
        const QPointF middle = w.view()->mapFromScene(plot.center());
        const qint64 pointed = w.chart()->timeAt(plot.center().x());

        // Sideways, it zooms nothing and keeps following.
        QWheelEvent sideways(middle, viewport->mapToGlobal(middle), {}, QPoint(120, 0), Qt::NoButton, Qt::NoModifier,
                             Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &sideways);
        QVERIFY(w.followsLive());
        QCOMPARE(spanNow(), std::pair(a0, a1));
        QWheelEvent wheel(middle, viewport->mapToGlobal(middle), {}, QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &wheel);
        const auto [z0, z1] = spanNow();
        QVERIFY(!w.followsLive());
        QCOMPARE(double(z1 - z0), std::round(double(a1 - a0) * 0.8));
        // The window box says what is shown, and nothing of the box it was.
        auto *box = w.findChild<QComboBox *>(QStringLiteral("span"));
        QVERIFY(box);
        QCOMPARE(box->currentIndex(), -1);
        QCOMPARE(box->placeholderText(), DurationText(z1 - z0) + QStringLiteral(" (zoomed)"));
        QVERIFY(qAbs(w.chart()->timeAt(plot.center().x()) - pointed) <= 1 + (z1 - z0) / plot.width());
        // New polls no longer move it.
        for (int i = 300; i < 330; ++i)
            w.addPoll(poll(i));
        QCOMPARE(spanNow(), std::pair(z0, z1));

        // A drag of 100 pixels to the right shows earlier times.
        const auto mouse = [&](QEvent::Type type, QPointF pos, Qt::MouseButtons buttons) {
            QMouseEvent e(type, pos, viewport->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
            QCoreApplication::sendEvent(viewport, &e);
        };
        mouse(QEvent::MouseButtonPress, middle, Qt::LeftButton);
        mouse(QEvent::MouseMove, middle + QPointF(50, 0), Qt::LeftButton);
        mouse(QEvent::MouseMove, middle + QPointF(100, 0), Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, middle + QPointF(100, 0), Qt::NoButton);
        const auto [p0, p1] = spanNow();
        QCOMPARE(p1 - p0, z1 - z0);
        QVERIFY(qAbs(double(z0 - p0) - 100 * double(z1 - z0) / plot.width()) < 2 * (z1 - z0) / plot.width());
        QVERIFY(w.pins().isEmpty()); // a drag pins nothing
        // A click does.
        mouse(QEvent::MouseButtonPress, middle, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, middle, Qt::NoButton);
        QCOMPARE(w.pins().size(), 1);

        // Esc unpins, End follows the polls again.
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w, Qt::Key_Escape);
        QVERIFY(w.pins().isEmpty());
        QTest::keyClick(&w, Qt::Key_End);
        QVERIFY(w.followsLive());
        QCOMPARE(box->currentIndex(), 3);

        // Held, the axis stays over readings far above it.
        QCOMPARE(spanNow().second, w.chart()->decimated().t1);
        QVERIFY(spanNow().second > Start.addSecs(329).toMSecsSinceEpoch());
        w.holdTemperature(true);
        const double heldMax = w.chart()->scaleMax();
        tq84::LogRow hot = poll(330);
        hot.tenths[0] = 3000;
        w.addPoll(hot);
        QCOMPARE(w.chart()->scaleMax(), heldMax);
        w.holdTemperature(false);
        QVERIFY(w.chart()->scaleMax() >= 300);
    }

    // However small the window is made, the key leaves the curves room.
    void smallWindowKeepsThePlot()
    {
        TrendWindow w(QStringLiteral("test"));
        QVERIFY(ShowWith(w, 60));
        w.resize(160, 120);
        QTRY_VERIFY(w.view()->width() < 1000);
        QCoreApplication::processEvents();
        const QRectF plot = w.chart()->plotArea();
        QVERIFY2(plot.width() >= 300 && plot.height() >= 100,
                 qPrintable(QStringLiteral("plot %1x%2").arg(plot.width()).arg(plot.height())));
        QVERIFY(w.chart()->keyRect().top() > plot.bottom());
        QVERIFY(shownPixels(w, 0) > 0);
    }

    // Only the plot reads and pins: the pointer over the time labels, the
    // key or the margin above shows no cursor, and a click there drops no pin.
    void cursorAndPinsOnlyOverThePlot_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("reads");
        QTest::newRow("plot") << "plot" << true;
        QTest::newRow("fault strip") << "strip" << true;
        QTest::newRow("time labels") << "labels" << false;
        QTest::newRow("under the key") << "under key" << false;
        QTest::newRow("above the plot") << "above" << false;
    }
    void cursorAndPinsOnlyOverThePlot()
    {
        QFETCH(QString, where);
        QFETCH(bool, reads);
        TrendWindow w(QStringLiteral("test"));
        QVERIFY(ShowWith(w, 60));
        QCoreApplication::processEvents();
        const QRectF plot = w.chart()->plotArea();
        const double x = plot.center().x();
        const double y = where == u"plot"     ? plot.center().y()
                         : where == u"strip"  ? plot.top() + 2
                         : where == u"labels" ? plot.bottom() + 8
                         : where == u"above"  ? plot.top() - 6
                                              : w.chart()->keyRect().bottom() + 3;
        QVERIFY(w.chart()->keyRect().bottom() + 3 < w.chart()->rect().bottom());
        QWidget *viewport = w.view()->viewport();
        const QPointF at = w.view()->mapFromScene(QPointF(x, y));
        const auto mouse = [&](QEvent::Type type, Qt::MouseButtons buttons) {
            QMouseEvent e(type, at, viewport->mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
            QCoreApplication::sendEvent(viewport, &e);
        };
        mouse(QEvent::MouseMove, Qt::NoButton);
        QCOMPARE(w.chart()->notes().contains(QStringLiteral("cursor")), reads);
        mouse(QEvent::MouseButtonPress, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, Qt::NoButton);
        QCOMPARE(w.pins().size(), reads ? 1 : 0);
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

        // Accepted, it is what the next start offers.
        RememberStart(s);
        const LiveSettings recalled = RecallStart(LiveSettings());
        QCOMPARE(DescribeLive(recalled), DescribeLive(s));
        QCOMPARE(recalled.intervalMs, 2000);
        StartDialog again(recalled);
        QCOMPARE(again.findChild<QComboBox *>(QStringLiteral("port"))->currentData().toString(),
                 QStringLiteral("COM4"));
        QCOMPARE(again.findChild<QComboBox *>(QStringLiteral("format"))->currentText(), QStringLiteral("8E2"));
        QCOMPARE(again.settings().line.baud, 1200);
        qunsetenv("TQ84_PORT_DIR");
    }

    // The direction control is picked or typed in tq84ctl's words, kept for
    // the next start, and a typo keeps the dialog open with the reason.
    void startDialogDirection()
    {
        StartDialog dialog{LiveSettings()};
        auto *direction = dialog.findChild<QComboBox *>(QStringLiteral("direction"));
        auto *error = dialog.findChild<QLabel *>(QStringLiteral("error"));
        QVERIFY(direction && error);
        QCOMPARE(DescribeLive(dialog.settings()).contains(QStringLiteral("rts")), false);
        direction->setCurrentIndex(direction->findData(QStringLiteral("rs485 rts-after-send")));
        QVERIFY(dialog.settings().line.rs485.on && !dialog.settings().line.rs485.rtsOnSend);

        direction->setEditText(QStringLiteral("rts down,after=50"));
        const LiveSettings s = dialog.settings();
        QVERIFY(s.line.rts.on && !s.line.rts.up);
        QCOMPARE(s.line.rts.afterUs, 50);
        QVERIFY2(DescribeLive(s).endsWith(QStringLiteral("8N1 · rts down,after=50 · station 0")), qPrintable(DescribeLive(s)));
        RememberStart(s);
        StartDialog again(RecallStart(LiveSettings()));
        QCOMPARE(again.findChild<QComboBox *>(QStringLiteral("direction"))->currentText(),
                 QStringLiteral("rts down,after=50"));

        dialog.show();
        direction->setEditText(QStringLiteral("rts sideways"));
        dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QVERIFY(dialog.isVisible());
        QVERIFY2(error->text().contains(QStringLiteral("--rts takes up|down")), qPrintable(error->text()));
        direction->setCurrentIndex(0);
        dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.settings().line.rts.on && !dialog.settings().line.rs485.on);
    }
};

QTEST_MAIN(TestTrendWindow)
#include "tst_trend_window.moc"

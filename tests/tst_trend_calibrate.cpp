// The live window's "Calibrate…" against the simulated module, offscreen: the
// means of the last polls, a refused channel saying why, the write landing in
// the module, the moment marked on the chart, and nothing left to change after.

#include "trend/CalibrateDialog.h"
#include "trend/ModuleReader.h"
#include "trend/TrendChart.h"
#include "trend/TrendWindow.h"

#include "SimProcess.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>

using namespace trend;

namespace
{

constexpr int Station = 3;
constexpr int PollMs = 60;

int signedRegister(SimProcess &sim, int reg)
{
    bool ok = false;
    const int v = sim.command(QStringLiteral("get %1").arg(reg)).toInt(&ok);
    return ok ? qint16(quint16(v)) : -100000;
}

} // namespace

class TestTrendCalibrate : public QObject
{
    Q_OBJECT

private slots:
    void calibrate()
    {
        // ch1 reads 25.3 with no offset, ch2 24.8 with an offset of 0.4 in it; ch4 is faulty.
        SimProcess sim({"--address", QString::number(Station), "--no-drift", "--temp", "1=25.3", "--temp", "2=24.4",
                        "--offset", "2=0.4", "--fault", "4"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        TrendWindow window(QStringLiteral("test"));
        modbus::Line line;
        line.port = sim.linkPath();
        window.startPolling(std::make_unique<PollThread>(ModuleReaderFactory(line, Station), PollMs));
        window.show();

        CalibrateDialog *d = window.openCalibration();
        QVERIFY(d->isVisible());
        QVERIFY(!d->writeButton()->isEnabled());
        for (int ch : {0, 1, 3})
            d->channelBox(ch)->setChecked(true);
        d->samplesBox()->setValue(5);
        // A reference or a spread that does not read: the means show, nothing is
        // judged against a reference of 0.
        for (const auto &[reference, spread] :
             {std::pair("25,05x", "0.3"), std::pair("", "0.3"), std::pair("25.0", "-1")}) {
            d->referenceEdit()->setText(QString::fromLatin1(reference));
            d->spreadEdit()->setText(QString::fromLatin1(spread));
            QTRY_COMPARE_WITH_TIMEOUT(d->table()->rowCount() == 3 ? d->table()->item(0, 1)->text()
                                                                  : QString(),
                                      QStringLiteral("25.30"), 5000);
            for (int row = 0; row < 3; ++row)
                QCOMPARE(d->table()->item(row, 6)->text(), QStringLiteral("–"));
            QVERIFY2(!d->statusText().contains(QStringLiteral("refused")), qPrintable(d->statusText()));
            QVERIFY(!d->writeButton()->isEnabled());
        }
        d->spreadEdit()->setText(QStringLiteral("0.3"));
        d->referenceEdit()->setText(QStringLiteral("25.0"));
        QTRY_VERIFY_WITH_TIMEOUT(d->writeButton()->isEnabled(), 5000);

        QCOMPARE(d->rows().size(), 3);
        QCOMPARE(d->rows()[0].newOffset, -3);
        QCOMPARE(d->rows()[1].newOffset, 6); // 0.4 + (25.0 - 24.8)
        QCOMPARE(d->table()->item(0, 1)->text(), QStringLiteral("25.30"));
        QVERIFY(!d->rows()[2].accepted());
        QVERIFY2(d->table()->item(2, 6)->text().contains(QStringLiteral("broken wire")),
                 qPrintable(d->table()->item(2, 6)->text()));
        QVERIFY2(d->statusText().contains(QStringLiteral("ch4 refused: read \"fault\"")), qPrintable(d->statusText()));

        d->writeButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(signedRegister(sim, 0x01F4), -3, 5000);
        QCOMPARE(signedRegister(sim, 0x01F5), 6);
        QCOMPARE(signedRegister(sim, 0x01F7), 0); // the faulty channel keeps its offset
        const auto marks = [&] { return window.chart()->markers(TrendWindow::CalibrationMarks); };
        QTRY_COMPARE_WITH_TIMEOUT(marks().size(), 1, 5000);
        QVERIFY2(marks()[0].label.contains(QStringLiteral("ch1, ch2")), qPrintable(marks()[0].label));
        QVERIFY(marks()[0].dashed);
        QVERIFY(d->statusText().contains(QStringLiteral("written and read back")));
        // In the span shown once a poll after it moved the right edge past it.
        QTRY_VERIFY_WITH_TIMEOUT(window.chart()->spanFrom() <= marks()[0].ms && marks()[0].ms <= window.chart()->spanTo(),
                                 5000);

        // The polls after the write read the reference: nothing is left to change.
        QTRY_VERIFY_WITH_TIMEOUT(d->statusText().contains(QStringLiteral("Nothing to change")), 5000);
        QCOMPARE(d->rows()[0].change(), 0);
        QCOMPARE(d->rows()[0].before.meanDegrees(), 25.0);
        QVERIFY(!d->writeButton()->isEnabled());
    }

    // A channel that keeps its old offset: the dialog says what the module
    // holds, marks no calibration, and shows the other channel as written.
    void stuckRegister()
    {
        SimProcess sim({"--address", QString::number(Station), "--no-drift", "--temp", "1=25.3", "--temp", "2=24.8",
                        "--stuck", "0x1F4"});
        QVERIFY2(sim.isReady(), qPrintable(sim.error()));
        TrendWindow window(QStringLiteral("test"));
        modbus::Line line;
        line.port = sim.linkPath();
        window.startPolling(std::make_unique<PollThread>(ModuleReaderFactory(line, Station), PollMs));
        CalibrateDialog *d = window.openCalibration();
        for (int ch : {0, 1})
            d->channelBox(ch)->setChecked(true);
        d->samplesBox()->setValue(3);
        d->referenceEdit()->setText(QStringLiteral("25.0"));
        QTRY_VERIFY_WITH_TIMEOUT(d->writeButton()->isEnabled(), 5000);
        d->writeButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(d->statusText().contains(QStringLiteral("offsets CH1-2 = -0.3 0.2: written, but the "
                                                                         "module holds 0.0 0.2")),
                                 5000);
        QCOMPARE(signedRegister(sim, 0x01F5), 2);
        QVERIFY(window.chart()->markers(TrendWindow::CalibrationMarks).isEmpty());
    }

    // An unusable entry writes nothing and says what is missing.
    void badEntry()
    {
        TrendStore store;
        CalibrateDialog d(store, nullptr);
        d.channelBox(0)->setChecked(true);
        d.referenceEdit()->setText(QStringLiteral("warm"));
        QVERIFY(d.statusText().contains(QStringLiteral("reference")));
        QVERIFY(!d.writeButton()->isEnabled());
    }
};

QTEST_MAIN(TestTrendCalibrate)
#include "tst_trend_calibrate.moc"

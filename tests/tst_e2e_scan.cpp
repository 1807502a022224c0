// The port and rate search end to end: the window's search, the real serial
// layer and a simulated module that answers only at its own rate.

#include "E2E.h"
#include "serial/cComm.h"

#include <QElapsedTimer>
#include <QtTest>

namespace
{
const QString kDone = QStringLiteral("检测完成!");

// Where each of the lines sits in the monitor, -1 when missing.
QList<int> positions(const QString &monitor, const QStringList &lines)
{
    QList<int> at;
    for (const QString &l : lines)
        at << monitor.indexOf(l);
    return at;
}
} // namespace

class TestE2EScan : public QObject
{
    Q_OBJECT
private slots:
    void findsModuleOnCom4At1200();
    void noModuleAtAll();
};

void TestE2EScan::findsModuleOnCom4At1200()
{
    E2EBench b;
    QVERIFY(b.startSim({"--baud-index", "2", "--no-drift", "--temp", "1=18.2"}, QStringLiteral("COM4")));
    frmMain *w = b.loadWindow();
    QCOMPARE(b.ctl<QComboBox>(QStringLiteral("ComboPort"))->currentText(), QStringLiteral("COM4"));
    // Start from a rate that is not the module's, so the selection shows the find.
    SetListIndex(b.ctl<QComboBox>(QStringLiteral("Combt")), 5);

    QElapsedTimer clock;
    clock.start();
    w->Command1_Click();
    QVERIFY(!b.ctl<QPushButton>(QStringLiteral("Command1"))->isEnabled());
    QCOMPARE(w->PendingRequest, -1);
    QTRY_VERIFY_WITH_TIMEOUT(b.monitor().contains(kDone), 15000);
    const qint64 took = clock.elapsed();
    qInfo("search that finds COM4 at 1200 baud: %lld ms", took);

    QCOMPARE(b.ctl<QComboBox>(QStringLiteral("ComboPort"))->currentText(), QStringLiteral("COM4"));
    QCOMPARE(b.ctl<QComboBox>(QStringLiteral("Combt"))->currentText(), QStringLiteral("1200"));
    const QString m = b.monitor();
    const QList<int> at = positions(m, {QStringLiteral("开始检测: COM-1, 波特率 = 300"),
                                        QStringLiteral("完成检测: COM-1, 波特率 = 300, 通讯超时"),
                                        QStringLiteral("完成检测: COM-4, 波特率 = 300, 通讯超时"),
                                        QStringLiteral("完成检测: COM-4, 波特率 = 600, 通讯超时"),
                                        QStringLiteral("开始检测: COM-4, 波特率 = 1200"),
                                        QStringLiteral("收到: \n    01 03 0A"),
                                        QStringLiteral("完成检测: COM-4, 波特率 = 1200, 通讯正常"), kDone});
    QVERIFY2(!at.contains(-1) && std::is_sorted(at.begin(), at.end()), qPrintable(m));
    // The first answer ends the search: no rate after 1200, no port after 4.
    QVERIFY(!m.contains(QStringLiteral("波特率 = 2400")));
    QVERIFY(!m.contains(QStringLiteral("COM-5")));
    QCOMPARE(m.count(kDone), 1);
    // Ports 1 to 3 are absent: 300 ms steps at most; then 1200 + 600 + 300 ms of waits.
    QVERIFY2(took >= 2100 && took < 6000, qPrintable(QString::number(took)));

    // The search leaves the line closed and the button back; the found port opens and answers.
    QVERIFY(!w->oComm()->PortOpen());
    QVERIFY(b.ctl<QPushButton>(QStringLiteral("cmdOpenPort"))->isEnabled());
    QTRY_VERIFY(b.ctl<QPushButton>(QStringLiteral("Command1"))->isEnabled());
    QVERIFY(b.click(QStringLiteral("cmdOpenPort")));
    QVERIFY(w->oComm()->PortOpen());
    QCOMPARE(w->oComm()->PortNumber(), 4);
    QVERIFY(b.click(QStringLiteral("Command8")));
    QTRY_COMPARE_WITH_TIMEOUT(b.value(QStringLiteral("CH1")), QStringLiteral("18.2"), 3000);
    QVERIFY(b.boxes.calls.isEmpty());
}

void TestE2EScan::noModuleAtAll()
{
    E2EBench b;
    frmMain *w = b.loadWindow();
    QCOMPARE(b.boxes.texts(), QStringList{QStringLiteral("未发现串口!")});

    QElapsedTimer clock;
    clock.start();
    w->Command1_Click();
    QTRY_VERIFY_WITH_TIMEOUT(b.monitor().contains(kDone), 15000);
    const qint64 took = clock.elapsed();
    qInfo("search with no port at all (16 ports absent): %lld ms", took);

    const QString m = b.monitor();
    for (int port = 1; port <= 16; ++port) {
        QCOMPARE(m.count(QStringLiteral("开始检测: COM-%1, 波特率 = ").arg(port)), 1);
        QCOMPARE(m.count(QStringLiteral("完成检测: COM-%1, 波特率 = 300, 通讯超时").arg(port)), 1);
    }
    QCOMPARE(m.count(QStringLiteral("通讯超时")), 16);
    QVERIFY(!m.contains(QStringLiteral("收到: ")));
    QVERIFY(m.trimmed().endsWith(kDone));
    QVERIFY(took < 3000);
    QCOMPARE(b.boxes.calls.size(), 1);
}

QTEST_MAIN(TestE2EScan)
#include "tst_e2e_scan.moc"

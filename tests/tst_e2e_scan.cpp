// The port and rate search end to end: the window's search, the real serial
// layer and a simulated module that answers only at its own rate.

#include "E2E.h"
#include "serial/cComm.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <map>
#include <memory>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace
{
const QString kDone = QStringLiteral("检测完成!");

// Ten times and more the longest search here (about 5.5 s, a module at
// 115200 found on wire time; ./bench has the figures).
constexpr int kSearchBoundMs = 60000;

// The search's rates in its order, and the simulator's baud index of each.
const QList<int> kSearchRates = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200};
const QMap<int, int> kSimBaudIndex = {{300, 0},   {600, 1},   {1200, 2},  {2400, 3},   {4800, 4},   {9600, 5},
                                      {19200, 6}, {38400, 7}, {56000, 9}, {57600, 10}, {115200, 11}};

// Set in the processes that run one row of findsModuleAtEachRate.
const char *const kRowProcessVar = "TQ84_E2E_SCAN_ROW_PROCESS";

// Where each of the lines sits in the monitor, -1 when missing.
QList<int> positions(const QString &monitor, const QStringList &lines)
{
    QList<int> at;
    for (const QString &l : lines)
        at << monitor.indexOf(l);
    return at;
}

QString startLine(int port, int baud)
{
    return QStringLiteral("开始检测: COM-%1, 波特率 = %2").arg(port).arg(baud);
}

QString endLine(int port, int baud, bool ok)
{
    return QStringLiteral("完成检测: COM-%1, 波特率 = %2, ").arg(port).arg(baud) +
           (ok ? QStringLiteral("通讯正常") : QStringLiteral("通讯超时"));
}
} // namespace

class TestE2EScan : public QObject
{
    Q_OBJECT
private slots:
    void findsModuleOnCom4At1200();
    void findsModuleAtEachRate_data();
    void findsModuleAtEachRate();
    void noModuleAtAll();

private:
    // The rows of findsModuleAtEachRate are independent and mostly wait on
    // the line: each runs in a process of its own, all at once.
    std::map<QString, std::unique_ptr<QProcess>> m_rowProcesses;
    void startRowProcesses();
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
    QTRY_VERIFY_WITH_TIMEOUT(b.monitor().contains(kDone), kSearchBoundMs);
    qInfo("search that finds COM4 at 1200 baud: %lld ms", clock.elapsed());

    QCOMPARE(b.ctl<QComboBox>(QStringLiteral("ComboPort"))->currentText(), QStringLiteral("COM4"));
    QCOMPARE(b.ctl<QComboBox>(QStringLiteral("Combt"))->currentText(), QStringLiteral("1200"));
    const QString m = b.monitor();
    const QList<int> at = positions(
        m, {startLine(1, 300), endLine(1, 300, false), endLine(4, 300, false), endLine(4, 600, false),
            startLine(4, 1200), QStringLiteral("收到: \n    01 03 0A"), endLine(4, 1200, true), kDone});
    QVERIFY2(!at.contains(-1) && std::is_sorted(at.begin(), at.end()), qPrintable(m));
    // The first answer ends the search: no rate after 1200, no port after 4.
    QVERIFY(!m.contains(QStringLiteral("波特率 = 2400")));
    QVERIFY(!m.contains(QStringLiteral("COM-5")));
    QCOMPARE(m.count(kDone), 1);
    // Ports 1 to 3 are absent: one refused open each, no wait.
    for (int port = 1; port <= 3; ++port)
        QCOMPARE(m.count(QStringLiteral("COM-%1,").arg(port)), 2);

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

// A module on a line that keeps a real line's pace is found at every rate of
// the search's list but 56000, which the connection rejects (so does it
// 43000, which the list leaves out): each rate before it is probed on COM2 and
// times out, in the list's order, 56000 without an open.
void TestE2EScan::findsModuleAtEachRate_data()
{
    QTest::addColumn<int>("baud");
    for (int baud : kSearchRates)
        if (baud != 56000)
            QTest::newRow(qPrintable(QString::number(baud))) << baud;
}

void TestE2EScan::startRowProcesses()
{
    for (int baud : kSearchRates) {
        if (baud == 56000)
            continue;
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kRowProcessVar), QStringLiteral("1"));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_LINUX
        p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
        p->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("findsModuleAtEachRate:%1").arg(baud)});
        m_rowProcesses[QString::number(baud)] = std::move(p);
    }
}

void TestE2EScan::findsModuleAtEachRate()
{
    QFETCH(int, baud);
    if (!qEnvironmentVariableIsSet(kRowProcessVar)) {
        if (m_rowProcesses.empty())
            startRowProcesses();
        QProcess *p = m_rowProcesses.at(QString::fromLatin1(QTest::currentDataTag())).get();
        const bool ended = p->waitForFinished(kSearchBoundMs + 30000);
        const QString out = QString::fromLocal8Bit(p->readAll());
        QVERIFY2(ended && p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("PASS   : TestE2EScan::findsModuleAtEachRate(")),
                 qPrintable(out));
        return;
    }

    E2EBench b;
    QVERIFY(b.startSim(SimProcess::wireTimeArgs() + QStringList{"--address", "2", "--baud-index",
                                                                QString::number(kSimBaudIndex[baud])},
                       QStringLiteral("COM2")));
    frmMain *w = b.loadWindow();
    SetListIndex(b.ctl<QComboBox>(QStringLiteral("Combt")), baud == 9600 ? 2 : 5);
    w->Command1_Click();
    QTRY_VERIFY_WITH_TIMEOUT(b.monitor().contains(kDone), kSearchBoundMs);

    const QString m = b.monitor();
    QStringList expected{startLine(1, 300), endLine(1, 300, false)};
    for (int before : kSearchRates) {
        if (before == baud)
            break;
        expected << startLine(2, before) << endLine(2, before, false);
    }
    const QByteArray reply = WithTestCrc(QByteArray::fromHex("02030A54510084000801000000"));
    expected << startLine(2, baud)
             << QStringLiteral("收到: \n    ") + QString::fromLatin1(reply.toHex(' ').toUpper())
             << endLine(2, baud, true) << kDone;
    const QList<int> at = positions(m, expected);
    QVERIFY2(!at.contains(-1) && std::is_sorted(at.begin(), at.end()), qPrintable(m));
    QCOMPARE(m.count(QStringLiteral("开始检测")), expected.size() / 2 - 1);
    QCOMPARE(m.count(QStringLiteral("完成检测")), expected.size() / 2 - 1);
    QCOMPARE(b.ctl<QComboBox>(QStringLiteral("ComboPort"))->currentText(), QStringLiteral("COM2"));
    QCOMPARE(b.ctl<QComboBox>(QStringLiteral("Combt"))->currentText(), QString::number(baud));
    QVERIFY(!w->oComm()->PortOpen());
}

void TestE2EScan::noModuleAtAll()
{
    E2EBench b;
    frmMain *w = b.loadWindow();
    QCOMPARE(b.boxes.texts(), QStringList{QStringLiteral("未发现串口!")});

    QElapsedTimer clock;
    clock.start();
    w->Command1_Click();
    QTRY_VERIFY_WITH_TIMEOUT(b.monitor().contains(kDone), kSearchBoundMs);
    qInfo("search with no port at all (16 ports absent): %lld ms", clock.elapsed());

    const QString m = b.monitor();
    for (int port = 1; port <= 16; ++port) {
        QCOMPARE(m.count(QStringLiteral("开始检测: COM-%1, 波特率 = ").arg(port)), 1);
        QCOMPARE(m.count(endLine(port, 300, false)), 1);
    }
    QCOMPARE(m.count(QStringLiteral("通讯超时")), 16);
    QVERIFY(!m.contains(QStringLiteral("收到: ")));
    QVERIFY(m.trimmed().endsWith(kDone));
    QCOMPARE(b.boxes.calls.size(), 1);
}

QTEST_MAIN(TestE2EScan)
#include "tst_e2e_scan.moc"

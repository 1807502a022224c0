// Bad lines end to end: the simulated module misbehaves, the window must show
// nothing wrong, stay responsive and work again once the line is sound.

#include "E2E.h"
#include "serial/cComm.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace
{
const QString kRecv = QStringLiteral("接收: ");

// Every box and list of the window, monitor aside, as name=value.
QStringList snapshot(const E2EBench &b)
{
    QStringList s;
    for (const QLineEdit *e : b.window()->findChildren<QLineEdit *>())
        if (!e->objectName().isEmpty() && !e->objectName().startsWith(QLatin1String("qt_")))
            s << e->objectName() + QLatin1Char('=') + e->text();
    for (const QComboBox *c : b.window()->findChildren<QComboBox *>())
        s << c->objectName() + QLatin1Char('#') + QString::number(c->currentIndex());
    s.sort();
    return s;
}

// The snapshot with one box's entry replaced.
QStringList with(QStringList s, const QString &name, const QString &text)
{
    for (QString &e : s)
        if (e.startsWith(name + QLatin1Char('=')))
            e = name + QLatin1Char('=') + text;
    return s;
}

// Long enough for a reply that was coming to have been decoded.
constexpr int kCycleMs = 700;

bool panelClosed(const E2EBench &b)
{
    return b.ctl<QComboBox>(QStringLiteral("ComboPort"))->isEnabled() &&
           b.ctl<QPushButton>(QStringLiteral("cmdOpenPort"))->isEnabled() &&
           !b.ctl<QPushButton>(QStringLiteral("cmdClosePort"))->isEnabled();
}
} // namespace

class TestE2EFaults : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup() { m_b.reset(); }

    void badReplies_data();
    void badReplies();
    void splitReply_data();
    void splitReply();
    void exceptionReplies_data();
    void exceptionReplies();
    void flood();
    void hangUp_data();
    void hangUp();
    void portGoneBeforeOpen();
    void slowReply();
    void hangUpDuringSearch();

private:
    // A normal read after the fault: the tool has recovered.
    void readStillWorks();
    std::unique_ptr<E2EBench> m_b;
};

void TestE2EFaults::init()
{
    m_b = std::make_unique<E2EBench>();
    QVERIFY(m_b->startSim({"--no-drift", "--temp", "1=23.4", "--temp", "2=-7.5"}));
    m_b->loadWindow();
    QVERIFY(m_b->openPort());
    m_b->setText(QStringLiteral("Slaveaddr"), QStringLiteral("1"));
}

void TestE2EFaults::readStillWorks()
{
    E2EBench &b = *m_b;
    QCOMPARE(b.sim()->command(QStringLiteral("mode normal")), QStringLiteral("ok"));
    b.setText(QStringLiteral("CH2"), QStringLiteral("old"));
    QVERIFY(b.click(QStringLiteral("Command9")));
    QTRY_COMPARE_WITH_TIMEOUT(b.value(QStringLiteral("CH2")), QStringLiteral("-7.5"), 3000);
}

void TestE2EFaults::badReplies_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("requests");
    QTest::newRow("no answer") << "no-answer" << 1;
    QTest::newRow("wrong CRC") << "bad-crc" << 2;
    QTest::newRow("garbage") << "garbage" << 4;
}

// The blanked box stays blank, nothing else changes, no reply is echoed.
void TestE2EFaults::badReplies()
{
    QFETCH(QString, mode);
    QFETCH(int, requests);
    E2EBench &b = *m_b;
    QCOMPARE(b.sim()->command(QStringLiteral("mode ") + mode), QStringLiteral("ok"));

    for (int i = 0; i < requests; ++i) {
        const QStringList before = snapshot(b);
        QVERIFY(b.click(QStringLiteral("Command8")));
        QTest::qWait(kCycleMs);
        QCOMPARE(snapshot(b), with(before, QStringLiteral("CH1"), QStringLiteral(" ")));
        QCOMPARE(b.countInMonitor(kRecv), 0);
    }
    QCOMPARE(b.countInMonitor(QStringLiteral("发送: ")), requests);
    readStillWorks();
    QVERIFY(b.boxes.calls.isEmpty());
}

void TestE2EFaults::splitReply_data()
{
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<int>("bursts");
    QTest::addColumn<QString>("ch1");
    QTest::addColumn<int>("echoes");
    // Within the idle time the pieces are one burst.
    QTest::newRow("50 ms") << 50 << 1 << "23.4" << 1;
    // Two bursts, but the second is in before the decode 300 ms after the
    // first: the one decode takes both pieces, a whole reply.
    QTest::newRow("300 ms") << 300 << 2 << "23.4" << 1;
    // Each piece is taken on its own, and half a frame never passes its CRC.
    QTest::newRow("1000 ms") << 1000 << 2 << " " << 0;
}

void TestE2EFaults::splitReply()
{
    QFETCH(int, pauseMs);
    QFETCH(int, bursts);
    QFETCH(QString, ch1);
    QFETCH(int, echoes);
    E2EBench &b = *m_b;
    QCOMPARE(b.sim()->command(QStringLiteral("mode split %1").arg(pauseMs)), QStringLiteral("ok"));

    QSignalSpy onComm(b.window()->oComm(), &cComm::OnComm);
    const QStringList before = snapshot(b);
    QVERIFY(b.click(QStringLiteral("Command8")));
    QTRY_COMPARE_WITH_TIMEOUT(onComm.count(), bursts, pauseMs + 3000);
    QTest::qWait(kCycleMs); // past the decode of the last burst
    QCOMPARE(b.value(QStringLiteral("CH1")), ch1);
    QCOMPARE(b.countInMonitor(kRecv), echoes);
    QCOMPARE(snapshot(b), with(before, QStringLiteral("CH1"), ch1));
    readStillWorks();
}

void TestE2EFaults::exceptionReplies_data()
{
    QTest::addColumn<QString>("readButton");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("echo");
    // An unmapped register, read while a temperature read is pending.
    QTest::newRow("unmapped register") << "Command8" << "CH1" << "01 03 00 99 00 01" << "01 83 02";
    // A sensor type outside the list, written while a sensor-type read is pending.
    QTest::newRow("sensor type out of range") << "Command27" << "Array_type_CH1" << "01 06 02 58 00 05"
                                              << "01 86 03";
}

// An exception reply carries a correct CRC and is echoed, but changes no field.
void TestE2EFaults::exceptionReplies()
{
    QFETCH(QString, readButton);
    QFETCH(QString, field);
    QFETCH(QString, request);
    QFETCH(QString, echo);
    E2EBench &b = *m_b;

    QVERIFY(b.click(readButton));
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(kRecv), 1, 3000);
    const int pending = b.window()->PendingRequest;
    QVERIFY(pending > 0);
    if (auto *c = b.ctl<QComboBox>(field))
        SetListIndex(c, 1); // not what the module holds, so a decode would show
    const QStringList before = snapshot(b);

    QVERIFY(b.window()->SendRequest(request));
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(kRecv), 2, 3000);
    QVERIFY2(b.monitor().trimmed().section(QLatin1Char('\n'), -1).startsWith(echo), qPrintable(b.monitor()));
    QCOMPARE(snapshot(b), before);
    QCOMPARE(b.window()->PendingRequest, pending);
    QCOMPARE(b.simGet(0x258), 0);
    readStillWorks();
}

// More than the receive buffer holds, as fast as the line takes it.
void TestE2EFaults::flood()
{
    E2EBench &b = *m_b;
    cComm *comm = b.window()->oComm();
    // Warm up: the first reply allocates what a reply path needs.
    readStillWorks();
    const long rssBefore = residentKb();
    QVERIFY(rssBefore > 0);

    QCOMPARE(b.sim()->command(QStringLiteral("mode flood 100000")), QStringLiteral("ok"));
    QVERIFY(b.click(QStringLiteral("Command8")));
    QTRY_VERIFY_WITH_TIMEOUT(comm->DataLen() > 0, 3000);

    // While it lasts: the buffer stays bounded and the event loop keeps turning.
    int maxLen = 0;
    qint64 worstLatency = 0;
    int quietSince = -1;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        QElapsedTimer lat;
        lat.start();
        bool fired = false;
        QTimer::singleShot(0, [&] { fired = true; });
        QTRY_VERIFY_WITH_TIMEOUT(fired, 5000);
        worstLatency = std::max(worstLatency, lat.elapsed());
        maxLen = std::max(maxLen, comm->DataLen());
        QTest::qWait(20);
        // Over once nothing has come in for a while (the junk was taken and dropped).
        if (comm->DataLen() == 0) {
            if (quietSince < 0)
                quietSince = int(clock.elapsed());
            else if (clock.elapsed() - quietSince > 500)
                break;
        } else {
            quietSince = -1;
        }
    }
    const long rssAfter = residentKb();
    qInfo("flood of 100000 bytes: %lld ms, largest DataLen %d, worst event-loop turn %lld ms, RSS %ld -> %ld kB",
          clock.elapsed(), maxLen, worstLatency, rssBefore, rssAfter);
    QVERIFY(quietSince >= 0);
    QVERIFY(maxLen <= cComm::RxBufferSize);
    QVERIFY(maxLen > 0);
    // A turn takes about a millisecond; a read loop that drained the flood in
    // one handler would hold the loop for seconds.
    QVERIFY2(worstLatency < 1000, qPrintable(QString::number(worstLatency)));
    QVERIFY2(rssAfter - rssBefore < 4096, qPrintable(QString::number(rssAfter - rssBefore)));
    QCOMPARE(b.value(QStringLiteral("CH1")), QStringLiteral(" "));
    QVERIFY(comm->PortOpen());
    readStillWorks();
}

void TestE2EFaults::hangUp_data()
{
    QTest::addColumn<bool>("afterReply");
    QTest::newRow("hangup command") << false;
    QTest::newRow("after the first reply") << true;
}

// The adapter goes away under an open port.
void TestE2EFaults::hangUp()
{
    QFETCH(bool, afterReply);
    E2EBench &b = *m_b;
    if (afterReply) {
        QVERIFY(b.click(QStringLiteral("cmdClosePort")));
        QVERIFY(b.startSim({"--no-drift", "--temp", "1=23.4", "--temp", "2=-7.5", "--hangup-after", "1"}));
        QVERIFY(b.openPort());
        QVERIFY(b.click(QStringLiteral("Command8")));
        QTRY_COMPARE_WITH_TIMEOUT(b.value(QStringLiteral("CH1")), QStringLiteral("23.4"), 3000);
        QCOMPARE(b.sim()->nextLine(3000), QStringLiteral("hangup"));
    } else {
        QCOMPARE(b.sim()->command(QStringLiteral("hangup")), QStringLiteral("hangup"));
    }
    QVERIFY(b.sim()->waitForExit());

    QTRY_VERIFY_WITH_TIMEOUT(panelClosed(b), 3000);
    QVERIFY(!b.window()->oComm()->PortOpen());
    QCOMPARE(b.boxes.texts(), QStringList{frmMain::PortLostText()});

    // No busy loop once the line is gone: the poll and this wait cost about
    // 0.2 % of a core (./bench, 8c), a loop all of it. Load only lowers the
    // share (the wall clock runs on, the CPU time does not), so the bound
    // keeps a hundredfold margin on the idle side.
    const qint64 cpuBefore = cpuTimeMs();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(2000);
    const qint64 cpu = cpuTimeMs() - cpuBefore;
    qInfo("CPU over %lld ms after the hang-up: %lld ms", wall.elapsed(), cpu);
    QVERIFY2(cpu * 4 < wall.elapsed(), qPrintable(QString::number(cpu)));
    QCOMPARE(b.boxes.calls.size(), 1);

    // A read now is refused as on any closed port.
    QVERIFY(b.click(QStringLiteral("Command8")));
    QCOMPARE(b.boxes.texts().last(), QStringLiteral("串口未打开!"));

    // The adapter is plugged back in: the same number opens and answers.
    QVERIFY(b.startSim({"--no-drift", "--temp", "1=23.4", "--temp", "2=-7.5"}));
    QVERIFY(b.click(QStringLiteral("cmdOpenPort")));
    QVERIFY(b.window()->oComm()->PortOpen());
    QVERIFY(!panelClosed(b));
    readStillWorks();
}

void TestE2EFaults::portGoneBeforeOpen()
{
    E2EBench &b = *m_b;
    QVERIFY(b.click(QStringLiteral("cmdClosePort")));
    b.stopSim();
    QVERIFY(!QFile::exists(b.portDir() + QStringLiteral("/COM1")));
    QCOMPARE(b.ctl<QComboBox>(QStringLiteral("ComboPort"))->currentText(), QStringLiteral("COM1"));

    const int boxes = b.boxes.calls.size();
    QVERIFY(b.click(QStringLiteral("cmdOpenPort")));
    QVERIFY(!b.window()->oComm()->PortOpen());
    QVERIFY(panelClosed(b));
    QCOMPARE(b.boxes.calls.size(), boxes);
    QVERIFY(b.click(QStringLiteral("Command8")));
    QCOMPARE(b.boxes.texts().last(), QStringLiteral("串口未打开!"));
    QVERIFY(!b.monitor().contains(QStringLiteral("发送: ")));
}


// No time-out in the tool: a module that takes its time is still heard.
void TestE2EFaults::slowReply()
{
    E2EBench &b = *m_b;
    QCOMPARE(b.sim()->command(QStringLiteral("mode delay 400")), QStringLiteral("ok"));
    QVERIFY(b.click(QStringLiteral("Command8")));
    QTRY_COMPARE_WITH_TIMEOUT(b.value(QStringLiteral("CH1")), QStringLiteral("23.4"), 3000);
    QCOMPARE(b.countInMonitor(kRecv), 1);
}

// A device that goes away under a probe is a probe without answer.
void TestE2EFaults::hangUpDuringSearch()
{
    E2EBench &b = *m_b;
    QVERIFY(b.click(QStringLiteral("cmdClosePort")));
    QVERIFY(b.startSim({"--baud-index", "2"}));
    b.window()->Command1_Click();
    QTRY_VERIFY_WITH_TIMEOUT(b.monitor().contains(QStringLiteral("开始检测: COM-1, 波特率 = 300")), 3000);
    QCOMPARE(b.sim()->command(QStringLiteral("hangup")), QStringLiteral("hangup"));
    QVERIFY(b.sim()->waitForExit());

    QTRY_VERIFY_WITH_TIMEOUT(b.monitor().contains(QStringLiteral("检测完成!")), 10000);
    const QString m = b.monitor();
    QVERIFY(m.contains(QStringLiteral("完成检测: COM-1, 波特率 = 300, 通讯超时")));
    QVERIFY(!m.contains(QStringLiteral("收到: ")));
    QVERIFY(!m.contains(QStringLiteral("通讯正常")));
    QVERIFY(m.contains(QStringLiteral("完成检测: COM-16, 波特率 = 300, 通讯超时")));
    QVERIFY(b.boxes.calls.isEmpty());
    QVERIFY(panelClosed(b));
    QTRY_VERIFY(b.ctl<QPushButton>(QStringLiteral("Command1"))->isEnabled());
}

QTEST_MAIN(TestE2EFaults)
#include "tst_e2e_faults.moc"

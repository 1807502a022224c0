// The main window's search: what it writes in the monitor, what it selects,
// and that the window stays whole whatever happens during a search. Time runs
// by hand: Timer1 and timerPCComm ticks with cTimer::fire(), the clock through
// the tick source.

#include "autodetect/cAutoComm.h"
#include "codec/Module1.h"
#include "serial/cComm.h"
#include "WindowFixture.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

namespace
{
const QByteArray kProbe = QByteArray::fromHex("0003000000058418");

struct Bench : WindowOnFake {
    explicit Bench(QSet<int> ports) : WindowOnFake(std::move(ports)) { now = 5000; }

    QStringList newLines() const
    {
        QStringList lines = newMonitor().split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    // Ticks Timer1 until the search is over; before each tick, step() may act.
    // Returns false when the search does not end.
    bool runSearch(const std::function<void()> &step = {})
    {
        for (int i = 0; i < 500; ++i) {
            if (!w->IsDetecting())
                return true;
            if (button("Command1")->isEnabled())
                return false;
            if (step)
                step();
            w->Timer1()->fire();
        }
        return false;
    }
};

QString startLine(int port, int rate)
{
    return QStringLiteral("开始检测: COM-%1, 波特率 = %2").arg(port).arg(rate);
}
QString endLine(int port, int rate, bool ok)
{
    return QStringLiteral("完成检测: COM-%1, 波特率 = %2, %3")
        .arg(port)
        .arg(rate)
        .arg(ok ? QStringLiteral("通讯正常") : QStringLiteral("通讯超时"));
}
} // namespace

class TestAutodetectFrontend : public QObject
{
    Q_OBJECT
private slots:
    void noPorts();
    void answer_data();
    void answer();
    void scanOwnsTheLine();
    void closeDuringSearch_data();
    void closeDuringSearch();
};

void TestAutodetectFrontend::noPorts()
{
    Bench b({});
    b.edit("CH1")->setText(QStringLiteral("25.3"));
    b.edit("just1")->setText(QStringLiteral("1"));
    b.edit("fhGPRSaddr")->setText(QStringLiteral("17"));
    b.combo("bt")->setCurrentIndex(3);
    b.w->PendingRequest = 2;

    QPushButton *start = b.button("Command1");
    QVERIFY(!start->isVisible());
    start->click(); // laid out hidden, but its click still runs
    QVERIFY(b.w->IsDetecting());
    QVERIFY(!start->isEnabled());
    QCOMPARE(b.w->PendingRequest, -1);
    QCOMPARE(b.edit("CH1")->text(), QStringLiteral(" "));
    QCOMPARE(b.edit("just1")->text(), QStringLiteral(" "));
    QCOMPARE(b.edit("fhGPRSaddr")->text(), QStringLiteral(" "));
    QCOMPARE(b.combo("bt")->currentIndex(), 0);

    const QPointer<cAutoComm> engine = b.w->oAC();
    QVERIFY(b.runSearch());

    QStringList expected;
    for (int port = 1; port <= 16; ++port)
        expected << startLine(port, 300) << endLine(port, 300, false);
    expected << QStringLiteral("检测完成!");
    QCOMPARE(b.newLines(), expected);
    QVERIFY(start->isEnabled());
    QCOMPARE(b.w->PendingRequest, -1);
    QVERIFY(!b.w->Timer1()->isEnabled());
    QVERIFY(b.lib.written.isEmpty());

    // Released once its last tick is over.
    QVERIFY(!b.w->oAC());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(engine.isNull());

    // A second search runs the same way.
    b.monitorStart = b.monitor()->toPlainText().size();
    b.w->Command1_Click();
    QVERIFY(b.runSearch());
    QCOMPARE(b.newLines(), expected);
}

void TestAutodetectFrontend::answer_data()
{
    QTest::addColumn<bool>("listedAtLoad");
    QTest::newRow("port in the list") << true;
    QTest::newRow("port plugged in after load") << false;
}

// A module on port 4 answering at 1200 baud.
void TestAutodetectFrontend::answer()
{
    QFETCH(bool, listedAtLoad);
    Bench b(listedAtLoad ? QSet<int>{4, 7} : QSet<int>{7});
    b.lib.openable.insert(4);
    const int comboBefore = b.combo("ComboPort")->findText(QStringLiteral("COM7"));
    b.combo("ComboPort")->setCurrentIndex(comboBefore);
    b.combo("Combt")->setCurrentIndex(5);

    const QByteArray reply = WithCRC(QByteArray::fromHex("01030a0001000200030004000a"));
    b.w->Command1_Click();
    bool answered = false;
    QVERIFY(b.runSearch([&] {
        const cAutoComm *ac = b.w->oAC();
        if (!answered && ac && ac->DetectState() == cAutoComm::Waiting && ac->Baudrate() == 1200) {
            QVERIFY(b.lib.written.endsWith(kProbe));
            answered = true;
            b.burst(reply);
        }
    }));
    QVERIFY(answered);

    QStringList expected;
    for (int port = 1; port <= 3; ++port)
        expected << startLine(port, 300) << endLine(port, 300, false);
    expected << startLine(4, 300) << endLine(4, 300, false) << startLine(4, 600) << endLine(4, 600, false)
             << startLine(4, 1200) << QStringLiteral("收到: ") << QStringLiteral("    ") + GetHEXString(reply)
             << endLine(4, 1200, true) << QStringLiteral("检测完成!");
    QCOMPARE(b.newLines(), expected);

    QCOMPARE(b.lib.written, kProbe + kProbe + kProbe);
    QCOMPARE(b.combo("ComboPort")->currentText(),
             listedAtLoad ? QStringLiteral("COM4") : QStringLiteral("COM7"));
    QCOMPARE(b.combo("Combt")->currentText(), QStringLiteral("1200"));
    QVERIFY(!b.w->oComm()->PortOpen());
    QVERIFY(b.lib.opened.isEmpty());
    QVERIFY(b.button("cmdOpenPort")->isEnabled());
    QVERIFY(b.button("Command1")->isEnabled());
    QVERIFY(!b.w->oAC());
    QVERIFY(b.boxes.calls.isEmpty());

    // The window's own cycle is back: a read after opening is decoded 300 ms
    // after its reply, whatever interval the search left on Timer1.
    b.button("cmdOpenPort")->click();
    QVERIFY(b.w->oComm()->PortOpen());
    b.edit("Slaveaddr")->setText(QStringLiteral("1"));
    b.button("Command8")->click();
    QCOMPARE(b.w->PendingRequest, 2);
    b.burst(WithCRC(QByteArray::fromHex("01030200fd")));
    QVERIFY(b.w->Timer1()->isEnabled());
    QCOMPARE(b.w->Timer1()->interval(), 300);
    b.w->Timer1()->fire();
    QCOMPARE(b.edit("CH1")->text(), QStringLiteral("25.3"));
}

// While the search runs, clicks that need the line are refused, a box-only
// button still works, and a device lost under a probe pops no message.
void TestAutodetectFrontend::scanOwnsTheLine()
{
    Bench b({4});
    b.w->Command1_Click();
    b.w->Timer1()->fire(); // port 1, refused
    QVERIFY(b.w->IsDetecting());

    b.button("Command8")->click();
    QCOMPARE(b.boxes.texts(), QStringList{frmMain::DetectBusyText()});
    QCOMPARE(b.w->PendingRequest, -1);
    b.combo("ComboPort")->setCurrentIndex(0);
    b.button("cmdOpenPort")->click();
    QCOMPARE(b.boxes.calls.size(), 2);
    QVERIFY(b.lib.written.isEmpty());
    QVERIFY(b.lib.opened.isEmpty());

    b.button("Command24")->click();
    QCOMPARE(b.edit("just8")->text(), QStringLiteral("0"));
    QCOMPARE(b.boxes.calls.size(), 2);

    bool lost = false;
    QVERIFY(b.runSearch([&] {
        const cAutoComm *ac = b.w->oAC();
        if (!lost && ac && ac->ComPort() == 4 && ac->DetectState() == cAutoComm::Waiting) {
            lost = true;
            b.lib.lost = {4};
            b.lib.opened.remove(4);
            b.w->timerPCComm()->fire();
            QVERIFY(!b.w->oComm()->PortOpen());
        }
    }));
    QVERIFY(lost);
    QCOMPARE(b.boxes.calls.size(), 2);
    QVERIFY(b.newLines().contains(endLine(4, 300, false)));
    QCOMPARE(b.newLines().last(), QStringLiteral("检测完成!"));
    QVERIFY(b.button("Command1")->isEnabled());
}

void TestAutodetectFrontend::closeDuringSearch_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("window destroyed while a probe waits") << 0;
    QTest::newRow("window closed while a probe waits") << 1;
    QTest::newRow("closed from the events the scanner lets run") << 2;
}

void TestAutodetectFrontend::closeDuringSearch()
{
    QFETCH(int, how);
    Bench b({2});
    b.w->Command1_Click();
    b.w->Timer1()->fire(); // port 1 refused
    b.w->Timer1()->fire(); // port 2 opened, probe written
    QCOMPARE(b.w->oAC()->DetectState(), int(cAutoComm::Waiting));
    QVERIFY(b.lib.opened.contains(2));
    const QPointer<cAutoComm> engine = b.w->oAC();

    switch (how) {
    case 0:
        b.w.reset();
        break;
    case 1:
        b.w->close();
        break;
    case 2:
        b.w->Timer1()->fire(); // time out, re-arm for 600 baud
        QTimer::singleShot(0, b.w.get(), &QWidget::close);
        b.w->Timer1()->fire(); // the close runs inside this step
        break;
    }
    QVERIFY(b.lib.opened.isEmpty());
    if (b.w) {
        QVERIFY(!b.w->oComm());
        QVERIFY(!b.w->oAC());
        QVERIFY(!b.w->Timer1()->isEnabled());
        b.w->Timer1()->fire(); // a stray tick finds nobody to run
        b.w->timerPCComm()->fire();
        b.w->Command1_Click();
        QVERIFY(!b.w->oAC());
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(engine.isNull());
    if (how == 2)
        QCOMPARE(b.newLines().last(), startLine(2, 600));
}

QTEST_MAIN(TestAutodetectFrontend)
#include "tst_autodetect_frontend.moc"

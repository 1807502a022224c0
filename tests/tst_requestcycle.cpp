// The main window's request buttons and reply path against the fake serial
// library: time is driven through the tick source and cTimer::fire().

#include "codec/Module1.h"
#include "device/Catalogue.h"
#include "serial/cComm.h"
#include "WindowFixture.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <memory>

namespace
{
// Bytes and frames written out here, not built by the codec under test.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

QByteArray frameOf(const char *text)
{
    return WithTestCrc(hex(text));
}

// An open port 1 at 9600 and a clock the test moves.
struct Line : WindowOnFake {
    Line() : WindowOnFake({1})
    {
        combo(QStringLiteral("ComboPort"))->setCurrentIndex(0);
        combo(QStringLiteral("Combt"))->setCurrentIndex(5);
        button(QStringLiteral("cmdOpenPort"))->click();
        if (!w->oComm()->PortOpen())
            qFatal("port 1 did not open");
        lib.written.clear();
        markMonitor();
    }

    // A burst and the decode 300 ms later.
    void reply(const QByteArray &bytes)
    {
        burst(bytes);
        if (!w->Timer1()->isEnabled())
            qFatal("no decode armed");
        w->Timer1()->fire();
    }

    // Every box's text and every list's position, to show nothing changed.
    QStringList snapshot() const
    {
        QStringList out;
        for (const QLineEdit *e : w->findChildren<QLineEdit *>())
            out << e->objectName() + QLatin1Char('=') + e->text();
        for (const QComboBox *c : w->findChildren<QComboBox *>())
            out << c->objectName() + QLatin1Char('#') + QString::number(c->currentIndex());
        return out;
    }
};

// The inputs the wiring table types into the boxes.
RequestInputs typedInputs()
{
    RequestInputs in;
    in.slaveAddr = QStringLiteral("1");
    in.offsets = {QStringLiteral("1.5"),  QStringLiteral("-0.5"),  QStringLiteral("0"),
                  QStringLiteral("12.7"), QStringLiteral("-12.8"), QStringLiteral("1.25"),
                  QStringLiteral("1.35"), QStringLiteral("3")};
    in.gprsAddr = QStringLiteral("17");
    in.btIndex = 3;
    in.stopIndex = 1;
    in.parityIndex = 2;
    in.sensorIndex = 1;
    return in;
}

void typeInto(Line &l, const RequestInputs &in)
{
    l.edit(QStringLiteral("Slaveaddr"))->setText(in.slaveAddr);
    for (int ch = 1; ch <= 8; ++ch)
        l.edit(QStringLiteral("just%1").arg(ch))->setText(in.offsets[ch - 1]);
    l.edit(QStringLiteral("fhGPRSaddr"))->setText(in.gprsAddr);
    l.combo(QStringLiteral("bt"))->setCurrentIndex(in.btIndex);
    l.combo(QStringLiteral("usart_stop"))->setCurrentIndex(in.stopIndex);
    l.combo(QStringLiteral("usart_PS"))->setCurrentIndex(in.parityIndex);
    l.combo(QStringLiteral("Array_type_CH1"))->setCurrentIndex(in.sensorIndex);
}
} // namespace

class TestRequestCycle : public QObject
{
    Q_OBJECT
private slots:
    void sendOnOpenPort();
    void sendOnClosedPort();
    void malformedTextSendsNothing();
    void dropped_data();
    void dropped();
    void writeReplyOnlyEchoed();
    void readReplyFillsTheBox();
    void decodeWaitsForTheLastBurst();
    void lateReplyTakesTheNewerCode();
    void buttonWiring_data();
    void buttonWiring();
    void badInputShowsTheMessage_data();
    void badInputShowsTheMessage();
    void baudReadBackGuarded();
    void lostPort();
};

void TestRequestCycle::sendOnOpenPort()
{
    Line l;
    QVERIFY(l.w->SendRequest(QStringLiteral("01 03 00 28 00 01")));
    QCOMPARE(l.lib.written, hex("01 03 00 28 00 01 04 02"));
    QCOMPARE(l.newMonitor(), QStringLiteral("发送: \n01 03 00 28 00 01 04 02\n"));
    QVERIFY(l.boxes.calls.isEmpty());
}

void TestRequestCycle::sendOnClosedPort()
{
    Line l;
    l.button(QStringLiteral("cmdClosePort"))->click();
    l.w->PendingRequest = 2;
    QVERIFY(!l.w->SendRequest(QStringLiteral("01 03 00 28 00 01")));
    QVERIFY(l.lib.written.isEmpty());
    QCOMPARE(l.boxes.texts(), QStringList{QStringLiteral("串口未打开!")});
    QCOMPARE(l.boxes.calls.first().icon, MsgIcon::Information);
    QCOMPARE(l.w->PendingRequest, 2);
    QVERIFY(l.newMonitor().isEmpty());
}

void TestRequestCycle::malformedTextSendsNothing()
{
    Line l;
    for (const char *bad : {"01 0G", "", "01  03", "100"}) {
        QVERIFY(!l.w->SendRequest(QString::fromLatin1(bad)));
    }
    QVERIFY(l.lib.written.isEmpty());
    QVERIFY(l.newMonitor().isEmpty());
}

// Bursts that must leave the boxes and the monitor as they were.
void TestRequestCycle::dropped_data()
{
    QTest::addColumn<QByteArray>("burst");
    QTest::newRow("one byte") << hex("01");
    QTest::newRow("wrong CRC") << hex("01 03 02 00 FD 00 00");
    QTest::newRow("CRC bytes swapped") << [] {
        QByteArray f = frameOf("01 03 02 00 FD");
        std::swap(f[5], f[6]);
        return f;
    }();
}

void TestRequestCycle::dropped()
{
    QFETCH(QByteArray, burst);
    Line l;
    l.button(QStringLiteral("Command8"))->click();
    const QStringList before = l.snapshot();
    const QString monitorBefore = l.monitor()->toPlainText();
    l.reply(burst);
    QCOMPARE(l.snapshot(), before);
    QCOMPARE(l.monitor()->toPlainText(), monitorBefore);
    QCOMPARE(l.w->PendingRequest, 2);
}

void TestRequestCycle::writeReplyOnlyEchoed()
{
    Line l;
    typeInto(l, typedInputs());
    l.edit(QStringLiteral("just1"))->setText(QStringLiteral("-0.5"));
    l.button(QStringLiteral("Command3"))->click();
    QCOMPARE(l.w->PendingRequest, 0);
    QCOMPARE(l.lib.written, frameOf("01 06 01 F4 FF FB"));
    const QStringList before = l.snapshot();
    const QString sent = l.newMonitor();

    const QByteArray echo = frameOf("01 06 01 F4 FF FB");
    l.reply(echo);
    QCOMPARE(l.snapshot(), before);
    QCOMPARE(l.newMonitor(), sent + QStringLiteral("接收: \n") + GetHEXString(echo) + QLatin1Char('\n'));
    QCOMPARE(l.w->RxFrame, echo);
}

// Reads whose replies land in a box; an exception reply with a right CRC is
// echoed and fills nothing.
void TestRequestCycle::readReplyFillsTheBox()
{
    Line l;
    l.edit(QStringLiteral("Slaveaddr"))->setText(QStringLiteral("1"));
    l.edit(QStringLiteral("CH1"))->setText(QStringLiteral("old"));
    l.button(QStringLiteral("Command8"))->click();
    QCOMPARE(l.lib.written, hex("01 03 00 28 00 01 04 02"));
    QCOMPARE(l.w->PendingRequest, 2);
    QCOMPARE(l.edit(QStringLiteral("CH1"))->text(), QStringLiteral(" "));

    l.reply(frameOf("01 03 02 00 FD"));
    QCOMPARE(l.edit(QStringLiteral("CH1"))->text(), QStringLiteral("25.3"));
    QVERIFY(!l.w->Timer1()->isEnabled());
    QCOMPARE(l.w->PendingRequest, 2); // kept: a later burst is read the same way

    const QStringList before = l.snapshot();
    const QByteArray exception = frameOf("01 83 02");
    l.reply(exception);
    QCOMPARE(l.snapshot(), before);
    QVERIFY(
        l.newMonitor().endsWith(QStringLiteral("接收: \n") + GetHEXString(exception) + QLatin1Char('\n')));
}

// Real time: the decode comes once, 300 ms after the last OnComm, however
// many bursts came before it.
void TestRequestCycle::decodeWaitsForTheLastBurst()
{
    Line l;
    l.button(QStringLiteral("Command8"))->click();
    QElapsedTimer clock;
    qint64 decodedAt = -1;
    int echoes = 0;
    connect(l.monitor(), &QPlainTextEdit::textChanged, this, [&] {
        const int n = static_cast<int>(l.monitor()->toPlainText().count(QStringLiteral("接收: ")));
        if (n > echoes && decodedAt < 0)
            decodedAt = clock.elapsed();
        echoes = n;
    });

    l.burst(hex("01 03"));
    clock.start();
    QVERIFY(l.w->Timer1()->isEnabled());
    QCOMPARE(l.w->Timer1()->interval(), 300);
    QTest::qWait(150);
    l.burst(frameOf("01 03 02 00 FD").mid(2));
    const qint64 secondAt = clock.elapsed();
    if (decodedAt >= 0 || secondAt >= 280)
        QSKIP("the machine is too slow for this timing");

    QTRY_VERIFY_WITH_TIMEOUT(decodedAt >= 0, 2000);
    QVERIFY2(decodedAt - secondAt >= 295, qPrintable(QString::number(decodedAt - secondAt)));
    QCOMPARE(l.edit(QStringLiteral("CH1"))->text(), QStringLiteral("25.3"));
    QTest::qWait(400);
    QCOMPARE(echoes, 1);
}

// No check that the reply answers the request: the newer code reads it.
void TestRequestCycle::lateReplyTakesTheNewerCode()
{
    Line l;
    l.edit(QStringLiteral("Slaveaddr"))->setText(QStringLiteral("1"));
    l.button(QStringLiteral("Command8"))->click();
    l.button(QStringLiteral("Command9"))->click();
    QCOMPARE(l.w->PendingRequest, 3);
    l.reply(frameOf("01 03 02 00 FD"));
    QCOMPARE(l.edit(QStringLiteral("CH1"))->text(), QStringLiteral(" "));
    QCOMPARE(l.edit(QStringLiteral("CH2"))->text(), QStringLiteral("25.3"));
}

void TestRequestCycle::buttonWiring_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("code"); // -1: PendingRequest keeps its value
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("blanks");
    QTest::addColumn<QString>("clears");
    QTest::addColumn<QString>("zeroed");
    const char *const allCH = "CH1 CH2 CH3 CH4 CH5 CH6 CH7 CH8";
    const char *const allJust = "just1 just2 just3 just4 just5 just6 just7 just8";
    auto row = [](const char *control, int code, const char *request, const char *blanks = "",
                  const char *clears = "", const char *zeroed = "") {
        QTest::newRow(control) << QString::fromLatin1(control) << code
                               << (*request ? frameOf(request) : QByteArray()) << QString::fromLatin1(blanks)
                               << QString::fromLatin1(clears) << QString::fromLatin1(zeroed);
    };
    // With typedInputs(): station 1, offsets 1.5 -0.5 0 12.7 -12.8 1.25 1.35 3,
    // station value 17, positions bt 3, stop bits 1, parity 2, sensor 1.
    row("Command8", 2, "01 03 00 28 00 01", "CH1");
    row("Command9", 3, "01 03 00 29 00 01", "CH2");
    row("Command10", 4, "01 03 00 2A 00 01", "CH3");
    row("Command11", 5, "01 03 00 2B 00 01", "CH4");
    row("Command31", 11, "01 03 00 2C 00 01", "CH5");
    row("Command30", 12, "01 03 00 2D 00 01", "CH6");
    row("Command29", 13, "01 03 00 2E 00 01", "CH7");
    row("Command28", 14, "01 03 00 2F 00 01", "CH8");
    row("Command12", 6, "00 03 00 28 00 08", allCH);
    row("Command2", 31, "01 03 01 F4 00 01", "just1");
    row("Command14", 32, "01 03 01 F5 00 01", "just2");
    row("Command16", 33, "01 03 01 F6 00 01", "just3");
    row("Command18", 34, "00 03 01 F7 00 01", "just4");
    row("Command39", 35, "01 03 01 F8 00 01", "just5");
    row("Command36", 36, "01 03 01 F9 00 01", "just6");
    row("Command34", 37, "01 03 01 FA 00 01", "just7");
    row("Command32", 38, "01 03 01 FB 00 01", "just8");
    row("Command22", 39, "01 03 01 F4 00 08", allJust);
    row("Command3", 0, "01 06 01 F4 00 0F");
    row("Command13", 0, "01 06 01 F5 FF FB");
    row("Command15", 0, "01 06 01 F6 00 00");
    row("Command17", 0, "01 06 01 F7 00 7F");
    row("Command38", 0, "01 06 01 F8 FF 80");
    row("Command37", 0, "01 06 01 F9 00 0C");
    row("Command35", 0, "01 06 01 FA 00 0E");
    row("Command33", 0, "01 06 01 FB 00 1E");
    row("Command19", 0, "01 10 01 F4 00 08 10 00 0F FF FB 00 00 00 7F FF 80 00 0C 00 0E 00 1E");
    row("Command24", -1, "", "", "", allJust);
    row("Command20", 9, "01 03 00 1E 00 01", "fhGPRSaddr");
    row("Command21", 0, "01 06 00 1E 00 11");
    row("Command7", 10, "01 03 00 1F 00 01");
    row("Command6", 0, "01 06 00 1F 00 03");
    row("Command65", 50, "01 03 00 22 00 01", "", "usart_stop");
    row("Command64", 0, "01 06 00 22 00 01");
    row("Command57", 51, "01 03 00 23 00 01", "", "usart_PS");
    row("Command60", 0, "01 06 00 23 00 02");
    row("Command58", 15, "01 03 00 21 00 01", "random_ID");
    row("Command59", 0, "01 06 00 25 55 AA");
    row("Command27", 20, "01 03 02 58 00 01");
    row("Command26", 0, "01 06 02 58 00 01");
}

// Clicking a button puts its frame on the line and blanks, clears or resets its boxes.
void TestRequestCycle::buttonWiring()
{
    QFETCH(QString, control);
    QFETCH(int, code);
    QFETCH(QByteArray, frame);
    QFETCH(QString, blanks);
    QFETCH(QString, clears);
    QFETCH(QString, zeroed);
    Line l;
    typeInto(l, typedInputs());
    l.w->PendingRequest = 777;

    QPushButton *b = l.button(control);
    QVERIFY(b);
    b->click();

    QCOMPARE(l.lib.written.toHex(' '), frame.toHex(' '));
    QCOMPARE(l.w->PendingRequest, code < 0 ? 777 : code);
    for (const QString &f : blanks.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        QCOMPARE(l.edit(f)->text(), QStringLiteral(" "));
    for (const QString &f : clears.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        QCOMPARE(l.combo(f)->currentIndex(), -1);
    for (const QString &f : zeroed.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        QCOMPARE(l.edit(f)->text(), QStringLiteral("0"));
    QVERIFY(l.boxes.calls.isEmpty());
}

void TestRequestCycle::badInputShowsTheMessage_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("list");
    QTest::newRow("station not a number") << "Command8"
                                          << "Slaveaddr"
                                          << "abc"
                                          << "";
    QTest::newRow("offset not a number") << "Command3"
                                         << "just1"
                                         << "1,5"
                                         << "";
    QTest::newRow("offset too large") << "Command19"
                                      << "just8"
                                      << "4000"
                                      << "";
    QTest::newRow("no stop-bits choice") << "Command64"
                                         << ""
                                         << ""
                                         << "usart_stop";
}

void TestRequestCycle::badInputShowsTheMessage()
{
    QFETCH(QString, control);
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, list);
    Line l;
    RequestInputs in = typedInputs();
    typeInto(l, in);
    if (!box.isEmpty())
        l.edit(box)->setText(text);
    if (!list.isEmpty())
        l.combo(list)->setCurrentIndex(-1);
    l.w->PendingRequest = 9;
    const QStringList before = l.snapshot();

    l.button(control)->click();
    QCOMPARE(l.boxes.calls.size(), 1);
    QVERIFY(!l.boxes.calls.first().text.isEmpty());
    QCOMPARE(l.boxes.calls.first().icon, MsgIcon::Information);
    if (!list.isEmpty())
        QVERIFY(l.boxes.calls.first().text.startsWith(QStringLiteral("请先选择")));
    QVERIFY(l.lib.written.isEmpty());
    QCOMPARE(l.w->PendingRequest, 9);
    QCOMPARE(l.snapshot(), before);
    QVERIFY(l.newMonitor().isEmpty());
}

// The module reports 43000 (position 8): the list shows 9600 instead.
void TestRequestCycle::baudReadBackGuarded()
{
    Line l;
    l.button(QStringLiteral("Command7"))->click();
    QCOMPARE(l.w->PendingRequest, 10);
    l.reply(frameOf("01 03 02 00 08"));
    QCOMPARE(l.combo(QStringLiteral("bt"))->currentIndex(), 5);
    QCOMPARE(l.combo(QStringLiteral("bt"))->currentText(), QStringLiteral("9600"));

    // A position the list lacks leaves it as it was.
    l.reply(frameOf("01 03 02 00 0C"));
    QCOMPARE(l.combo(QStringLiteral("bt"))->currentIndex(), 5);
    l.reply(frameOf("01 03 02 00 02"));
    QCOMPARE(l.combo(QStringLiteral("bt"))->currentIndex(), 2);
}

// The adapter goes away under an open port: the panel shows it closed, one
// message, and the same port opens again once it is back.
void TestRequestCycle::lostPort()
{
    Line l;
    QVERIFY(!l.button(QStringLiteral("cmdOpenPort"))->isEnabled());
    QVERIFY(!l.button(QStringLiteral("Command1"))->isEnabled());

    l.lib.lost = {1};
    l.lib.opened.remove(1);
    l.w->timerPCComm()->fire();
    QVERIFY(!l.w->oComm()->PortOpen());
    QVERIFY(l.button(QStringLiteral("cmdOpenPort"))->isEnabled());
    QVERIFY(l.combo(QStringLiteral("ComboPort"))->isEnabled());
    QVERIFY(!l.button(QStringLiteral("cmdClosePort"))->isEnabled());
    QVERIFY(l.button(QStringLiteral("Command1"))->isEnabled());
    QCOMPARE(l.boxes.texts(), QStringList{frmMain::PortLostText()});
    QCOMPARE(l.boxes.calls.first().icon, MsgIcon::Information);

    l.w->timerPCComm()->fire();
    l.w->timerPCComm()->fire();
    QCOMPARE(l.boxes.calls.size(), 1);

    l.button(QStringLiteral("cmdOpenPort"))->click();
    QVERIFY(l.w->oComm()->PortOpen());
    QVERIFY(l.lib.opened.contains(1));
    QVERIFY(l.button(QStringLiteral("cmdClosePort"))->isEnabled());
    l.button(QStringLiteral("Command8"))->click();
    QCOMPARE(l.lib.written.size(), 8);
}

QTEST_MAIN(TestRequestCycle)
#include "tst_requestcycle.moc"

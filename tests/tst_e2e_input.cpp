// What a person may type into the number boxes, through the real window on a
// recording serial library: each text either puts exactly the right frame on
// the line or is refused with a message and puts nothing there.

#include "FakeSerialLib.h"
#include "support.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace
{
// Counts the rows that typed() has begun; storedSettings() does not add to it. cleanupTestCase()
// prints the total.
int g_inputs = 0;

// Holds bare pointers, so the strings behind a Box must outlive it. For Slaveaddr the lead is
// empty, because the station address is the first byte of the frame and nothing comes before it.
struct Box {
    const char *name;   // the box typed into
    const char *button; // the button pressed
    const char *lead;   // the frame up to the typed value
    int width;          // bytes the value takes in the frame
};

// Texts every box is tried with that no box takes as a number.
const QStringList kNotNumbers = {
    QString(), QStringLiteral(" "), QStringLiteral("abc"), QStringLiteral("0x10"), QStringLiteral("1e3"),
    QStringLiteral("１２"), QStringLiteral("1,5"), QStringLiteral("- 1"), QStringLiteral("+-1"), QStringLiteral("."),
    QStringLiteral("-"), QStringLiteral("\t3"), QStringLiteral("3;"), QString(10000, QLatin1Char('1')),
    QString(10000, QLatin1Char('x'))};
} // namespace

class TestE2EInput : public QObject
{
    Q_OBJECT
private slots:
    // QtTest runs the slots in the order declared and calls typed() once for each row that
    // typed_data() adds.
    void typed_data();
    void typed();
    void storedSettings_data();
    void storedSettings();
    void cleanupTestCase() { qInfo("typed inputs tried: %d", g_inputs); }
};

// Rows come in two groups: the kNotNumbers texts crossed with each box, then the edge values of
// each kind of box. The expected bytes are written out by hand, so no conversion code is shared
// with the window.
void TestE2EInput::typed_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("frame"); // without CRC; empty: refused

    const Box station = {"Slaveaddr", "Command8", "", 1};
    // The leading 01 is the station address, which typed() puts into Slaveaddr whenever another
    // box is under test.
    const Box gprs = {"fhGPRSaddr", "Command21", "01 06 00 1E", 2};
    QList<Box> offsets;
    const char *setButtons[] = {"Command3", "Command13", "Command15", "Command17",
                                "Command38", "Command37", "Command35", "Command33"};
    const char *leads[] = {"01 06 01 F4", "01 06 01 F5", "01 06 01 F6", "01 06 01 F7",
                           "01 06 01 F8", "01 06 01 F9", "01 06 01 FA", "01 06 01 FB"};
    // Static because the offset boxes keep constData() pointers into these arrays; a temporary
    // built inside the loop would leave the pointers dangling.
    static QByteArray names[8];
    for (int ch = 0; ch < 8; ++ch) {
        names[ch] = "just" + QByteArray::number(ch + 1);
        offsets << Box{names[ch].constData(), setButtons[ch], leads[ch], 2};
    }

    // Turns a typed text and its value bytes into a row. For the station box the value leads: "03"
    // gives "03 03 00 28 00 01". For the others it follows the lead: "FF FF" on just1 gives "01 06
    // 01 F4 FF FF".
    auto row = [](const Box &b, const QString &text, const QString &value) {
        QString frame;
        // A null value leaves the frame empty, which typed() reads as "must be refused".
        if (!value.isNull())
            frame = QString::fromLatin1(b.name) == QLatin1String("Slaveaddr")
                        ? value + QStringLiteral(" 03 00 28 00 01")
                        : QString::fromLatin1(b.lead) + QLatin1Char(' ') + value;
        // Keeps row names readable: 10000 ones are listed as "1111…(10000)", while the row still
        // carries the full text.
        const QString shown = text.size() > 12 ? text.left(4) + QStringLiteral("…(%1)").arg(text.size()) : text;
        QTest::addRow("%s %s \"%s\"", b.name, b.button, qPrintable(shown))
            << QString::fromLatin1(b.name) << QString::fromLatin1(b.button) << text << frame;
    };

    QList<Box> all = {station, gprs};
    all += offsets;
    // Ten boxes times fifteen texts gives 150 refusals.
    for (const Box &b : all)
        for (const QString &t : kNotNumbers)
            row(b, t, QString());

    // Station address: a whole number 0..255.
    row(station, QStringLiteral("0"), QStringLiteral("00"));
    row(station, QStringLiteral("1"), QStringLiteral("01"));
    row(station, QStringLiteral(" 3 "), QStringLiteral("03"));
    row(station, QStringLiteral("-0"), QStringLiteral("00"));
    row(station, QStringLiteral("+7"), QStringLiteral("07"));
    // A leading zero does not mean octal: 17 decimal is 0x11, while octal would give 0F.
    row(station, QStringLiteral("017"), QStringLiteral("11"));
    row(station, QStringLiteral("255"), QStringLiteral("FF"));
    row(station, QStringLiteral("256"), QString());
    row(station, QStringLiteral("-1"), QString());
    row(station, QStringLiteral("12.75"), QString());
    // Refused although its value is whole: a decimal point alone rules a text out for this box.
    row(station, QStringLiteral("1.0"), QString());
    // 10000 characters long but worth 5. Together with the refused run of 10000 ones it shows that
    // the value decides, not the length.
    row(station, QString(9999, QLatin1Char('0')) + QLatin1Char('5'), QStringLiteral("05"));
    // This is 2^32 + 1, which would turn into station 1 if it were cut to 32 bits.
    row(station, QStringLiteral("4294967297"), QString());

    // The new address: a whole number 0..65535, high byte first.
    row(gprs, QStringLiteral("0"), QStringLiteral("00 00"));
    row(gprs, QStringLiteral(" 3 "), QStringLiteral("00 03"));
    row(gprs, QStringLiteral("-0"), QStringLiteral("00 00"));
    // 256 is 0x0100, so swapped bytes would show up here as 00 01.
    row(gprs, QStringLiteral("256"), QStringLiteral("01 00"));
    row(gprs, QStringLiteral("65535"), QStringLiteral("FF FF"));
    // One past the top; cut to 16 bits it would go out as address 0.
    row(gprs, QStringLiteral("65536"), QString());
    row(gprs, QStringLiteral("-1"), QString());
    row(gprs, QStringLiteral("12.75"), QString());

    // Offsets: tenths, halves to even, anything that fits 16 bits (the tooltip's
    // -12.8..12.7 is advice, not a limit).
    for (const Box &b : offsets) {
        // -0.1 is -1 tenth, sent in two's complement as FF FF.
        row(b, QStringLiteral("-0.1"), QStringLiteral("FF FF"));
        row(b, QStringLiteral(" 3 "), QStringLiteral("00 1E"));
    }
    // The finer number cases run on the first offset only; the two rows above have already tied
    // every offset box to its button and register.
    const Box &o = offsets.first();
    row(o, QStringLiteral("-0"), QStringLiteral("00 00"));
    // 127.5 tenths is a tie and goes to the even 128 (0x80), while 12.65 is 126.5 and goes down to
    // 126 (0x7E).
    row(o, QStringLiteral("12.75"), QStringLiteral("00 80"));
    row(o, QStringLiteral("12.65"), QStringLiteral("00 7E"));
    row(o, QStringLiteral("12.7"), QStringLiteral("00 7F"));
    row(o, QStringLiteral("12.8"), QStringLiteral("00 80"));
    row(o, QStringLiteral("-12.8"), QStringLiteral("FF 80"));
    row(o, QStringLiteral("-12.9"), QStringLiteral("FF 7F"));
    // Ties go to even below zero too: -1.5 tenths becomes -2 (FF FE), and -0.5 in the next row
    // becomes plain 0.
    row(o, QStringLiteral("-0.15"), QStringLiteral("FF FE"));
    row(o, QStringLiteral("-0.05"), QStringLiteral("00 00"));
    row(o, QStringLiteral(".5"), QStringLiteral("00 05"));
    row(o, QStringLiteral("5."), QStringLiteral("00 32"));
    row(o, QStringLiteral("3276.7"), QStringLiteral("7F FF"));
    // The limit applies after rounding: 32767.4 tenths rounds to 32767 and fits, but 32767.5 in
    // the next row rounds to 32768 and does not.
    row(o, QStringLiteral("3276.74"), QStringLiteral("7F FF"));
    row(o, QStringLiteral("3276.75"), QString());
    row(o, QStringLiteral("3276.8"), QString());
    // -32768 tenths is the lowest 16-bit value, so the negative side reaches one tenth further
    // than the positive one.
    row(o, QStringLiteral("-3276.8"), QStringLiteral("80 00"));
    row(o, QStringLiteral("-3276.9"), QString());
    row(o, QStringLiteral("99999"), QString());
    row(o, QStringLiteral("1.") + QString(9998, QLatin1Char('0')), QStringLiteral("00 0A"));
}

void TestE2EInput::typed()
{
    QFETCH(QString, box);
    QFETCH(QString, button);
    QFETCH(QString, text);
    QFETCH(QString, frame);
    ++g_inputs;

    // These three are declared before the window, so they are destroyed after it; the window is
    // given the address of lib.
    TempSettings settings;
    MsgBoxRecorder boxes;
    FakeSerialLib lib;
    lib.openable = {1};
    frmMain w(&lib);
    w.findChild<QComboBox *>(QStringLiteral("Combt"))->setCurrentIndex(5);
    w.findChild<QPushButton *>(QStringLiteral("cmdOpenPort"))->click();
    // The port must really be open, or a refusal could come from the closed port instead of the
    // typed text.
    QVERIFY(lib.opened.contains(1));

    if (box != QLatin1String("Slaveaddr"))
        w.findChild<QLineEdit *>(QStringLiteral("Slaveaddr"))->setText(QStringLiteral("1"));
    w.findChild<QLineEdit *>(box)->setText(text);
    // A reading already on show, to prove below that a refused request does not blank it.
    w.findChild<QLineEdit *>(QStringLiteral("CH1"))->setText(QStringLiteral("20.5"));
    // An arbitrary marker: if a refused click touched the pending request, 77 would be gone.
    w.PendingRequest = 77;
    // Forgets anything written while the port was opened, so only the bytes of the click are
    // compared.
    lib.written.clear();

    w.findChild<QPushButton *>(button)->click();

    // A refusal means no bytes, exactly one message with some text in it, and a message that is
    // not the one about the port being closed.
    if (frame.isEmpty()) {
        QCOMPARE(lib.written, QByteArray());
        QCOMPARE(boxes.calls.size(), 1);
        QVERIFY(!boxes.calls.first().text.trimmed().isEmpty());
        QVERIFY(boxes.calls.first().text != QLatin1String("串口未打开!"));
        // Refused before anything changed.
        QCOMPARE(w.PendingRequest, 77);
        QCOMPARE(w.findChild<QLineEdit *>(QStringLiteral("CH1"))->text(), QStringLiteral("20.5"));
        QCOMPARE(w.findChild<QLineEdit *>(box)->text(), text);
    } else {
        // The whole output is compared, CRC included, so a second frame or a stray byte fails as
        // well. Both sides are turned to hex to make a mismatch readable.
        const QByteArray request = QByteArray::fromHex(frame.toLatin1().replace(' ', ""));
        QCOMPARE(lib.written.toHex(' '), WithTestCrc(request).toHex(' '));
        QVERIFY(boxes.calls.isEmpty());
    }
}

// port and baud are the list positions expected after start-up. A text that is no number leaves
// the port list with no selection (-1) and the rate at its first entry (0).
void TestE2EInput::storedSettings_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("baud");
    // What tst_mainwindow leaves out: decimals, signs, full-width digits, odd spacing.
    QTest::newRow("decimal") << QByteArray("ComPort=1.5\nBaudrate=2.0\n") << -1 << 0;
    QTest::newRow("plus sign") << QByteArray("ComPort=+1\nBaudrate=+3\n") << 1 << 3;
    // The bytes are the UTF-8 forms of the full-width digits 1 and 3, which do not count as digits
    // here.
    QTest::newRow("full-width") << QByteArray("ComPort=\xef\xbc\x91\nBaudrate=\xef\xbc\x93\n") << -1 << 0;
    QTest::newRow("hex") << QByteArray("ComPort=0x1\nBaudrate=0x3\n") << -1 << 0;
    // Differs from the junk rows in the port column: -0 is a number, so position 0 is selected
    // rather than none.
    QTest::newRow("minus zero") << QByteArray("ComPort=-0\nBaudrate=-0\n") << 0 << 0;
    QTest::newRow("long") << QByteArray("ComPort=") + QByteArray(10000, '9') + "\nBaudrate=" + QByteArray(10000, '7') +
                                 "\n"
                          << -1 << 0;
    QTest::newRow("binary junk") << QByteArray("ComPort=\x01\x02\nBaudrate=\x7f\n") << -1 << 0;
}

void TestE2EInput::storedSettings()
{
    QFETCH(QByteArray, config);
    QFETCH(int, port);
    QFETCH(int, baud);

    TempSettings settings;
    const QString app = QCoreApplication::applicationName();
    // The application name is both folder and file name: with the name "x" the file is x/x.ini
    // under the settings path.
    const QString path = settings.path() + QLatin1Char('/') + app + QLatin1Char('/') + app + QStringLiteral(".ini");
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[Config]\n" + config);
    // Closed before the window is built, so that the text is on disk when the constructor reads
    // it.
    f.close();

    MsgBoxRecorder boxes;
    FakeSerialLib lib;
    // A stored position of 1 can only be selected in a list with at least two entries.
    lib.openable = {1, 4};
    frmMain w(&lib);
    QCOMPARE(w.findChild<QComboBox *>(QStringLiteral("ComboPort"))->currentIndex(), port);
    QCOMPARE(w.findChild<QComboBox *>(QStringLiteral("Combt"))->currentIndex(), baud);
    // Bad stored values are passed over silently, without a message at start-up.
    QVERIFY(boxes.calls.isEmpty());
}

QTEST_MAIN(TestE2EInput)
#include "tst_e2e_input.moc"

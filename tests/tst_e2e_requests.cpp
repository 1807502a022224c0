// Every request button end to end: the window, the real serial layer and the
// simulated module on a pseudo-terminal. What the window shows is compared
// with what the module holds, asked over its control channel.

#include "E2E.h"
#include "device/Catalogue.h"
#include "serial/cComm.h"

#include <QSet>
#include <QtTest>

namespace
{
// Gives a request in the form the monitor shows it: CRC appended, upper-case hex, bytes separated
// by spaces.
QString frameText(const QString &request)
{
    const QByteArray bytes = QByteArray::fromHex(request.toLatin1().replace(' ', ""));
    return QString::fromLatin1(WithTestCrc(bytes).toHex(' ').toUpper());
}

// A register as the window should show it.
QString shown(int signedTenths)
{
    // -2048 is the fault marker and is shown as a word. Other values are tenths: 253 gives "25.3",
    // and -110 gives "-11" without a trailing ".0".
    return signedTenths == -2048 ? QStringLiteral("错误") : QString::number(signedTenths / 10.0);
}

// "name=value": a line edit's text, or a combo box's position.
void applyInputs(E2EBench &b, const QStringList &inputs)
{
    // Applied strictly in list order, which the baud guard row needs: it selects bt=3 first and
    // bt=8 after it.
    for (const QString &in : inputs) {
        const QString name = in.section(QLatin1Char('='), 0, 0);
        const QString v = in.section(QLatin1Char('='), 1);
        // The kind of control decides how the value is read: a combo box takes it as a position,
        // where -1 would mean no selection, and anything else takes it as text.
        if (auto *c = b.ctl<QComboBox>(name))
            SetListIndex(c, v.toInt());
        else
            QVERIFY2(b.setText(name, v), qPrintable(name));
    }
}

const QStringList kReadSim = {
    "--no-drift", "--address", "3", "--id", "4660", "--sensor", "1", "--stop-index", "1", "--parity-index", "2",
    "--temp", "1=25.3", "--temp", "2=-12.5", "--temp", "3=0", "--temp", "4=100", "--temp", "5=0.5",
    "--temp", "6=-0.5", "--temp", "8=-40", "--fault", "7",
    "--offset", "2=1.5", "--offset", "4=12.7", "--offset", "5=-12.8", "--offset", "8=-0.1"};

// The serial layer knows a port by its number, and the shared read bench holds
// COM1 open: benches of their own use another number.
const QString kOwnPort = QStringLiteral("COM2");

// reg is the register to ask the simulator for, and expected is the text the window must show for
// it. For a combo box that text is the selected position.
struct ReadRow {
    const char *control, *addr, *field;
    int reg;
    const char *expected, *request;
};
// A temperature is shown with its channel's offset added: channel 2 holds -12.5 + 1.5 = -11, and
// channel 4 holds 100 + 12.7 = 112.7. Channel 7 is the one set to fault. The second Command8 row
// uses station 0, which the module answers although its own address is 3.
const ReadRow kReadRows[] = {
    {"Command8", "3", "CH1", 0x28, "25.3", "03 03 00 28 00 01"},
    {"Command9", "3", "CH2", 0x29, "-11", "03 03 00 29 00 01"},
    {"Command10", "3", "CH3", 0x2A, "0", "03 03 00 2A 00 01"},
    {"Command11", "3", "CH4", 0x2B, "112.7", "03 03 00 2B 00 01"},
    {"Command31", "3", "CH5", 0x2C, "-12.3", "03 03 00 2C 00 01"},
    {"Command30", "3", "CH6", 0x2D, "-0.5", "03 03 00 2D 00 01"},
    {"Command29", "3", "CH7", 0x2E, "错误", "03 03 00 2E 00 01"},
    {"Command28", "3", "CH8", 0x2F, "-40.1", "03 03 00 2F 00 01"},
    {"Command8", "0", "CH1", 0x28, "25.3", "00 03 00 28 00 01"},
    {"Command2", "3", "just1", 0x1F4, "0", "03 03 01 F4 00 01"},
    {"Command14", "3", "just2", 0x1F5, "1.5", "03 03 01 F5 00 01"},
    {"Command16", "3", "just3", 0x1F6, "0", "03 03 01 F6 00 01"},
    // Always station 0, so a wrong Slaveaddr does not matter.
    {"Command18", "9", "just4", 0x1F7, "12.7", "00 03 01 F7 00 01"},
    {"Command39", "3", "just5", 0x1F8, "-12.8", "03 03 01 F8 00 01"},
    {"Command36", "3", "just6", 0x1F9, "0", "03 03 01 F9 00 01"},
    {"Command34", "3", "just7", 0x1FA, "0", "03 03 01 FA 00 01"},
    {"Command32", "3", "just8", 0x1FB, "-0.1", "03 03 01 FB 00 01"},
    {"Command20", "3", "fhGPRSaddr", 0x1E, "3", "03 03 00 1E 00 01"},
    {"Command58", "3", "random_ID", 0x21, "4660", "03 03 00 21 00 01"},
    {"Command7", "3", "bt", 0x1F, "5", "03 03 00 1F 00 01"},
    {"Command65", "3", "usart_stop", 0x22, "1", "03 03 00 22 00 01"},
    {"Command57", "3", "usart_PS", 0x23, "2", "03 03 00 23 00 01"},
    {"Command27", "3", "Array_type_CH1", 0x258, "1", "03 03 02 58 00 01"},
};

// One request fills eight boxes: prefix plus 1 to 8 names the boxes, and firstReg plus 0 to 7
// gives their registers.
struct ReadAllRow {
    const char *name, *control, *addr, *prefix;
    int firstReg;
    const char *request;
};
const ReadAllRow kReadAllRows[] = {
    // 读取所有 of the temperatures goes to station 0 whatever Slaveaddr says.
    {"temperatures", "Command12", "9", "CH", 0x28, "00 03 00 28 00 08"},
    {"offsets", "Command22", "3", "just", 0x1F4, "03 03 01 F4 00 08"},
};

// regs lists the raw unsigned register contents expected from reg upwards, so negative offsets
// appear in two's complement: -0.5 is -5 tenths, or 65536 - 5 = 65531.
struct WriteRow {
    const char *name, *control;
    QStringList inputs;
    int reg;
    QList<int> regs;
    const char *request;
};
// Both writes_data() and testedControls() read this table, so a new row is run and counted as
// coverage at once.
const QList<WriteRow> &writeRows()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. In the "all offsets" request, 00 08 is the number of registers and 10 the number of
    // data bytes, 16 in hex.
    static const QList<WriteRow> rows = {
        {"offset 1 -0.5", "Command3", {"just1=-0.5"}, 0x1F4, {65531}, "01 06 01 F4 FF FB"},
        {"offset 2 1.25 half to even", "Command13", {"just2=1.25"}, 0x1F5, {12}, "01 06 01 F5 00 0C"},
        {"offset 3 1.35 half to even", "Command15", {"just3=1.35"}, 0x1F6, {14}, "01 06 01 F6 00 0E"},
        {"offset 4 12.7", "Command17", {"just4=12.7"}, 0x1F7, {127}, "01 06 01 F7 00 7F"},
        {"offset 5 -12.8", "Command38", {"just5=-12.8"}, 0x1F8, {65408}, "01 06 01 F8 FF 80"},
        {"offset 6 0", "Command37", {"just6=0"}, 0x1F9, {0}, "01 06 01 F9 00 00"},
        {"offset 7 3", "Command35", {"just7=3"}, 0x1FA, {30}, "01 06 01 FA 00 1E"},
        {"offset 8 -0.1", "Command33", {"just8=-0.1"}, 0x1FB, {65535}, "01 06 01 FB FF FF"},
        {"offset 1 station 0", "Command3", {"Slaveaddr=0", "just1=1"}, 0x1F4, {10}, "00 06 01 F4 00 0A"},
        {"all offsets",
         "Command19",
         {"just1=1.0", "just2=0", "just3=0", "just4=0", "just5=0", "just6=0", "just7=0", "just8=-0.1"},
         0x1F4,
         {10, 0, 0, 0, 0, 0, 0, 65535},
         "01 10 01 F4 00 08 10 00 0A 00 00 00 00 00 00 00 00 00 00 00 00 FF FF"},
        {"address 17", "Command21", {"fhGPRSaddr=17"}, 0x1E, {17}, "01 06 00 1E 00 11"},
        {"module baud 19200", "Command6", {"bt=6"}, 0x1F, {6}, "01 06 00 1F 00 06"},
        {"module baud 2400", "Command6", {"bt=3"}, 0x1F, {3}, "01 06 00 1F 00 03"},
        // 43000 is turned into 9600 before anything is written.
        {"module baud guard", "Command6", {"bt=3", "bt=8"}, 0x1F, {5}, "01 06 00 1F 00 05"},
        {"stop bits 2", "Command64", {"usart_stop=1"}, 0x22, {1}, "01 06 00 22 00 01"},
        {"parity even", "Command60", {"usart_PS=2"}, 0x23, {2}, "01 06 00 23 00 02"},
        {"parity odd", "Command60", {"usart_PS=1"}, 0x23, {1}, "01 06 00 23 00 01"},
        {"sensor PT1000", "Command26", {"Array_type_CH1=1"}, 0x258, {1}, "01 06 02 58 00 01"},
    };
    return rows;
}

// Buttons with a test of their own rather than a row.
const char *const kOwnTestControls[] = {
    "Command24", // resetSendsNothing
    "Command59", // restartAppliesAddress
};

// Every button the tests below click; the catalogue must not grow one without a test.
QSet<QString> testedControls()
{
    // A set, because some buttons have several rows: Command8 and Command6 each count once.
    QSet<QString> out;
    for (const ReadRow &r : kReadRows)
        out << QLatin1String(r.control);
    for (const ReadAllRow &r : kReadAllRows)
        out << QLatin1String(r.control);
    for (const WriteRow &r : writeRows())
        out << QLatin1String(r.control);
    for (const char *c : kOwnTestControls)
        out << QLatin1String(c);
    return out;
}
} // namespace

// The tests fall into two groups. The first shares one window and one simulated module; the second
// starts a fresh pair for each test or row. The order of the slots keeps them apart, since the
// first test of the second group destroys the shared bench for good.
class TestE2ERequests : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // Does nothing when a test with its own window has already released the bench.
    void cleanupTestCase() { m_reads.reset(); }

    // On the shared bench, so before any test with a window of its own.
    void reads_data();
    // Tests down to moduleBaudIndexOutsideTheList() use the shared bench. A new test that calls
    // shared() belongs in this block; further down it would get null.
    void reads();
    void readAll_data();
    void readAll();
    void resetSendsNothing();
    void moduleBaudIndexOutsideTheList_data();
    void moduleBaudIndexOutsideTheList();

    void writes_data();
    void writes();
    void restartAppliesAddress();
    void restartAppliesBaudRate();
    void reopenWithReplyTakenIn();
    void sensorTypeNeedsASelection();
    void everyButtonHasARow();

private:
    // Returns a pointer that m_reads still owns, or null once ownBench() has run.
    E2EBench *shared();
    // A bench of its own: the shared one goes first, as a second window's port
    // list (open and close of every number) would close its port under it.
    std::unique_ptr<E2EBench> ownBench(const QStringList &simArgs);
    // Set up once by initTestCase() and never rebuilt after ownBench() resets it.
    std::unique_ptr<E2EBench> m_reads;
};

// If a check fails here, QtTest runs none of the tests, so the shared ones need not deal with a
// half-started bench.
void TestE2ERequests::initTestCase()
{
    m_reads = std::make_unique<E2EBench>();
    QVERIFY(m_reads->startSim(kReadSim));
    // The simulator is started first, because the window tries the port numbers to fill its list
    // and the simulated port has to be there by then.
    m_reads->loadWindow();
    // The module keeps 1.5 stop bits, which a serial port runs as 2.
    QVERIFY(m_reads->openPort(QStringLiteral("COM1"), 9600, 1));
}

E2EBench *TestE2ERequests::shared()
{
    // The callers only check for null; this line puts the reason into the test log.
    if (!m_reads)
        qWarning("the shared bench is gone: a test with a window of its own ran first");
    return m_reads.get();
}

// Returns null if the simulator does not start or the port does not open, so callers must check
// the result before using it. The caller owns the bench, which goes away at the end of the test.
std::unique_ptr<E2EBench> TestE2ERequests::ownBench(const QStringList &simArgs)
{
    // Must come before the new window is loaded, for the reason given at the declaration.
    m_reads.reset();
    auto b = std::make_unique<E2EBench>();
    if (!b->startSim(simArgs, kOwnPort))
        return nullptr;
    b->loadWindow();
    if (!b->openPort(kOwnPort))
        return nullptr;
    return b;
}

void TestE2ERequests::reads_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("slaveAddr");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("reg");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("request");

    for (const ReadRow &r : kReadRows) {
        // The address is part of the name because Command8 reads CH1 twice: the rows become
        // "Command8 CH1@3" and "Command8 CH1@0".
        QTest::addRow("%s %s@%s", r.control, r.field, r.addr)
            << QString::fromLatin1(r.control) << QString::fromLatin1(r.addr) << QString::fromLatin1(r.field) << r.reg
            << QString::fromUtf8(r.expected) << QString::fromLatin1(r.request);
    }
}

// Checks a read in three steps: the simulator holds the expected value, the window shows it after
// the click, and exactly one request and one reply passed.
void TestE2ERequests::reads()
{
    QFETCH(QString, control);
    QFETCH(QString, slaveAddr);
    QFETCH(QString, field);
    QFETCH(int, reg);
    QFETCH(QString, expected);
    QFETCH(QString, request);
    QVERIFY(shared());
    E2EBench &b = *shared();

    // The module really holds what the row expects.
    if (b.ctl<QComboBox>(field)) {
        QCOMPARE(QString::number(b.simGet(reg)), expected);
        // Reads that keep the selection start from another one, so the reply shows.
        SetListIndex(b.ctl<QComboBox>(field), 0);
    } else if (field == QLatin1String("fhGPRSaddr") || field == QLatin1String("random_ID")) {
        // These two are plain whole numbers, not tenths: 4660 must not be shown as 466.
        QCOMPARE(QString::number(b.simGet(reg)), expected);
    } else {
        QCOMPARE(shown(b.simGetSigned(reg)), expected);
    }

    b.setText(QStringLiteral("Slaveaddr"), slaveAddr);
    // The monitor still holds the traffic of earlier rows, so the counts are taken before the
    // click and only the increase is checked.
    const int sent = b.countInMonitor(QStringLiteral("发送: "));
    const int received = b.countInMonitor(QStringLiteral("接收: "));
    QVERIFY(b.click(control));
    QTRY_COMPARE_WITH_TIMEOUT(b.value(field), expected, 3000);
    // Also ends the row cleanly: the reply is logged before the next row takes its own counts.
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(QStringLiteral("接收: ")), received + 1, 1000);
    // More than one new entry would mean that the click sent the request twice.
    QCOMPARE(b.countInMonitor(QStringLiteral("发送: ")), sent + 1);
    QVERIFY2(b.monitor().contains(QStringLiteral("发送: \n") + frameText(request)), qPrintable(b.monitor().right(200)));
    QVERIFY(b.boxes.calls.isEmpty());
}

void TestE2ERequests::readAll_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("slaveAddr");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("firstReg");
    QTest::addColumn<QString>("request");

    for (const ReadAllRow &r : kReadAllRows)
        QTest::newRow(r.name) << QString::fromLatin1(r.control) << QString::fromLatin1(r.addr)
                              << QString::fromLatin1(r.prefix) << r.firstReg
                              << QString::fromLatin1(r.request);
}

// The expected texts come from the simulator's registers at run time rather than from the table.
void TestE2ERequests::readAll()
{
    QFETCH(QString, control);
    QFETCH(QString, slaveAddr);
    QFETCH(QString, prefix);
    QFETCH(int, firstReg);
    QFETCH(QString, request);
    QVERIFY(shared());
    E2EBench &b = *shared();

    QStringList expected;
    for (int ch = 0; ch < 8; ++ch) {
        // Registers and boxes run in step: for the temperatures ch 0 is register 0x28 and box CH1,
        // and ch 7 is 0x2F and CH8.
        const int v = b.simGetSigned(firstReg + ch);
        // Offsets carry no fault marker.
        expected << (prefix == QLatin1String("CH") ? shown(v) : QString::number(v / 10.0));
        // No reading looks like this, so a box that the reply does not fill keeps "stale" and
        // fails the comparison.
        b.setText(prefix + QString::number(ch + 1), QStringLiteral("stale"));
    }
    // Guards the test data: the temperatures must include the faulty channel, or the error text
    // would go untested, and the offsets must not.
    QVERIFY(expected.contains(QStringLiteral("错误")) == (prefix == QLatin1String("CH")));

    b.setText(QStringLiteral("Slaveaddr"), slaveAddr);
    const int received = b.countInMonitor(QStringLiteral("接收: "));
    QVERIFY(b.click(control));
    for (int ch = 0; ch < 8; ++ch)
        QTRY_COMPARE_WITH_TIMEOUT(b.value(prefix + QString::number(ch + 1)), expected[ch], 3000);
    // All eight values have to arrive in a single reply.
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(QStringLiteral("接收: ")), received + 1, 1000);
    QVERIFY(b.monitor().contains(QStringLiteral("发送: \n") + frameText(request)));
}

void TestE2ERequests::writes_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<int>("firstReg");
    QTest::addColumn<QList<int>>("expectedRegs");
    QTest::addColumn<QString>("request");

    // Every offset starts at 2.0, which is 20 in the register. No offset row writes 20, so a write
    // that had no effect cannot pass, not even where 0 is expected.
    const QStringList offsets = {"--offset", "1=2", "--offset", "2=2", "--offset", "3=2", "--offset", "4=2",
                                 "--offset", "5=2", "--offset", "6=2", "--offset", "7=2", "--offset", "8=2"};
    for (const WriteRow &r : writeRows()) {
        QStringList inputs = r.inputs;
        // Only the first input is looked at, so a row with its own station address must name
        // Slaveaddr first.
        if (!inputs.first().startsWith(QLatin1String("Slaveaddr")))
            inputs.prepend(QStringLiteral("Slaveaddr=1"));
        QTest::newRow(r.name) << QString::fromLatin1(r.control) << offsets << inputs << r.reg << r.regs
                              << QString::fromLatin1(r.request);
    }
}

void TestE2ERequests::writes()
{
    QFETCH(QString, control);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, inputs);
    QFETCH(int, firstReg);
    QFETCH(QList<int>, expectedRegs);
    QFETCH(QString, request);

    // Each row gets a new module and window, so offsets left by one row cannot help the next, and
    // the monitor starts without any replies.
    const auto own = ownBench(simArgs);
    QVERIFY(own);
    E2EBench &b = *own;
    // A pending value the write must replace (the line's rate stays until a restart).
    if (control == QLatin1String("Command6"))
        QCOMPARE(b.sim()->command(QStringLiteral("set 0x1F 4")), QStringLiteral("ok"));
    // The values go in through the controls themselves, so the guard on the rate list acts as it
    // would for a user: position 8 has become 5 by the time the button is clicked.
    applyInputs(b, inputs);

    QVERIFY(b.click(control));
    // The registers are read only after the reply is in; asking earlier could catch the module
    // before it has handled the write.
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(QStringLiteral("接收: ")), 1, 3000);
    QVERIFY2(b.monitor().contains(QStringLiteral("发送: \n") + frameText(request)), qPrintable(b.monitor().right(300)));
    // One register for the single writes, eight in a row for "all offsets": 0x1F4 to 0x1FB.
    for (int i = 0; i < expectedRegs.size(); ++i)
        QCOMPARE(b.simGet(firstReg + i), expectedRegs[i]);
    // The reply must have closed the request, leaving nothing pending.
    QCOMPARE(b.window()->PendingRequest, 0);
    QVERIFY(b.boxes.calls.isEmpty());
}

// Command24 clears the offset boxes in the window only. The test looks at both ends, the monitor
// and the module's reply counter, to show that nothing was sent.
void TestE2ERequests::resetSendsNothing()
{
    QVERIFY(shared());
    E2EBench &b = *shared();
    // Fills the boxes with 1.1 to 1.8, so the zeros found afterwards can only come from the click.
    for (int ch = 1; ch <= 8; ++ch)
        b.setText(QStringLiteral("just%1").arg(ch), QStringLiteral("1.%1").arg(ch));
    const QString before = b.monitor();
    // Keeps just the text after "replies ", which is the counter; it is compared again after the
    // wait.
    const QString replies = b.sim()->command(QStringLiteral("status")).section(QStringLiteral("replies "), 1);
    QVERIFY(b.click(QStringLiteral("Command24")));
    for (int ch = 1; ch <= 8; ++ch)
        QCOMPARE(b.value(QStringLiteral("just%1").arg(ch)), QStringLiteral("0"));
    // Long enough for a reply to come back had anything gone out.
    QTest::qWait(450);
    QCOMPARE(b.monitor(), before);
    QCOMPARE(b.sim()->command(QStringLiteral("status")).section(QStringLiteral("replies "), 1), replies);
    // Offset 2 was started at 1.5, so its register must still hold 15 tenths although the box now
    // shows 0.
    QCOMPARE(b.simGet(0x1F5), 15); // the module keeps its offsets
}

// A new address is only stored by the write and takes effect at the restart. The test follows the
// module through both steps, then checks that the new station answers and the old one does not.
void TestE2ERequests::restartAppliesAddress()
{
    const auto own = ownBench({"--no-drift", "--temp", "1=21.5"});
    QVERIFY(own);
    E2EBench &b = *own;

    // Address 1 is what this module starts with, as no --address is passed to it.
    applyInputs(b, {"Slaveaddr=1", "fhGPRSaddr=17"});
    QVERIFY(b.click(QStringLiteral("Command21")));
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(QStringLiteral("接收: ")), 1, 3000);
    // Written, not yet in force.
    QVERIFY(b.sim()->command(QStringLiteral("status")).startsWith(QLatin1String("address 1 ")));

    QVERIFY(b.click(QStringLiteral("Command59")));
    // Polled, because the restart takes a moment. The space after the number matters: without it
    // "address 1" would also match "address 17".
    QTRY_VERIFY_WITH_TIMEOUT(b.sim()->command(QStringLiteral("status")).startsWith(QLatin1String("address 17 ")), 3000);
    QVERIFY(b.monitor().contains(QStringLiteral("发送: \n") + frameText(QStringLiteral("01 06 00 25 55 AA"))));

    // The restart's echo is decoded before the next request, or the two
    // replies would run together in one burst.
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(QStringLiteral("接收: ")), 2, 5000);
    // The window goes on using the station typed in the box, so the test has to enter the new
    // address itself.
    b.setText(QStringLiteral("Slaveaddr"), QStringLiteral("17"));
    QVERIFY(b.click(QStringLiteral("Command8")));
    QTRY_COMPARE_WITH_TIMEOUT(b.value(QStringLiteral("CH1")), QStringLiteral("21.5"), 3000);

    // The old station is silent now: the blanked box stays blank.
    b.setText(QStringLiteral("Slaveaddr"), QStringLiteral("1"));
    // Taken after the good reading, so that a late answer to the old address would raise the
    // count.
    const int received = b.countInMonitor(QStringLiteral("接收: "));
    QVERIFY(b.click(QStringLiteral("Command8")));
    // The click blanks the box to a single space at once, before any reply; this also removes the
    // 21.5 from the previous read.
    QCOMPARE(b.value(QStringLiteral("CH1")), QStringLiteral(" "));
    // Gives an unwanted reply time to arrive; without the wait the two checks below would pass too
    // early.
    QTest::qWait(600);
    QCOMPARE(b.value(QStringLiteral("CH1")), QStringLiteral(" "));
    QCOMPARE(b.countInMonitor(QStringLiteral("接收: ")), received);
}

// Like the address, the rate written to the module is used only after a restart. Position 6 of the
// list is 19200.
void TestE2ERequests::restartAppliesBaudRate()
{
    const auto own = ownBench({"--no-drift", "--temp", "1=-3.5"});
    QVERIFY(own);
    E2EBench &b = *own;

    applyInputs(b, {"Slaveaddr=1", "bt=6"});
    QVERIFY(b.click(QStringLiteral("Command6")));
    // The write must be answered before the restart is sent, or the module could restart with the
    // old rate still stored.
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(QStringLiteral("接收: ")), 1, 3000);
    QVERIFY(b.click(QStringLiteral("Command59")));
    QTRY_VERIFY_WITH_TIMEOUT(b.sim()->command(QStringLiteral("status")).contains(QLatin1String("baud 19200")), 3000);

    // The technician follows the module to its new rate.
    QVERIFY(b.click(QStringLiteral("cmdClosePort")));
    // Opened again at the new rate: from here on the module and the port must agree on 19200 for
    // the read to succeed.
    QVERIFY(b.openPort(kOwnPort, 19200));
    QVERIFY(b.click(QStringLiteral("Command8")));
    QTRY_COMPARE_WITH_TIMEOUT(b.value(QStringLiteral("CH1")), QStringLiteral("-3.5"), 3000);
}

// Bytes left over from a reply that was cut off must not survive closing and reopening the port;
// they would sit in front of the next reply and spoil its decoding.
void TestE2ERequests::reopenWithReplyTakenIn()
{
    const auto own = ownBench({"--no-drift", "--temp", "1=-3.5"});
    QVERIFY(own);
    E2EBench &b = *own;
    QVERIFY(b.click(QStringLiteral("Command8")));
    // Closed after the reply came in but before its burst was complete.
    QTRY_VERIFY_WITH_TIMEOUT(b.window()->oComm()->DataLen() > 0, 2000);
    QVERIFY(b.click(QStringLiteral("cmdClosePort")));
    QVERIFY(b.openPort(kOwnPort));
    // Checked before the next click, while nothing has been requested since the port was reopened.
    QCOMPARE(b.window()->oComm()->DataLen(), 0);

    QVERIFY(b.click(QStringLiteral("Command8")));
    // The box was blanked by the click, so this value comes from the second reply.
    QTRY_COMPARE_WITH_TIMEOUT(b.value(QStringLiteral("CH1")), QStringLiteral("-3.5"), 3000);
}

// Command26 with nothing selected has to stop at a message: nothing in the monitor, no reply
// counted by the module, and the register unchanged.
void TestE2ERequests::sensorTypeNeedsASelection()
{
    const auto own = ownBench({});
    QVERIFY(own);
    E2EBench &b = *own;
    // -1 clears the selection; any other position would be a valid sensor type to send.
    SetListIndex(b.ctl<QComboBox>(QStringLiteral("Array_type_CH1")), -1);
    QVERIFY(b.click(QStringLiteral("Command26")));
    QCOMPARE(b.boxes.texts(), QStringList{QStringLiteral("请先选择\r\n")});
    // Time for a reply to come back, so that the reply count of 0 below means something.
    QTest::qWait(450);
    QVERIFY(!b.monitor().contains(QStringLiteral("发送: ")));
    QVERIFY(b.sim()->command(QStringLiteral("status")).endsWith(QLatin1String("replies 0")));
    QCOMPARE(b.simGet(0x258), 0);
}

// Checks one direction only: each catalogue entry needs a test, while a tested button missing from
// the catalogue goes unnoticed. All the missing names are collected first, so one run reports the
// full list.
void TestE2ERequests::everyButtonHasARow()
{
    const QSet<QString> tested = testedControls();
    QStringList missing;
    for (const CatalogueEntry &e : Catalogue())
        if (!tested.contains(QLatin1String(e.control)))
            missing << QLatin1String(e.control);
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(' ')));
}

// held is the value placed in the module's register, and shownIndex is the position the rate list
// must show after reading it.
void TestE2ERequests::moduleBaudIndexOutsideTheList_data()
{
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("shownIndex");
    // 43000 is not offered: the guard shows 9600. 115200 is the last entry.
    QTest::newRow("43000") << 8 << 5;
    QTest::newRow("115200") << 11 << 11;
}

// Runs on the shared bench despite standing last in the file, because QtTest goes by the order of
// declaration in the class.
void TestE2ERequests::moduleBaudIndexOutsideTheList()
{
    QFETCH(int, held);
    QFETCH(int, shownIndex);
    QVERIFY(shared());
    E2EBench &b = *shared();
    // Pending only: the module keeps its line rate until a restart.
    QCOMPARE(b.sim()->command(QStringLiteral("set 0x1F %1").arg(held)), QStringLiteral("ok"));
    // Starts from position 0, which neither row expects, so the selection has to come from the
    // reply.
    SetListIndex(b.ctl<QComboBox>(QStringLiteral("bt")), 0);
    b.setText(QStringLiteral("Slaveaddr"), QStringLiteral("3"));
    const int received = b.countInMonitor(QStringLiteral("接收: "));
    QVERIFY(b.click(QStringLiteral("Command7")));
    QTRY_COMPARE_WITH_TIMEOUT(b.countInMonitor(QStringLiteral("接收: ")), received + 1, 3000);
    QCOMPARE(b.value(QStringLiteral("bt")), QString::number(shownIndex));
    // Puts back the 5 that the module held at the start and that the Command7 row of reads()
    // expects, so the shared bench is left as it was found.
    QCOMPARE(b.sim()->command(QStringLiteral("set 0x1F 5")), QStringLiteral("ok"));
}

QTEST_MAIN(TestE2ERequests)
#include "tst_e2e_requests.moc"

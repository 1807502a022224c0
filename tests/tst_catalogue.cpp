/*
 * Checks how a button name and the texts of the window's boxes become a request plan, before a CRC
 * is added or anything is sent. The tests fill a RequestInputs through inputs(), set or spoil
 * chosen boxes, pass it to BuildRequest and compare the returned text, code, error and field
 * lists. Some walk Catalogue() itself, so a new entry is covered there without a new row. The
 * codec's hex parser acts as a second judge of the texts. The tests share no mutable state, so
 * they can run singly or in any order.
 */
#include "codec/Module1.h"
#include "device/Catalogue.h"

#include <QtTest>

namespace {

// Station 17 so that Addr shows as "11"; offsets "0"; no selections.
RequestInputs inputs(const QString &slave = QStringLiteral("17"))
{
    // The selection indexes and gprsAddr keep their defaults. With those defaults the four writes
    // that depend on a selection are refused, which selectionCheck() relies on, so a test that
    // expects these writes to succeed has to set the indexes first.
    RequestInputs in;
    in.slaveAddr = slave;
    in.offsets.fill(QStringLiteral("0"));
    return in;
}

// Names in channel order, split at the spaces again in everyButton(). The order counts, because
// the resulting lists are compared element by element.
const QString kAllCH = QStringLiteral("CH1 CH2 CH3 CH4 CH5 CH6 CH7 CH8");
const QString kAllJust = QStringLiteral("just1 just2 just3 just4 just5 just6 just7 just8");
// The line break belongs to the expected error, since selectionCheck() compares the whole string.
const QString kChoose = QStringLiteral("请先选择\r\n");

} // namespace

// Qt Test takes a slot ending in _data as the row source of the slot with the same name without
// that ending. The two must be renamed together, or QFETCH finds no columns to read.
class TestCatalogue : public QObject
{
    Q_OBJECT
private slots:
    // Each button against the register map, with station 17 and box values
    // that make every variable byte visible.
    void everyButton_data()
    {
        // The values streamed into a row must follow the order and types of these columns. In the
        // rows below, code 0 goes with the writes (functions 06 and 10), while each read (function
        // 03) has a nonzero code of its own. Blanks and clears are space-separated names, and an
        // empty string means none.
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("blanks");
        QTest::addColumn<QString>("clears");
        auto row = [](const char *control, int code, const char *text, const QString &blanks = {},
                      const char *clears = "") {
            QTest::newRow(control) << QString::fromLatin1(control) << code << QString::fromLatin1(text)
                                   << blanks << QString::fromLatin1(clears);
        };
        // Channel n is read from register 0x28 + n - 1, so CH5 is 0x28 + 4 = 0x2C. The button
        // numbers do not follow the channels: Command31 down to Command28 stand for CH5 up to CH8.
        row("Command8", 2, "11 03 00 28 00 01", "CH1");
        row("Command9", 3, "11 03 00 29 00 01", "CH2");
        row("Command10", 4, "11 03 00 2A 00 01", "CH3");
        row("Command11", 5, "11 03 00 2B 00 01", "CH4");
        row("Command31", 11, "11 03 00 2C 00 01", "CH5");
        row("Command30", 12, "11 03 00 2D 00 01", "CH6");
        row("Command29", 13, "11 03 00 2E 00 01", "CH7");
        row("Command28", 14, "11 03 00 2F 00 01", "CH8");
        // The address is 00 although the box holds 17. A count of 8 from register 0x28 covers 0x28
        // to 0x2F, so the fields of all eight channels are blanked.
        row("Command12", 6, "00 03 00 28 00 08", kAllCH);
        row("Command2", 31, "11 03 01 F4 00 01", "just1");
        row("Command14", 32, "11 03 01 F5 00 01", "just2");
        row("Command16", 33, "11 03 01 F6 00 01", "just3");
        // The one single-offset read that goes to station 00 instead of the station in the box;
        // stationZeroReads() pins the same behaviour with other addresses.
        row("Command18", 34, "00 03 01 F7 00 01", "just4");
        row("Command39", 35, "11 03 01 F8 00 01", "just5");
        row("Command36", 36, "11 03 01 F9 00 01", "just6");
        // The lowercase a is part of the expected text, because the comparison is case-sensitive.
        // Writing FA here would fail even though the codec yields the same byte.
        row("Command34", 37, "11 03 01 Fa 00 01", "just7");
        row("Command32", 38, "11 03 01 Fb 00 01", "just8");
        row("Command22", 39, "11 03 01 F4 00 08", kAllJust);
        // Box n holds 0.n and offsets are sent in tenths, so channel n must carry the value n. A
        // button wired to the wrong box or the wrong register therefore shows up at once.
        row("Command3", 0, "11 06 01 F4 00 01");
        row("Command13", 0, "11 06 01 F5 00 02");
        row("Command15", 0, "11 06 01 F6 00 03");
        row("Command17", 0, "11 06 01 F7 00 04");
        row("Command38", 0, "11 06 01 F8 00 05");
        row("Command37", 0, "11 06 01 F9 00 06");
        row("Command35", 0, "11 06 01 Fa 00 07");
        row("Command33", 0, "11 06 01 Fb 00 08");
        // Start register 01 F4, count 00 08, then byte count 10, which is hex for 16: eight
        // registers of two bytes each. The data follows in channel order.
        row("Command19", 0, "11 10 01 F4 00 08 10 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08");
        row("Command20", 9, "11 03 00 1E 00 01", "fhGPRSaddr");
        // Read and write of the same register, 0x1E. The write carries gprsAddr with the high byte
        // first: 300 = 1 * 256 + 44, which gives 01 2C.
        row("Command21", 0, "11 06 00 1E 01 2C");
        row("Command7", 10, "11 03 00 1F 00 01");
        row("Command6", 0, "11 06 00 1F 00 0B");
        row("Command65", 50, "11 03 00 22 00 01", {}, "usart_stop");
        row("Command64", 0, "11 06 00 22 00 02");
        row("Command57", 51, "11 03 00 23 00 01", {}, "usart_PS");
        row("Command60", 0, "11 06 00 23 00 01");
        row("Command58", 15, "11 03 00 21 00 01", "random_ID");
        // 55 AA matches none of the box values set in everyButton(), so the value must come from
        // the catalogue entry and not from the inputs.
        row("Command59", 0, "11 06 00 25 55 AA");
        row("Command27", 20, "11 03 02 58 00 01");
        row("Command26", 0, "11 06 02 58 00 01");
    }
    void everyButton()
    {
        QFETCH(QString, control);
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, blanks);
        QFETCH(QString, clears);
        RequestInputs in = inputs();
        for (int ch = 1; ch <= 8; ++ch)
            in.offsets[ch - 1] = QStringLiteral("0.%1").arg(ch);
        // The index itself is the register value, so btIndex 11 goes out as 00 0B. The indexes for
        // stop bits, parity and sensor type are nonzero too, so a write that ignored its index and
        // sent 0 would fail.
        in.gprsAddr = QStringLiteral("300");
        in.btIndex = 11;
        in.stopIndex = 2;
        in.parityIndex = 1;
        in.sensorIndex = 1;
        const RequestPlan plan = BuildRequest(control, in);
        QVERIFY2(plan.ok, qPrintable(plan.error));
        // The code is optional, and a write has to hold 0, not nothing. An empty code is what the
        // plan of Command24 has, as resetOffsets() checks.
        QCOMPARE(plan.code, std::optional<int>(code));
        QCOMPARE(plan.requestText, text);
        // Without SkipEmptyParts an empty string would split into a list with one empty name, and
        // the rows that expect nothing to blank or clear would fail.
        QCOMPARE(plan.blankFields, blanks.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        QCOMPARE(plan.clearSelections, clears.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        QVERIFY(plan.setTexts.isEmpty());
    }

    void catalogueIsComplete()
    {
        // Every request button of the window and nothing else; names unique.
        QSet<QString> names;
        // The set drops duplicates, so a name used twice makes it smaller than the catalogue and
        // the size comparison fails. The total of 40 is the 39 rows of everyButton() plus
        // Command24, which only resets boxes; a new button changes this number and needs a row
        // there.
        for (const CatalogueEntry &e : Catalogue())
            names.insert(QString::fromLatin1(e.control));
        QCOMPARE(names.size(), qsizetype(Catalogue().size()));
        QCOMPARE(names.size(), 40);
        QVERIFY(!names.contains(QStringLiteral("Command1")));
        QVERIFY(!names.contains(QStringLiteral("Command23")));
        QVERIFY(FindCatalogueEntry(QStringLiteral("Command24")));
        QVERIFY(!FindCatalogueEntry(QStringLiteral("cmdOpenPort")));
        QVERIFY(!BuildRequest(QStringLiteral("cmdOpenPort"), inputs()).ok);
    }

    void everyTextIsAFrame()
    {
        // Whatever the address, each request text must survive the codec, so
        // SendRequest never meets a malformed text.
        for (const QString &slave : {QStringLiteral("0"), QStringLiteral("255")}) {
            // Extreme but valid values: -3276.8 is -32768 tenths, sent as 80 00, and 65535 is sent
            // as FF FF. Together with addresses 0 and 255 they push the variable bytes to the ends
            // of their ranges.
            RequestInputs in = inputs(slave);
            in.offsets.fill(QStringLiteral("-3276.8"));
            in.gprsAddr = QStringLiteral("65535");
            // Index 0 counts as a choice. Left at their defaults, the indexes would make four of
            // the writes fail the plan.ok check below.
            in.btIndex = in.stopIndex = in.parityIndex = in.sensorIndex = 0;
            for (const CatalogueEntry &e : Catalogue()) {
                const RequestPlan plan = BuildRequest(QString::fromLatin1(e.control), in);
                QVERIFY2(plan.ok, e.control);
                // This plan succeeds with an empty request text, and the codec refuses an empty
                // text, so it has to be skipped before parsing.
                if (e.data == RequestData::ResetOffsets)
                    continue;
                const auto bytes = GetByteArrForHexString(plan.requestText, QStringLiteral(" "));
                QVERIFY2(bytes.has_value(), qPrintable(plan.requestText));
                // The shortest request is address, function, two register bytes and two bytes of
                // count or value, 6 in total without the CRC.
                QVERIFY2(bytes->size() >= 6, qPrintable(plan.requestText));
                // The parsed bytes are printed again and must give the same text. The upper-casing
                // is needed for tokens such as Fa, which GetHEXString prints as FA.
                QCOMPARE(GetHEXString(*bytes), plan.requestText.toUpper());
            }
        }
    }

    // Covers the register tokens that the catalogue spells Fa and Fb, for reads and writes alike,
    // to show that their case does not change the register number.
    void lowercaseRegisterTokens_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("reg");
        QTest::newRow("Command34") << "Command34" << 0x01FA;
        QTest::newRow("Command32") << "Command32" << 0x01FB;
        QTest::newRow("Command35") << "Command35" << 0x01FA;
        QTest::newRow("Command33") << "Command33" << 0x01FB;
    }
    void lowercaseRegisterTokens()
    {
        QFETCH(QString, control);
        QFETCH(int, reg);
        const auto bytes = GetByteArrForHexString(BuildRequest(control, inputs()).requestText, QStringLiteral(" "));
        QVERIFY(bytes.has_value());
        // Registers travel high byte first: 01 FA is 1 * 256 + 250 = 506 = 0x01FA. The casts
        // matter where char is signed, since FA would otherwise count as -6 and the sum would be
        // 250.
        QCOMPARE(quint8(bytes->at(2)) * 256 + quint8(bytes->at(3)), reg);
    }

    void readChannel1Frame()
    {
        const RequestPlan plan = BuildRequest(QStringLiteral("Command8"), inputs(QStringLiteral("1")));
        QCOMPARE(plan.code, std::optional<int>(2));
        QCOMPARE(plan.requestText, QStringLiteral("01 03 00 28 00 01"));
        const auto bytes = GetByteArrForHexString(plan.requestText, QStringLiteral(" "));
        QVERIFY(bytes.has_value());
        // Joins plan and codec into the complete frame. The CRC goes on last, low byte first: 04,
        // then 02.
        QCOMPARE(GetHEXString(WithCRC(*bytes)), QStringLiteral("01 03 00 28 00 01 04 02"));
    }

    void stationZeroReads()
    {
        // These two ignore Slaveaddr entirely, even a text that is no address.
        for (const QString &slave : {QStringLiteral("5"), QStringLiteral("abc")}) {
            QCOMPARE(BuildRequest(QStringLiteral("Command12"), inputs(slave)).requestText,
                     QStringLiteral("00 03 00 28 00 08"));
            QCOMPARE(BuildRequest(QStringLiteral("Command18"), inputs(slave)).requestText,
                     QStringLiteral("00 03 01 F7 00 01"));
        }
    }

    // Offset box text to the two data bytes of Command3.
    void offsetValue_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("data");
        // Offsets are sent as signed 16-bit tenths in two's complement: -0.5 is -5, and 65536 - 5
        // = 65531 = FF FB.
        QTest::newRow("-0.5") << "-0.5" << "FF FB";
        // An exact half goes to the even neighbour: 12.5 becomes 12 (0C), while 13.5 in the next
        // row becomes 14 (0E). Rounding halves up would break this row and 0.25.
        QTest::newRow("1.25 half to even down") << "1.25" << "00 0C";
        QTest::newRow("1.35 half to even up") << "1.35" << "00 0E";
        QTest::newRow("0.15") << "0.15" << "00 02";
        QTest::newRow("0.25") << "0.25" << "00 02";
        QTest::newRow("-1.25") << "-1.25" << "FF F4";
        // 12.500001 is past the half, so it becomes 13. The tie rule may apply only when nothing
        // follows the half.
        QTest::newRow("just above half") << "1.2500001" << "00 0D";
        QTest::newRow("just below half") << "1.2499999" << "00 0C";
        QTest::newRow("12.75") << "12.75" << "00 80";
        QTest::newRow("12.7") << "12.7" << "00 7F";
        QTest::newRow("-12.8") << "-12.8" << "FF 80";
        QTest::newRow("1.0") << "1.0" << "00 0A";
        QTest::newRow("integer") << "3" << "00 1E";
        QTest::newRow("spaces") << " 3 " << "00 1E";
        QTest::newRow("-0") << "-0" << "00 00";
        QTest::newRow("plus") << "+0.1" << "00 01";
        QTest::newRow("no integer digits") << ".5" << "00 05";
        QTest::newRow("trailing point") << "5." << "00 32";
        QTest::newRow("largest") << "3276.7" << "7F FF";
        QTest::newRow("smallest") << "-3276.8" << "80 00";
        // -32768.5 ties to the even -32768 and still fits, so the range check has to come after
        // rounding.
        QTest::newRow("smallest by rounding") << "-3276.85" << "80 00";
        QTest::newRow("leading zeros 10000") << QString(9999, QLatin1Char('0')) + QLatin1Char('1') << "00 0A";
        // The value is 0.5 tenths plus a 1 in the last of 10000 decimal places, so it rounds up to
        // 1. A double cannot hold that last digit and would see an exact tie, which goes to 0.
        QTest::newRow("fraction 10000") << QStringLiteral("0.05") + QString(9997, QLatin1Char('0')) + QLatin1Char('1')
                                        << "00 01";
    }
    void offsetValue()
    {
        QFETCH(QString, box);
        QFETCH(QString, data);
        RequestInputs in = inputs(QStringLiteral("1"));
        in.offsets[0] = box;
        const RequestPlan plan = BuildRequest(QStringLiteral("Command3"), in);
        QVERIFY2(plan.ok, qPrintable(plan.error));
        QCOMPARE(plan.requestText, QStringLiteral("01 06 01 F4 ") + data);
    }

    void badOffset_data()
    {
        QTest::addColumn<QString>("box");
        QTest::newRow("empty") << "";
        QTest::newRow("space") << " ";
        QTest::newRow("letters") << "abc";
        QTest::newRow("hex") << "0x10";
        QTest::newRow("exponent") << "1e3";
        QTest::newRow("full-width") << QStringLiteral("１２");
        QTest::newRow("comma") << "1,5";
        QTest::newRow("two points") << "1.2.3";
        QTest::newRow("sign only") << "-";
        QTest::newRow("point only") << ".";
        QTest::newRow("double sign") << "--1";
        QTest::newRow("inner space") << "1 2";
        QTest::newRow("tab") << "\t1";
        QTest::newRow("10000 letters") << QString(10000, QLatin1Char('x'));
        QTest::newRow("10000 digits") << QString(10000, QLatin1Char('9'));
        QTest::newRow("just too large") << "3276.8";
        // 32767.5 ties to the even 32768, one above the largest signed 16-bit value. It is the
        // counterpart of -3276.85, which rounds back into range and is accepted.
        QTest::newRow("too large by rounding") << "3276.75";
        QTest::newRow("just too small") << "-3276.9";
    }
    void badOffset()
    {
        QFETCH(QString, box);
        for (int ch = 1; ch <= 8; ++ch) {
            RequestInputs in = inputs(QStringLiteral("1"));
            in.offsets[ch - 1] = box;
            const QString message = QStringLiteral("通道%1的偏移值无效").arg(ch);
            // Listed in channel order, so single[ch - 1] is the write that reads the spoiled box.
            // The last check takes the next channel's button through ch % 8, which wraps from
            // channel 8 back to channel 1.
            const char *single[] = {"Command3", "Command13", "Command15", "Command17",
                                    "Command38", "Command37", "Command35", "Command33"};
            // Command19 reads all eight boxes, so one bad box must refuse the whole write, with
            // the same message naming that channel.
            for (const char *control : {single[ch - 1], "Command19"}) {
                const RequestPlan plan = BuildRequest(QString::fromLatin1(control), in);
                QVERIFY2(!plan.ok, control);
                QCOMPARE(plan.error, message);
                QVERIFY(plan.requestText.isEmpty());
                QVERIFY(!plan.code.has_value());
            }
            // The other channels' writes do not read this box.
            QVERIFY(BuildRequest(QString::fromLatin1(single[ch % 8]), in).ok);
        }
    }

    void setAll()
    {
        RequestInputs in = inputs(QStringLiteral("1"));
        // Only the two ends are nonzero: 1.0 is 10 tenths (00 0A) and -0.1 is -1 (FF FF). This
        // shows that channel 1 comes first and channel 8 last.
        in.offsets = {"1.0", "0", "0", "0", "0", "0", "0", "-0.1"};
        const RequestPlan plan = BuildRequest(QStringLiteral("Command19"), in);
        QCOMPARE(plan.requestText,
                 QStringLiteral("01 10 01 F4 00 08 10 00 0A 00 00 00 00 00 00 00 00 00 00 00 00 FF FF"));
        // Address, function, start, count, byte count: 7 tokens, then 16 data bytes.
        QCOMPARE(plan.requestText.split(QLatin1Char(' ')).size(), 7 + 16);
    }

    void resetOffsets()
    {
        // Both the address and the offsets are invalid, yet the plan succeeds, so the reset reads
        // neither. It carries no code and no request text, only the new text "0" for each of just1
        // to just8.
        RequestInputs in = inputs(QStringLiteral("not an address"));
        in.offsets.fill(QStringLiteral("junk"));
        const RequestPlan plan = BuildRequest(QStringLiteral("Command24"), in);
        QVERIFY(plan.ok);
        QVERIFY(!plan.code.has_value());
        QVERIFY(plan.requestText.isEmpty());
        QCOMPARE(plan.setTexts.size(), 8);
        for (int ch = 1; ch <= 8; ++ch)
            QCOMPARE(plan.setTexts[ch - 1], (QPair<QString, QString>(QStringLiteral("just%1").arg(ch), "0")));
    }

    void selectionCheck_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("baud rate") << "Command6";
        QTest::newRow("stop bits") << "Command64";
        QTest::newRow("parity") << "Command60";
        QTest::newRow("sensor type") << "Command26";
    }
    void selectionCheck()
    {
        QFETCH(QString, control);
        RequestInputs in = inputs(QStringLiteral("1"));
        // Nothing is selected yet, while the address and offsets are valid, so the missing
        // selection is the only possible reason for the refusal.
        const RequestPlan none = BuildRequest(control, in);
        QVERIFY(!none.ok);
        QCOMPARE(none.error, kChoose);
        QVERIFY(none.requestText.isEmpty());
        QVERIFY(!none.code.has_value());

        // Position 0 is a selection, not "nothing".
        in.btIndex = in.stopIndex = in.parityIndex = in.sensorIndex = 0;
        const RequestPlan first = BuildRequest(control, in);
        QVERIFY(first.ok);
        // The leading space makes the match cover two whole tokens, the complete register value of
        // index 0.
        QVERIFY(first.requestText.endsWith(QStringLiteral(" 00 00")));
    }

    void stationAddress_data()
    {
        QTest::addColumn<QString>("slave");
        QTest::addColumn<QString>("addr"); // empty: refused
        QTest::newRow("0") << "0" << "00";
        QTest::newRow("1") << "1" << "01";
        QTest::newRow("17") << "17" << "11";
        QTest::newRow("255") << "255" << "FF";
        QTest::newRow("spaces") << " 3 " << "03";
        QTest::newRow("-0") << "-0" << "00";
        QTest::newRow("plus") << "+7" << "07";
        QTest::newRow("leading zeros 10000") << QString(9999, QLatin1Char('0')) + QLatin1Char('1') << "01";
        // The low byte of 256 is 00, so cutting the number to one byte would turn it into station
        // 0. It has to be refused instead.
        QTest::newRow("256 no longer wraps to broadcast") << "256" << "";
        QTest::newRow("-1") << "-1" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("space") << " " << "";
        QTest::newRow("letters") << "abc" << "";
        QTest::newRow("hex") << "0x10" << "";
        QTest::newRow("exponent") << "1e3" << "";
        QTest::newRow("not whole") << "12.75" << "";
        // Stricter than the offset boxes, where 1.0 is accepted: a decimal point is refused here
        // even when the value is whole.
        QTest::newRow("point") << "12.0" << "";
        QTest::newRow("full-width") << QStringLiteral("１２") << "";
        QTest::newRow("10000 letters") << QString(10000, QLatin1Char('x')) << "";
        QTest::newRow("10000 digits") << QString(10000, QLatin1Char('1')) << "";
    }
    void stationAddress()
    {
        QFETCH(QString, slave);
        QFETCH(QString, addr);
        // Every button that uses Addr, so none forgets the check.
        RequestInputs in = inputs(slave);
        // The other inputs are made valid so that the address alone decides whether a plan
        // succeeds. Otherwise a missing selection could refuse the plan with a different error.
        in.gprsAddr = QStringLiteral("1");
        in.btIndex = in.stopIndex = in.parityIndex = in.sensorIndex = 0;
        for (const CatalogueEntry &e : Catalogue()) {
            // Entries marked stationZero send 00 whatever the box holds, and the reset builds no
            // request, so neither can show the address check.
            if (e.stationZero || e.data == RequestData::ResetOffsets)
                continue;
            const RequestPlan plan = BuildRequest(QString::fromLatin1(e.control), in);
            if (addr.isEmpty()) {
                QVERIFY2(!plan.ok, e.control);
                QCOMPARE(plan.error, QStringLiteral("站地址必须是0到255的整数"));
                QVERIFY(plan.requestText.isEmpty());
                // A refused plan must not name fields to blank or selections to clear, so the
                // window keeps its contents when no request results.
                QVERIFY(plan.blankFields.isEmpty());
                QVERIFY(plan.clearSelections.isEmpty());
            } else {
                QVERIFY2(plan.ok, e.control);
                QVERIFY2(plan.requestText.startsWith(addr + QLatin1Char(' ')), e.control);
            }
        }
    }

    void newStationAddress_data()
    {
        QTest::addColumn<QString>("gprs");
        QTest::addColumn<QString>("data"); // empty: refused
        QTest::newRow("0") << "0" << "00 00";
        QTest::newRow("17") << "17" << "00 11";
        // Shows the two-byte range and the byte order: 256 is 01 00 here, though
        // stationAddress_data() has the same text refused for the station box.
        QTest::newRow("256") << "256" << "01 00";
        QTest::newRow("65535") << "65535" << "FF FF";
        QTest::newRow("spaces") << " 3 " << "00 03";
        QTest::newRow("65536") << "65536" << "";
        QTest::newRow("-1") << "-1" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("space") << " " << "";
        QTest::newRow("hex") << "0x10" << "";
        QTest::newRow("exponent") << "1e3" << "";
        QTest::newRow("not whole") << "12.75" << "";
        QTest::newRow("full-width") << QStringLiteral("１２") << "";
        QTest::newRow("10000 digits") << QString(10000, QLatin1Char('9')) << "";
    }
    void newStationAddress()
    {
        QFETCH(QString, gprs);
        QFETCH(QString, data);
        RequestInputs in = inputs(QStringLiteral("1"));
        in.gprsAddr = gprs;
        const RequestPlan plan = BuildRequest(QStringLiteral("Command21"), in);
        if (data.isEmpty()) {
            QVERIFY(!plan.ok);
            QCOMPARE(plan.error, QStringLiteral("设置的站地址必须是0到65535的整数"));
            QVERIFY(plan.requestText.isEmpty());
        } else {
            QVERIFY2(plan.ok, qPrintable(plan.error));
            QCOMPARE(plan.requestText, QStringLiteral("01 06 00 1E ") + data);
        }
        // Reading the address never looks at the box.
        QVERIFY(BuildRequest(QStringLiteral("Command20"), in).ok);
    }

    void registersRead_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("registers");
        // These are the codes of the one-register reads in everyButton_data(), where the request
        // ends in 00 01. Codes 6 and 39 belong to the requests ending in 00 08. A new read needs
        // its code in both places.
        for (int code : {2, 3, 4, 5, 11, 12, 13, 14, 31, 32, 33, 34, 35, 36, 37, 38, 9, 10, 15, 20, 50, 51})
            QTest::addRow("code %d", code) << code << 1;
        QTest::newRow("all temperatures") << 6 << 8;
        QTest::newRow("all offsets") << 39 << 8;
        // Code 0 belongs to the writes and the others to no button, so the answer must be 0
        // registers and not a guess.
        for (int code : {0, -1, 1, 7, 8, 16, 40})
            QTest::addRow("code %d", code) << code << 0;
    }
    void registersRead()
    {
        QFETCH(int, code);
        QFETCH(int, registers);
        QCOMPARE(RegistersRead(code), registers);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"

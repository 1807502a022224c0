/*
 * Table-driven tests that follow a reply from raw register bytes to the field updates it should
 * produce. The two smaller tests pin the steps underneath, joining two bytes into a signed number
 * and printing tenths, while the largest feeds whole replies to DecodeResponse together with a
 * request code. Updates are flattened to strings before comparison, so a row states its complete
 * expected result, order included. An empty list means the reply must change nothing.
 */
#include "codec/Module1.h"
#include "device/Decoder.h"

#include <QtTest>

namespace {

// Rows give the hex without a checksum, since WithCRC is applied here to the parsed bytes.
QByteArray frame(const char *hex)
{
    return WithCRC(GetByteArrForHexString(QString::fromLatin1(hex), QStringLiteral(" ")).value());
}

// "field=text" for a text, "field#index" for a selection: easy to read in a row.
QStringList describe(const QList<FieldUpdate> &updates)
{
    QStringList out;
    // The kind decides which member is shown, so a text update where a selection is expected fails
    // even when the digits agree: "bt=8" is not "bt#8".
    for (const FieldUpdate &u : updates)
        out << (u.kind == FieldUpdate::Text ? u.field + QLatin1Char('=') + u.text
                                            : u.field + QLatin1Char('#') + QString::number(u.index));
    return out;
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data. The names given
// to QFETCH must match the addColumn names, and the values streamed into a row must match the
// column types in order.
class TestDecoder : public QObject
{
    Q_OBJECT
private slots:
    void signedRegister_data()
    {
        QTest::addColumn<int>("hi");
        QTest::addColumn<int>("lo");
        QTest::addColumn<int>("value");
        QTest::newRow("253") << 0x00 << 0xFD << 253;
        QTest::newRow("fault marker") << 0xF8 << 0x00 << -2048;
        QTest::newRow("largest") << 0x7F << 0xFF << 32767;
        QTest::newRow("smallest") << 0x80 << 0x00 << -32768;
        // Two's complement over 16 bits: 0xFFFF is 65535, and 65535 - 65536 = -1.
        QTest::newRow("-1") << 0xFF << 0xFF << -1;
    }
    void signedRegister()
    {
        QFETCH(int, hi);
        QFETCH(int, lo);
        QFETCH(int, value);
        // The columns are int to match the plain literals in the rows, so the bytes are narrowed
        // only here.
        QCOMPARE(byte_to_Integer(quint8(hi), quint8(lo)), value);
    }

    void tenthsText_data()
    {
        QTest::addColumn<int>("tenths");
        QTest::addColumn<QString>("text");
        QTest::newRow("253") << 253 << "25.3";
        QTest::newRow("no trailing zero") << 250 << "25";
        QTest::newRow("negative") << -1234 << "-123.4";
        QTest::newRow("below one") << 5 << "0.5";
        // Integer division gives -5 / 10 = 0, which has no sign, so the minus must survive
        // separately.
        QTest::newRow("below one negative") << -5 << "-0.5";
        QTest::newRow("zero") << 0 << "0";
        QTest::newRow("-1") << -10 << "-1";
        QTest::newRow("0.3 exactly") << 3 << "0.3";
        QTest::newRow("largest") << 32767 << "3276.7";
        QTest::newRow("smallest") << -32768 << "-3276.8";
    }
    void tenthsText()
    {
        QFETCH(int, tenths);
        QFETCH(QString, text);
        QCOMPARE(TenthsTextTrimmed(tenths), text);
    }

    void decode_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("updates");
        QTest::newRow("CH1 25.3") << 2 << frame("01 03 02 00 FD") << QStringList{"CH1=25.3"};
        // F8 00 is -2048, which for a temperature gives the fault text instead of -204.8. The
        // offset rows use the same bytes and expect the number.
        QTest::newRow("CH1 fault") << 2 << frame("01 03 02 F8 00") << QStringList{"CH1=错误"};
        QTest::newRow("CH4 negative") << 5 << frame("01 03 02 FF FB") << QStringList{"CH4=-0.5"};
        // Single-channel codes are not contiguous: CH4 is 5 but CH5 is 11, with 6 taken by the
        // read of all.
        QTest::newRow("CH5") << 11 << frame("01 03 02 00 FA") << QStringList{"CH5=25"};
        QTest::newRow("CH8") << 14 << frame("01 03 02 00 01") << QStringList{"CH8=0.1"};
        QTest::newRow("offset no fault test") << 31 << frame("01 03 02 F8 00") << QStringList{"just1=-204.8"};
        QTest::newRow("offset 8") << 38 << frame("01 03 02 FF FF") << QStringList{"just8=-0.1"};
        // The read of all goes to station 0 and the module answers with its own address.
        QTest::newRow("all temperatures, CH3 faulty")
            << 6 << frame("05 03 10 00 FD 00 FA F8 00 FF FB 00 00 FB 2E 00 01 7F FF")
            << QStringList{"CH1=25.3", "CH2=25",  "CH3=错误",  "CH4=-0.5",
                           "CH5=0",    "CH6=-123.4", "CH7=0.1", "CH8=3276.7"};
        // Count byte 0x10 is 16 data bytes, eight registers of two. The fifth, 00 7F, is 127 and
        // gives 12.7; the sixth, FF 80, is -128 and gives -12.8.
        QTest::newRow("all offsets, no fault test")
            << 39 << frame("01 03 10 F8 00 00 0A 00 00 FF FB 00 7F FF 80 00 05 00 FA")
            << QStringList{"just1=-204.8", "just2=1", "just3=0", "just4=-0.5",
                           "just5=12.7", "just6=-12.8", "just7=0.5", "just8=25"};
        QTest::newRow("station address") << 9 << frame("01 03 02 00 11") << QStringList{"fhGPRSaddr=17"};
        // Unlike temperatures and offsets, the address is unsigned: a signed reading of FF FF
        // would give -1.
        QTest::newRow("station address unsigned") << 9 << frame("01 03 02 FF FF") << QStringList{"fhGPRSaddr=65535"};
        QTest::newRow("random ID") << 15 << frame("01 03 02 12 34") << QStringList{"random_ID=4660"};
        QTest::newRow("baud rate 8 as reported") << 10 << frame("01 03 02 00 08") << QStringList{"bt#8"};
        QTest::newRow("stop bits") << 50 << frame("01 03 02 00 02") << QStringList{"usart_stop#2"};
        // The high byte is set on purpose: the whole register would be 258, the low byte alone is
        // 2.
        QTest::newRow("parity low byte only") << 51 << frame("01 03 02 01 02") << QStringList{"usart_PS#2"};
        QTest::newRow("sensor PT1000") << 20 << frame("01 03 02 00 01") << QStringList{"Array_type_CH1#1"};
        // The opposite of parity: 01 00 must give 256, where the low byte alone would give 0.
        QTest::newRow("sensor whole register") << 20 << frame("01 03 02 01 00") << QStringList{"Array_type_CH1#256"};

        const QStringList none;
        QTest::newRow("write code") << 0 << frame("01 03 02 00 FD") << none;
        QTest::newRow("scanner owns the line") << -1 << frame("01 03 02 00 FD") << none;
        QTest::newRow("unused code") << 7 << frame("01 03 02 00 FD") << none;
        // In Modbus, an exception reply sets the top bit of the function code, so 03 comes back as
        // 83 and the next byte is an error code, not a count.
        QTest::newRow("exception reply") << 2 << frame("01 83 02") << none;
        QTest::newRow("exception reply to read all") << 6 << frame("01 83 02") << none;
        QTest::newRow("write echo") << 31 << frame("01 06 01 F4 FF FB") << none;
        // Well formed in itself, but code 2 expects one register. Nothing is decoded, not even the
        // first value.
        QTest::newRow("eight registers for one") << 2 << frame("01 03 10 00 FD 00 FA F8 00 FF FB 00 00 FB 2E 00 01 7F FF") << none;
        QTest::newRow("one register for eight") << 6 << frame("01 03 02 00 FD") << none;
        // The count byte claims four data bytes and only two follow; the next two rows vary the
        // same mismatch.
        QTest::newRow("count byte says four") << 2 << frame("01 03 04 00 FD") << none;
        QTest::newRow("longer than its count") << 2 << frame("01 03 02 00 FD 00") << none;
        QTest::newRow("shorter than its count") << 6 << frame("01 03 10 00 FD") << none;
        QTest::newRow("empty") << 2 << QByteArray() << none;
        // Built without frame(), so that the reply really is two bytes long, with no checksum
        // added.
        QTest::newRow("two bytes") << 2 << QByteArray("\x01\x03", 2) << none;
    }
    void decode()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, updates);
        QCOMPARE(describe(DecodeResponse(code, reply)), updates);
    }
};

// Starts the tests on a QCoreApplication, with no GUI. The moc include after it is needed because
// a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDecoder)
#include "tst_decoder.moc"

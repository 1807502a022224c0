/*
 * Checks the conversions between hex text and bytes and the CRC that closes a frame, using literal
 * byte lists as expected values. Parsing, printing and checksum are first tested apart against
 * known results; roundTrip() then ties the parser to the printer. WithCRC is compared with what
 * GetCRC returns, so both must agree on the byte order.
 */
#include "codec/Module1.h"

#include <QtTest>

namespace {
// Takes ints so that values above 127, such as 0x84, can be listed without a narrowing error; the
// cast keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(static_cast<char>(v));
    return b;
}
} // namespace

class TestCodec : public QObject
{
    Q_OBJECT
private slots:
    void hexToBytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("request") << "01 03 00 28 00 01" << bytes({1, 3, 0, 0x28, 0, 1});
        // Spaces at the ends are tolerated, but malformedHex_data() shows that a double space
        // between two tokens is refused.
        QTest::newRow("leading space") << " 01 03 00 1F 00 01" << bytes({1, 3, 0, 31, 0, 1});
        QTest::newRow("trailing spaces") << "01 03  " << bytes({1, 3});
        QTest::newRow("mixed case Fa") << "Fa" << bytes({250});
        QTest::newRow("upper FA") << "FA" << bytes({250});
        QTest::newRow("lower fb") << "fb" << bytes({251});
        QTest::newRow("one digit") << "5 A" << bytes({5, 10});
        QTest::newRow("FF") << "FF 00" << bytes({255, 0});
    }
    void hexToBytes()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        const auto got = GetByteArrForHexString(text, QStringLiteral(" "));
        QVERIFY(got.has_value());
        QCOMPARE(*got, expected);
    }

    void malformedHex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("only spaces") << "   ";
        QTest::newRow("two delimiters") << "01  03";
        QTest::newRow("above FF") << "01 100";
        // The token length is limited as well as the value: 001 would be just 1, yet three digits
        // are refused.
        QTest::newRow("three digits") << "001";
        QTest::newRow("non-hex") << "01 G3";
        QTest::newRow("sign") << "-1";
        QTest::newRow("prefix") << "0x10";
        QTest::newRow("tab") << "\t01 03";
        QTest::newRow("full-width digits") << QStringLiteral("０１");
        QTest::newRow("long token") << QString(10000, QLatin1Char('F'));
    }
    void malformedHex()
    {
        QFETCH(QString, text);
        QVERIFY(!GetByteArrForHexString(text, QStringLiteral(" ")).has_value());
    }

    void crcOfFrames_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("crcL");
        QTest::addColumn<int>("crcH");
        QTest::newRow("probe") << bytes({0, 3, 0, 0, 0, 5}) << 0x84 << 0x18;
        QTest::newRow("read all") << bytes({0, 3, 0, 0x28, 0, 8}) << 0xC5 << 0xD5;
        QTest::newRow("read CH1") << bytes({1, 3, 0, 0x28, 0, 1}) << 0x04 << 0x02;
        // The CRC is 0x4B37, the well-known check value of the Modbus CRC-16 for this text. The
        // columns hold the low byte first.
        QTest::newRow("check value") << QByteArray("123456789") << 0x37 << 0x4B;
        // With no data the start value FFFF comes out unchanged.
        QTest::newRow("nothing") << QByteArray() << 0xFF << 0xFF;
    }
    void crcOfFrames()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, crcL);
        QFETCH(int, crcH);
        quint8 lo = 0, hi = 0;
        GetCRC(data, static_cast<int>(data.size()), lo, hi);
        QCOMPARE(int(lo), crcL);
        QCOMPARE(int(hi), crcH);
        QCOMPARE(WithCRC(data), data + bytes({crcL, crcH}));
    }

    void crcOverPrefix()
    {
        // Only the first Nums bytes count.
        quint8 lo = 0, hi = 0;
        // The two 99 bytes lie beyond the count of 6, so the result must equal that of the probe
        // row above.
        GetCRC(bytes({0, 3, 0, 0, 0, 5, 0x99, 0x99}), 6, lo, hi);
        QCOMPARE(int(lo), 0x84);
        QCOMPARE(int(hi), 0x18);
    }

    void checkCRC_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("nums");
        QTest::addColumn<bool>("expected");
        const QByteArray probe = bytes({0, 3, 0, 0, 0, 5, 0x84, 0x18});
        QTest::newRow("probe") << probe << 8 << true;
        // The right CRC bytes in the wrong order must fail, which fixes low byte before high byte.
        QTest::newRow("swapped") << bytes({0, 3, 0, 0, 0, 5, 0x18, 0x84}) << 8 << false;
        QTest::newRow("one byte changed") << bytes({0, 3, 0, 1, 0, 5, 0x84, 0x18}) << 8 << false;
        // Nums counts the CRC too: 6 data bytes plus 2. The ninth byte is ignored, whereas a count
        // of 9 over only 8 bytes is refused in the next row.
        QTest::newRow("prefix of longer") << probe + bytes({0x55}) << 8 << true;
        QTest::newRow("nums past the end") << probe << 9 << false;
        // Two bytes FF FF are the CRC of nothing, yet too short to be a frame.
        QTest::newRow("two bytes") << bytes({0xFF, 0xFF}) << 2 << false;
        QTest::newRow("empty") << QByteArray() << 0 << false;
    }
    void checkCRC()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, nums);
        QFETCH(bool, expected);
        QCOMPARE(CheckCRC(data, nums), expected);
    }

    void bytesToHex_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one byte") << bytes({10}) << "0A";
        QTest::newRow("frame") << bytes({0, 3, 0, 40, 0, 8, 197, 213}) << "00 03 00 28 00 08 C5 D5";
        QTest::newRow("empty") << QByteArray() << "";
    }
    void bytesToHex()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, expected);
        QCOMPARE(GetHEXString(data), expected);
    }

    void roundTrip()
    {
        // Covers the 256 byte values, including those from 0x80 up, which are negative where char
        // is signed and could be printed or parsed wrongly.
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(static_cast<char>(i));
        const auto back = GetByteArrForHexString(GetHEXString(all), QStringLiteral(" "));
        QVERIFY(back.has_value());
        QCOMPARE(*back, all);
    }
};

QTEST_GUILESS_MAIN(TestCodec)
#include "tst_codec.moc"

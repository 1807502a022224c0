// A reply is taken only as the answer to the request it matches: station,
// function, length for what was asked, CRC over RTU, transaction, protocol and
// unit over TCP.

#include "support.h"

#include "codec/Module1.h"
#include "modbus/Reply.h"

#include <QtTest>

using modbus::Framing;
using modbus::Status;

// QTest keeps the cells of a data table by metatype, so Framing and Status have to be declared
// before check_data makes columns of them.
Q_DECLARE_METATYPE(modbus::Framing)
Q_DECLARE_METATYPE(modbus::Status)

namespace
{

QByteArray hex(const char *text)
{
    // Text that does not parse becomes an empty array, so a mistyped row goes on with no bytes
    // instead of stopping the run here.
    return GetByteArrForHexString(QString::fromLatin1(text)).value_or(QByteArray());
}

// RTU: the hex with the test's own CRC; TCP: the hex as it is.
QByteArray frame(Framing framing, const char *text)
{
    // Rows give only station, function and data; "01 83 02" over RTU becomes five bytes, the last
    // two its CRC. A TCP row has to bring its own header.
    return framing == Framing::Rtu ? WithTestCrc(hex(text)) : hex(text);
}

} // namespace

class TestReply : public QObject
{
    Q_OBJECT

private slots:
    // QTest fills this table first and then runs check() once for each row, so a row is a whole
    // case: what was asked, what came, and the verdict expected.
    void check_data()
    {
        QTest::addColumn<Framing>("framing");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<Status>("status");
        QTest::addColumn<bool>("keepWaiting");
        // A piece of the expected message. The empty default is contained in any text, so such
        // rows leave the wording open.
        QTest::addColumn<QString>("says");

        // Request and reply both get a good CRC, so a row refused here is refused for its content.
        // Over RTU no row expects further waiting.
        const auto rtu = [](const char *name, const char *request, const char *reply, Status status,
                            const char *says = "") {
            QTest::newRow(name) << Framing::Rtu << frame(Framing::Rtu, request) << frame(Framing::Rtu, reply)
                                << status << false << QString::fromLatin1(says);
        };
        // Eight registers are asked for, so a full answer has 8 * 2 = 16 data bytes, byte count
        // 0x10.
        const char *read8 = "01 03 00 00 00 08";
        rtu("read answered", read8, "01 03 10 00 EB 00 F1 00 00 00 00 00 00 00 00 00 00 00 00", Status::Ok);
        rtu("station 0 answered by station 5", "00 03 00 00 00 01", "05 03 02 00 EB", Status::Ok);
        rtu("another station", read8, "02 03 10 00 EB 00 F1 00 00 00 00 00 00 00 00 00 00 00 00",
            Status::WrongStation, "station 2 answered a request for station 1");
        rtu("another function", read8, "01 04 02 00 EB", Status::BadReply, "another function");
        // This reply agrees with itself, two bytes announced and two sent. Only the comparison
        // with the request, 16 bytes, can refuse it.
        rtu("the answer to a read of one register", read8, "01 03 02 00 EB", Status::BadReply,
            "2 data bytes where 16 were asked for");
        rtu("byte count disagrees with the length", "01 03 00 00 00 01", "01 03 04 00 EB", Status::BadReply,
            "where 2 were asked for");
        // An exception comes back with the top bit of the function set, 0x03 | 0x80 = 0x83,
        // followed by one code byte.
        rtu("exception", read8, "01 83 02", Status::Exception, "illegal data address");
        rtu("exception with more bytes", read8, "01 83 02 00", Status::BadReply, "malformed exception");
        rtu("write echoed", "01 06 02 58 00 01", "01 06 02 58 00 01", Status::Ok);
        // The right register with another value is a Mismatch; another register, as in the next
        // row, is no echo of this request and so a BadReply.
        rtu("write echoed with another value", "01 06 02 58 00 01", "01 06 02 58 00 00", Status::Mismatch,
            "echoes another value");
        rtu("write echoed for another register", "01 06 02 58 00 01", "01 06 02 59 00 01", Status::BadReply,
            "does not echo");
        // The answer to function 0x10 repeats the first register and the count, not the values
        // written.
        rtu("write of several echoed", "01 10 01 F4 00 02 04 00 01 00 02", "01 10 01 F4 00 02", Status::Ok);
        rtu("write of several, another count", "01 10 01 F4 00 02 04 00 01 00 02", "01 10 01 F4 00 01",
            Status::BadReply, "does not echo");
        rtu("any other function, any length", "01 08 00 00 12 34", "01 08 00 00 12 34", Status::Ok);
        // Built without the helper, which would append a good CRC. The data is also too short for
        // eight registers, so BadCrc here shows that the CRC is judged before the length.
        QTest::newRow("bad CRC") << Framing::Rtu << frame(Framing::Rtu, read8) << hex("01 03 02 00 EB 00 00")
                                 << Status::BadCrc << false << "bad CRC";
        // Three bytes cannot hold station, function and a two-byte CRC, and that is reported as
        // such, not as a bad CRC.
        QTest::newRow("too short") << Framing::Rtu << frame(Framing::Rtu, read8) << hex("01 03 00")
                                   << Status::BadReply << false << "too short";

        // Each of these rows answers the same request: transaction 7, unit 1, one register, hence
        // two data bytes.
        const auto tcp = [](const char *name, const char *reply, Status status, bool keepWaiting,
                            const char *says = "") {
            QTest::newRow(name) << Framing::Tcp << hex("00 07 00 00 00 06 01 03 00 00 00 01") << hex(reply)
                                << status << keepWaiting << QString::fromLatin1(says);
        };
        tcp("tcp answered", "00 07 00 00 00 05 01 03 02 00 EB", Status::Ok, false);
        // A reply to another transaction leaves the real answer still to come, so the caller is
        // told to go on waiting.
        tcp("tcp earlier transaction", "00 06 00 00 00 05 01 03 02 00 EB", Status::Late, true,
            "transaction 6, waiting for 7");
        // Only the very transaction asked is the answer, not one counted as earlier.
        tcp("tcp transaction one above", "00 08 00 00 00 05 01 03 02 00 EB", Status::Late, true,
            "transaction 8, waiting for 7");
        // Transaction numbers have 16 bits and 0 follows 65535. A test by greater or less would
        // judge this pair differently from 7 and 8.
        QTest::newRow("tcp transaction one above, across the wrap")
            << Framing::Tcp << hex("FF FF 00 00 00 06 01 03 00 00 00 01") << hex("00 00 00 00 00 05 01 03 02 00 EB")
            << Status::Late << true << QStringLiteral("transaction 0, waiting for 65535");
        QTest::newRow("tcp transaction one below, across the wrap")
            << Framing::Tcp << hex("00 00 00 00 00 06 01 03 00 00 00 01") << hex("FF FF 00 00 00 05 01 03 02 00 EB")
            << Status::Late << true << QStringLiteral("transaction 65535, waiting for 0");
        tcp("tcp another protocol", "00 07 00 01 00 05 01 03 02 00 EB", Status::BadReply, true, "protocol");
        // Unlike a wrong station over RTU, this does not end the wait.
        tcp("tcp another unit", "00 07 00 00 00 05 09 03 02 00 EB", Status::WrongStation, true,
            "unit 9 answered a request for unit 1");
        tcp("tcp length field wrong", "00 07 00 00 00 09 01 03 02 00 EB", Status::BadReply, false, "malformed");
        // The header's length, 7, is right and the byte count fits the data; only the one register
        // asked for shows that the reply is wrong.
        tcp("tcp wrong length", "00 07 00 00 00 07 01 03 04 00 EB 00 EB", Status::BadReply, false,
            "4 data bytes where 2 were asked for");
        tcp("tcp exception", "00 07 00 00 00 03 01 83 0B", Status::Exception, false, "gateway target device");
        QTest::newRow("tcp unit 0 answered by unit 1")
            << Framing::Tcp << hex("00 01 00 00 00 06 00 03 00 00 00 01") << hex("00 01 00 00 00 05 01 03 02 00 EB")
            << Status::Ok << false << QString();
    }
    void check()
    {
        QFETCH(Framing, framing);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        QFETCH(Status, status);
        QFETCH(bool, keepWaiting);
        QFETCH(QString, says);
        const modbus::ReplyCheck c = modbus::CheckReply(framing, request, reply);
        QCOMPARE(c.status, status);
        QCOMPARE(c.keepWaiting, keepWaiting);
        QVERIFY2(c.text.contains(says), qPrintable(c.text));
        // Only a matching reply hands out its bytes.
        QCOMPARE(c.pdu.isEmpty(), !c.matches());
        if (c.matches()) {
            // Both forms start at the station or unit byte: RTU loses its two CRC bytes, TCP the
            // six header bytes before the unit. "00 07 00 00 00 05 01 03 02 00 EB" leaves "01 03
            // 02 00 EB".
            const QByteArray pdu = framing == Framing::Rtu ? reply.chopped(2) : reply.mid(6);
            QCOMPARE(c.pdu, pdu);
        }
    }

    void tcpFrame()
    {
        // The bytes passed in already begin with the unit, so the length field is simply their
        // number, 6. The transaction goes out high byte first.
        QCOMPARE(modbus::TcpFrame(0x1234, hex("01 03 00 00 00 08")), hex("12 34 00 00 00 06 01 03 00 00 00 08"));
    }
};

QTEST_GUILESS_MAIN(TestReply)
#include "tst_modbus_reply.moc"

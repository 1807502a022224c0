// What a line's owner takes from its clients before anything reaches the
// line: the MBAP frames of a stream, the requests that may go, and whose turn
// it is on the line.

#include "codec/Module1.h"
#include "modbus/LineGate.h"
#include "modbus/LineShare.h"
#include "modbus/Mbap.h"

#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

using modbus::LineGate;
using Kind = modbus::LineGate::Kind;

// Needed for the columns of Kind and of QList<Kind> in the tables below.
Q_DECLARE_METATYPE(modbus::LineGate::Kind)

namespace
{

QByteArray hex(const char *text)
{
    // Unparsable text gives an empty array, not an error.
    return GetByteArrForHexString(QString::fromLatin1(text)).value_or(QByteArray());
}

} // namespace

// Slots come in pairs: the one ending in _data fills a table, and its partner runs once per row.
// No state is kept in the class, so each row builds its own reader or gate and the rows cannot
// affect one another.
class TestShare : public QObject
{
    Q_OBJECT

private slots:
    void frames_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("chunk"); // bytes fed at a time, 0: all at once
        QTest::addColumn<QStringList>("requests"); // "transaction unit pdu-hex" of each frame taken
        // Set when the bytes cannot be a frame, after which the reader takes nothing more from the
        // stream.
        QTest::addColumn<bool>("broken");
        // Set when the stream ends inside a frame that may still be completed; a broken stream
        // does not count as one.
        QTest::addColumn<bool>("midFrame");

        // Transaction 7, protocol 0, length 6, unit 3, then five bytes of PDU. The length counts
        // the unit and the PDU, 1 + 5.
        const QByteArray read = hex("00 07 00 00 00 06 03 03 00 28 00 08");
        const QStringList readTaken{QStringLiteral("7 3 03 00 28 00 08")};
        QTest::newRow("one frame") << read << 0 << readTaken << false << false;
        QTest::newRow("a byte at a time") << read << 1 << readTaken << false << false;
        // One feed may complete more than one frame. The second has transaction 01 00, written 256
        // because the expected text gives transaction and unit in decimal.
        QTest::newRow("two in one read")
            << read + hex("01 00 00 00 00 06 05 06 01 F4 FF FB") << 0
            << QStringList{readTaken[0], QStringLiteral("256 5 06 01 F4 FF FB")} << false << false;
        // Nine of twelve bytes: the header is whole, but only three of the six bytes it announces
        // have come.
        QTest::newRow("cut short: waits for the rest") << read.left(9) << 0 << QStringList{} << false << true;
        QTest::newRow("protocol 1") << hex("00 07 00 01 00 06 03 03 00 28 00 08") << 0 << QStringList{} << true
                                    << false;
        // The length includes the unit, so 1 leaves no room for a function code.
        QTest::newRow("length 1: no function") << hex("00 07 00 00 00 01 03") << 0 << QStringList{} << true
                                               << false;
        // 255 bytes after the first six would make 261. Only seven bytes are fed, so the header
        // alone must be enough to refuse the frame, without waiting for the rest.
        QTest::newRow("length 255: over 260 bytes") << hex("00 07 00 00 00 FF 03") << 0 << QStringList{} << true
                                                    << false;
        // The longest frame a client may send is taken whole.
        QByteArray longest = hex("00 09 00 00 00 FE 01 10");
        // Length 0xFE is 254: unit, function and these 252 bytes. With the six bytes before the
        // unit that makes exactly 260.
        longest.append(252, '\x11');
        QTest::newRow("260 bytes") << longest << 0 << QStringList{QStringLiteral("9 1 10 ") + GetHEXString(longest.mid(8))}
                                   << false << false;
        // A good frame before the garbage is still answered; nothing after it is read.
        QTest::newRow("garbage after a frame") << read + hex("47 45 54 20 2F 20 48 54 54 50") + read << 0
                                               << readTaken << true << false;
    }
    void frames()
    {
        QFETCH(QByteArray, stream);
        QFETCH(int, chunk);
        QFETCH(QStringList, requests);
        QFETCH(bool, broken);
        QFETCH(bool, midFrame);
        modbus::MbapReader reader;
        QStringList taken;
        // A chunk of 0 becomes the whole stream in one step; a step of 0 would never move the loop
        // on.
        const qsizetype step = chunk ? chunk : stream.size();
        for (qsizetype at = 0; at < stream.size(); at += step) {
            // The last piece may be shorter than a step, and the minimum keeps the read inside the
            // stream.
            reader.feed(stream.constData() + at, std::min(step, stream.size() - at));
            // Emptied after every feed, since one feed may complete no frame, one or several.
            while (std::optional<modbus::MbapRequest> r = reader.next())
                taken << QStringLiteral("%1 %2 %3").arg(r->transaction).arg(r->unit).arg(GetHEXString(r->pdu));
        }
        QCOMPARE(taken, requests);
        QCOMPARE(reader.broken(), broken);
        QCOMPARE(reader.midFrame(), midFrame);
    }

    void refusal_data()
    {
        // The request from its function code on, without unit or header.
        QTest::addColumn<QByteArray>("pdu");
        // 0 when the request may go to the line, otherwise the exception code for the client: 1
        // for the function, 3 for its data.
        QTest::addColumn<int>("exception");
        QTest::newRow("read 8") << hex("03 00 28 00 08") << 0;
        // 0x7D is 125, the most registers one read may ask for; the next row asks for one more.
        QTest::newRow("read 125") << hex("03 00 00 00 7D") << 0;
        QTest::newRow("read 126") << hex("03 00 00 00 7E") << 3;
        QTest::newRow("read 0") << hex("03 00 28 00 00") << 3;
        // Two registers from 0xFFFF would end at 65536, one past the last 16-bit address.
        QTest::newRow("read past the map") << hex("04 FF FF 00 02") << 3;
        QTest::newRow("read with a byte short") << hex("03 00 28 00") << 3;
        QTest::newRow("read with a byte over") << hex("03 00 28 00 08 00") << 3;
        // A single coil takes FF 00 here, while a value such as 12 34 in the next row is refused.
        QTest::newRow("coil on") << hex("05 00 01 FF 00") << 0;
        QTest::newRow("coil 1234") << hex("05 00 01 12 34") << 3;
        QTest::newRow("write one") << hex("06 01 F4 FF FB") << 0;
        // Eight registers need 16 bytes, byte count 0x10. The two rows after this break one link
        // each: the register count against the byte count, then the byte count against the bytes
        // present.
        QTest::newRow("write eight") << hex("10 01 F4 00 08 10") + QByteArray(16, '\0') << 0;
        QTest::newRow("write eight, count says 7") << hex("10 01 F4 00 07 10") + QByteArray(16, '\0') << 3;
        QTest::newRow("write eight, a byte missing") << hex("10 01 F4 00 08 10") + QByteArray(15, '\0') << 3;
        // Coils are packed eight to a byte, so ten need two bytes. The next row agrees with
        // itself, one byte announced and one sent, but that holds only eight.
        QTest::newRow("coils 10") << hex("0F 00 00 00 0A 02 FF 03") << 0;
        QTest::newRow("coils 10 in 1 byte") << hex("0F 00 00 00 0A 01 FF") << 3;
        QTest::newRow("mask write") << hex("16 00 04 00 F2 00 25") << 0;
        // Reads six registers from 3 and writes three from 0x0E, hence byte count 6. The next row
        // says 5 over the same six bytes.
        QTest::newRow("read and write") << hex("17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF") << 0;
        QTest::newRow("read and write, byte count off") << hex("17 00 03 00 06 00 0E 00 03 05 00 FF 00 FF 00 FF")
                                                        << 3;
        QTest::newRow("diagnostics: not forwarded") << hex("08 00 00 12 34") << 1;
        // The top bit marks an exception reply, so 0x83 is refused as an unknown function.
        QTest::newRow("an exception's code as a request") << hex("83 02") << 1;
    }
    void refusal()
    {
        QFETCH(QByteArray, pdu);
        QFETCH(int, exception);
        QCOMPARE(modbus::RequestRefusal(pdu), exception);
    }

    // What our clients hear of a failure on the owner's line is what they
    // would have seen on the port; an outside master the gateway's exception.
    void failureWords_data()
    {
        QTest::addColumn<modbus::Result>("result");
        // The exception code an outside master gets: no answer and a late one both give 0x0B, a
        // lost port 0x0A.
        QTest::addColumn<int>("code");
        QTest::newRow("no answer") << modbus::Result::fail(modbus::Status::NoAnswer,
                                                           QStringLiteral("no answer from station 3 within 1100 ms"))
                                   << 0x0B;
        QTest::newRow("late") << modbus::Result::fail(modbus::Status::Late, QStringLiteral("station 3 answered later"))
                              << 0x0B;
        QTest::newRow("lost") << modbus::Result::fail(modbus::Status::PortError, QStringLiteral("COM1: unplugged"))
                              << 0x0A;
    }
    void failureWords()
    {
        QFETCH(modbus::Result, result);
        QFETCH(int, code);
        // With false the PDU is a plain exception, with nothing of the status or the text in it.
        const QByteArray tcp = modbus::FailurePdu(0x03, result, false);
        QCOMPARE(tcp, modbus::ExceptionPdu(0x03, code));
        // A plain exception must not be read as a carried failure, or a device's own exception
        // would turn into a made-up Result.
        QVERIFY(!modbus::FromFailurePdu(tcp));
        // With true the PDU carries status and text, and both must come back unchanged.
        const std::optional<modbus::Result> back = modbus::FromFailurePdu(modbus::FailurePdu(0x03, result, true));
        QVERIFY(back);
        QCOMPARE(back->status, result.status);
        QCOMPARE(back->text, result.text);
    }

    // Turns begin in this order when all of them wait at once behind one that
    // holds the line.
    void turns_data()
    {
        QTest::addColumn<QList<Kind>>("arriving");
        QTest::addColumn<QList<int>>("order"); // places in arriving
        QTest::newRow("in the order they came") << QList<Kind>{Kind::Owner, Kind::Outside, Kind::Owner}
                                                << QList<int>{0, 1, 2};
        // Place 2, the write, begins first; the owner and the outside master, places 0 and 1,
        // follow in the order they came.
        QTest::newRow("a write ahead of the owner's poll")
            << QList<Kind>{Kind::Owner, Kind::Outside, Kind::Write} << QList<int>{2, 0, 1};
        QTest::newRow("a command's request ahead of the owner's poll")
            << QList<Kind>{Kind::Owner, Kind::Command} << QList<int>{1, 0};
        // The writes at places 1 and 3 go first, then the commands at 0 and 2.
        QTest::newRow("writes first, then commands, each in order")
            << QList<Kind>{Kind::Command, Kind::Write, Kind::Command, Kind::Write} << QList<int>{1, 3, 0, 2};
    }
    void turns()
    {
        QFETCH(QList<Kind>, arriving);
        QFETCH(QList<int>, order);
        LineGate gate;
        std::mutex m;
        QList<int> begun;
        std::vector<std::thread> threads;
        {
            // Holds the line while the others queue up. The block around it ends its turn before
            // the joins below; joining while it still held the line would wait for ever.
            const LineGate::Turn holder(&gate, Kind::Owner);
            for (int i = 0; i < int(arriving.size()); ++i) {
                // The index is captured by value because the loop moves on while the thread still
                // waits. The rest is shared by reference and outlives the threads, which are
                // joined below.
                threads.emplace_back([&, i] {
                    const LineGate::Turn t(&gate, arriving[i]);
                    const std::lock_guard lock(m);
                    // Noted while the turn is still held, so the list follows the order in which
                    // turns began.
                    begun << i;
                });
                // Each waits before the next comes.
                QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), i + 1, 5000);
            }
        }
        // After the joins no thread writes to the list any more, so it can be read without the
        // lock.
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(begun, order);
    }

    // A client that never pauses does not take the line from the owner: of
    // the line's time while both want it, 85 % is the owner's.
    void ownerKeepsPace_data()
    {
        QTest::addColumn<Kind>("client");
        QTest::newRow("outside master") << Kind::Outside;
        // A command goes ahead of a waiting owner in turns(), yet it must not push the owner below
        // its share when it keeps coming.
        QTest::newRow("our command") << Kind::Command;
    }
    void ownerKeepsPace()
    {
        QFETCH(Kind, client);
        LineGate gate;
        std::atomic<bool> stop{false};
        std::atomic<int> owner{0}, others{0};
        // Takes a turn, counts it, holds the line for about a millisecond and asks again at once,
        // so both sides want the line nearly all the time.
        const auto busy = [&](Kind kind, std::atomic<int> &count) {
            while (!stop) {
                const LineGate::Turn t(&gate, kind);
                ++count;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        // A thread copies its arguments, and atomics cannot be copied; std::ref lets both threads
        // count in the variables read below.
        std::thread a(busy, Kind::Owner, std::ref(owner)), b(busy, client, std::ref(others));
        // Past the burst the credit allows at first.
        QTRY_VERIFY_WITH_TIMEOUT(owner + others >= 600, 20000);
        // Turns up to here are left out of the share, so the first burst cannot colour it.
        const int owner0 = owner, others0 = others;
        QTRY_VERIFY_WITH_TIMEOUT(owner + others >= owner0 + others0 + 1000, 30000);
        // Each thread finishes the turn it is in and then leaves its loop; after the joins the
        // counts no longer change.
        stop = true;
        a.join();
        b.join();
        // With 850 new turns for the owner and 150 for the client this gives 850 / 1000 = 0.85.
        // The cast keeps the division from being done in whole numbers.
        const double share = double(owner - owner0) / (owner - owner0 + others - others0);
        // Turns of equal length: 85 % of them; a thread late to wait again costs the other a little.
        QVERIFY2(share >= 0.82 && share <= 0.92, qPrintable(QString::number(share)));
    }
};

QTEST_GUILESS_MAIN(TestShare)
#include "tst_modbus_share.moc"

// cComm against the recording fake library; time is driven by hand through the
// tick source and cTimer::fire().

#include "serial/cComm.h"
#include "FakeSerialLib.h"
#include "support.h"
#include "platform/Platform.h"

#include <QSignalSpy>
#include <QtTest>

class TestComm : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_now = 0;
        SetTickSource([this] { return m_now; });
        m_lib = FakeSerialLib();
        m_lib.openable = {3, 7};
        m_timer = std::make_unique<cTimer>();
        m_comm = std::make_unique<cComm>(&m_lib);
        m_comm->InitObject(m_timer.get());
    }
    void cleanup()
    {
        m_comm.reset();
        m_timer.reset();
        SetTickSource({});
    }

    void initObjectBindsStoppedTimer()
    {
        QCOMPARE(m_timer->interval(), 50);
        QVERIFY(!m_timer->isEnabled());
    }

    void portList()
    {
        QVector<int> list{9, 9};
        QCOMPARE(m_comm->GetComPortList(list), 2);
        QVector<int> expected(100, 0);
        expected[0] = 3;
        expected[1] = 7;
        QCOMPARE(list, expected);

        QStringList calls;
        for (int port = 1; port <= 100; ++port)
            calls << QStringLiteral("open(%1)").arg(port) << QStringLiteral("close(%1)").arg(port);
        QCOMPARE(m_lib.calls, calls);
        QVERIFY(m_lib.opened.isEmpty());
    }

    void openSequence()
    {
        m_timer->stop();
        QCOMPARE(m_comm->OpenComm(3, 19200, 1, 2), int(cComm::Opened));
        const QStringList calls{"open(3)",     "ioctl(3,13,31)", "flowctrl(3,0)",          "DTR(3,1)",
                                "RTS(3,1)",    "getbaud(3)",     "SetWriteTimeouts(3,100)"};
        QCOMPARE(m_lib.calls, calls);
        QVERIFY(m_comm->PortOpen());
        QVERIFY(m_timer->isEnabled());
        QCOMPARE(m_comm->PortNumber(), 3);
    }

    // Stop bits and parity are list positions; a position outside the list
    // keeps the code from before (here the defaults: 1 stop bit, no parity).
    void lineMode_data()
    {
        QTest::addColumn<int>("stopBit");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("baudrate");
        QTest::addColumn<QString>("ioctl");
        QTest::newRow("8N1 9600") << 0 << 0 << 9600 << "ioctl(7,12,3)";
        QTest::newRow("8N2 50") << 1 << 0 << 50 << "ioctl(7,0,7)";
        QTest::newRow("8O1 921600") << 0 << 1 << 921600 << "ioctl(7,19,11)";
        QTest::newRow("8E1 115200") << 0 << 2 << 115200 << "ioctl(7,16,27)";
        QTest::newRow("8E2 1200") << 1 << 2 << 1200 << "ioctl(7,7,31)";
        QTest::newRow("positions out of list") << 2 << 3 << 4800 << "ioctl(7,10,3)";
        QTest::newRow("negative positions") << -1 << -1 << 4800 << "ioctl(7,10,3)";
    }
    void lineMode()
    {
        QFETCH(int, stopBit);
        QFETCH(int, parity);
        QFETCH(int, baudrate);
        QFETCH(QString, ioctl);
        QCOMPARE(m_comm->OpenComm(7, baudrate, stopBit, parity), 0);
        QCOMPARE(m_lib.callsOf("ioctl"), QStringList{ioctl});
    }

    void alreadyOpenChangesNothing()
    {
        QCOMPARE(m_comm->OpenComm(3, 9600, 0, 0), 0);
        m_lib.calls.clear();
        QCOMPARE(m_comm->OpenComm(7, 19200, 1, 2), int(cComm::AlreadyOpen));
        QVERIFY(m_lib.calls.isEmpty());
        QCOMPARE(m_comm->PortNumber(), 3);
        QCOMPARE(m_comm->BaudCode(), 12);
        QCOMPARE(m_comm->StopBitsCode(), 0);
        QCOMPARE(m_comm->ParityCode(), 0);
        QVERIFY(m_comm->PortOpen());
        QVERIFY(m_timer->isEnabled());
    }

    void rateNotInTable_data()
    {
        QTest::addColumn<int>("baudrate");
        QTest::newRow("43000") << 43000;
        QTest::newRow("56000") << 56000;
        QTest::newRow("0") << 0;
    }
    void rateNotInTable()
    {
        QFETCH(int, baudrate);
        QCOMPARE(m_comm->OpenComm(3, baudrate, 1, 2), int(cComm::BadBaud));
        QVERIFY(m_lib.calls.isEmpty());
        QVERIFY(!m_comm->PortOpen());
        QCOMPARE(m_comm->BaudCode(), -1);
        // Stop bits and parity are taken before the rate is judged.
        QCOMPARE(m_comm->StopBitsCode(), 4);
        QCOMPARE(m_comm->ParityCode(), 24);
        // The next attempt sets the code again.
        QCOMPARE(m_comm->OpenComm(3, 9600, 0, 0), 0);
        QCOMPARE(m_comm->BaudCode(), 12);
    }

    void failingStep_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("open") << "open" << QStringList{"open(3)", "close(3)"};
        QTest::newRow("ioctl") << "ioctl" << QStringList{"open(3)", "ioctl(3,12,3)", "close(3)"};
        QTest::newRow("flowctrl") << "flowctrl" << QStringList{"open(3)", "ioctl(3,12,3)", "flowctrl(3,0)", "close(3)"};
        QTest::newRow("DTR") << "DTR"
                             << QStringList{"open(3)", "ioctl(3,12,3)", "flowctrl(3,0)", "DTR(3,1)", "close(3)"};
        QTest::newRow("RTS") << "RTS"
                             << QStringList{"open(3)", "ioctl(3,12,3)", "flowctrl(3,0)", "DTR(3,1)", "RTS(3,1)",
                                            "close(3)"};
    }
    void failingStep()
    {
        QFETCH(QString, op);
        QFETCH(QStringList, calls);
        m_lib.failing[op] = -5;
        m_timer->start(); // as left running by an earlier session
        QCOMPARE(m_comm->OpenComm(3, 9600, 0, 0), int(cComm::Refused));
        QCOMPARE(m_lib.calls, calls);
        QVERIFY(m_lib.opened.isEmpty());
        QVERIFY(!m_comm->PortOpen());
        QVERIFY(!m_timer->isEnabled());
    }

    // Write timeouts: at open 3 bit times, at least 100 ms; around a write
    // 512 bit times, the bit time taken as at least 1 ms.
    void writeTimeouts_data()
    {
        QTest::addColumn<long>("baud");
        QTest::addColumn<int>("openTimeout");
        QTest::addColumn<int>("sendTimeout");
        QTest::newRow("300") << 300L << 100 << 1707;
        QTest::newRow("1200") << 1200L << 100 << 512;
        QTest::newRow("115200") << 115200L << 100 << 512;
        QTest::newRow("50") << 50L << 100 << 10240;
        QTest::newRow("7") << 7L << 429 << 73143;
        QTest::newRow("rate unknown") << 0L << 100 << 512;
    }
    void writeTimeouts()
    {
        QFETCH(long, baud);
        QFETCH(int, openTimeout);
        QFETCH(int, sendTimeout);
        m_lib.baud = baud;
        QCOMPARE(m_comm->OpenComm(3, 9600, 0, 0), 0);
        QCOMPARE(m_lib.callsOf("SetWriteTimeouts"), QStringList{QStringLiteral("SetWriteTimeouts(3,%1)").arg(openTimeout)});

        m_lib.writeTimeout = 777;
        m_lib.calls.clear();
        QSignalSpy sent(m_comm.get(), &cComm::OnSend);
        const QByteArray frame = QByteArray::fromHex("0103002800010402");
        m_comm->SendData(frame);
        const QStringList calls{"GetWriteTimeouts(3)", "getbaud(3)", QStringLiteral("SetWriteTimeouts(3,%1)").arg(sendTimeout),
                                "write(3,8)", "SetWriteTimeouts(3,777)"};
        QCOMPARE(m_lib.calls, calls);
        QCOMPARE(m_lib.written, frame);
        QCOMPARE(m_lib.writeTimeout, 777u);
        QCOMPARE(sent.count(), 1);
        QCOMPARE(sent.at(0).at(0).toByteArray(), frame);
    }

    void burstInTwoReads()
    {
        QCOMPARE(m_comm->OpenComm(3, 9600, 0, 0), 0);
        QSignalSpy bursts(m_comm.get(), &cComm::OnComm);
        const QByteArray first = QByteArray::fromHex("010304000a00"), second = QByteArray::fromHex("0b0c0d0e0f10");
        m_lib.rx = {first, second};

        quint32 firedAt = 0;
        for (m_now = 1000; m_now <= 1400; m_now += 50) {
            m_timer->fire();
            if (bursts.count() == 1 && firedAt == 0)
                firedAt = m_now;
        }
        QCOMPARE(bursts.count(), 1);
        const quint32 secondRead = 1050;
        QVERIFY2(firedAt > secondRead + 100 && firedAt <= secondRead + 150, qPrintable(QString::number(firedAt)));
        QCOMPARE(m_comm->DataLen(), 12);
        QCOMPARE(m_comm->GetData(), first + second);
        QCOMPARE(m_comm->DataLen(), 0);
    }

    // Bytes arriving after OnComm and before GetData join the earlier ones and
    // make a burst of their own.
    void lateBytesAppend()
    {
        QSignalSpy bursts(m_comm.get(), &cComm::OnComm);
        m_lib.rx = {"ab"};
        m_timer->fire();
        m_now = 101;
        m_timer->fire();
        QCOMPARE(bursts.count(), 1);
        m_lib.rx = {"cd"};
        m_timer->fire();
        QCOMPARE(bursts.count(), 1);
        m_now = 202;
        m_timer->fire();
        QCOMPARE(bursts.count(), 2);
        QCOMPARE(m_comm->GetData(), QByteArray("abcd"));
    }

    // The burst ends once more than 100 ms have passed since the last bytes,
    // also when the 32-bit tick count wraps in between.
    void idleEdge_data()
    {
        QTest::addColumn<quint32>("start");
        QTest::newRow("plain") << quint32(1000);
        QTest::newRow("wrap inside the wait") << quint32(0xFFFFFFC0);
        QTest::newRow("last tick before wrap") << quint32(0xFFFFFFFF);
        QTest::newRow("tick zero") << quint32(0);
    }
    void idleEdge()
    {
        QFETCH(quint32, start);
        QSignalSpy bursts(m_comm.get(), &cComm::OnComm);
        m_lib.rx = {"x"};
        m_now = start;
        m_timer->fire();
        m_now = start + 100;
        m_timer->fire();
        QCOMPARE(bursts.count(), 0);
        m_now = start + 101;
        m_timer->fire();
        QCOMPARE(bursts.count(), 1);
        m_now = start + 5000;
        m_timer->fire();
        QCOMPARE(bursts.count(), 1);
    }

    void getDataWithNothing()
    {
        QCOMPARE(m_comm->GetData().size(), 1);
        QCOMPARE(m_comm->DataLen(), 0);

        // After a burst has been taken, the one element is the buffer's first byte.
        m_lib.rx = {"\x11\x22"};
        m_timer->fire();
        QCOMPARE(m_comm->GetData(), QByteArray("\x11\x22"));
        QCOMPARE(m_comm->GetData(), QByteArray("\x11"));
        QCOMPARE(m_comm->DataLen(), 0);
    }

    // Past 20480 bytes the rest is dropped; what is kept stays intact and the
    // next burst starts at the front again.
    void flood()
    {
        QByteArray all;
        for (int i = 0; i < 25 * 1024 + 300; ++i)
            all.append(char(i % 251));
        m_lib.rx = {all}; // handed out 1024 bytes per read
        QSignalSpy bursts(m_comm.get(), &cComm::OnComm);
        for (int i = 0; i < 30; ++i)
            m_timer->fire();
        QCOMPARE(m_comm->DataLen(), cComm::RxBufferSize);
        m_now = 200;
        m_timer->fire();
        QCOMPARE(bursts.count(), 1);
        QCOMPARE(m_comm->GetData(), all.left(cComm::RxBufferSize));

        m_lib.rx = {"next"};
        m_timer->fire();
        QCOMPARE(m_comm->GetData(), QByteArray("next"));
    }

    void closeKeepsPolling()
    {
        QCOMPARE(m_comm->OpenComm(3, 9600, 0, 0), 0);
        m_comm->CloseComm();
        QVERIFY(!m_comm->PortOpen());
        QVERIFY(m_lib.opened.isEmpty());
        QVERIFY(m_timer->isEnabled());
        m_comm->CloseComm(); // nothing open: harmless
        QVERIFY(!m_comm->PortOpen());
    }

    // A device that went away is closed and reported once; a lost flag on a
    // port that is not open says nothing; the same number opens again later.
    void lostPort()
    {
        QSignalSpy lost(m_comm.get(), &cComm::OnPortLost);
        m_lib.lost = {3};
        m_timer->fire();
        QCOMPARE(lost.count(), 0);

        QCOMPARE(m_comm->OpenComm(3, 9600, 0, 0), 0);
        QVERIFY(m_lib.lost.isEmpty());
        m_timer->fire();
        QCOMPARE(lost.count(), 0);

        m_lib.lost = {3};
        m_lib.opened.remove(3);
        m_lib.calls.clear();
        m_timer->fire();
        QCOMPARE(lost.count(), 1);
        QVERIFY(!m_comm->PortOpen());
        QCOMPARE(m_lib.callsOf(QStringLiteral("close")), QStringList{QStringLiteral("close(3)")});
        m_timer->fire();
        m_timer->fire();
        QCOMPARE(lost.count(), 1);

        QCOMPARE(m_comm->OpenComm(3, 9600, 0, 0), 0);
        QVERIFY(m_comm->PortOpen());
        m_timer->fire();
        QCOMPARE(lost.count(), 1);
    }

    void destructionClosesAndStops()
    {
        QCOMPARE(m_comm->OpenComm(7, 9600, 0, 0), 0);
        m_comm.reset();
        QVERIFY(m_lib.opened.isEmpty());
        QVERIFY(!m_timer->isEnabled());
    }

    // The window may release its timer before the connection.
    void timerGoneFirst()
    {
        QCOMPARE(m_comm->OpenComm(7, 9600, 0, 0), 0);
        m_timer.reset();
        m_comm.reset();
        QVERIFY(m_lib.opened.isEmpty());
    }

private:
    quint32 m_now = 0;
    FakeSerialLib m_lib;
    std::unique_ptr<cTimer> m_timer;
    std::unique_ptr<cComm> m_comm;
};

QTEST_GUILESS_MAIN(TestComm)
#include "tst_comm.moc"

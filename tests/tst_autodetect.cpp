#include "autodetect/cAutoComm.h"
#include "codec/Module1.h"
#include "serial/cComm.h"
#include "FakeSerialLib.h"
#include "support.h"
#include "platform/Platform.h"

#include <QPointer>
#include <QtTest>

namespace {

const QByteArray Probe = QByteArray::fromHex("0003000000058418");
const QList<int> Rates = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200};
const QMap<int, int> BaudCodes = {{300, 5},     {600, 6},     {1200, 7},    {2400, 9},
                                  {4800, 10},   {9600, 12},   {19200, 13},  {38400, 14},
                                  {57600, 15},  {115200, 16}};

QString startLine(int port, int baud) { return QStringLiteral("start %1 %2").arg(port).arg(baud); }
QString endLine(int port, int baud, bool ok)
{
    return QStringLiteral("end %1 %2 %3").arg(port).arg(baud).arg(ok ? "ok" : "timeout");
}

// What a search writes for ports first..last when none of them can be opened.
QStringList refusedPorts(int first, int last)
{
    QStringList out;
    for (int port = first; port <= last; ++port)
        out << startLine(port, 300) << endLine(port, 300, false);
    return out;
}

// The serial connection with its poll timer, the window's Timer1 and an
// engine, with every signal of the engine written to log.
struct Rig
{
    FakeSerialLib lib;
    cTimer poll;
    cTimer timer1;
    cComm comm{&lib};
    QPointer<cAutoComm> engine;
    QStringList log;
    quint32 now = 1000;
    bool continueAfterReply = false;
    int replyPort = 0, replyBaud = 0; // as the front end reads them from RecvData

    explicit Rig(QList<int> openable = {})
    {
        lib.openable = QSet<int>(openable.begin(), openable.end());
        SetTickSource([this] { return now; });
        comm.InitObject(&poll);
        engine = new cAutoComm;
        QObject::connect(engine, &cAutoComm::StartDetect, engine,
                         [this](int p, int b) { log << startLine(p, b); });
        QObject::connect(engine, &cAutoComm::EndDetect, engine,
                         [this](int p, int b, bool ok) { log << endLine(p, b, ok); });
        QObject::connect(
            engine, &cAutoComm::RecvData, engine,
            [this](const QByteArray &d, bool &cont) {
                log << QStringLiteral("recv ") + QString::fromLatin1(d.toHex(' '));
                replyPort = engine->ComPort();
                replyBaud = engine->Baudrate();
                cont = continueAfterReply;
            },
            Qt::DirectConnection);
        QObject::connect(engine, &cAutoComm::AllOK, engine, [this] { log << "allok"; });
    }
    ~Rig()
    {
        delete engine.data();
        SetTickSource({});
    }

    void start()
    {
        engine->InitComm(&comm, &timer1, Probe);
        engine->StartAutoDetect();
    }

    // One tick of Timer1, as the window toolkit would deliver it.
    bool tick()
    {
        if (!timer1.isEnabled())
            return false;
        timer1.fire();
        return true;
    }

    void runToEnd()
    {
        for (int i = 0; i < 1000 && tick(); ++i) {
        }
    }

    // Bytes arrive and the line then stays silent long enough to end the burst.
    void burst(const QByteArray &bytes)
    {
        lib.rx << bytes;
        poll.fire();
        now += 200;
        poll.fire();
    }
};

} // namespace

class TestAutoDetect : public QObject
{
    Q_OBJECT
private slots:
    void searchWithoutAnswer_data()
    {
        QTest::addColumn<QList<int>>("openable");
        QTest::addColumn<QString>("failingOp");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("ioctls");

        QTest::newRow("no port") << QList<int>{} << QString() << (refusedPorts(1, 16) << "allok")
                                 << QStringList{};
        // Result 1 of the open, for a port that exists but refuses its settings.
        QTest::newRow("port refuses settings") << QList<int>{2} << QStringLiteral("ioctl")
                                               << (refusedPorts(1, 16) << "allok")
                                               << QStringList{"ioctl(2,5,3)"};

        // 56000 is not in the connection's table: it ends only that rate's
        // probe, without an open, and 57600 and 115200 still get their turn.
        QStringList silent = refusedPorts(1, 3);
        QStringList ioctls;
        for (int baud : Rates) {
            silent << startLine(4, baud) << endLine(4, baud, false);
            if (baud != 56000)
                ioctls << QStringLiteral("ioctl(4,%1,3)").arg(BaudCodes[baud]);
        }
        silent << refusedPorts(5, 16) << "allok";
        QTest::newRow("open port, silent") << QList<int>{4} << QString() << silent << ioctls;
    }
    void searchWithoutAnswer()
    {
        QFETCH(QList<int>, openable);
        QFETCH(QString, failingOp);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, ioctls);

        Rig rig(openable);
        if (!failingOp.isEmpty())
            rig.lib.failing[failingOp] = -1;
        rig.start();
        rig.runToEnd();

        QCOMPARE(rig.log, expected);
        QCOMPARE(rig.lib.callsOf("ioctl"), ioctls);
        for (int port : openable)
            QCOMPARE(rig.lib.callsOf(QStringLiteral("open(%1)").arg(port)).size(),
                     failingOp.isEmpty() ? Rates.size() - 1 : 1);
        QVERIFY(!rig.timer1.isEnabled());
        QVERIFY(!rig.comm.PortOpen());
        QVERIFY(rig.lib.opened.isEmpty());
        QVERIFY(!rig.engine->IsRunning());
        QCOMPARE(rig.lib.written, failingOp.isEmpty() ? Probe.repeated(ioctls.size()) : QByteArray());
    }

    // Between steps the timer is re-armed at 10 ms; after a probe it waits 4.5
    // times the probe's time on the line, at least 100 ms, plus 150 ms for the
    // connection to report a burst and the 15-byte reply's time on the line.
    void timerAfterEachStep()
    {
        Rig rig({1});
        rig.start();
        QVERIFY(rig.timer1.isEnabled());

        QMap<int, int> waits;
        while (rig.tick()) {
            const int state = rig.engine->DetectState();
            if (state == cAutoComm::Waiting) {
                QVERIFY(rig.timer1.isEnabled());
                waits[rig.engine->Baudrate()] = rig.timer1.interval();
            } else if (state == cAutoComm::ProbeNext) {
                QVERIFY(rig.timer1.isEnabled());
                QCOMPARE(rig.timer1.interval(), 10);
            } else {
                QCOMPARE(state, int(cAutoComm::Idle));
                QVERIFY(!rig.timer1.isEnabled());
            }
        }
        const QMap<int, int> expected = {{300, 1850},   {600, 1000},  {1200, 575},  {2400, 363},
                                         {4800, 282},   {9600, 266},  {19200, 258}, {38400, 254},
                                         {57600, 253},  {115200, 252}};
        QCOMPARE(waits, expected);
        QCOMPARE(rig.log.last(), QStringLiteral("allok"));
    }

    void answer_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("modbus reply") << WithCRC(QByteArray::fromHex("00030a00010002000300040005"));
        QTest::newRow("garbage") << QByteArray::fromHex("ff13377f");
    }
    void answer()
    {
        QFETCH(QByteArray, reply);
        Rig rig({3});
        rig.start();

        for (int port = 1; port <= 2; ++port) {
            QVERIFY(rig.tick());
            QCOMPARE(rig.timer1.interval(), 10);
        }
        QVERIFY(rig.tick()); // probe of port 3 at 300
        QCOMPARE(rig.engine->DetectState(), int(cAutoComm::Waiting));
        QCOMPARE(rig.timer1.interval(), 1850);
        QCOMPARE(rig.lib.written, Probe);
        QCOMPARE(rig.lib.callsOf("ioctl"), QStringList{"ioctl(3,5,3)"});

        rig.burst(reply);
        QCOMPARE(rig.engine->DetectState(), int(cAutoComm::Replied));
        QVERIFY(rig.timer1.isEnabled());
        QCOMPARE(rig.timer1.interval(), 300);

        QVERIFY(rig.tick());
        QCOMPARE(rig.log, refusedPorts(1, 2) << startLine(3, 300) << QStringLiteral("recv ") + QString::fromLatin1(reply.toHex(' '))
                                             << endLine(3, 300, true) << "allok");
        QCOMPARE(rig.replyPort, 3);
        QCOMPARE(rig.replyBaud, 300);
        QVERIFY(!rig.timer1.isEnabled());
        QVERIFY(!rig.comm.PortOpen());
        QCOMPARE(rig.lib.calls.last(), QStringLiteral("close(3)"));
        QVERIFY(rig.lib.opened.isEmpty());

        // Done: the user opens the found port, and its replies are the window's.
        const QStringList done = rig.log;
        QCOMPARE(rig.comm.OpenComm(3, 300, 0, 0), 0);
        rig.burst(reply);
        QVERIFY(!rig.timer1.isEnabled());
        QCOMPARE(rig.engine->DetectState(), int(cAutoComm::Idle));
        QCOMPARE(rig.comm.DataLen(), reply.size());
        QCOMPARE(rig.log, done);
    }

    void continueAfterAnswer()
    {
        Rig rig({3});
        rig.continueAfterReply = true;
        rig.start();
        for (int i = 0; i < 3; ++i)
            QVERIFY(rig.tick());
        rig.burst(QByteArray::fromHex("01"));
        QVERIFY(rig.tick());

        QCOMPARE(rig.log.mid(5), (QStringList{"recv 01", endLine(3, 300, true)}));
        QCOMPARE(rig.engine->DetectState(), int(cAutoComm::ProbeNext));
        QVERIFY(rig.timer1.isEnabled());
        QCOMPARE(rig.timer1.interval(), 10);

        QVERIFY(rig.tick());
        QCOMPARE(rig.log.last(), startLine(3, 600));
        QCOMPARE(rig.lib.callsOf("ioctl").last(), QStringLiteral("ioctl(3,6,3)"));
        QCOMPARE(rig.engine->DetectState(), int(cAutoComm::Waiting));
    }

    // The probe step lets pending events run twice; a burst reported there
    // puts the engine in the reply state, and the rest of the step stands back.
    void burstDuringProbeStep_data()
    {
        QTest::addColumn<bool>("afterWrite");
        QTest::newRow("before the open") << false;
        QTest::newRow("after the write") << true;
    }
    void burstDuringProbeStep()
    {
        QFETCH(bool, afterWrite);
        Rig rig({1});
        const QByteArray reply = QByteArray::fromHex("0003");
        auto queueBurst = [&rig, reply] {
            QMetaObject::invokeMethod(&rig.poll, [&rig, reply] { rig.burst(reply); }, Qt::QueuedConnection);
        };
        QMetaObject::Connection hook =
            afterWrite ? QObject::connect(&rig.comm, &cComm::OnSend, &rig.comm, queueBurst)
                       : QObject::connect(rig.engine, &cAutoComm::StartDetect, rig.engine, queueBurst);
        rig.start();
        QVERIFY(rig.tick());
        QObject::disconnect(hook);

        QCOMPARE(rig.engine->DetectState(), int(cAutoComm::Replied));
        QVERIFY(rig.timer1.isEnabled());
        QCOMPARE(rig.timer1.interval(), 300);
        QCOMPARE(rig.lib.callsOf("open(1)").size(), afterWrite ? 1 : 0);
        QCOMPARE(rig.lib.written, afterWrite ? Probe : QByteArray());

        QVERIFY(rig.tick());
        QCOMPARE(rig.log, (QStringList{startLine(1, 300), "recv 00 03", endLine(1, 300, true), "allok"}));
        QVERIFY(!rig.comm.PortOpen());
        QVERIFY(!rig.timer1.isEnabled());
    }

    // The window's own Timer1 handler follows the rule "leave the timer alone
    // while the engine runs, otherwise stop it"; whichever of the two listeners
    // connected first, the search runs to its end.
    void timerSharedWithWindow_data()
    {
        QTest::addColumn<bool>("windowFirst");
        QTest::newRow("window connected first") << true;
        QTest::newRow("window connected last") << false;
    }
    void timerSharedWithWindow()
    {
        QFETCH(bool, windowFirst);
        Rig rig({2});
        int windowTicks = 0;
        auto window = [&rig, &windowTicks] {
            ++windowTicks;
            if (rig.engine && rig.engine->IsRunning())
                return;
            rig.timer1.stop();
        };
        if (windowFirst)
            QObject::connect(&rig.timer1, &cTimer::Timer, &rig.timer1, window);
        rig.start();
        if (!windowFirst)
            QObject::connect(&rig.timer1, &cTimer::Timer, &rig.timer1, window);
        rig.runToEnd();

        QStringList expected = refusedPorts(1, 1);
        for (int baud : Rates)
            expected << startLine(2, baud) << endLine(2, baud, false);
        expected << refusedPorts(3, 16) << "allok";
        QCOMPARE(rig.log, expected);
        // Every tick reaches the window: one for port 1, refused; two for each
        // of the ten rates port 2 opens at and one for 56000, which it cannot;
        // one for each of ports 3..16, refused; one that ends the search.
        QCOMPARE(windowTicks, 1 + (10 * 2 + 1) + 14 + 1);

        // After the search a tick is the window's alone, and it stops the timer.
        rig.timer1.start();
        QVERIFY(rig.tick());
        QVERIFY(!rig.timer1.isEnabled());
        QCOMPARE(rig.log, expected);
    }

    // A handler may release the engine, directly or during the events the
    // probe step lets run. The engine then emits nothing more, and a search
    // cut short leaves the timer stopped and the port closed.
    void releasedFromHandler_data()
    {
        QTest::addColumn<QList<int>>("openable");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<bool>("later");
        QTest::addColumn<QString>("lastLine");

        const QList<int> none{}, one{1};
        QTest::newRow("StartDetect") << none << false << QStringLiteral("StartDetect") << false << startLine(1, 300);
        QTest::newRow("EndDetect, port refused") << none << false << QStringLiteral("EndDetect") << false << endLine(1, 300, false);
        QTest::newRow("EndDetect, time-out") << one << false << QStringLiteral("EndDetect") << false << endLine(1, 300, false);
        QTest::newRow("RecvData") << one << true << QStringLiteral("RecvData") << false << QStringLiteral("recv 00 03");
        QTest::newRow("EndDetect, answer") << one << true << QStringLiteral("EndDetect") << false << endLine(1, 300, true);
        QTest::newRow("AllOK, answer") << one << true << QStringLiteral("AllOK") << false << QStringLiteral("allok");
        QTest::newRow("AllOK, answer, deleteLater") << one << true << QStringLiteral("AllOK") << true << QStringLiteral("allok");
        QTest::newRow("AllOK, no port") << none << false << QStringLiteral("AllOK") << false << QStringLiteral("allok");
        QTest::newRow("AllOK, no port, deleteLater") << none << false << QStringLiteral("AllOK") << true << QStringLiteral("allok");
        QTest::newRow("queued from StartDetect") << none << false << QStringLiteral("queued StartDetect") << false << startLine(1, 300);
        QTest::newRow("queued from OnSend") << one << false << QStringLiteral("queued OnSend") << false << startLine(1, 300);
    }
    void releasedFromHandler()
    {
        QFETCH(QList<int>, openable);
        QFETCH(bool, answer);
        QFETCH(QString, trigger);
        QFETCH(bool, later);
        QFETCH(QString, lastLine);

        Rig rig(openable);
        auto release = [&rig, later] {
            if (later)
                rig.engine->deleteLater();
            else
                delete rig.engine.data();
        };
        auto queued = [&rig, release] { QMetaObject::invokeMethod(&rig.poll, release, Qt::QueuedConnection); };
        cAutoComm *e = rig.engine;
        if (trigger == "StartDetect")
            QObject::connect(e, &cAutoComm::StartDetect, e, release);
        else if (trigger == "EndDetect")
            QObject::connect(e, &cAutoComm::EndDetect, e, release);
        else if (trigger == "RecvData")
            QObject::connect(e, &cAutoComm::RecvData, e, [release](const QByteArray &, bool &cont) {
                release();
                cont = true; // the front end's handler goes on after the release
            });
        else if (trigger == "AllOK")
            QObject::connect(e, &cAutoComm::AllOK, e, release);
        else if (trigger == "queued StartDetect")
            QObject::connect(e, &cAutoComm::StartDetect, e, queued);
        else if (trigger == "queued OnSend")
            QObject::connect(&rig.comm, &cComm::OnSend, &rig.comm, queued);

        // The window's handler, behind the engine on the same timer.
        rig.start();
        QObject::connect(&rig.timer1, &cTimer::Timer, &rig.timer1, [&rig] {
            if (!rig.engine || !rig.engine->IsRunning())
                rig.timer1.stop();
        });

        for (int i = 0; i < 1000 && rig.engine && rig.tick(); ++i)
            if (answer && rig.engine && rig.engine->DetectState() == cAutoComm::Waiting)
                rig.burst(QByteArray::fromHex("0003"));
        if (later) {
            QVERIFY(rig.engine);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }

        QVERIFY(rig.engine.isNull());
        QCOMPARE(rig.log.last(), lastLine);
        QVERIFY(!rig.timer1.isEnabled());
        QVERIFY(!rig.comm.PortOpen());
        QVERIFY(rig.lib.opened.isEmpty());
    }

    // InitComm takes the connection and the timer over from the window; a
    // second InitComm does not bind the engine twice.
    void initCommTakesOver()
    {
        Rig rig({5});
        QCOMPARE(rig.comm.OpenComm(5, 9600, 0, 0), 0);
        rig.timer1.setInterval(50);
        rig.timer1.start();

        rig.engine->InitComm(&rig.comm, &rig.timer1, Probe);
        rig.engine->InitComm(&rig.comm, &rig.timer1, Probe);
        QVERIFY(!rig.comm.PortOpen());
        QVERIFY(!rig.timer1.isEnabled());
        QCOMPARE(rig.timer1.interval(), 300);
        QCOMPARE(rig.engine->DetectState(), int(cAutoComm::Idle));
        QCOMPARE(rig.engine->ComPort(), 0);
        QCOMPARE(rig.engine->Baudrate(), 0);
        QCOMPARE(rig.engine->BaudList(), QVector<int>(Rates.begin(), Rates.end()));

        rig.engine->StartAutoDetect();
        QVERIFY(rig.timer1.isEnabled());
        QVERIFY(rig.tick());
        QCOMPARE(rig.log, refusedPorts(1, 1));
    }
};

QTEST_GUILESS_MAIN(TestAutoDetect)
#include "tst_autodetect.moc"

// Many request/reply cycles on the real serial layer against simulated modules,
// to see memory stay flat and every reply decode right. Off unless TQ84_SOAK
// gives the number of cycles (./test --soak runs 10000).
//
// The window's own cycle waits 300 ms before decoding, too slow for thousands
// of cycles: here the connection and the decoder are driven directly, on
// several lines at once, each cycle waiting for the connection's burst end.

#include "E2E.h"
#include "codec/Module1.h"
#include "device/Decoder.h"
#include "serial/cComm.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace
{
struct Request {
    const char *text;
    int code;
    QStringList fields; // what the decoder must give, field=text
};

// The module's fixed readings, and what each read must decode to.
const QStringList kSimArgs = {"--no-drift", "--temp", "1=25.3", "--temp", "2=-12.5", "--temp", "3=0",
                              "--temp", "4=100", "--temp", "5=0.5", "--fault", "6", "--temp", "7=-40",
                              "--temp", "8=12.3", "--offset", "1=-0.5", "--address", "1"};
const QList<Request> kRequests = {
    {"01 03 00 28 00 01", 2, {"CH1=24.8"}},
    {"01 03 00 2B 00 01", 5, {"CH4=100"}},
    {"01 03 00 2D 00 01", 12, {"CH6=错误"}},
    {"00 03 00 28 00 08", 6, {"CH1=24.8", "CH2=-12.5", "CH3=0", "CH4=100", "CH5=0.5", "CH6=错误", "CH7=-40", "CH8=12.3"}},
    {"01 03 01 F4 00 08", 39, {"just1=-0.5", "just2=0", "just3=0", "just4=0", "just5=0", "just6=0", "just7=0", "just8=0"}},
    {"01 03 00 1E 00 01", 9, {"fhGPRSaddr=1"}},
};

QStringList decoded(int code, const QByteArray &frame)
{
    QStringList out;
    for (const FieldUpdate &u : DecodeResponse(code, frame))
        out << u.field + QLatin1Char('=') + (u.kind == FieldUpdate::Text ? u.text : QString::number(u.index));
    return out;
}

// One line: a simulated module and the tool's connection to it, going round
// request after request on the connection's burst-end event.
struct Lane {
    std::unique_ptr<cTimer> timer = std::make_unique<cTimer>();
    std::unique_ptr<cComm> comm = std::make_unique<cComm>();
    int next = 0;
};
} // namespace

class TestE2ESoak : public QObject
{
    Q_OBJECT
private slots:
    void cycles();
};

void TestE2ESoak::cycles()
{
    const int total = qEnvironmentVariableIntValue("TQ84_SOAK");
    if (total <= 0)
        QSKIP("set TQ84_SOAK to the number of cycles (./test --soak)");

    constexpr int kLanes = 8;
    E2EBench bench; // its port folder; the window is not loaded
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<Lane> lanes(kLanes);
    for (int i = 0; i < kLanes; ++i) {
        sims.push_back(std::make_unique<SimProcess>(kSimArgs, QStringLiteral("COM%1").arg(i + 1), bench.portDir()));
        QVERIFY2(sims.back()->isReady(), qPrintable(sims.back()->error()));
    }

    int started = 0, done = 0, wrong = 0;
    long rssWarm = -1;
    QStringList firstWrong;
    QElapsedTimer clock;
    const auto send = [&](Lane &l) {
        if (started >= total)
            return;
        ++started;
        l.comm->SendData(WithCRC(GetByteArrForHexString(QString::fromLatin1(kRequests[l.next].text)).value()));
    };
    for (int i = 0; i < kLanes; ++i) {
        Lane &l = lanes[i];
        l.comm->InitObject(l.timer.get());
        // The burst end (100 ms of silence) still paces each cycle; a finer
        // poll only trims the wait for the next look at the line.
        l.timer->setInterval(5);
        l.next = i % kRequests.size();
        QCOMPARE(l.comm->OpenComm(i + 1, 9600, 0, 0), int(cComm::Opened));
        connect(l.comm.get(), &cComm::OnComm, this, [&, i] {
            Lane &lane = lanes[i];
            const QByteArray frame = lane.comm->GetData();
            const Request &r = kRequests[lane.next];
            const QStringList got = CheckCRC(frame, int(frame.size())) ? decoded(r.code, frame) : QStringList();
            if (got != r.fields) {
                ++wrong;
                if (firstWrong.isEmpty())
                    firstWrong = QStringList{QString::fromLatin1(r.text), QString::fromLatin1(frame.toHex(' '))} + got;
            }
            ++done;
            if (done == 200)
                rssWarm = residentKb();
            lane.next = (lane.next + 1) % kRequests.size();
            send(lane);
        });
    }

    const long rssStart = residentKb();
    clock.start();
    for (Lane &l : lanes)
        send(l);
    // A lane whose reply never comes stalls; the time-out then tells.
    const int allowedMs = 60000 + total * 60;
    QTRY_VERIFY_WITH_TIMEOUT(done >= total, allowedMs);
    const qint64 took = clock.elapsed();
    const long rssEnd = residentKb();
    qInfo("soak: %d cycles on %d lines in %lld ms (%.1f ms a cycle per line), %d wrong; RSS %ld kB at start, "
          "%ld after 200 cycles, %ld at the end",
          done, kLanes, took, double(took) * kLanes / done, wrong, rssStart, rssWarm, rssEnd);
    QVERIFY2(wrong == 0, qPrintable(firstWrong.join(QStringLiteral(" | "))));
    // Nothing is kept per cycle: past the warm-up the process stays the same size.
    // Under AddressSanitizer freed memory sits in its quarantine, so RSS grows
    // anyway; there the leak checker at exit is the judge.
#ifndef __SANITIZE_ADDRESS__
    if (rssWarm > 0)
        QVERIFY2(rssEnd - rssWarm < 1024, qPrintable(QString::number(rssEnd - rssWarm)));
#endif
    for (Lane &l : lanes)
        l.comm->CloseComm();
}

QTEST_MAIN(TestE2ESoak)
#include "tst_e2e_soak.moc"

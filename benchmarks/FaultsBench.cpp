// Bad lines: a flood of bytes and a hang-up through the real window, and a
// write far larger than the line takes. The tests bound these loosely; the
// figures are measured here.

#include "Bench.h"

#include "SimProcess.h"
#include "serial/QtSerialLib.h"
#include "serial/cComm.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"

#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace bench
{

namespace
{
// Milliseconds until the event loop runs a zero timer posted now.
double loopTurnMs()
{
    QEventLoop loop;
    const qint64 t0 = nowNs();
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    return nsToMs(nowNs() - t0);
}

// Lets events run until cond holds or ms have passed; true when it held.
bool runEventsUntil(const std::function<bool()> &cond, int ms)
{
    const qint64 end = nowNs() + qint64(ms) * 1000000;
    while (!cond() && nowNs() < end)
        runEventsFor(10);
    return cond();
}

void flood(const Args &a)
{
    const int bytes = a.intValue(QStringLiteral("--flood-bytes"), 100000);
    const QString what = QStringLiteral("Flood of %1 bytes at 9600: event-loop turn, ms").arg(bytes);
    MsgBoxRecorder boxes;
    WindowOnSim ws({QStringLiteral("--no-drift")}, 9600);
    if (!ws.ok()) {
        failed(QStringLiteral("8a"), what, ws.error);
        return;
    }
    frmMain &w = *ws.window;
    cComm *comm = w.oComm();
    ws.sim->command(QStringLiteral("mode flood %1").arg(bytes));
    w.findChild<QLineEdit *>(QStringLiteral("Slaveaddr"))->setText(QStringLiteral("1"));
    w.findChild<QPushButton *>(QStringLiteral("Command8"))->click();
    if (!runEventsUntil([comm] { return comm->DataLen() > 0; }, 3000)) {
        failed(QStringLiteral("8a"), what, QStringLiteral("no bytes came"));
        return;
    }
    // Over once nothing has come in for half a second.
    QVector<double> turns;
    int largest = 0;
    const qint64 t0 = nowNs();
    qint64 quietSince = -1;
    while (nsToMs(nowNs() - t0) < 60000) {
        turns << loopTurnMs();
        largest = std::max(largest, comm->DataLen());
        runEventsFor(20);
        if (comm->DataLen() > 0)
            quietSince = -1;
        else if (quietSince < 0)
            quietSince = nowNs();
        else if (nsToMs(nowNs() - quietSince) > 500)
            break;
    }
    const double seconds = nsToMs(quietSince - t0) / 1000;
    report(QStringLiteral("8a"), what,
           {.samples = turns, .decimals = 2, .target = QStringLiteral("(tests: every turn < 1000)")});
    report(QStringLiteral("8b"), QStringLiteral("Flood: duration, s / largest DataLen, bytes"),
           {.text = QStringLiteral("%1 / %2").arg(seconds, 0, 'f', 1).arg(largest),
            .target = QStringLiteral("(buffer %1)").arg(cComm::RxBufferSize)});
}

void afterHangUp(const Args &a)
{
    const int seconds = a.intValue(QStringLiteral("--hangup-seconds"), 5);
    const QString what = QStringLiteral("After a hang-up, %1 s: CPU").arg(seconds);
    MsgBoxRecorder boxes;
    WindowOnSim ws({QStringLiteral("--no-drift")}, 9600);
    if (!ws.ok()) {
        failed(QStringLiteral("8c"), what, ws.error);
        return;
    }
    cComm *comm = ws.window->oComm();
    ws.sim->command(QStringLiteral("hangup"));
    if (!ws.sim->waitForExit() || !runEventsUntil([comm] { return !comm->PortOpen(); }, 3000)) {
        failed(QStringLiteral("8c"), what, QStringLiteral("the window kept the port"));
        return;
    }
    const qint64 cpu0 = cpuNs();
    const qint64 t0 = nowNs();
    runEventsFor(seconds * 1000);
    const double percent = 100.0 * double(cpuNs() - cpu0) / double(nowNs() - t0);
    report(QStringLiteral("8c"), what,
           {.text = QStringLiteral("%1 % of one core (%2 ms CPU)")
                        .arg(percent, 0, 'f', 3)
                        .arg(nsToMs(cpuNs() - cpu0), 0, 'f', 1),
            .target = QStringLiteral("(tests: < 25 %)")});
}

// The serial layer's write of 256 KiB to a pseudo-terminal whose other end
// nobody reads.
void bigWrite(const Args &a)
{
    const int runs = a.intValue(QStringLiteral("--runs"), 20);
    const QString what = QStringLiteral("sio_write of 256 KiB, nobody reading, ms");
    constexpr int port = 5;
    int master = -1, slave = -1;
    char name[256] = {};
    QTemporaryDir dir;
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0 ||
        !QFile::link(QString::fromLocal8Bit(name), dir.filePath(QStringLiteral("COM%1").arg(port)))) {
        failed(QStringLiteral("8d"), what, QStringLiteral("no pseudo-terminal"));
        return;
    }
    qputenv("TQ84_PORT_DIR", QFile::encodeName(dir.path()));
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const QByteArray big(256 * 1024, '\x55');
    QVector<double> times;
    bool allTaken = true;
    for (int i = 0; i < runs; ++i) {
        QtSerialLib lib;
        if (lib.sio_open(port) != 0) {
            allTaken = false;
            break;
        }
        const qint64 t0 = nowNs();
        allTaken = allTaken && lib.sio_write(port, big.constData(), int(big.size())) == big.size();
        times << nsToMs(nowNs() - t0);
        lib.sio_close(port);
        char buf[4096];
        while (::read(master, buf, sizeof buf) > 0) {
        }
    }
    ::close(master);
    ::close(slave);
    report(QStringLiteral("8d"), what,
           {.samples = times,
            .decimals = 3,
            .target = QStringLiteral("(tests: < 250, the write timeout)"),
            .failure = allTaken ? QString() : QStringLiteral("a write failed")});
}
} // namespace

int runFaults(const Args &a)
{
    Environment env;
    flood(a);
    afterHangUp(a);
    bigWrite(a);
    return 0;
}

} // namespace bench

// A whole search through the window's scanner front end: with no port, with a
// port whose module never answers, and with a module on COM4 at 1200 baud.

#include "Bench.h"

#include "SimProcess.h"
#include "autodetect/cAutoComm.h"
#include "ui/frmMain.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QTimer>

namespace bench
{

namespace
{
// The reply wait per rate as designed (4.5 times the probe's time on the
// line, at least 100 ms) and what the search waits now: 150 ms more for the
// connection to report a burst, and the 15-byte reply's time on the line.
struct Wait {
    int baud, designed, now;
};
const Wait kWaits[] = {{300, 1200, 1850}, {600, 600, 1000},  {1200, 300, 575},  {2400, 150, 363},
                       {4800, 100, 282},  {9600, 100, 266},  {19200, 100, 258}, {38400, 100, 254},
                       {57600, 100, 253}, {115200, 100, 252}};

} // namespace

// The window lays the search button out hidden; its click handler is what the
// button would run.
ScanResult scanOnce(const QString &portDir)
{
    ScanResult r;
    qputenv("TQ84_PORT_DIR", QFile::encodeName(portDir));
    frmMain w;
    w.show();
    runEventsFor(20);
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    const qint64 t0 = nowNs();
    w.Command1_Click();
    if (!w.oAC()) {
        r.error = QStringLiteral("the search did not start");
        return r;
    }
    cAutoComm *ac = w.oAC();
    QObject::connect(ac, &cAutoComm::StartDetect, &loop, [&](int, int) { ++r.starts; });
    QObject::connect(ac, &cAutoComm::EndDetect, &loop, [&](int, int, bool ok) {
        ++r.ends;
        r.found = r.found || ok;
    });
    // Connected after the window's own handler: the selection is made by then.
    QObject::connect(ac, &cAutoComm::AllOK, &loop, [&] {
        r.ms = nsToMs(nowNs() - t0);
        loop.quit();
    });
    timeout.start(30000);
    loop.exec();
    r.port = w.findChild<QComboBox *>(QStringLiteral("ComboPort"))->currentText();
    r.rate = w.findChild<QComboBox *>(QStringLiteral("Combt"))->currentText();
    if (!w.findChild<QPlainTextEdit *>(QStringLiteral("txtMonitor"))
             ->toPlainText()
             .contains(QStringLiteral("检测完成!")))
        r.error = QStringLiteral("no \"检测完成!\" line");
    w.close();
    return r;
}

int runScan(const Args &)
{
    Environment env;
    {
        QTemporaryDir dir;
        // A module outside the scanned 1..16 keeps the "no port" message away
        // from the window's start-up.
        SimProcess outside({}, QStringLiteral("COM20"), dir.path());
        const ScanResult r = scanOnce(dir.path());
        const bool ok = r.error.isEmpty() && r.ms >= 0 && r.starts == 16 && r.ends == 16 && !r.found;
        report(QStringLiteral("6a"), QStringLiteral("Search, no module on COM1..16, ms"),
               {.text = QStringLiteral("%1 (%2 probes, none answered)").arg(r.ms, 0, 'f', 1).arg(r.ends),
                .target = QStringLiteral("(design: 300 first tick + 16 x 10 re-arm = 460)"),
                .failure = ok ? QString() : r.error + QStringLiteral(" (not the 16 probes expected)")});
    }
    {
        // A full search that finds nothing: COM1 there but silent, so each of
        // its ten rates waits its whole reply wait (56000 is refused at once).
        QTemporaryDir dir;
        SimProcess com1({QStringLiteral("--no-answer")}, QStringLiteral("COM1"), dir.path());
        int designed = 0, now = 0;
        for (const Wait &w : kWaits) {
            designed += w.designed;
            now += w.now;
        }
        // The first tick, a 10 ms re-arm after each of the eleven rates and the
        // fifteen absent ports.
        const int steps = 300 + 11 * 10 + 15 * 10;
        const ScanResult r = com1.isReady() ? scanOnce(dir.path()) : ScanResult{};
        const bool ok =
            com1.isReady() && r.error.isEmpty() && r.ms >= 0 && r.starts == 26 && r.ends == 26 && !r.found;
        report(QStringLiteral("6b"), QStringLiteral("Search, COM1 silent, nothing on COM2..16, ms"),
               {.text = QStringLiteral("%1 (%2 probes, none answered)").arg(r.ms, 0, 'f', 1).arg(r.ends),
                .target = QStringLiteral("(design: %1 + waits %2 = %3; before the wait's mend %4)")
                              .arg(steps)
                              .arg(now)
                              .arg(steps + now)
                              .arg(steps + designed),
                .failure = ok ? QString()
                              : (com1.isReady() ? r.error : com1.error()) +
                                    QStringLiteral(" (not the 26 probes expected)")});
    }
    {
        QTemporaryDir dir;
        SimProcess com4({QStringLiteral("--baud-index"), QStringLiteral("2")}, QStringLiteral("COM4"),
                        dir.path());
        if (!com4.isReady()) {
            failed(QStringLiteral("6c"), QStringLiteral("Search, module on COM4 at 1200"), com4.error());
            return 1;
        }
        const ScanResult r = scanOnce(dir.path());
        const bool ok = r.error.isEmpty() && r.found && r.port == QLatin1String("COM4") &&
                        r.rate == QLatin1String("1200");
        report(
            QStringLiteral("6c"), QStringLiteral("Search, module on COM4 at 1200 baud, ms"),
            {.text = QStringLiteral("%1 (%2 probes; selected %3 at %4)")
                         .arg(r.ms, 0, 'f', 1)
                         .arg(r.ends)
                         .arg(r.port, r.rate),
             .target = QStringLiteral("(design: 300 + 3x10 + 1850+10 + 1000+10 + reply 33 + 100..200 + 300 = "
                                      "3633..3733)"),
             .failure = ok ? QString() : r.error + QStringLiteral(" (COM4 at 1200 not selected)")});
    }
    return 0;
}

} // namespace bench

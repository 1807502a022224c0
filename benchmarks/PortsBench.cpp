// GetComPortList over ports 1..100 with two simulated modules present.

#include "Bench.h"

#include "SimProcess.h"
#include "serial/cComm.h"

#include <QFile>

namespace bench
{

// Times repeated GetComPortList calls against a temporary port directory holding two simulated
// modules, and reports the samples as row 5a. Only the call itself is timed; the list is checked
// afterwards, and one wrong list fails the whole row. A module that is not ready ends the run with
// a failed row and status 1.
int runPorts(const Args &a)
{
    const int runs = samplesFor(QStringLiteral("5a"), a.intValue(QStringLiteral("--runs"), 20));
    Environment env;
    QTemporaryDir dir;
    SimProcess com3({}, QStringLiteral("COM3"), dir.path());
    SimProcess com7({}, QStringLiteral("COM7"), dir.path());
    const QString what = QStringLiteral("GetComPortList, ports 1..100, COM3+COM7 present, ms");
    if (!com3.isReady() || !com7.isReady()) {
        failed(QStringLiteral("5a"), what, com3.error() + com7.error());
        return 1;
    }
    qputenv("TQ84_PORT_DIR", QFile::encodeName(dir.path()));

    cComm comm;
    QVector<double> times;
    bool listOk = true;
    for (int i = 0; i < runs; ++i) {
        QVector<int> list;
        const qint64 t0 = nowNs();
        const int n = comm.GetComPortList(list);
        times << nsToMs(nowNs() - t0);
        // Once false, listOk stays false. value(2) gives 0 past the end, so a list of just 3 and 7
        // passes, as does one padded with zeros.
        listOk = listOk && n == 2 && list.value(0) == 3 && list.value(1) == 7 && list.value(2) == 0;
    }
    report(QStringLiteral("5a"), what,
           {.samples = times, .decimals = 2, .failure = listOk ? QString() : QStringLiteral("a wrong list")});
    return 0;
}

} // namespace bench

// Start-up: from starting the program to the splash and to the main window.

#include "Bench.h"

#include "SimProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>

#include <algorithm>

namespace bench
{

// Starts the probe program again and again, reads the time stamps it prints, and turns them into
// rows 4a to 4f and a note on 4d. Each stamp is held against a start time taken here, so both
// sides must read the same monotonic clock. Nothing is reported until all runs have succeeded: one
// bad run drops the samples gathered so far and leaves a single failed row, 4a.
int runStartup(const Args &a)
{
    // Start-up is judged on medians: samplesFor keeps the runs to the least they take.
    const int runs = samplesFor(QStringLiteral("4c"), a.intValue(QStringLiteral("--runs"), 11));
    Environment env;
    const QString probe = QCoreApplication::applicationDirPath() + QStringLiteral("/tq84-startup-probe");
    // The main window enumerates ports at load: give it a module, as on a bench.
    SimProcess sim;
    if (!sim.isReady() || !QFile::exists(probe)) {
        failed(QStringLiteral("4a"), QStringLiteral("Start-up"), sim.error() + QStringLiteral(" ") + probe);
        return 1;
    }
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert(QStringLiteral("TQ84_PORT_DIR"), sim.portDir());
    pe.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    // Each complete run appends one entry to each of these, so an index means the same run in all
    // of them; toSplashGone alone may be shorter.
    QVector<double> toApp, toSplash, toMain, splashToMain, toSplashGone, splashToMainWait;
    QVector<qint64> splashToMainFaults; // pages read from disk: a stall the run queue does not show
    QString failure;
    for (int i = 0; i < runs; ++i) {
        QProcess p;
        p.setProcessEnvironment(pe);
        // The probe's stderr passes through to the console, which leaves its stdout for the
        // parsing below.
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Taken before start(), so creating the process counts towards the figures.
        const qint64 t0 = nowNs();
        p.start(probe, {});
        // The probe closes its windows 800 ms after frmMain shows, so a good run ends by itself
        // well within this limit.
        if (!p.waitForFinished(15000)) {
            p.kill();
            p.waitForFinished(3000);
            failure = QStringLiteral("the program did not end by itself");
            break;
        }
        QMap<QString, qint64> at;
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            // "probe wait:shown frmMain 1234" has four fields and is stored as "wait:shown
            // frmMain" = 1234. Other output is skipped.
            if (f.size() == 4 && f[0] == "probe") {
                const QString k = QString::fromLatin1(f[1] + ' ' + f[2]);
                // The first stamp wins: a window shown a second time does not move its figure.
                if (!at.contains(k))
                    at[k] = f[3].toLongLong();
            }
        }
        if (!at.contains(QStringLiteral("shown frmSplash")) ||
            !at.contains(QStringLiteral("shown frmMain"))) {
            failure = QStringLiteral("a window was not shown");
            break;
        }
        toApp << nsToMs(at[QStringLiteral("app QApplication")] - t0);
        toSplash << nsToMs(at[QStringLiteral("shown frmSplash")] - t0);
        toMain << nsToMs(at[QStringLiteral("shown frmMain")] - t0);
        splashToMain << nsToMs(at[QStringLiteral("shown frmMain")] - at[QStringLiteral("shown frmSplash")]);
        // The waits are running totals for the thread, so the stretch between the windows is their
        // difference: 2 000 000 ns at the splash and 5 000 000 ns at the main window give 3 ms. An
        // unknown total yields -1, and a single -1 makes report() judge 4d on the plain samples.
        const qint64 w0 = at.value(QStringLiteral("wait:shown frmSplash"), -1),
                     w1 = at.value(QStringLiteral("wait:shown frmMain"), -1);
        splashToMainWait << (w0 >= 0 && w1 >= w0 ? nsToMs(w1 - w0) : -1);
        splashToMainFaults << at.value(QStringLiteral("faults:shown frmMain"), -1) -
                                  at.value(QStringLiteral("faults:shown frmSplash"), 0);
        if (at.contains(QStringLiteral("hidden frmSplash")))
            toSplashGone << nsToMs(at[QStringLiteral("hidden frmSplash")] - t0);
    }
    if (!failure.isEmpty()) {
        failed(QStringLiteral("4a"), QStringLiteral("Start-up"), failure);
        return 1;
    }
    report(QStringLiteral("4a"), QStringLiteral("Start-up: process start -> QApplication, ms"),
           {.samples = toApp, .target = QStringLiteral("(loader and Qt)")});
    report(QStringLiteral("4b"), QStringLiteral("Start-up: process start -> splash shown, ms"),
           {.samples = toSplash});
    report(QStringLiteral("4c"), QStringLiteral("Start-up: process start -> main window shown, ms"),
           {.samples = toMain});
    // Every sample must hold: the shortest as measured against 1450, the longest less its wait
    // against 1550. A run of 1570 ms with 30 ms of waiting counts as 1540 against the upper bound
    // and passes.
    report(QStringLiteral("4d"), QStringLiteral("Start-up: splash shown -> main window shown, ms"),
           {.samples = splashToMain,
            .target = QStringLiteral("(15 ticks of 100 ms)"),
            .waited = splashToMainWait});
    report(QStringLiteral("4e"), QStringLiteral("Start-up: process start -> splash closed, ms"),
           {.samples = toSplashGone, .target = QStringLiteral("(about 2 000)")});
    // The machine's share of 4d, where the kernel keeps it.
    if (!splashToMainWait.contains(-1)) {
        report(
            QStringLiteral("4f"),
            QStringLiteral("Start-up: of 4d, the window's thread waiting for a CPU, ms"),
            {.samples = splashToMainWait, .decimals = 2, .target = QStringLiteral("(the machine's share)")});
        // An index rather than a value, since the wait and the page count of that same run are
        // looked up with it.
        const qsizetype slowest =
            std::max_element(splashToMain.cbegin(), splashToMain.cend()) - splashToMain.cbegin();
        note(QStringLiteral("4d"),
             QStringLiteral(
                 "4d's slowest run: %1 ms, of which %2 ms waiting for a CPU; %3 pages read from disk "
                 "meanwhile (the fastest run: %4)")
                 .arg(splashToMain.value(slowest), 0, 'f', 1)
                 .arg(splashToMainWait.value(slowest), 0, 'f', 1)
                 .arg(splashToMainFaults.value(slowest))
                 .arg(splashToMainFaults.value(std::min_element(splashToMain.cbegin(), splashToMain.cend()) -
                                               splashToMain.cbegin())));
    }
    return 0;
}

} // namespace bench

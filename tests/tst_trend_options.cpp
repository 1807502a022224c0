// tq84-trend takes the line options by tq84ctl's rules: the same text refused
// with the same words, before either program opens a port or a window.

#include <QProcess>
#include <QtTest>

#include "CtlRun.h"

namespace
{

// What a program said on standard error after its own name.
QString said(const QString &err, const QString &program)
{
    // With the colon and space in the prefix, "tq84-trend: --baud ..." comes back as "--baud ...",
    // so texts from two programs compare without their names.
    const QString prefix = program + QStringLiteral(": ");
    for (const QString &line : err.split(u'\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    // A null string when no line starts with the prefix; empty on both sides would compare equal.
    return {};
}

} // namespace

class TestTrendOptions : public QObject
{
    Q_OBJECT
private slots:
    void refusedAsByTq84ctl_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("names");
        QTest::newRow("baud word") << QStringList{"--baud", "fast"} << "--baud";
        QTest::newRow("baud no serial rate") << QStringList{"--baud", "12"} << "--baud";
        QTest::newRow("parity mark") << QStringList{"--parity", "mark"} << "--parity";
        QTest::newRow("stop 1.5") << QStringList{"--stop", "1.5"} << "--stop 2";
        QTest::newRow("stop 3") << QStringList{"--stop", "3"} << "--stop";
        QTest::newRow("timeout 0") << QStringList{"--timeout", "0"} << "--timeout";
        // Modbus station addresses end at 247, so this is the first value past the range.
        QTest::newRow("station 248") << QStringList{"--station", "248"} << "--station";
    }
    void refusedAsByTq84ctl()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, names);
        // Both programs get the same port, so a refusal cannot come from a missing one.
        const QStringList port{"--port", "COM4"};

        QProcess trend;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Qt's offscreen platform needs no display, so the test also runs on a headless machine.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        trend.setProcessEnvironment(env);
        trend.start(qEnvironmentVariable("TQ84_TREND"), port + options);
        // Also false when the program could not be started, as with TQ84_TREND unset.
        QVERIFY(trend.waitForFinished(30000));
        QCOMPARE(trend.exitCode(), 1);
        const QString fromTrend = said(QString::fromLocal8Bit(trend.readAllStandardError()), "tq84-trend");

        const CtlResult ctl = RunCtl(port + options + QStringList{"temps"});
        QCOMPARE(ctl.code, 1);
        const QString fromCtl = said(ctl.err, "tq84ctl");

        // Checked before the comparison: names is never empty, so two silent programs fail here
        // instead of passing as equal.
        QVERIFY2(fromTrend.contains(names), qPrintable(fromTrend));
        QCOMPARE(fromTrend, fromCtl);
    }
};

QTEST_MAIN(TestTrendOptions)
#include "tst_trend_options.moc"

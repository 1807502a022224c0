// The windows where there is no display to open: one line and status 1, not
// Qt's abort. Run as processes, as a user over ssh would meet them.

#include <QtTest>

#include <QFile>
#include <QProcess>

class TestNoDisplay : public QObject
{
    Q_OBJECT

    // An X display number no server listens on.
    static QString deadDisplay()
    {
        for (int n = 917; n < 1000; ++n)
            if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                return QStringLiteral(":%1").arg(n);
        return {};
    }

private slots:
    void oneLine_data()
    {
        QTest::addColumn<QString>("program"); // environment variable with its path
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<QString>("says");
        const QString dead = deadDisplay();
        QVERIFY(!dead.isEmpty());
        for (const char *program : {"TQ84_APP", "TQ84_TREND"}) {
            const QString p = QLatin1String(program);
            QTest::addRow("%s unset", program) << p << "" << "" << "neither DISPLAY nor WAYLAND_DISPLAY is set";
            QTest::addRow("%s no X server", program)
                << p << dead << "" << QStringLiteral("no display server answers at DISPLAY=%1").arg(dead);
            QTest::addRow("%s no Wayland server", program)
                << p << "" << "tq84-no-such-wayland" << "no display server answers at WAYLAND_DISPLAY=tq84-no-such-wayland";
        }
    }
    void oneLine()
    {
        QFETCH(QString, program);
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(QString, says);
        const QString path = qEnvironmentVariable(program.toLatin1().constData());
        QVERIFY2(!path.isEmpty(), qPrintable(program + " is not set"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        if (!wayland.isEmpty())
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), wayland);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(path, {});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        const QString name = QFileInfo(path).fileName();
        QVERIFY2(err.startsWith(name + QStringLiteral(": no display: ") + says), qPrintable(err));
        QCOMPARE(err.count(u'\n'), 1);
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNoDisplay)
#include "tst_nodisplay.moc"

#include "app/CommandLine.h"

#include <QtTest>

// The window's own options: answered before any display is needed, everything
// else left to Qt.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void infoOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("answer"); // "help", "version" or "" (start the window)
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("--version") << QStringList{"--version"} << "version";
        QTest::newRow("-v") << QStringList{"-v"} << "version";
        QTest::newRow("--help") << QStringList{"--help"} << "help";
        QTest::newRow("-h") << QStringList{"-h"} << "help";
        QTest::newRow("Qt's options") << QStringList{"-platform", "offscreen"} << "";
        QTest::newRow("after Qt's options")
            << QStringList{"-platform", "offscreen", "--version"} << "version";
        QTest::newRow("first wins") << QStringList{"--version", "--help"} << "version";
        QTest::newRow("not a prefix") << QStringList{"--versions", "-help"} << "";
    }
    void infoOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, answer);
        std::vector<QByteArray> storage{"tq84"};
        for (const QString &a : args)
            storage.push_back(a.toUtf8());
        std::vector<const char *> argv;
        for (const QByteArray &a : storage)
            argv.push_back(a.constData());

        const auto text = InfoOptionText(static_cast<int>(argv.size()), argv.data());
        if (answer.isEmpty()) {
            QVERIFY(!text);
        } else if (answer == "version") {
            QVERIFY(text);
            QCOMPARE(QString::fromStdString(*text), QStringLiteral("tq84 " TQ84_VERSION "\n"));
        } else {
            QVERIFY(text);
            QVERIFY(QString::fromStdString(*text).startsWith("Usage: tq84 "));
        }
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"

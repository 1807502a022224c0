// OpenUrl: which targets reach the desktop's opener. A program of its own, so
// its functions can be named on the command line like any test's.

#include "app/ModOpenFile.h"

#include <QtTest>

namespace
{
struct OpenCall {
    QString target;
    QString directory;
    int showCommand;
};
} // namespace

class TestOpenUrl : public QObject
{
    Q_OBJECT
    QList<OpenCall> m_opened;

private slots:
    void init()
    {
        m_opened.clear();
        SetUrlOpener([this](const QString &t, const QString &d, int show) { m_opened.append({t, d, show}); });
    }
    void cleanup() { SetUrlOpener({}); }

    void onlyWebAddressesReachTheDesktop_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://www.example.com" << true;
        QTest::newRow("https with path") << "https://tq84.example.org/download?v=1" << true;
        QTest::newRow("upper-case scheme") << "HTTP://WWW.EXAMPLE.COM" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("mail") << "mailto:sales@example.com" << false;
        QTest::newRow("no scheme") << "www.example.com" << false;
        QTest::newRow("no host") << "http://" << false;
        QTest::newRow("windows program") << "C:\\Windows\\System32\\calc.exe" << false;
        QTest::newRow("unc share") << "\\\\server\\share\\setup.exe" << false;
        QTest::newRow("space inside") << "http://www.example.com/a b" << false;
    }

    void onlyWebAddressesReachTheDesktop()
    {
        QFETCH(QString, target);
        QFETCH(bool, opened);
        OpenUrl(target, QStringLiteral("C:\\"), 1);
        QCOMPARE(m_opened.size(), opened ? 1 : 0);
        if (opened) {
            QCOMPARE(m_opened[0].target, target);
            QCOMPARE(m_opened[0].directory, QStringLiteral("C:\\"));
            QCOMPARE(m_opened[0].showCommand, 1);
        }
    }
};

QTEST_MAIN(TestOpenUrl)
#include "tst_openurl.moc"

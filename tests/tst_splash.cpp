#include "app/Main.h"
#include "app/ModOpenFile.h"
#include "app/frmSplash.h"
#include "FakeSerialLib.h"
#include "support.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {
struct OpenCall {
    QString target;
    QString directory;
    int showCommand;
};

const QString kMakerUrl = QStringLiteral("https://tq84.example.org/");
} // namespace

class TestSplash : public QObject
{
    Q_OBJECT

    TempSettings m_settings;
    QList<QPointer<QWidget>> m_built; // what the splash built ahead
    QList<QPointer<QWidget>> m_mains; // what the splash brought up
    QList<OpenCall> m_opened;
    QPointer<frmSplash> m_splash;

    // Starts the program as main() does, with a plain main window and a recording opener.
    frmSplash *start()
    {
        Main();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *s = qobject_cast<frmSplash *>(w); s && s->isVisible())
                m_splash = s;
        return m_splash;
    }
    cTimer *timer() const { return m_splash->findChild<cTimer *>(QStringLiteral("Timer1")); }
    QLabel *label(const char *name) const { return m_splash->findChild<QLabel *>(QLatin1String(name)); }
    QGroupBox *frame() const { return m_splash->findChild<QGroupBox *>(QStringLiteral("Frame1")); }
    void tick(int n)
    {
        for (int i = 0; i < n; ++i)
            timer()->fire();
    }
    bool mainShown() const { return !m_mains.isEmpty() && m_mains.first() && m_mains.first()->isVisible(); }
    static int visibleWindows()
    {
        int n = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            n += w->isVisible();
        return n;
    }
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Runs the event loop as the program would, the action first; true when
    // the program ended by itself (its last window closed). Qt posts that quit
    // by the time the closed splash is deleted, so a sentinel posted once the
    // splash is gone comes behind it: no time limit decides. The guard only
    // ends a run whose splash never goes.
    bool programEnds(const std::function<void()> &action)
    {
        QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
        QObject context; // takes a sentinel left behind with it
        QTimer::singleShot(10000, &context, [] { QCoreApplication::exit(98); });
        std::function<void()> sentinel = [&] {
            if (m_splash)
                QMetaObject::invokeMethod(&context, sentinel, Qt::QueuedConnection);
            else
                QMetaObject::invokeMethod(
                    &context, [] { QCoreApplication::exit(99); }, Qt::QueuedConnection);
        };
        QTimer::singleShot(0, &context, [&] {
            action();
            sentinel();
        });
        const int rc = QCoreApplication::exec();
        return rc == 0 && lastClosed.count() == 1;
    }

private slots:
    void initTestCase()
    {
        QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::applicationName(),
                  QCoreApplication::applicationName())
            .setValue(QStringLiteral("Config/MakerUrl"), kMakerUrl);
        QCOMPARE(MakerUrl(), kMakerUrl);
    }

    // Starts the program again with another main window.
    void restartWith(MainWindowFactory factory)
    {
        m_splash->close();
        flushDeletes();
        SetMainWindowFactory(std::move(factory));
        QVERIFY(start());
        timer()->setInterval(24 * 3600 * 1000);
    }

    void init()
    {
        m_built.clear();
        m_mains.clear();
        m_opened.clear();
        SetMainWindowFactory({[this] {
                                  auto *w = new QWidget;
                                  w->setAttribute(Qt::WA_DeleteOnClose);
                                  m_built << w;
                                  return w;
                              },
                              [this](QWidget *w) {
                                  m_mains << w;
                                  w->show();
                              }});
        SetUrlOpener([this](const QString &t, const QString &d, int show) { m_opened.append({t, d, show}); });
        QVERIFY(start());
        QCOMPARE(timer()->interval(), 100);
        // Only fire() advances the count, however long a test lets events run.
        timer()->setInterval(24 * 3600 * 1000);
    }

    void cleanup()
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            w->close();
        flushDeletes();
        SetMainWindowFactory({});
        SetUrlOpener({});
    }

    void loadShowsProductLineAndLinkOnThePicture()
    {
        QCOMPARE(label("Label1")->text(), QStringLiteral("TQ84 温度变送模块调试软件 Halvorn V1.0"));
        QCOMPARE(frame()->title(), QStringLiteral("版权信息"));
        QLabel *url = label("labURL");
        QCOMPARE(url->text(), kMakerUrl);
        QCOMPARE(url->geometry().right(), 489); // right edge kept while sized to the text
        QCOMPARE(url->width(), url->sizeHint().width());
        QCOMPARE(url->palette().color(QPalette::WindowText), QColor(Qt::black));

        QCOMPARE(m_splash->size(), QSize(801, 712));
        QVERIFY(m_splash->windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(m_splash->windowType(), Qt::Tool);
        QCOMPARE(m_splash->geometry().center(), m_splash->screen()->availableGeometry().center());

        // The picture comes from the library's resources: dark blue, not the plain window colour.
        const QImage shot = m_splash->grab().toImage();
        const QColor corner = shot.pixelColor(20, 20);
        QVERIFY2(corner.blue() > 2 * corner.red(), qPrintable(corner.name()));
    }

    void showingStartsTheCount()
    {
        QVERIFY(SplashActive);
        QVERIFY(timer()->isEnabled());
        QCOMPARE(m_splash->SplashTicks(), 0);
    }

    void mainWindowAtFifteenSplashClosesAtTwenty()
    {
        tick(1);
        QCOMPARE(m_built.size(), 1); // built ahead, hidden
        QVERIFY(!m_built.first()->isVisible());
        tick(13);
        QVERIFY(m_mains.isEmpty());
        QCOMPARE(m_built.size(), 1);
        QVERIFY(SplashActive);

        tick(1);
        QVERIFY(mainShown());
        QCOMPARE(m_mains.size(), 1);
        QCOMPARE(m_mains.first(), m_built.first());
        QVERIFY(!SplashActive);
        QVERIFY(m_splash->isVisible());

        tick(4);
        QVERIFY(m_splash->isVisible());
        QVERIFY(timer()->isEnabled());

        tick(1);
        QVERIFY(!m_splash->isVisible());
        QVERIFY(!timer()->isEnabled());
        QCOMPARE(m_splash->SplashTicks(), 0);
        QCOMPARE(m_mains.size(), 1);
        flushDeletes();
        QVERIFY(!m_splash);
        QVERIFY(mainShown());
        QCOMPARE(visibleWindows(), 1);
    }

    void clickOnWindow_data()
    {
        QTest::addColumn<int>("ticks");
        QTest::addColumn<bool>("mainExpected");
        QTest::newRow("at once") << 0 << false;
        QTest::newRow("at 1 s") << 10 << false;
        QTest::newRow("tick 14") << 14 << false;
        QTest::newRow("after the main window") << 17 << true;
    }

    void clickOnWindow()
    {
        QFETCH(int, ticks);
        QFETCH(bool, mainExpected);
        tick(ticks);
        QPointer<cTimer> t = timer();
        const bool ended =
            programEnds([this] { QTest::mouseClick(m_splash, Qt::LeftButton, {}, QPoint(400, 300)); });

        QVERIFY(!m_splash);
        QVERIFY(!t); // gone with the splash: no tick can bring up the main window later
        QCOMPARE(mainShown(), mainExpected);
        QCOMPARE(m_mains.size(), mainExpected ? 1 : 0);
        QCOMPARE(m_built.size(), ticks > 0 ? 1 : 0);
        if (!mainExpected) // the window built ahead went with the splash
            QVERIFY(m_built.isEmpty() || !m_built.first());
        QCOMPARE(ended, !mainExpected);
        QCOMPARE(visibleWindows(), mainExpected ? 1 : 0);
    }

    void clickOnFrameKeepsSplash()
    {
        tick(3);
        QTest::mouseClick(frame(), Qt::LeftButton, {}, QPoint(700, 30));
        QTest::mouseClick(label("Label1"), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(m_splash->isVisible());
        QVERIFY(timer()->isEnabled());
        QVERIFY(m_opened.isEmpty());
    }

    void linkClickOpensAddressAndTicksGoOn()
    {
        tick(5);
        QTest::mouseClick(label("labURL"), Qt::LeftButton, {}, QPoint(3, 3));
        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(m_opened[0].target, kMakerUrl);
        QCOMPARE(m_opened[0].directory, QString());
        QCOMPARE(m_opened[0].showCommand, 4);

        QVERIFY(m_splash->isVisible());
        QVERIFY(timer()->isEnabled());
        QCOMPARE(m_splash->SplashTicks(), 5);
        tick(10);
        QVERIFY(mainShown());
    }

    void linkRightClickDoesNothing()
    {
        QTest::mouseClick(label("labURL"), Qt::RightButton, {}, QPoint(3, 3));
        QVERIFY(m_opened.isEmpty());
        QVERIFY(m_splash->isVisible());
    }

    void hoverColours()
    {
        QVERIFY(QTest::qWaitForWindowExposed(m_splash));
        QLabel *url = label("labURL");
        auto colour = [url] { return url->palette().color(QPalette::WindowText); };

        // Moves go through the window, which picks the control under the pointer.
        QWindow *window = m_splash->windowHandle();
        auto moveOver = [this, window](QWidget *w, QPoint at) { QTest::mouseMove(window, w->mapTo(m_splash, at)); };

        moveOver(url, QPoint(5, 5));
        QCOMPARE(colour(), QColor(Qt::blue));
        moveOver(frame(), QPoint(700, 40));
        QCOMPARE(colour(), QColor(Qt::black));
        moveOver(url, QPoint(url->width() - 2, url->height() - 2));
        QCOMPARE(colour(), QColor(Qt::blue));
        // The product line belongs to the frame's surface.
        moveOver(label("Label1"), QPoint(5, 5));
        QCOMPARE(colour(), QColor(Qt::black));
        moveOver(url, QPoint(5, 5));
        moveOver(m_splash, QPoint(400, 300)); // the picture: the link keeps its colour
        QCOMPARE(colour(), QColor(Qt::blue));
    }

    void activation_data()
    {
        QTest::addColumn<int>("ticks");
        QTest::addColumn<bool>("running");
        QTest::newRow("waiting") << 7 << true;
        QTest::newRow("tick 14") << 14 << true;
        QTest::newRow("main window shown") << 15 << false;
        QTest::newRow("tick 18") << 18 << false;
    }

    // Activation sets the timer to SplashActive: once the main window is up a
    // re-activated splash stops and stays until clicked.
    void activation()
    {
        QFETCH(int, ticks);
        QFETCH(bool, running);
        tick(ticks);
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(m_splash, &activate);
        QCOMPARE(timer()->isEnabled(), running);
        QVERIFY(m_splash->isVisible());
        QCOMPARE(m_splash->SplashTicks(), ticks);
    }

    // The window manager activates the splash some time after its first
    // showing: that must not restart the period and put the countdown back.
    // A timer started with the period tells: the splash ticks before it, a
    // restarted period only after it.
    void activationKeepsThePeriod()
    {
        timer()->setInterval(1000); // restarts the period now
        QTimer reference;
        reference.setTimerType(Qt::PreciseTimer);
        reference.setSingleShot(true);
        int ticksAtReference = -1;
        connect(&reference, &QTimer::timeout, this, [&] { ticksAtReference = m_splash->SplashTicks(); });
        reference.start(1000);
        QTest::qWait(100);
        if (m_splash->SplashTicks() != 0)
            QSKIP("the period ran out before the activation");
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(m_splash, &activate);
        QTRY_VERIFY_WITH_TIMEOUT(ticksAtReference >= 0, 10000);
        QCOMPARE(ticksAtReference, 1);
    }

    // The real main window, built during the countdown and loaded only when it
    // is brought up.
    void realMainWindow_data()
    {
        QTest::addColumn<int>("ticks");
        QTest::addColumn<bool>("click");
        QTest::addColumn<bool>("withPort");
        // Without a port a load would also show its box.
        QTest::newRow("clicked at 1 s") << 10 << true << false;
        QTest::newRow("tick 15") << 15 << false << true;
        QTest::newRow("tick 15, no port") << 15 << false << false;
    }

    void realMainWindow()
    {
        QFETCH(int, ticks);
        QFETCH(bool, click);
        QFETCH(bool, withPort);
        FakeSerialLib lib;
        if (withPort)
            lib.openable = {1};
        MsgBoxRecorder boxes;
        restartWith(FrmMainFactory(&lib));
        auto frmMains = [] {
            QList<frmMain *> out;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *m = qobject_cast<frmMain *>(w))
                    out << m;
            return out;
        };
        // The window must not outlive the library it was given.
        const auto closeMain = qScopeGuard([&] {
            for (frmMain *m : frmMains())
                m->close();
            flushDeletes();
        });

        tick(ticks);
        if (click) {
            QCOMPARE(frmMains().size(), 1); // built ahead
            const bool ended =
                programEnds([this] { QTest::mouseClick(m_splash, Qt::LeftButton, {}, QPoint(400, 300)); });
            QVERIFY(ended);
            QVERIFY(frmMains().isEmpty());
            QVERIFY(lib.calls.isEmpty()); // not one port tried
            QVERIFY(boxes.calls.isEmpty());
            return;
        }
        QCOMPARE(frmMains().size(), 1);
        frmMain *w = frmMains().first();
        QVERIFY(w->isVisible());
        QVERIFY(w->IsLoaded());
        QCOMPARE(lib.callsOf(QStringLiteral("open(")).size(), 100);
        QCOMPARE(w->findChild<QComboBox *>(QStringLiteral("ComboPort"))->count(), withPort ? 1 : 0);
        QCOMPARE(boxes.texts(), withPort ? QStringList() : QStringList{QStringLiteral("未发现串口!")});
    }

    // A user without a port (not yet in dialout) meets the main window's box
    // while the splash goes on ticking: the splash closes and is deleted under
    // the open box, which must stay, and its own tick must not run on.
    void noPortBoxOutlivesTheSplash()
    {
        FakeSerialLib lib; // no port opens
        restartWith(FrmMainFactory(&lib));
        const MsgBoxHandler recorder = SetMsgBoxHandler({}); // the real, modal box
        const auto restore = qScopeGuard([&] {
            SetMsgBoxHandler(recorder);
            for (QWidget *w : QApplication::topLevelWidgets())
                if (qobject_cast<frmMain *>(w))
                    w->close();
            flushDeletes();
        });
        const QPointer<cTimer> t = timer();
        tick(14);
        // As on a desktop: the splash is the active window the box would sit on.
        m_splash->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_splash));
        QString boxText;
        bool boxStayed = false;
        QTimer::singleShot(0, [&] {
            QPointer<QMessageBox> box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            boxText = box->text();
            for (int i = 16; i <= 20; ++i)
                t->fire(); // the splash closes at 20
            flushDeletes();
            boxStayed = box && box->isVisible();
            if (box)
                box->accept();
        });
        t->fire(); // 15: the main window comes up and loads
        QCOMPARE(boxText, QStringLiteral("未发现串口!"));
        QVERIFY(boxStayed);
        QVERIFY(!m_splash);
        QVERIFY(!t);
        int shown = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            shown += qobject_cast<frmMain *>(w) && w->isVisible();
        QCOMPARE(shown, 1);
    }
};

QTEST_MAIN(TestSplash)
#include "tst_splash.moc"

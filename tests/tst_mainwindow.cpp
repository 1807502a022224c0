#include "serial/cComm.h"
#include "FakeSerialLib.h"
#include "support.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QtTest>
#include <memory>

namespace
{
template <class T> T *ctl(QWidget *w, const char *name)
{
    T *p = w->findChild<T *>(QString::fromLatin1(name));
    if (!p)
        qFatal("no control %s", name);
    return p;
}

QComboBox *combo(QWidget *w, const char *name)
{
    return ctl<QComboBox>(w, name);
}
QPushButton *button(QWidget *w, const char *name)
{
    return ctl<QPushButton>(w, name);
}
QLineEdit *edit(QWidget *w, const char *name)
{
    return ctl<QLineEdit>(w, name);
}
QPlainTextEdit *monitor(QWidget *w)
{
    return ctl<QPlainTextEdit>(w, "txtMonitor");
}

QString iniPath(const TempSettings &ts)
{
    const QString app = QCoreApplication::applicationName();
    return ts.path() + QLatin1Char('/') + app + QLatin1Char('/') + app + QStringLiteral(".ini");
}

// Writes the settings file as a technician's editor would leave it.
void writeIni(const TempSettings &ts, const QByteArray &configLines)
{
    const QString path = iniPath(ts);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[Config]\n" + configLines);
}

const QString kInitialMonitor = QStringLiteral("本软件不支持43000波特率\n自动查找功能只能接一个设备\n"
                                               "8种热电偶类型可选择，\n正负温测量，温度精确到一位小数点\n");

// A machine with the given openable ports, its own settings folder, and no modal boxes.
struct Bench {
    explicit Bench(QSet<int> ports) { lib.openable = std::move(ports); }
    std::unique_ptr<frmMain> window() { return std::make_unique<frmMain>(&lib); }
    TempSettings settings;
    FakeSerialLib lib;
    MsgBoxRecorder boxes;
};

void openWith(frmMain *w, int portPos, int baudPos, int stopPos = 0, int parityPos = 0)
{
    combo(w, "ComboPort")->setCurrentIndex(portPos);
    combo(w, "Combt")->setCurrentIndex(baudPos);
    combo(w, "StopBit")->setCurrentIndex(stopPos);
    combo(w, "Parity")->setCurrentIndex(parityPos);
    button(w, "cmdOpenPort")->click();
}

bool panelOpen(frmMain *w)
{
    return !combo(w, "ComboPort")->isEnabled() && !button(w, "cmdOpenPort")->isEnabled() &&
           button(w, "cmdClosePort")->isEnabled();
}

bool panelClosed(frmMain *w)
{
    return combo(w, "ComboPort")->isEnabled() && button(w, "cmdOpenPort")->isEnabled() &&
           !button(w, "cmdClosePort")->isEnabled();
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initialState();
    void windowIsFixedAndCentred();
    void everyControlFitsItsContainer();
    void firstRunListsPortsAndSelectsFirst();
    void rememberedAcrossRuns();
    void storedValues_data();
    void storedValues();
    void noPorts();
    void openPort_data();
    void openPort();
    void openWithoutBaudRate();
    void closePort();
    void unloadClosesThePort();
    void builtAheadLoadsOnlyWhenAsked();
    void baudGuard_data();
    void baudGuard();
    void setListIndex_data();
    void setListIndex();
    void clearMonitor();
    void appendMonitor();
    void msgBoxDefaultTitle();
};

void TestMainWindow::initialState()
{
    Bench b({1});
    auto w = b.window();
    for (int i = 1; i <= 8; ++i) {
        QCOMPARE(edit(w.get(), qPrintable(QStringLiteral("CH%1").arg(i)))->text(), QString());
        QCOMPARE(edit(w.get(), qPrintable(QStringLiteral("just%1").arg(i)))->text(), QStringLiteral("0"));
    }
    QCOMPARE(edit(w.get(), "Slaveaddr")->text(), QStringLiteral("0"));
    QCOMPARE(edit(w.get(), "fhGPRSaddr")->text(), QString());
    QCOMPARE(edit(w.get(), "random_ID")->text(), QString());

    QComboBox *type = combo(w.get(), "Array_type_CH1");
    QVERIFY(type->isEditable());
    QCOMPARE(type->currentIndex(), -1);
    QCOMPARE(type->currentText(), QStringLiteral("请选择"));
    QCOMPARE(type->count(), 2);
    for (const char *name : {"bt", "usart_stop", "usart_PS"}) {
        QVERIFY2(!combo(w.get(), name)->isEditable(), name);
        QCOMPARE(combo(w.get(), name)->currentIndex(), -1);
    }
    QCOMPARE(combo(w.get(), "StopBit")->currentText(), QStringLiteral("1"));
    QCOMPARE(combo(w.get(), "Parity")->currentText(), QStringLiteral("None"));

    w->show();
    QVERIFY(!button(w.get(), "Command1")->isVisible());
    QVERIFY(button(w.get(), "Command23")->isVisible());
    QCOMPARE(monitor(w.get())->toPlainText(), kInitialMonitor);

    QVERIFY(w->AllowMonitor);
    QCOMPARE(w->PendingRequest, 0);
    QVERIFY(!w->Timer1()->isEnabled());
    QCOMPARE(w->Timer1()->interval(), 300);
    QVERIFY(!w->timerPCComm()->isEnabled());
    QCOMPARE(w->timerPCComm()->interval(), 50);
    // The default maker address, upper-cased, as no setting names another.
    QCOMPARE(w->windowTitle(), QStringLiteral("TQ84 热电阻变送器 调试软件 HTTP://WWW.EXAMPLE.COM"));
    QVERIFY(panelClosed(w.get()));
    QVERIFY(b.boxes.calls.isEmpty());
}

void TestMainWindow::windowIsFixedAndCentred()
{
    Bench b({1});
    auto w = b.window();
    QCOMPARE(w->minimumSize(), w->maximumSize());
    const Qt::WindowFlags f = w->windowFlags();
    QVERIFY(!(f & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(f & Qt::WindowMaximizeButtonHint));
    QVERIFY(f & Qt::WindowCloseButtonHint);

    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->size(), w->minimumSize());
    // On the offscreen screen of 800 x 800, the 645 x 620 window leaves 155
    // across and 180 down, shared equally.
    QCOMPARE(w->screen()->availableGeometry(), QRect(0, 0, 800, 800));
    QCOMPARE(w->size(), QSize(645, 620));
    QCOMPARE(w->pos(), QPoint(77, 90));
}

// Nothing clipped: each visible control lies inside its frame or the window.
// The title label is wider than the window by design and centres its text.
void TestMainWindow::everyControlFitsItsContainer()
{
    Bench b({1});
    auto w = b.window();
    w->show();
    const QList<QWidget *> controls = w->findChildren<QWidget *>();
    int checked = 0;
    for (QWidget *c : controls) {
        if (c->parentWidget() != w.get() && !qobject_cast<QGroupBox *>(c->parentWidget()))
            continue;
        if (!c->isVisible() || c->objectName() == QLatin1String("Label5"))
            continue;
        ++checked;
        QVERIFY2(c->parentWidget()->rect().contains(c->geometry()), qPrintable(c->objectName()));
    }
    QCOMPARE(checked, 81); // all but the hidden search button and the title
    QLabel *title = ctl<QLabel>(w.get(), "Label5");
    QVERIFY(title->alignment() & Qt::AlignHCenter);
    QVERIFY(title->font().bold());
    QCOMPARE(title->palette().color(QPalette::WindowText), QColor(Qt::blue));
}

void TestMainWindow::firstRunListsPortsAndSelectsFirst()
{
    Bench b({1, 4});
    auto w = b.window();
    QComboBox *ports = combo(w.get(), "ComboPort");
    QCOMPARE(ports->count(), 2);
    QCOMPARE(ports->itemText(0), QStringLiteral("COM1"));
    QCOMPARE(ports->itemText(1), QStringLiteral("COM4"));
    QCOMPARE(ports->currentText(), QStringLiteral("COM1"));
    QCOMPARE(combo(w.get(), "Combt")->currentText(), QStringLiteral("300"));
    QVERIFY(b.boxes.calls.isEmpty());
    // The enumeration leaves no port open behind it.
    QVERIFY(b.lib.opened.isEmpty());
}

void TestMainWindow::rememberedAcrossRuns()
{
    Bench b({1, 4});
    {
        auto w = b.window();
        openWith(w.get(), 1, 5);
        QVERIFY(w->oComm()->PortOpen());
        QCOMPARE(w->oComm()->PortNumber(), 4);
    }
    QFile f(iniPath(b.settings));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray ini = f.readAll();
    QVERIFY2(ini.contains("[Config]") && ini.contains("ComPort=1") && ini.contains("Baudrate=5"),
             ini.constData());

    auto again = b.window();
    QCOMPARE(combo(again.get(), "ComboPort")->currentText(), QStringLiteral("COM4"));
    QCOMPARE(combo(again.get(), "Combt")->currentText(), QStringLiteral("9600"));
}

void TestMainWindow::storedValues_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<int>("portPos");
    QTest::addColumn<int>("baudPos");

    QTest::newRow("nothing stored") << QByteArray() << 0 << 0;
    QTest::newRow("second port, last rate") << QByteArray("ComPort=1\nBaudrate=11\n") << 1 << 11;
    QTest::newRow("port beyond the list") << QByteArray("ComPort=5\nBaudrate=2\n") << -1 << 2;
    QTest::newRow("port just past the list") << QByteArray("ComPort=2\n") << -1 << 0;
    QTest::newRow("negative") << QByteArray("ComPort=-1\nBaudrate=-1\n") << -1 << 0;
    QTest::newRow("text") << QByteArray("ComPort=abc\nBaudrate=fast\n") << -1 << 0;
    QTest::newRow("empty") << QByteArray("ComPort=\nBaudrate=\n") << -1 << 0;
    QTest::newRow("huge") << QByteArray("ComPort=99999999999\nBaudrate=4294967301\n") << -1 << 0;
    QTest::newRow("rate past the list") << QByteArray("Baudrate=12\n") << 0 << 0;
    QTest::newRow("list value") << QByteArray("ComPort=1, 2\nBaudrate=3, 4\n") << -1 << 0;
    QTest::newRow("padded") << QByteArray("ComPort=\" 1 \"\nBaudrate=\" 7\"\n") << 1 << 7;
}

void TestMainWindow::storedValues()
{
    QFETCH(QByteArray, lines);
    QFETCH(int, portPos);
    QFETCH(int, baudPos);
    Bench b({2, 3});
    writeIni(b.settings, lines);
    auto w = b.window();
    QCOMPARE(combo(w.get(), "ComboPort")->currentIndex(), portPos);
    QCOMPARE(combo(w.get(), "Combt")->currentIndex(), baudPos);
    QVERIFY(b.boxes.calls.isEmpty());
}

void TestMainWindow::noPorts()
{
    Bench b({});
    writeIni(b.settings, "Baudrate=5\n");
    auto w = b.window();
    QCOMPARE(b.boxes.calls.size(), 1);
    QCOMPARE(b.boxes.calls[0].text, QStringLiteral("未发现串口!"));
    QCOMPARE(b.boxes.calls[0].title, QStringLiteral("警告"));
    QVERIFY(b.boxes.calls[0].icon == MsgIcon::Information);
    QCOMPARE(combo(w.get(), "ComboPort")->count(), 0);
    QCOMPARE(combo(w.get(), "Combt")->currentText(), QStringLiteral("9600"));
    QVERIFY(panelClosed(w.get()));

    b.lib.calls.clear();
    button(w.get(), "cmdOpenPort")->click();
    QVERIFY(b.lib.calls.isEmpty());
    QCOMPARE(b.boxes.calls.size(), 1);
}

void TestMainWindow::openPort_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("baudPos");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("expectIoctl");

    // COM12 is the second entry; 19200 is code 13; two stop bits + even parity + 8 bits = 31.
    QTest::newRow("opens") << QString() << 6 << true << QStringList{QStringLiteral("ioctl(12,13,31)")};
    QTest::newRow("settings refused")
        << QStringLiteral("ioctl") << 6 << false << QStringList{QStringLiteral("ioctl(12,13,31)")};
    QTest::newRow("rate not in the table") << QString() << 8 << false << QStringList{};
}

void TestMainWindow::openPort()
{
    QFETCH(QString, failing);
    QFETCH(int, baudPos);
    QFETCH(bool, opens);
    QFETCH(QStringList, expectIoctl);
    Bench b({3, 12});
    auto w = b.window();
    QVERIFY(button(w.get(), "Command1")->isEnabled());
    if (!failing.isEmpty())
        b.lib.failing[failing] = -1;
    b.lib.calls.clear();

    openWith(w.get(), 1, baudPos, 1, 2);
    QCOMPARE(b.lib.callsOf(QStringLiteral("ioctl")), expectIoctl);
    QCOMPARE(w->oComm()->PortOpen(), opens);
    QCOMPARE(b.lib.opened.contains(12), opens);
    QVERIFY(opens ? panelOpen(w.get()) : panelClosed(w.get()));
    QVERIFY(!button(w.get(), "Command1")->isEnabled());
    QVERIFY(b.boxes.calls.isEmpty()); // the result is not shown

    // Stored whether or not the port opened.
    const std::unique_ptr<QSettings> s = OpenSettings();
    QCOMPARE(s->value(QStringLiteral("Config/ComPort")).toString(), QStringLiteral("1"));
    QCOMPARE(s->value(QStringLiteral("Config/Baudrate")).toString(), QString::number(baudPos));
}

// With no rate chosen there is nothing to open the port at: say so, open nothing.
void TestMainWindow::openWithoutBaudRate()
{
    Bench b({1});
    auto w = b.window();
    combo(w.get(), "Combt")->setCurrentIndex(-1);
    b.lib.calls.clear();
    button(w.get(), "cmdOpenPort")->click();
    QCOMPARE(b.boxes.texts(), QStringList{QStringLiteral("请先选择波特率")});
    QVERIFY(b.lib.calls.isEmpty());
    QVERIFY(panelClosed(w.get()));
    QVERIFY(!OpenSettings()->contains(QStringLiteral("Config/Baudrate")));
}

void TestMainWindow::closePort()
{
    Bench b({7});
    auto w = b.window();
    openWith(w.get(), 0, 5);
    QVERIFY(panelOpen(w.get()));
    QVERIFY(w->timerPCComm()->isEnabled());

    button(w.get(), "cmdClosePort")->click();
    QVERIFY(!w->oComm()->PortOpen());
    QVERIFY(!b.lib.opened.contains(7));
    QVERIFY(panelClosed(w.get()));
    QVERIFY(button(w.get(), "Command1")->isEnabled());

    // And the panel opens again after a close.
    button(w.get(), "cmdOpenPort")->click();
    QVERIFY(panelOpen(w.get()));
}

void TestMainWindow::unloadClosesThePort()
{
    Bench b({2});
    {
        auto w = b.window();
        openWith(w.get(), 0, 5);
        QVERIFY(b.lib.opened.contains(2));
        w->show();
        QVERIFY(w->close());
        QVERIFY(!b.lib.opened.contains(2));
        QVERIFY(w->oComm() == nullptr);
        QVERIFY(!w->timerPCComm()->isEnabled());
        SetListIndex(combo(w.get(), "Combt"), 5);
        button(w.get(), "cmdOpenPort")->click(); // nothing left to open with
        QVERIFY(!b.lib.opened.contains(2));
    }
    {
        auto w = b.window();
        openWith(w.get(), 0, 5);
        QVERIFY(b.lib.opened.contains(2));
    }
    QVERIFY(!b.lib.opened.contains(2));
}

// The start-up builds the window during the splash and loads it at the 15th tick.
void TestMainWindow::builtAheadLoadsOnlyWhenAsked()
{
    Bench b({});
    {
        std::unique_ptr<frmMain> w(frmMain::CreateUnloaded(&b.lib));
        QVERIFY(!w->IsLoaded());
        QVERIFY(w->oComm() == nullptr);
        QVERIFY(b.lib.calls.isEmpty());
        QVERIFY(b.boxes.calls.isEmpty());

        w->Load();
        QVERIFY(w->IsLoaded());
        QVERIFY(w->oComm() != nullptr);
        QCOMPARE(b.lib.callsOf(QStringLiteral("open(")).size(), 100);
        QCOMPARE(b.boxes.texts(), QStringList{QStringLiteral("未发现串口!")});

        b.lib.calls.clear();
        w->Load(); // once only
        QVERIFY(b.lib.calls.isEmpty());
        QCOMPARE(b.boxes.calls.size(), 1);
    }
    b.lib.calls.clear();
    {
        std::unique_ptr<frmMain> w(frmMain::CreateUnloaded(&b.lib));
        QVERIFY(w->close());
        w->Load(); // a closed window stays unloaded
        QVERIFY(!w->IsLoaded());
    }
    QVERIFY(b.lib.calls.isEmpty());
    QCOMPARE(b.boxes.calls.size(), 1);
}

void TestMainWindow::baudGuard_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("from");
    QTest::newRow("user steps down onto 43000") << QStringLiteral("key down") << 7;
    QTest::newRow("user steps up onto 43000") << QStringLiteral("key up") << 9;
    QTest::newRow("set from code") << QStringLiteral("code") << 0;
    QTest::newRow("set through SetListIndex") << QStringLiteral("list index") << -1;
}

void TestMainWindow::baudGuard()
{
    QFETCH(QString, how);
    QFETCH(int, from);
    Bench b({1});
    auto w = b.window();
    QComboBox *bt = combo(w.get(), "bt");
    bt->setCurrentIndex(from);
    QSignalSpy changes(bt, &QComboBox::currentIndexChanged);
    if (how == QLatin1String("key down")) {
        w->show();
        QTest::keyClick(bt, Qt::Key_Down);
    } else if (how == QLatin1String("key up")) {
        w->show();
        QTest::keyClick(bt, Qt::Key_Up);
    } else if (how == QLatin1String("code")) {
        bt->setCurrentIndex(8);
    } else {
        QVERIFY(SetListIndex(bt, 8));
    }
    QCOMPARE(bt->currentIndex(), 5);
    QCOMPARE(bt->currentText(), QStringLiteral("9600"));
    QVERIFY(changes.size() >= 2); // passed through 8 on the way

    // Other positions are left alone.
    bt->setCurrentIndex(9);
    QCOMPARE(bt->currentText(), QStringLiteral("56000"));
}

void TestMainWindow::setListIndex_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("after");
    QTest::newRow("first") << 0 << true << 0;
    QTest::newRow("last") << 2 << true << 2;
    QTest::newRow("none") << -1 << true << -1;
    QTest::newRow("one past the end") << 3 << false << 1;
    QTest::newRow("far past the end") << 65535 << false << 1;
    QTest::newRow("below none") << -2 << false << 1;
}

void TestMainWindow::setListIndex()
{
    QFETCH(int, index);
    QFETCH(bool, accepted);
    QFETCH(int, after);
    QComboBox box;
    box.addItems({QStringLiteral("NONE"), QStringLiteral("ODD"), QStringLiteral("EVEN")});
    box.setCurrentIndex(1);
    QSignalSpy changes(&box, &QComboBox::currentIndexChanged);
    QCOMPARE(SetListIndex(&box, index), accepted);
    QCOMPARE(box.currentIndex(), after);
    QCOMPARE(changes.size(), after != 1 ? 1 : 0);
    QVERIFY(!SetListIndex(nullptr, 0));
}

void TestMainWindow::clearMonitor()
{
    Bench b({1});
    auto w = b.window();
    w->AppendMonitor(QStringLiteral("发送: \r\n01 03 00 28 00 01 04 02"));
    button(w.get(), "Command23")->click();
    QCOMPARE(monitor(w.get())->toPlainText(), QStringLiteral(" "));
    w->AppendMonitor(QStringLiteral("x"));
    QCOMPARE(monitor(w.get())->toPlainText(), QStringLiteral(" x\n"));
}

void TestMainWindow::appendMonitor()
{
    Bench b({1});
    auto w = b.window();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QPlainTextEdit *box = monitor(w.get());

    // The caret sits elsewhere (the user clicked into the text); appending still goes to the end.
    QTextCursor start(box->document());
    box->setTextCursor(start);
    w->AppendMonitor(QStringLiteral("发送: \r\n01 03 00 28 00 01 04 02"));
    QCOMPARE(box->toPlainText(), kInitialMonitor + QStringLiteral("发送: \n01 03 00 28 00 01 04 02\n"));
    QVERIFY(box->textCursor().atEnd());

    for (int i = 0; i < 200; ++i)
        w->AppendMonitor(
            QStringLiteral("接收: \r\n01 03 02 00 %1").arg(i, 2, 16, QLatin1Char('0')).toUpper());
    QVERIFY(box->textCursor().atEnd());
    const QStringList lines = box->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 4 + 2 + 400 + 1);
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("01 03 02 00 C7"));
    QScrollBar *bar = box->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
}

void TestMainWindow::msgBoxDefaultTitle()
{
    MsgBoxRecorder boxes;
    MsgBox(QStringLiteral("串口未打开!"));
    MsgBox(QStringLiteral("x"), MsgIcon::Critical, QStringLiteral("警告"));
    QCOMPARE(boxes.calls.size(), 2);
    QCOMPARE(boxes.calls[0].title, QGuiApplication::applicationDisplayName());
    QVERIFY(!boxes.calls[0].title.isEmpty());
    QVERIFY(boxes.calls[0].icon == MsgIcon::Information);
    QCOMPARE(boxes.calls[1].title, QStringLiteral("警告"));
    QVERIFY(boxes.calls[1].icon == MsgIcon::Critical);
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"

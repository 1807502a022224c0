#include "app/frmSplash.h"

#include "app/AppSetup.h"
#include "app/Main.h"
#include "app/ModOpenFile.h"
#include "platform/Platform.h"
#include "ui_frmSplash.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include <algorithm>

namespace {
constexpr int kBuildMainAtTick = 1;
constexpr int kShowMainAtTick = 15;
constexpr int kCloseAtTick = 20;

const QString kPicture = QStringLiteral(":/tq84/splash.png");

MainWindowFactory orDefault(MainWindowFactory f)
{
    if (!f.build && !f.bringUp)
        return FrmMainFactory();
    return f;
}

bool isLeftButton(const QEvent *e)
{
    return static_cast<const QMouseEvent *>(e)->button() == Qt::LeftButton;
}
} // namespace

frmSplash::frmSplash(MainWindowFactory createMain, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::frmSplash>()), Timer1(new cTimer(this)),
      m_createMain(orDefault(std::move(createMain)))
{
    ui->setupUi(this);
    // A tool window keeps the splash off the taskbar. Qt drops quit-on-close for
    // tool windows, but closing the splash before the main window is up must end
    // the program.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_QuitOnClose, true);
    setAttribute(Qt::WA_DeleteOnClose);

    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    connect(Timer1, &cTimer::Timer, this, &frmSplash::Timer1_Timer);

    // Moving over the frame resets the link colour, so the frame must see
    // moves; the product line lets them through to it.
    ui->Frame1->setMouseTracking(true);
    ui->labURL->setMouseTracking(true);
    ui->Label1->setAttribute(Qt::WA_TransparentForMouseEvents);
    ui->labURL->setCursor(Qt::PointingHandCursor);
    ui->Frame1->installEventFilter(this);
    ui->labURL->installEventFilter(this);

    LoadAppResources();

    Form_Load();
}

frmSplash::~frmSplash()
{
    dropUnshownMain();
}

void frmSplash::Form_Load()
{
    Timer1->stop();
    ui->Label1->setText(tr("TQ84 温度变送模块调试软件 Halvorn") + QStringLiteral(" ") + QStringLiteral("V1.0"));

    ui->labURL->setText(MakerUrl());
    setLinkColour(Qt::black);

    if (const QScreen *s = screen()) {
        QRect r = rect();
        r.moveCenter(s->availableGeometry().center());
        move(r.topLeft());
    }
}

void frmSplash::placeTexts()
{
    // The first text measured loads the font database, the dearest step of the
    // start-up: done once the count has started, it no longer puts the main
    // window back, and it is still done before the first paint.
    ui->Frame1->setTitle(tr("版权信息"));
    // Sized to its text, growing leftwards from the right edge the layout gives it.
    QLabel *url = ui->labURL;
    const int right = url->geometry().right();
    url->adjustSize();
    url->move(std::max(0, right + 1 - url->width()), url->y());
}

void frmSplash::Form_Activate()
{
    // Only a change of state touches the timer: starting a running timer again
    // would restart its period, and the window manager's activation, which
    // follows the first showing, would put the whole countdown back.
    if (Timer1->isEnabled() != SplashActive)
        Timer1->setEnabled(SplashActive);
}

void frmSplash::Form_Click()
{
    Timer1->stop();
    close();
}

void frmSplash::buildMain()
{
    if (!m_builtMain && m_createMain.build)
        m_builtMain = m_createMain.build();
}

void frmSplash::dropUnshownMain()
{
    // Never loaded: no port was opened and no setting read. Later, because
    // whoever is closing windows may still hold it in a list.
    if (m_builtMain)
        m_builtMain->deleteLater();
    m_builtMain = nullptr;
}

void frmSplash::Timer1_Timer()
{
    ++m_splashTicks;
    if (m_splashTicks == kBuildMainAtTick)
        buildMain();
    if (m_splashTicks == kShowMainAtTick) {
        SplashActive = false;
        buildMain(); // in case the window built ahead has gone
        if (QWidget *w = m_builtMain.data()) {
            m_builtMain = nullptr; // the window's own from now on
            // Loading it may wait in a message box, while this splash's later
            // ticks run and close it: then it is gone when this returns.
            const QPointer<frmSplash> alive(this);
            if (m_createMain.bringUp)
                m_createMain.bringUp(w);
            else
                w->show();
            if (!alive)
                return;
        }
    }
    if (m_splashTicks == kCloseAtTick) {
        Timer1->stop();
        m_splashTicks = 0;
        close();
    }
}

void frmSplash::labURL_Click()
{
    OpenUrl(ui->labURL->text(), QString(), ShowNoActivate);
}

void frmSplash::setLinkColour(const QColor &colour)
{
    QPalette pal = ui->labURL->palette();
    pal.setColor(QPalette::WindowText, colour);
    ui->labURL->setPalette(pal);
}

bool frmSplash::event(QEvent *e)
{
    if (e->type() == QEvent::WindowActivate)
        Form_Activate();
    return QWidget::event(e);
}

void frmSplash::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    // Tool windows are shown without activation on Windows, and some window
    // managers never activate a frameless one: ask for it, and count the first
    // showing as the activation so the start-up goes on regardless.
    activateWindow();
    Form_Activate();
    placeTexts();
}

void frmSplash::closeEvent(QCloseEvent *e)
{
    dropUnshownMain();
    QWidget::closeEvent(e);
}

void frmSplash::paintEvent(QPaintEvent *)
{
    // Decoded here rather than at load: before the showing it would delay the
    // activation, and with it the whole countdown.
    if (m_picture.isNull())
        m_picture = QPixmap(kPicture);
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform); // scaled on high-density screens
    p.drawPixmap(rect(), m_picture);
}

void frmSplash::mousePressEvent(QMouseEvent *e)
{
    e->setAccepted(e->button() == Qt::LeftButton);
}

void frmSplash::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        Form_Click();
}

bool frmSplash::eventFilter(QObject *watched, QEvent *e)
{
    const bool onLink = watched == ui->labURL;
    if (!onLink && watched != ui->Frame1)
        return QWidget::eventFilter(watched, e);

    switch (e->type()) {
    case QEvent::MouseMove:
        // Taken here: left to the label, the move would reach the frame and undo the colour.
        setLinkColour(onLink ? Qt::blue : Qt::black);
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // Kept here so a press on the frame is not taken for a click on the window.
        return isLeftButton(e);
    case QEvent::MouseButtonRelease:
        if (onLink && isLeftButton(e)
            && ui->labURL->rect().contains(static_cast<QMouseEvent *>(e)->position().toPoint()))
            labURL_Click();
        return isLeftButton(e);
    default:
        return false;
    }
}

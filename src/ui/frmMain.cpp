#include "ui/frmMain.h"

#include "autodetect/cAutoComm.h"
#include "device/Catalogue.h"
#include "serial/cComm.h"
#include "ui/UiToolkit.h"
#include "ui_frmMain.h"

#include <QCloseEvent>
#include <QScreen>
#include <QSettings>
#include <optional>

namespace
{
const QString kComPortKey = QStringLiteral("Config/ComPort");
const QString kBaudrateKey = QStringLiteral("Config/Baudrate");

// Client area: the designed outer size leaves no room for the bottom of the
// monitor once the title bar is taken, so the client holds every control instead.
constexpr int kClientWidth = 645;
constexpr int kClientHeight = 620;

// A remembered list position: 0 when the key is absent, nothing when the
// stored text is not a decimal number.
std::optional<int> StoredPosition(const QSettings &s, const QString &key)
{
    if (!s.contains(key))
        return 0;
    bool ok = false;
    const int v = s.value(key).toString().trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}
} // namespace

frmMain::frmMain(SerialLib *lib, QWidget *parent) : frmMain(lib, parent, true) {}

frmMain *frmMain::CreateUnloaded(SerialLib *lib, QWidget *parent)
{
    return new frmMain(lib, parent, false);
}

frmMain::frmMain(SerialLib *lib, QWidget *parent, bool load)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      m_ui(std::make_unique<Ui::frmMain>()), m_lib(lib)
{
    InstallFontSubstitutes();
    m_ui->setupUi(this);
    // Set once the controls exist, as the form did: set before them, the
    // captions lost their Chinese faces.
    setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }\n"
                                 "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 7px; "
                                 "padding: 0px 1px; }"));
    ApplyFormFonts(this);
    setWindowTitle(tr("TQ84 热电阻变送器 调试软件 ") + MakerUrl().toUpper());
    setFixedSize(kClientWidth, kClientHeight);
    // An editable combo box loses its text when the selection is cleared, which
    // the form does after filling the list.
    m_ui->Array_type_CH1->setEditText(tr("请选择"));

    m_Timer1.setInterval(DecodeDelayMs);
    m_Timer1.stop();

    connect(m_ui->cmdOpenPort, &QPushButton::clicked, this, &frmMain::cmdOpenPort_Click);
    connect(m_ui->cmdClosePort, &QPushButton::clicked, this, &frmMain::cmdClosePort_Click);
    connect(m_ui->bt, &QComboBox::currentIndexChanged, this, &frmMain::bt_Click);
    connect(m_ui->Command23, &QPushButton::clicked, this, &frmMain::Command23_Click);
    connect(m_ui->Command1, &QPushButton::clicked, this, &frmMain::Command1_Click);
    connect(&m_Timer1, &cTimer::Timer, this, &frmMain::Timer1_Timer);
    // One handler for the whole catalogue: the table says what each button does.
    for (const CatalogueEntry &e : Catalogue()) {
        const QString name = QString::fromLatin1(e.control);
        if (QPushButton *b = findChild<QPushButton *>(name))
            connect(b, &QPushButton::clicked, this, [this, name] { RequestButton_Click(name); });
    }

    if (load)
        Load();
}

frmMain::~frmMain()
{
    Form_Unload();
}

void frmMain::Load()
{
    if (m_loaded || m_unloaded)
        return;
    m_loaded = true;
    Form_Load();
}

void frmMain::Form_Load()
{
    AllowMonitor = true;

    // The scanner only borrows oComm and Timer1 while a search runs.
    m_oAC = new cAutoComm(this);
    ConnectAC(m_oAC);
    m_oComm = std::make_unique<cComm>(m_lib);
    connect(m_oComm.get(), &cComm::OnComm, this, &frmMain::oComm_OnComm);
    connect(m_oComm.get(), &cComm::OnPortLost, this, &frmMain::oComm_OnPortLost);

    m_ui->StopBit->setCurrentIndex(0);
    m_ui->Parity->setCurrentIndex(0);
    m_oComm->InitObject(&m_timerPCComm);
    SetButtonState();

    QVector<int> ports;
    const int n = m_oComm->GetComPortList(ports);
    const std::unique_ptr<QSettings> settings = OpenSettings();
    if (n <= 0) {
        MsgBox(tr("未发现串口!"), MsgIcon::Information, tr("警告"));
    } else {
        m_ui->ComboPort->clear();
        for (int i = 0; i < n; ++i)
            m_ui->ComboPort->addItem(QStringLiteral("COM%1").arg(ports[i]));
        const std::optional<int> port = StoredPosition(*settings, kComPortKey);
        if (!port || *port < 0 || !SetListIndex(m_ui->ComboPort, *port))
            m_ui->ComboPort->setCurrentIndex(-1);
    }

    // A stored rate that names no entry counts as none stored.
    const std::optional<int> baud = StoredPosition(*settings, kBaudrateKey);
    if (!baud || *baud < 0 || !SetListIndex(m_ui->Combt, *baud))
        m_ui->Combt->setCurrentIndex(0);
}

void frmMain::Form_Unload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    // The scanner lets go of the connection it borrows before the connection goes.
    ReleaseAC();
    m_Timer1.stop();
    if (m_oComm)
        m_oComm->CloseComm();
    m_oComm.reset();
}

void frmMain::closeEvent(QCloseEvent *event)
{
    Form_Unload();
    QWidget::closeEvent(event);
}

void frmMain::showEvent(QShowEvent *event)
{
    if (!m_placed) {
        m_placed = true;
        const QRect area = screen()->availableGeometry();
        // Centred, but never with the title bar off the top or left of a small screen.
        const int x = std::max(area.left(), area.left() + (area.width() - width()) / 2);
        const int y = std::max(area.top(), area.top() + (area.height() - height()) / 2);
        move(x, y);
    }
    QWidget::showEvent(event);
}

void frmMain::SetButtonState()
{
    const bool open = m_oComm && m_oComm->PortOpen();
    m_ui->ComboPort->setEnabled(!open);
    m_ui->cmdOpenPort->setEnabled(!open);
    m_ui->cmdClosePort->setEnabled(open);
}

void frmMain::cmdOpenPort_Click()
{
    const QString portText = m_ui->ComboPort->currentText();
    if (portText.isEmpty() || !m_oComm)
        return;
    // The scanner opens and closes the line itself; a port opened under it
    // would show as open after the search closed it.
    if (IsDetecting()) {
        MsgBox(DetectBusyText());
        return;
    }
    bool ok = false;
    const int port = portText.mid(3).toInt(&ok);
    if (!ok)
        return;
    const int baud = m_ui->Combt->currentText().toInt(&ok);
    if (!ok) {
        MsgBox(tr("请先选择波特率"));
        return;
    }

    // A refused port or a rate the line table lacks leaves the panel closed; no message.
    m_oComm->OpenComm(port, baud, m_ui->StopBit->currentIndex(), m_ui->Parity->currentIndex());
    SetButtonState();

    const std::unique_ptr<QSettings> settings = OpenSettings();
    settings->setValue(kComPortKey, QString::number(m_ui->ComboPort->currentIndex()));
    settings->setValue(kBaudrateKey, QString::number(m_ui->Combt->currentIndex()));

    m_ui->Command1->setEnabled(false);
}

void frmMain::cmdClosePort_Click()
{
    if (m_oComm)
        m_oComm->CloseComm();
    SetButtonState();
    m_ui->Command1->setEnabled(true);
}

void frmMain::bt_Click()
{
    // The module cannot run at 43000 baud: neither a choice nor a read-back may show it.
    if (m_ui->bt->currentIndex() == 8)
        m_ui->bt->setCurrentIndex(5);
}

void frmMain::Command23_Click()
{
    m_ui->txtMonitor->setPlainText(QStringLiteral(" "));
}

void frmMain::AppendMonitor(const QString &text)
{
    QString t = text;
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    t += QLatin1Char('\n');

    QPlainTextEdit *box = m_ui->txtMonitor;
    QTextCursor c(box->document());
    c.movePosition(QTextCursor::End);
    c.insertText(t);
    box->setTextCursor(c);
    box->ensureCursorVisible();
}

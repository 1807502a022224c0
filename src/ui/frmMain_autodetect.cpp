// The main window's side of the port and baud-rate search.

#include "autodetect/cAutoComm.h"
#include "codec/Module1.h"
#include "serial/cComm.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"
#include "ui_frmMain.h"

QString frmMain::DetectBusyText()
{
    return tr("正在自动查找, 请稍候!");
}

QString frmMain::PortLostText()
{
    return tr("串口已断开!");
}

bool frmMain::IsDetecting() const
{
    return m_oAC && m_oAC->IsRunning();
}

void frmMain::ConnectAC(cAutoComm *ac)
{
    // Direct: RecvData hands isContinue by reference into the running step.
    connect(ac, &cAutoComm::StartDetect, this, &frmMain::oAC_StartDetect, Qt::DirectConnection);
    connect(ac, &cAutoComm::EndDetect, this, &frmMain::oAC_EndDetect, Qt::DirectConnection);
    connect(ac, &cAutoComm::RecvData, this, &frmMain::oAC_RecvData, Qt::DirectConnection);
    connect(ac, &cAutoComm::AllOK, this, &frmMain::oAC_AllOK, Qt::DirectConnection);
}

// Safe from any of the scanner's handlers: it is detached now and deleted later,
// so neither the connection nor Timer1 reach it again.
void frmMain::ReleaseAC()
{
    cAutoComm *ac = m_oAC;
    m_oAC = nullptr;
    if (!ac)
        return;
    disconnect(ac, nullptr, this, nullptr);
    ac->InitComm(nullptr, nullptr, QByteArray());
    ac->deleteLater();
}

void frmMain::Command1_Click()
{
    if (!m_oComm)
        return;
    m_ui->CH1->setText(QStringLiteral(" "));
    SetListIndex(m_ui->bt, 0);
    m_ui->just1->setText(QStringLiteral(" "));
    m_ui->fhGPRSaddr->setText(QStringLiteral(" "));

    const QByteArray probe =
        WithCRC(GetByteArrForHexString(QStringLiteral("00 03 00 00 00 05")).value_or(QByteArray()));

    m_ui->Command1->setEnabled(false);
    PendingRequest = -1;

    ReleaseAC();
    m_oAC = new cAutoComm(this);
    ConnectAC(m_oAC);
    m_oAC->InitComm(m_oComm.get(), &m_Timer1, probe);
    // The search starts by closing the line.
    SetButtonState();
    m_oAC->StartAutoDetect();
}

void frmMain::oAC_StartDetect(int CurCommPort, int CurBaudrate)
{
    AppendMonitor(tr("开始检测: COM-%1, 波特率 = %2").arg(CurCommPort).arg(CurBaudrate));
}

void frmMain::oAC_EndDetect(int CurCommPort, int CurBaudrate, bool IsOK)
{
    AppendMonitor(tr("完成检测: COM-%1, 波特率 = %2, ").arg(CurCommPort).arg(CurBaudrate) +
                  (IsOK ? tr("通讯正常") : tr("通讯超时")));
}

void frmMain::oAC_RecvData(const QByteArray &outData, bool &isContinue)
{
    AppendMonitor(tr("收到: \r\n    ") + GetHEXString(outData));
    isContinue = false;
    if (!m_oAC)
        return;

    const int port =
        m_ui->ComboPort->findText(QStringLiteral("COM%1").arg(m_oAC->ComPort()), Qt::MatchExactly);
    if (port >= 0)
        SetListIndex(m_ui->ComboPort, port);

    const int rate = m_oAC->Baudrate();
    for (int i = 0; i < m_ui->Combt->count(); ++i) {
        bool ok = false;
        if (m_ui->Combt->itemText(i).trimmed().toInt(&ok) == rate && ok) {
            SetListIndex(m_ui->Combt, i);
            break;
        }
    }
}

void frmMain::oAC_AllOK()
{
    AppendMonitor(tr("检测完成!"));
    // Raised from inside the scanner's tick: it is deleted once that tick is over.
    ReleaseAC();
    m_Timer1.stop();
    m_Timer1.setInterval(DecodeDelayMs);
    SetButtonState();
    m_ui->Command1->setEnabled(true);
}

void frmMain::oComm_OnPortLost()
{
    // The scanner's probes open and close ports by the dozen; a device that
    // goes away under one is just a probe without reply.
    if (IsDetecting())
        return;
    SetButtonState();
    m_ui->Command1->setEnabled(true);
    MsgBox(PortLostText(), MsgIcon::Information);
}

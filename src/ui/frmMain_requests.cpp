// The request buttons and the reply path of the main window.

#include "autodetect/cAutoComm.h"
#include "codec/Module1.h"
#include "device/Catalogue.h"
#include "device/Decoder.h"
#include "serial/cComm.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"
#include "ui_frmMain.h"

bool frmMain::SendRequest(const QString &text)
{
    const std::optional<QByteArray> request = GetByteArrForHexString(text, QStringLiteral(" "));
    if (!request || request->isEmpty() || !m_oComm)
        return false;
    const QByteArray frame = WithCRC(*request);

    if (!m_oComm->PortOpen()) {
        MsgBox(tr("串口未打开!"), MsgIcon::Information);
        return false;
    }
    m_oComm->SendData(frame);
    if (AllowMonitor)
        AppendMonitor(tr("发送: \r\n") + GetHEXString(frame));
    return true;
}

void frmMain::oComm_OnComm()
{
    // During a search the burst is the scanner's.
    if (PendingRequest == -1 || IsDetecting())
        return;
    // The scanner leaves its own intervals behind on Timer1.
    m_Timer1.stop();
    m_Timer1.setInterval(DecodeDelayMs);
    m_Timer1.start();
}

void frmMain::Timer1_Timer()
{
    // The scanner drives Timer1 while it runs and stops it in its own tick;
    // stopping it here could cancel the step it arms in that same tick.
    if (IsDetecting())
        return;
    m_Timer1.stop();
    if (PendingRequest != -1)
        DecodeResponse();
}

void frmMain::DecodeResponse()
{
    if (PendingRequest == -1 || !m_oComm)
        return;
    RxFrame = m_oComm->GetData();
    if (RxFrame.size() < 2)
        return;
    if (!CheckCRC(RxFrame, static_cast<int>(RxFrame.size())))
        return;

    // Each update on its own: a field that is missing or refuses a position is skipped.
    for (const FieldUpdate &u : ::DecodeResponse(PendingRequest, RxFrame)) {
        if (u.kind == FieldUpdate::Text) {
            if (QLineEdit *box = findChild<QLineEdit *>(u.field))
                box->setText(u.text);
        } else if (QComboBox *box = findChild<QComboBox *>(u.field)) {
            SetListIndex(box, u.index); // bt's guard runs on the change it raises
        }
    }

    if (AllowMonitor)
        AppendMonitor(tr("接收: \r\n") + GetHEXString(RxFrame));
}

void frmMain::RequestButton_Click(const QString &controlName)
{
    RequestInputs in;
    in.slaveAddr = m_ui->Slaveaddr->text();
    for (int ch = 1; ch <= 8; ++ch)
        if (const QLineEdit *box = findChild<QLineEdit *>(QStringLiteral("just%1").arg(ch)))
            in.offsets[ch - 1] = box->text();
    in.gprsAddr = m_ui->fhGPRSaddr->text();
    in.btIndex = m_ui->bt->currentIndex();
    in.stopIndex = m_ui->usart_stop->currentIndex();
    in.parityIndex = m_ui->usart_PS->currentIndex();
    in.sensorIndex = m_ui->Array_type_CH1->currentIndex();

    const RequestPlan plan = BuildRequest(controlName, in);
    if (!plan.ok) {
        MsgBox(plan.error, MsgIcon::Information);
        return;
    }
    // A request during a search would take over PendingRequest and write on
    // whatever port the scanner has open; buttons that only fill boxes still work.
    if (IsDetecting() && (plan.code || !plan.requestText.isEmpty())) {
        MsgBox(DetectBusyText(), MsgIcon::Information);
        return;
    }

    ApplyPlanFields(plan);
    if (plan.code)
        PendingRequest = *plan.code;
    if (!plan.requestText.isEmpty())
        SendRequest(plan.requestText);
}

void frmMain::ApplyPlanFields(const RequestPlan &plan)
{
    for (const auto &[field, text] : plan.setTexts)
        if (QLineEdit *box = findChild<QLineEdit *>(field))
            box->setText(text);
    for (const QString &field : plan.blankFields)
        if (QLineEdit *box = findChild<QLineEdit *>(field))
            box->setText(QStringLiteral(" "));
    for (const QString &field : plan.clearSelections)
        if (QComboBox *box = findChild<QComboBox *>(field))
            SetListIndex(box, -1);
}

#include "autodetect/cAutoComm.h"

#include "codec/Module1.h"
#include "serial/cComm.h"
#include "platform/Platform.h"

#include <QStringList>
#include <climits>
#include <cmath>

cAutoComm::cAutoComm(QObject *parent) : QObject(parent)
{
    const QStringList rates = QStringLiteral("300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200")
                                  .split(QLatin1Char(','));
    for (const QString &rate : rates)
        m_BaudList.append(rate.toInt());
}

cAutoComm::~cAutoComm()
{
    if (!IsRunning())
        return;
    if (m_oTimer)
        m_oTimer->stop();
    if (m_oComm)
        m_oComm->CloseComm();
}

void cAutoComm::InitComm(cComm *oFrmComm, cTimer *oFrmTimer, const QByteArray &arrSendBuff)
{
    ++m_epoch;
    if (oFrmComm)
        oFrmComm->CloseComm();
    if (oFrmTimer) {
        oFrmTimer->stop();
        oFrmTimer->setInterval(ReplySettleMs);
    }

    Detach();
    m_oComm = oFrmComm;
    m_oTimer = oFrmTimer;
    if (m_oComm) {
        connect(m_oComm, &cComm::OnComm, this, &cAutoComm::oComm_OnComm, Qt::DirectConnection);
        connect(m_oComm, &cComm::OnSend, this, &cAutoComm::oComm_OnSend, Qt::DirectConnection);
    }
    if (m_oTimer)
        connect(m_oTimer, &cTimer::Timer, this, &cAutoComm::oTimer_Timer, Qt::DirectConnection);

    m_arrData = arrSendBuff;
    m_DetectState = Idle;
    m_ComPort = 0;
    m_BaudIndex = -1;
}

void cAutoComm::StartAutoDetect()
{
    ++m_epoch;
    m_DetectState = ProbeNext;
    m_ComPort = 0;
    m_BaudIndex = -1;
    if (m_oTimer)
        m_oTimer->start();
}

int cAutoComm::Baudrate() const
{
    return m_BaudIndex >= 0 && m_BaudIndex < m_BaudList.size() ? m_BaudList[m_BaudIndex] : 0;
}

QString cAutoComm::GetHEXString(const QByteArray &bData)
{
    return ::GetHEXString(bData);
}

std::optional<QByteArray> cAutoComm::GetByteArrForHexString(const QString &inHexString, const QString &Delimiter)
{
    return ::GetByteArrForHexString(inHexString, Delimiter);
}

void cAutoComm::GetCRC(const QByteArray &Data, int Nums, quint8 &crcL, quint8 &crcH)
{
    ::GetCRC(Data, Nums, crcL, crcH);
}

bool cAutoComm::CheckCRC(const QByteArray &Data, int Nums)
{
    return ::CheckCRC(Data, Nums);
}

void cAutoComm::oComm_OnComm()
{
    ++m_epoch;
    if (m_oTimer) {
        m_oTimer->stop();
        m_oTimer->setInterval(ReplySettleMs);
        m_oTimer->start();
    }
    m_DetectState = Replied;
}

void cAutoComm::oComm_OnSend(const QByteArray &SendBytes)
{
    Q_UNUSED(SendBytes);
}

// Each branch ends with the call that may emit last: a handler may destroy us.
void cAutoComm::oTimer_Timer()
{
    ++m_epoch;
    if (m_oTimer)
        m_oTimer->stop();
    switch (m_DetectState) {
    case ProbeNext:
        ProbeNextCandidate();
        return;
    case Waiting:
        ReplyTimedOut();
        return;
    case Replied:
        ReplyArrived();
        return;
    default:
        return;
    }
}

bool cAutoComm::StillOurs(const QPointer<cAutoComm> &self, quint64 epoch)
{
    return self && self->m_epoch == epoch;
}

void cAutoComm::ProbeNextCandidate()
{
    const int lastIndex = static_cast<int>(m_BaudList.size()) - 1;
    if (m_BaudIndex == lastIndex || m_ComPort == 0) {
        m_BaudIndex = -1;
        ++m_ComPort;
        if (m_ComPort > LastPort) {
            Detach();
            emit AllOK();
            return;
        }
    }
    ++m_BaudIndex;

    const QPointer<cAutoComm> self(this);
    const quint64 epoch = m_epoch;
    const int port = m_ComPort;
    const int baud = Baudrate();

    emit StartDetect(port, baud);
    if (!StillOurs(self, epoch))
        return;

    if (m_oComm)
        m_oComm->CloseComm();
    // Whatever ran here (a burst, a click, our own release) may have taken over.
    DoEvents();
    if (!StillOurs(self, epoch))
        return;

    const int result = m_oComm ? m_oComm->OpenComm(port, baud, 0, 0) : int(cComm::Refused);
    if (m_oComm && m_oComm->PortOpen()) {
        m_oComm->SendData(m_arrData);
        if (!StillOurs(self, epoch))
            return;
        DoEvents();
        if (!StillOurs(self, epoch))
            return;
        m_DetectState = Waiting;
        if (m_oTimer) {
            m_oTimer->setInterval(ReplyWaitMs());
            m_oTimer->start();
        }
        return;
    }

    emit EndDetect(port, baud, false);
    if (!StillOurs(self, epoch))
        return;
    // A rate the connection does not know says nothing about the port: try the
    // port's next rate. A port the library refuses is done with.
    if (result != cComm::BadBaud)
        m_BaudIndex = lastIndex;
    ReArm();
}

void cAutoComm::ReplyTimedOut()
{
    if (m_oComm)
        m_oComm->CloseComm();
    ReArm();
    emit EndDetect(m_ComPort, Baudrate(), false);
}

void cAutoComm::ReplyArrived()
{
    const QByteArray outData = m_oComm ? m_oComm->GetData() : QByteArray();
    if (m_oComm)
        m_oComm->CloseComm();

    const QPointer<cAutoComm> self(this);
    const quint64 epoch = m_epoch;
    // Locals, not members: a handler that releases us may still write isContinue.
    bool isContinue = false;
    emit RecvData(outData, isContinue);
    if (!StillOurs(self, epoch))
        return;

    emit EndDetect(m_ComPort, Baudrate(), true);
    if (!StillOurs(self, epoch))
        return;

    if (!isContinue) {
        Detach();
        emit AllOK();
        return;
    }
    ReArm();
}

void cAutoComm::ReArm()
{
    if (m_oTimer) {
        m_oTimer->stop();
        m_oTimer->setInterval(ReArmMs);
        m_oTimer->start();
    }
    m_DetectState = ProbeNext;
}

// Leaves the borrowed pair to its owner: no more reactions to its bursts or ticks.
void cAutoComm::Detach()
{
    if (m_oComm)
        disconnect(m_oComm, nullptr, this, nullptr);
    if (m_oTimer)
        disconnect(m_oTimer, nullptr, this, nullptr);
    m_DetectState = Idle;
}

// 4.5 times the probe's time on the line at 10 bits a byte, never below
// 100 ms; plus what the connection needs to report the reply's burst and the
// reply's own time on the line. Without those the wait ends before any burst
// can be reported from 4800 baud up, and on a real line from 2400.
int cAutoComm::ReplyWaitMs() const
{
    const int baud = Baudrate();
    if (baud <= 0)
        return MinReplyWaitMs;
    const double upperBound = static_cast<double>(m_arrData.size()) - 1.0;
    // nearbyint in the default rounding mode: halves go to the even neighbour.
    const double w = std::nearbyint((upperBound * 10.0 + 10.0) / baud * 4.5 * 1000.0);
    const double designed = w < MinReplyWaitMs ? MinReplyWaitMs : w;
    const double reply = std::ceil(ProbeReplyBytes * 10.0 * 1000.0 / baud);
    // Before the connection can report any burst: more than its idle time of
    // silence, seen on its poll ticks.
    const int burst =
        (m_oComm ? m_oComm->IdleTimeoutMs() : cComm::DefaultIdleTimeoutMs) + cComm::PollPeriodMs;
    const double total = designed + burst + reply;
    return total >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(total);
}

#include "serial/cComm.h"

#include "serial/Global.h"
#include "serial/SerialLib.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// 1000 / baud in milliseconds per bit, never below 1. A port that reports no
// rate is treated as the fastest, so the arithmetic never divides by zero.
double msPerBitAtLeastOne(long baud)
{
    if (baud <= 0)
        return 1.0;
    return std::max(1.0, 1000.0 / static_cast<double>(baud));
}

// Round half to even, as the original platform's integer conversion did.
qint32 roundToInt(double v)
{
    return static_cast<qint32>(std::nearbyint(v));
}
} // namespace

cComm::cComm(SerialLib *lib, QObject *parent)
    : QObject(parent), m_lib(lib ? *lib : DefaultSerialLib()),
      m_RxChunk(RxChunkSize, '\0'), m_RxBuffer(RxBufferSize, '\0')
{
    Global::InitLineTables();
}

cComm::~cComm()
{
    if (m_oTimer)
        m_oTimer->stop();
    CloseComm();
}

void cComm::InitObject(cTimer *oFrmTimer)
{
    if (m_oTimer)
        disconnect(m_oTimer, nullptr, this, nullptr);
    m_oTimer = oFrmTimer;
    if (!m_oTimer)
        return;
    m_oTimer->stop();
    m_oTimer->setInterval(PollPeriodMs);
    connect(m_oTimer, &cTimer::Timer, this, &cComm::PollStep);
}

int cComm::GetComPortList(QVector<int> &outComPortList)
{
    outComPortList.fill(0, PortListSize);
    int count = 0;
    for (int port = 1; port <= PortListSize; ++port) {
        if (m_lib.sio_open(port) == 0)
            outComPortList[count++] = port;
        m_lib.sio_close(port);
    }
    return count;
}

int cComm::OpenComm(int ComPort, int Baudrate, int StopBit, int Parity)
{
    if (m_PortOpen)
        return AlreadyOpen;

    m_PortNumber = ComPort;
    m_BaudCode = static_cast<short>(Global::BaudToCode(Baudrate));

    if (StopBit == 0)
        m_StopBitsCode = SioCode::Stop1;
    else if (StopBit == 1)
        m_StopBitsCode = SioCode::Stop2;

    if (Parity == 0)
        m_ParityCode = SioCode::ParityNone;
    else if (Parity == 1)
        m_ParityCode = SioCode::ParityOdd;
    else if (Parity == 2)
        m_ParityCode = SioCode::ParityEven;

    if (m_BaudCode == -1)
        return BadBaud;

    if (m_oTimer)
        m_oTimer->stop();

    if (m_lib.sio_open(m_PortNumber) == 0 && ApplyPortSettings()) {
        m_PortOpen = true;
        // Bytes taken in before the last close belong to that session: kept,
        // they would spoil the CRC of this line's first reply.
        m_DataLen = 0;
        m_RxIdle = true;
        if (m_oTimer)
            m_oTimer->start();
        return Opened;
    }
    m_lib.sio_close(m_PortNumber);
    return Refused;
}

bool cComm::ApplyPortSettings()
{
    const int port = m_PortNumber;
    if (m_lib.sio_ioctl(port, m_BaudCode, m_ParityCode | m_DataBitsCode | m_StopBitsCode) != 0)
        return false;
    const int flow = (m_HwFlow == 1 ? SioCode::FlowHw : 0) | (m_SwFlow == 1 ? SioCode::FlowSw : 0);
    if (m_lib.sio_flowctrl(port, flow) != 0)
        return false;
    if (m_lib.sio_DTR(port, m_DtrState) != 0)
        return false;
    if (m_HwFlow == 0 && m_lib.sio_RTS(port, m_RtsState) != 0)
        return false;

    qint32 t = roundToInt(msPerBitAtLeastOne(m_lib.sio_getbaud(port))) * 3;
    if (t < 100)
        t = 100;
    m_lib.sio_SetWriteTimeouts(port, static_cast<quint32>(t));
    return true;
}

void cComm::CloseComm()
{
    m_lib.sio_close(m_PortNumber);
    m_PortOpen = false;
}

void cComm::SendData(const QByteArray &arrData)
{
    const int port = m_PortNumber;
    quint32 saved = 0;
    m_lib.sio_GetWriteTimeouts(port, saved);
    const qint32 t = roundToInt(msPerBitAtLeastOne(m_lib.sio_getbaud(port)) * 256 * 2);
    m_lib.sio_SetWriteTimeouts(port, static_cast<quint32>(t));
    m_lib.sio_write(port, arrData.constData(), static_cast<int>(arrData.size()));
    m_lib.sio_SetWriteTimeouts(port, saved);
    emit OnSend(arrData);
}

QByteArray cComm::GetData()
{
    QByteArray out = m_DataLen > 0 ? m_RxBuffer.left(m_DataLen) : m_RxBuffer.left(1);
    m_DataLen = 0;
    return out;
}

void cComm::PollStep()
{
    const int n = m_lib.sio_read(m_PortNumber, m_RxChunk.data(), RxChunkSize);
    if (n > 0) {
        // Past a full buffer the rest of a flood is dropped: what is kept stays intact.
        const int keep = std::min(std::min(n, RxChunkSize), RxBufferSize - m_DataLen);
        if (keep > 0) {
            std::memcpy(m_RxBuffer.data() + m_DataLen, m_RxChunk.constData(), static_cast<size_t>(keep));
            m_DataLen += keep;
        }
        m_RxIdle = false;
        m_LastRxTick = GetTickCount();
    }
    // Unsigned difference: correct across the 32-bit wrap of the tick count.
    if (!m_RxIdle && static_cast<quint32>(m_IdleTimeoutMs) < GetTickCount() - m_LastRxTick) {
        m_RxIdle = true;
        emit OnComm();
    }
    // Without this the owner would go on showing an open port that is gone.
    if (m_PortOpen && m_lib.sio_lost(m_PortNumber)) {
        CloseComm();
        emit OnPortLost();
    }
}

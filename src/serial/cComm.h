#pragma once
// The one serial connection of the program: opens a port by number, writes
// whole frames, and polls on a lent window timer so that received bytes pile up
// in one buffer. OnComm reports the end of a burst (more than IdleTimeoutMs of
// silence after the last byte). OnPortLost reports, once, that the library
// closed the open port under us (a hung-up line, an unplugged adapter).

#include "platform/PortNames.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QVector>

class SerialLib;
class cTimer;

class cComm : public QObject
{
    Q_OBJECT
public:
    static constexpr int RxChunkSize = 1024;
    static constexpr int RxBufferSize = 20480;
    static constexpr int PortListSize = PortCount;
    // The lent timer's period, and the silence that ends a burst by default.
    static constexpr int PollPeriodMs = 50;
    static constexpr int DefaultIdleTimeoutMs = 100;

    // lib: the serial library; null means the machine's real ports.
    explicit cComm(SerialLib *lib = nullptr, QObject *parent = nullptr);
    ~cComm() override;

    // Binds the poll timer (stopped, 50 ms). Call once before OpenComm.
    void InitObject(cTimer *oFrmTimer);

    // Ports 1..100 that open, in ascending order, at the front of a 100-entry
    // list padded with 0; returns their count.
    int GetComPortList(QVector<int> &outComPortList);

    enum OpenResult { Opened = 0, Refused = 1, AlreadyOpen = 2, BadBaud = 3 };
    // StopBit and Parity are list positions: 0/1 for one/two stop bits,
    // 0/1/2 for none/odd/even.
    int OpenComm(int ComPort, int Baudrate, int StopBit, int Parity);
    void CloseComm();

    // Writes the whole frame and raises OnSend; does not test PortOpen.
    void SendData(const QByteArray &arrData);

    // The received bytes, emptying the buffer. With nothing received the
    // result still holds one byte (whatever the buffer holds at index 0).
    QByteArray GetData();

    int DataLen() const { return m_DataLen; }
    bool PortOpen() const { return m_PortOpen; }

    // Read-only views of the line settings, for the tests.
    int PortNumber() const { return m_PortNumber; }
    int BaudCode() const { return m_BaudCode; }
    int ParityCode() const { return m_ParityCode; }
    int DataBitsCode() const { return m_DataBitsCode; }
    int StopBitsCode() const { return m_StopBitsCode; }
    int IdleTimeoutMs() const { return m_IdleTimeoutMs; }

signals:
    void OnComm();
    void OnSend(const QByteArray &SendBytes);
    void OnPortLost();

private:
    bool ApplyPortSettings();
    void PollStep();

    SerialLib &m_lib;
    int m_PortNumber = 1;
    short m_BaudCode = 12;
    short m_ParityCode = 0;
    short m_DataBitsCode = 3;
    short m_StopBitsCode = 0;
    short m_HwFlow = 0;
    short m_SwFlow = 0;
    short m_DtrState = 1;
    short m_RtsState = 1;
    bool m_PortOpen = false;
    QByteArray m_RxChunk;
    QByteArray m_RxBuffer;
    int m_DataLen = 0;
    bool m_RxIdle = true;
    quint32 m_LastRxTick = 0;
    int m_IdleTimeoutMs = DefaultIdleTimeoutMs;
    // Lent by the window, which may destroy it before this object.
    QPointer<cTimer> m_oTimer;
};

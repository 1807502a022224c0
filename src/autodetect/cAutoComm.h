#pragma once
// The port and baud-rate scanner. It borrows the serial connection and a window
// timer, and for ports 1..16 and each rate of BaudList opens the port (one stop
// bit, no parity), writes the probe frame and waits for a reply burst. A
// timer-driven state machine: every step ends by arming the timer, nothing
// blocks, and progress is reported only through the four signals.
//
// Rules for the owner:
// - Connect RecvData with Qt::DirectConnection (the default on one thread):
//   isContinue is a reference into the running step and cannot be queued.
// - Any handler may release the engine; prefer deleteLater(). The engine never
//   touches itself after a handler has destroyed it.
// - While IsRunning() the engine drives the borrowed timer: other listeners of
//   that timer (and of the connection's OnComm) must leave the timer alone.
//   The engine stops it first thing in each of its own ticks, so nobody else
//   needs to.
// - After AllOK the engine is detached from the connection and the timer; a
//   later burst or tick is no longer its business.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>
#include <optional>

class cComm;
class cTimer;

class cAutoComm : public QObject
{
    Q_OBJECT
public:
    enum State { Idle = 0, ProbeNext = 1, Waiting = 2, Replied = 3 };
    static constexpr int FirstPort = 1;
    static constexpr int LastPort = 16;
    static constexpr int ReArmMs = 10;
    static constexpr int ReplySettleMs = 300;
    static constexpr int MinReplyWaitMs = 100;
    // The probe's reply: five registers, 15 bytes of 10 bits on the line.
    static constexpr int ProbeReplyBytes = 15;

    explicit cAutoComm(QObject *parent = nullptr);
    // Released in the middle of a search: stops the timer and closes the port,
    // as the search itself would have at its end.
    ~cAutoComm() override;

    // Closes the connection, stops the timer (300 ms), binds both and keeps a
    // copy of the probe frame. Either pointer may be null; the other steps still run.
    void InitComm(cComm *oFrmComm, cTimer *oFrmTimer, const QByteArray &arrSendBuff);
    void StartAutoDetect();

    int ComPort() const { return m_ComPort; }
    // The rate under test; 0 before the first candidate.
    int Baudrate() const;
    int BaudIndex() const { return m_BaudIndex; }
    const QVector<int> &BaudList() const { return m_BaudList; }
    int DetectState() const { return m_DetectState; }
    // True from StartAutoDetect (or a burst after InitComm) until AllOK.
    bool IsRunning() const { return m_DetectState != Idle; }

    // The codec, for the owner's handlers.
    static QString GetHEXString(const QByteArray &bData);
    static std::optional<QByteArray> GetByteArrForHexString(const QString &inHexString,
                                                            const QString &Delimiter = QStringLiteral(" "));
    static void GetCRC(const QByteArray &Data, int Nums, quint8 &crcL, quint8 &crcH);
    static bool CheckCRC(const QByteArray &Data, int Nums);

signals:
    // A reply burst arrived. Set isContinue to go on with the next candidate.
    void RecvData(const QByteArray &outData, bool &isContinue);
    void StartDetect(int CurCommPort, int CurBaudrate);
    void EndDetect(int CurCommPort, int CurBaudrate, bool IsOK);
    void AllOK();

private:
    void oComm_OnComm();
    void oComm_OnSend(const QByteArray &SendBytes);
    void oTimer_Timer();

    void ProbeNextCandidate();
    void ReplyTimedOut();
    void ReplyArrived();
    void ReArm();
    void Detach();
    int ReplyWaitMs() const;
    static bool StillOurs(const QPointer<cAutoComm> &self, quint64 epoch);

    int m_DetectState = Idle;
    QVector<int> m_BaudList;
    int m_BaudIndex = -1;
    int m_ComPort = 0;
    QByteArray m_arrData;
    QPointer<cComm> m_oComm;   // borrowed
    QPointer<cTimer> m_oTimer; // borrowed
    // Bumped by every outside transition (a tick, a burst, a restart), so a
    // step that let events run can tell that it has been overtaken.
    quint64 m_epoch = 0;
};

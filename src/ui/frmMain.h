#pragma once
// The program's working window: port panel, live temperatures, offsets, the
// module's own settings and the monitor pane.

#include "autodetect/cAutoComm.h"
#include "platform/Platform.h"

#include <QByteArray>
#include <QPointer>
#include <QWidget>
#include <memory>

namespace Ui
{
class frmMain;
}
class cComm;
class SerialLib;
struct RequestPlan;

class frmMain : public QWidget
{
    Q_OBJECT
public:
    // Builds the window and loads it. lib: the serial library for oComm; null
    // means the machine's real ports.
    explicit frmMain(SerialLib *lib = nullptr, QWidget *parent = nullptr);
    ~frmMain() override;

    // Builds the controls only, hidden, touching neither a port nor the
    // settings, so the start-up can build ahead and load when it shows the
    // window. Load() does the rest; destroying it unloaded has no effect.
    static frmMain *CreateUnloaded(SerialLib *lib = nullptr, QWidget *parent = nullptr);
    // Window load; once only, before the window is shown.
    void Load();
    bool IsLoaded() const { return m_loaded; }

    // The designer's controls, under their designer names (ui()->Command8 ...).
    Ui::frmMain *ui() const { return m_ui.get(); }

    // The serial connection; null once the window has unloaded.
    cComm *oComm() const { return m_oComm.get(); }
    cTimer *Timer1() { return &m_Timer1; }
    cTimer *timerPCComm() { return &m_timerPCComm; }

    // Appends text and a line break at the end of txtMonitor and leaves the
    // caret there, so the last line shows. CR LF in text becomes a line break.
    void AppendMonitor(const QString &text);

    // Port panel follows oComm's PortOpen.
    void SetButtonState();

    // The current scanner; null after a finished search until the next one starts.
    cAutoComm *oAC() const { return m_oAC; }
    // True while a search owns the connection and Timer1.
    bool IsDetecting() const;
    // What a click that needs the line is told while a search owns it.
    static QString DetectBusyText();
    // What the user is told when the open port's device went away.
    static QString PortLostText();

    // Appends the CRC to a request in hex text and writes it when the port is
    // open, echoing it in the monitor. Returns whether the frame was written;
    // a malformed text writes nothing.
    bool SendRequest(const QString &text);
    // The receive path, run by Timer1 300 ms after the last burst.
    void DecodeResponse();

    // The click of any catalogue button, by its designer name.
    void RequestButton_Click(const QString &controlName);
    // Starts a search for a module (the button is laid out hidden).
    void Command1_Click();

    int PendingRequest = 0;    // code of the request whose reply is awaited; -1 while scanning
    bool AllowMonitor = false; // echo frames in the monitor
    QByteArray RxFrame;        // bytes of the last received burst

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Timer1's wait from the last burst to the decode.
    static constexpr int DecodeDelayMs = 300;

    frmMain(SerialLib *lib, QWidget *parent, bool load);
    void Form_Load();
    void Form_Unload();
    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    void bt_Click();
    void Command23_Click();

    void oComm_OnComm();
    void oComm_OnPortLost();
    void Timer1_Timer();
    void ApplyPlanFields(const RequestPlan &plan);

    void ConnectAC(cAutoComm *ac);
    void ReleaseAC();
    void oAC_StartDetect(int CurCommPort, int CurBaudrate);
    void oAC_EndDetect(int CurCommPort, int CurBaudrate, bool IsOK);
    void oAC_RecvData(const QByteArray &outData, bool &isContinue);
    void oAC_AllOK();

    std::unique_ptr<Ui::frmMain> m_ui;
    SerialLib *m_lib;
    // The timers outlive oComm, which stops its poll timer when destroyed.
    cTimer m_Timer1;
    cTimer m_timerPCComm;
    std::unique_ptr<cComm> m_oComm;
    // A child of the window, so it goes with the window even when a deferred
    // release never got its turn; detached from oComm and Timer1 before that.
    QPointer<cAutoComm> m_oAC;
    bool m_loaded = false;
    bool m_unloaded = false;
    bool m_placed = false;
};

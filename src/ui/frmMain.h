#pragma once
// The program's working window: port panel, live temperatures, offsets, the
// module's own settings and the monitor pane.

#include "ui/toolkit/Toolkit.h"

#include <QByteArray>
#include <QWidget>
#include <memory>

namespace Ui
{
class frmMain;
}
class cComm;
class SerialLib;

class frmMain : public QWidget
{
    Q_OBJECT
public:
    // lib: the serial library for oComm; null means the machine's real ports.
    explicit frmMain(SerialLib *lib = nullptr, QWidget *parent = nullptr);
    ~frmMain() override;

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

    int PendingRequest = 0;    // code of the request whose reply is awaited; -1 while scanning
    bool AllowMonitor = false; // echo frames in the monitor
    QByteArray RxFrame;        // bytes of the last received burst

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void Form_Load();
    void Form_Unload();
    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    void bt_Click();
    void Command23_Click();

    std::unique_ptr<Ui::frmMain> m_ui;
    SerialLib *m_lib;
    // The timers outlive oComm, which stops its poll timer when destroyed.
    cTimer m_Timer1;
    cTimer m_timerPCComm;
    std::unique_ptr<cComm> m_oComm;
    bool m_unloaded = false;
    bool m_placed = false;
};

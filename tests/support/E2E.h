#pragma once
// The whole tool against the simulated module: the real window (offscreen), the
// real serial layer and a pseudo-terminal. Ports are the links in a folder of
// the bench's own, so the machine's own ports never show up.

#include "SimProcess.h"
#include "support.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class E2EBench
{
public:
    E2EBench();
    ~E2EBench();
    E2EBench(const E2EBench &) = delete;
    E2EBench &operator=(const E2EBench &) = delete;

    QString portDir() const { return m_dir.path(); }

    // Starts (or restarts) the simulated module at <portDir>/<portName>.
    bool startSim(const QStringList &args = {}, const QString &portName = QStringLiteral("COM1"));
    SimProcess *sim() const { return m_sim.get(); }
    void stopSim() { m_sim.reset(); }
    // A register as the simulator holds it (unsigned), -1 when it does not answer.
    int simGet(int reg) const;
    // Signed 16-bit view of simGet.
    int simGetSigned(int reg) const;

    // Loads the window; its port list is read now.
    frmMain *loadWindow();
    frmMain *window() const { return m_window.get(); }
    void unloadWindow() { m_window.reset(); }
    // Selects the port and rate by their texts and clicks "打开"; true when open.
    // stopIndex: the window's stop-bits list, 0 for 1, 1 for 2.
    bool openPort(const QString &portName = QStringLiteral("COM1"), int baud = 9600, int stopIndex = 0);

    template <class T> T *ctl(const QString &name) const
    {
        return m_window ? m_window->findChild<T *>(name) : nullptr;
    }
    // Clicks a button by its designer name (hidden buttons too).
    bool click(const QString &name) const;
    bool setText(const QString &name, const QString &text) const;
    // Text of a line edit, or the selected position of a combo box as decimal text.
    QString value(const QString &name) const;
    QString monitor() const;
    int countInMonitor(const QString &what) const { return monitor().count(what); }

    MsgBoxRecorder boxes;

private:
    TempSettings m_settings;
    QTemporaryDir m_dir;
    QByteArray m_oldPortDir;
    bool m_hadPortDir = false;
    std::unique_ptr<SimProcess> m_sim;
    std::unique_ptr<frmMain> m_window;
};

// Resident memory of this process in kB, from /proc/self/status.
long residentKb();
// CPU time (user + system) this process used so far, in ms.
qint64 cpuTimeMs();

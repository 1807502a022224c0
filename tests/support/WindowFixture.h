#pragma once
// The main window on the recording serial library, with a clock the test moves
// and the poll and decode timers ticked by hand.

#include "FakeSerialLib.h"
#include "support.h"
#include "ui/UiToolkit.h"
#include "ui/frmMain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

struct WindowOnFake {
    explicit WindowOnFake(QSet<int> ports);
    ~WindowOnFake();
    WindowOnFake(const WindowOnFake &) = delete;
    WindowOnFake &operator=(const WindowOnFake &) = delete;

    QLineEdit *edit(const QString &name) const { return w->findChild<QLineEdit *>(name); }
    QComboBox *combo(const QString &name) const { return w->findChild<QComboBox *>(name); }
    QPushButton *button(const QString &name) const { return w->findChild<QPushButton *>(name); }
    QPlainTextEdit *monitor() const { return w->findChild<QPlainTextEdit *>(QStringLiteral("txtMonitor")); }
    // What the monitor gained since the fixture began (or since markMonitor).
    QString newMonitor() const { return monitor()->toPlainText().mid(monitorStart); }
    void markMonitor() { monitorStart = monitor()->toPlainText().size(); }

    // The module's bytes arrive in one read; the poll step then sees the line
    // quiet for more than 100 ms and raises OnComm.
    void burst(const QByteArray &bytes);

    TempSettings settings;
    FakeSerialLib lib;
    MsgBoxRecorder boxes;
    quint32 now = 1000;
    std::unique_ptr<frmMain> w;
    qsizetype monitorStart = 0;
};

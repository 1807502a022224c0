#pragma once
// The few window-toolkit services the core relies on, kept free of QtWidgets so
// the serial link and the scanner run without a display.

#include <QObject>
#include <QTimer>
#include <functional>

// A window timer in the old style: enabled flag, interval, a Timer() tick that
// several listeners may handle, in the order they connected. Stopping and
// starting restarts the period from zero.
class cTimer : public QObject
{
    Q_OBJECT
public:
    explicit cTimer(QObject *parent = nullptr);

    void setInterval(int ms);
    int interval() const { return m_timer.interval(); }
    void setEnabled(bool on);
    bool isEnabled() const { return m_timer.isActive(); }
    void start() { setEnabled(true); }
    void stop() { setEnabled(false); }

    // Delivers one tick now, as if the period had run out. Tests drive time with it.
    void fire();

signals:
    void Timer();

private:
    QTimer m_timer;
};

// Lets pending window events run from inside a handler.
void DoEvents();

// Milliseconds from the platform, 32 bits, wrapping. Replaceable for tests.
quint32 GetTickCount();
void SetTickSource(std::function<quint32()> source); // empty restores the real clock

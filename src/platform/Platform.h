#pragma once
// The few window-toolkit services the core relies on, kept free of QtWidgets so
// the serial link and the scanner run without a display.

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

// A window timer in the old style: enabled flag, interval, a Timer() tick that
// several listeners may handle, in the order they connected. Stopping and
// starting restarts the period from zero.
//
// On Linux the period runs on a timerfd: Qt rounds every timer wait up to the
// next whole millisecond, so a tick woken a hair early sleeps a further 1 ms,
// and a click passes two such ticks before its field fills.
class QSocketNotifier;

class cTimer : public QObject
{
    Q_OBJECT
public:
    explicit cTimer(QObject *parent = nullptr);
    ~cTimer() override;

    void setInterval(int ms);
    int interval() const { return m_interval; }
    void setEnabled(bool on);
    bool isEnabled() const { return m_enabled; }
    void start() { setEnabled(true); }
    void stop() { setEnabled(false); }

    // Delivers one tick now, as if the period had run out. Tests drive time with it.
    void fire();

signals:
    void Timer();

private:
    void onExpired();

    QTimer m_timer; // where no timerfd is to be had
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    int m_interval = 0;
    bool m_enabled = false;
};

// Lets pending window events run from inside a handler.
void DoEvents();

// Milliseconds from the platform, 32 bits, wrapping. Replaceable for tests.
quint32 GetTickCount();
void SetTickSource(std::function<quint32()> source); // empty restores the real clock

class QSettings;

// The per-user settings store: "<app>/<app>.ini" under the user's configuration
// folder (XDG_CONFIG_HOME or ~/.config here, %APPDATA% on Windows), where <app>
// is the executable's name without extension. Values live in the group "Config".
std::unique_ptr<QSettings> OpenSettings();

// The maker's web address shown on the splash and in the main window's caption:
// the setting "Config/MakerUrl", by default a reserved example domain.
QString MakerUrl();

#pragma once
// The live trend: the eight channels of one module over clock time.

#include "platform/Expected.h"
#include "trend/Cursor.h"
#include "trend/PollThread.h"
#include "trend/TrendStore.h"

#include <QMainWindow>

#include <optional>

class QChartView;
class QComboBox;
class QLabel;
class QPushButton;

namespace trend
{

class CalibrateDialog;
class TrendChart;
struct NoteLine;

// The spans the window offers; 0 is everything since the start. A span not yet
// full of polls shows what there is, MinGrowingSpanMs at least.
inline constexpr qint64 MinGrowingSpanMs = 10'000;
struct SpanChoice {
    const char *label;
    qint64 ms;
};
inline constexpr SpanChoice Spans[] = {
    {QT_TRANSLATE_NOOP("trend", "1 min"), 60'000},
    {QT_TRANSLATE_NOOP("trend", "10 min"), 600'000},
    {QT_TRANSLATE_NOOP("trend", "1 h"), 3'600'000},
    {QT_TRANSLATE_NOOP("trend", "all"), 0}};

class TrendWindow : public QMainWindow
{
    Q_OBJECT
public:
    // source: what the status line names ("COM4 · 1200 8N1 · station 2").
    explicit TrendWindow(const QString &source, QWidget *parent = nullptr);
    ~TrendWindow() override;

    // Starts polling; the window owns the poller from here.
    void startPolling(std::unique_ptr<PollThread> poller);

    // Takes one poll as if it had come from the poller (the poller's signal
    // arrives here too).
    void addPoll(const tq84::LogRow &row, const QString &text = {});

    // Polls are in progress or being finished.
    bool isPolling() const { return m_poller && m_poller->isRunning(); }

    const TrendStore &store() const { return m_store; }
    TrendStore &store() { return m_store; }
    TrendChart *chart() const { return m_chart; }
    QChartView *view() const { return m_view; }
    QString statusText() const;

    // The span by its position in Spans.
    void setSpan(int index);
    int span() const { return m_span; }
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }
    // What is shown, as the window's buttons save it: written, or why not
    // (and the file is as it was).
    platform::Expected<> exportPng(const QString &path);
    platform::Expected<> exportCsv(const QString &path);
    // The title an exported picture carries: the source, the span and its UTC offset.
    QString exportTitle();
    struct ExportKind {
        const char *label, *filter, *suffix;
        platform::Expected<> (TrendWindow::*write)(const QString &path);
    };
    static const ExportKind Exports[2]; // PNG, CSV
    // The save dialog of the button; the path to write, or empty when cancelled.
    QString askExportPath(const ExportKind &kind);
    // Redraws the chart now (the window does it after each poll).
    void redraw();

    // The view as the mouse moves it; x is in the chart's (scene) coordinates.
    // Zooming or panning stops following the polls until followLive().
    void zoomAt(double x, double steps); // steps > 0 zooms in, around x
    void panBy(double dx);               // the picture moves dx pixels right
    void followLive();
    bool followsLive() const;
    // The temperature axis held where it is, or ranging itself again.
    void holdTemperature(bool hold);
    // The cursor's line and readout at x; pins A and B, whose difference shows.
    void hoverAt(double x);
    void hideCursor();
    void pinAt(double x);
    void clearPins();
    const QList<qint64> &pins() const { return m_pins; }
    QStringList pinText() const;
    // "Calibrate…": the dialog on the live polls, opened (or raised).
    CalibrateDialog *openCalibration();
    CalibrateDialog *calibration() const { return m_calibration; }
    // The chart's markers of the calibrations written: a dashed line each.
    static constexpr const char *CalibrationMarks = "calibration";

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void shownSpan(qint64 &t0, qint64 &t1);
    void updateStatus();
    void updateLive();
    void showCursor();
    void showPins();
    QList<NoteLine> colouredLines(const QStringList &lines, int headings = 1) const;
    void exportAs(const ExportKind &kind);

    QString m_source;
    TrendStore m_store;
    std::unique_ptr<PollThread> m_poller;
    TrendChart *m_chart = nullptr;
    QChartView *m_view = nullptr;
    QComboBox *m_spanBox = nullptr;
    QPushButton *m_pause = nullptr;
    QPushButton *m_live = nullptr;
    QPushButton *m_hold = nullptr;
    QLabel *m_status = nullptr;
    int m_span = 1;
    bool m_paused = false;
    qint64 m_pausedAt = 0;           // the right edge while paused
    qint64 m_allT0 = 0, m_allT1 = 0; // the span of "all", ahead of the polls
    QString m_lastProblem;
    QString m_exportDir;
    std::optional<std::pair<qint64, qint64>> m_manual; // the span zoomed or panned to
    std::optional<qint64> m_cursorMs;
    QList<qint64> m_pins;
    bool m_pressed = false, m_dragging = false;
    double m_pressX = 0, m_dragX = 0;
    CalibrateDialog *m_calibration = nullptr;
};

} // namespace trend

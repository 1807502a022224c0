/*
 * Shows polls as they arrive and lets the user zoom, pan, pin and export them. A poll enters
 * through addPoll(), goes into the store and reaches the chart through redraw(). What is visible
 * is decided in shownSpan() alone: a zoomed or dragged span comes first, then the chosen window,
 * which ends at the last poll or where it was paused. Methods that change this state call
 * updateLive() to bring the toolbar in line, then redraw(). Cursor and pins are kept as instants,
 * not pixels, so they stay on their data when the span moves.
 */
#include "trend/TrendWindow.h"

#include "platform/Files.h"
#include "trend/CalibrateDialog.h"
#include "trend/Render.h"
#include "trend/TrendChart.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QShortcut>
#include <QWheelEvent>

#include <cmath>

#include <QChartView>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>

namespace trend
{

TrendWindow::TrendWindow(const QString &source, QWidget *parent) : QMainWindow(parent), m_source(source)
{
    setWindowTitle(QStringLiteral("tq84-trend – %1").arg(source));
    // Made without a parent: the QChartView below takes ownership of it.
    m_chart = new TrendChart;
    // The readouts list the channels shown.
    connect(m_chart, &TrendChart::channelShownChanged, this, [this] {
        showPins();
        if (m_cursorMs)
            showCursor();
    });
    m_view = new QChartView(m_chart, this);
    // Without antialiasing: Qt Charts' grid and axes are lines along the
    // pixels, and antialiased they cost a fifth of a frame; the curves
    // choose their own.
    m_view->setRenderHint(QPainter::Antialiasing, false);
    // Smaller, the key's rows under the plot would leave the curves no room.
    m_view->setMinimumSize(480, 320);
    setCentralWidget(m_view);

    auto *bar = addToolBar(tr("Trend"));
    bar->setMovable(false);
    bar->addWidget(new QLabel(tr(" Window ")));
    m_spanBox = new QComboBox;
    m_spanBox->setObjectName(QStringLiteral("span"));
    for (const SpanChoice &s : Spans)
        m_spanBox->addItem(QCoreApplication::translate("trend", s.label));
    // Filled and set before the signal is connected. Otherwise the first entry added would already
    // run setSpan(), whose updateLive() needs m_live, created further down.
    m_spanBox->setCurrentIndex(m_span);
    bar->addWidget(m_spanBox);
    connect(m_spanBox, &QComboBox::currentIndexChanged, this, &TrendWindow::setSpan);
    bar->addSeparator();
    m_pause = new QPushButton(tr("Pause"));
    m_pause->setCheckable(true);
    bar->addWidget(m_pause);
    connect(m_pause, &QPushButton::toggled, this, &TrendWindow::setPaused);
    m_live = new QPushButton(tr("Live"));
    m_live->setToolTip(tr("Follow the latest polls again (End). On the chart the wheel zooms, a drag "
                          "pans, a click pins A, then B; right click or Esc unpins."));
    m_live->setEnabled(false);
    bar->addWidget(m_live);
    connect(m_live, &QPushButton::clicked, this, &TrendWindow::followLive);
    m_hold = new QPushButton(tr("Hold °C"));
    m_hold->setToolTip(tr("Keep the temperature axis where it is instead of ranging it over what is shown"));
    m_hold->setCheckable(true);
    bar->addWidget(m_hold);
    connect(m_hold, &QPushButton::toggled, this, &TrendWindow::holdTemperature);
    bar->addSeparator();
    for (const ExportKind &kind : Exports) {
        auto *button = new QPushButton(QCoreApplication::translate("trend", kind.label));
        bar->addWidget(button);
        // Capturing the reference is enough because Exports is a static table that outlives the
        // buttons.
        connect(button, &QPushButton::clicked, this, [this, &kind] { exportAs(kind); });
    }

    bar->addSeparator();
    auto *calibrate = new QPushButton(tr("Calibrate…"));
    bar->addWidget(calibrate);
    connect(calibrate, &QPushButton::clicked, this, &TrendWindow::openCalibration);

    m_status = new QLabel;
    statusBar()->addWidget(m_status, 1);
    // Without tracking, moves arrive only while a button is held, and the cursor would not follow
    // a plain hover. The filter sits on the viewport because that is the widget a graphics view
    // gets its mouse events on.
    m_view->viewport()->setMouseTracking(true);
    m_view->viewport()->installEventFilter(this);
    m_view->setDragMode(QGraphicsView::NoDrag);
    connect(new QShortcut(QKeySequence(Qt::Key_End), this), &QShortcut::activated, this, &TrendWindow::followLive);
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &TrendWindow::clearPins);
    resize(1100, 650);
    updateStatus();
    redraw();
}

TrendWindow::~TrendWindow() = default;

// Takes ownership of the poller. The signal is connected before the thread starts, so the first
// poll is not missed.
void TrendWindow::startPolling(std::unique_ptr<PollThread> poller)
{
    m_poller = std::move(poller);
    connect(m_poller.get(), &PollThread::polled, this, &TrendWindow::addPoll);
    m_poller->start();
}

// The row is stored first, since the status line, the chart and the calibration dialog all read
// the store afterwards. While paused, polls are still stored and counted, only not drawn;
// setPaused(false) redraws and so catches up.
void TrendWindow::addPoll(const tq84::LogRow &row, const QString &text)
{
    m_store.append(row);
    // The legend tells the latest reading, so a hidden or flat curve still reads.
    for (int ch = 0; ch < Channels; ++ch) {
        // A fault goes before a reading, and the dash stands for a channel with neither, such as
        // after a poll without answer.
        const QString value = row.fault[size_t(ch)]    ? tr("fault")
                              : row.tenths[size_t(ch)] ? tq84::TenthsTextFixed(*row.tenths[size_t(ch)])
                                                       : QStringLiteral("–");
        m_chart->setChannelLabel(ch, QStringLiteral("ch%1  %2").arg(ch + 1).arg(value));
    }
    // Kept once the polls recover: a short outage is otherwise easily missed.
    if (!row.answered())
        m_lastProblem = tr("last error %1: %2")
                            .arg(row.time.toString(QStringLiteral("hh:mm:ss")), text.isEmpty() ? row.status : text);
    updateStatus();
    if (!m_paused)
        redraw();
    if (m_calibration && m_calibration->isVisible())
        m_calibration->refresh();
}

// The dialog is created once and then reused, so its signal is connected once and a calibration is
// marked once. It gets the poller held at its first opening, which is null if startPolling() has
// not run.
CalibrateDialog *TrendWindow::openCalibration()
{
    if (!m_calibration) {
        m_calibration = new CalibrateDialog(m_store, m_poller.get(), this);
        connect(m_calibration, &CalibrateDialog::written, this, [this](qint64 ms, const QString &label) {
            // setMarkers() replaces all marks of an owner, so the earlier ones are fetched and the
            // new one added to them.
            QList<TimeMarker> marks = m_chart->markers(CalibrationMarks);
            marks.append({ms, label, Qt::black, true});
            m_chart->setMarkers(CalibrationMarks, marks);
            redraw();
        });
    }
    m_calibration->show();
    m_calibration->raise();
    m_calibration->refresh();
    return m_calibration;
}

QString TrendWindow::statusText() const
{
    return m_status->text();
}

void TrendWindow::updateStatus()
{
    const PollCounts &c = m_store.counts();
    QString text = tr("%1   ·   polls %2   timeouts %3   errors %4   last latency %5")
                       .arg(m_source)
                       .arg(c.polls)
                       .arg(c.timeouts)
                       .arg(c.errors)
                       .arg(c.lastLatencyMs < 0 ? QStringLiteral("–")
                                                : tr("%1 ms").arg(c.lastLatencyMs, 0, 'f', 1));
    if (m_paused)
        text += tr("   ·   paused");
    if (!m_lastProblem.isEmpty())
        text += QStringLiteral("   ·   ") + m_lastProblem;
    m_status->setText(text);
    // A long reason (a port refused with its way out) is cut at the window's
    // edge: the whole of it on hover.
    m_status->setToolTip(m_lastProblem);
}

// Gives the span to show, for drawing, zooming, panning and exports alike, so that a picture and a
// CSV cover what is on the screen. Not const, because the "all" window remembers its last extent
// in m_allT0 and m_allT1.
void TrendWindow::shownSpan(qint64 &t0, qint64 &t1)
{
    if (m_manual) {
        t0 = m_manual->first;
        t1 = m_manual->second;
        return;
    }
    const qint64 spanMs = Spans[m_span].ms;
    // The edge is the last poll rather than the clock, so the picture stands still between polls.
    // The clock serves only while there is no poll at all.
    const qint64 edge = m_paused            ? m_pausedAt
                        : m_store.isEmpty() ? QDateTime::currentMSecsSinceEpoch()
                                            : m_store.lastMs();
    if (spanMs > 0) {
        // Until the window is full, the span the polls have: the curves
        // across the width from the start, not in its last tenth.
        const qint64 have = m_store.isEmpty() ? spanMs : edge - m_store.firstMs();
        t1 = edge;
        // With 3 minutes of polls in a 10 minute window, the span is 3 minutes, unless
        // MinGrowingSpanMs asks for more. The inner min() keeps the lower bound from exceeding the
        // upper one, which std::clamp requires.
        t0 = edge - std::clamp(have, std::min(MinGrowingSpanMs, spanMs), spanMs);
        return;
    }
    // "all" reaches 5 % beyond the last poll and moves only when the polls
    // get there: until then a poll only adds to the columns drawn before.
    t0 = m_store.isEmpty() ? edge - 60'000 : m_store.firstMs();
    // With 100 s of polls the right end is put at 105 s. Polls up to 105 s leave it there, and the
    // one after that moves it again. While paused nothing more is to come into view, so the span
    // ends at the edge without the extra room, though it is still at least a minute.
    if (m_allT0 != t0 || m_allT1 < edge || m_paused) {
        const qint64 needed = std::max<qint64>(60'000, edge - t0);
        m_allT0 = t0;
        m_allT1 = t0 + (m_paused ? needed : needed + needed / 20);
    }
    t1 = m_allT1;
}

void TrendWindow::redraw()
{
    qint64 t0, t1;
    shownSpan(t0, t1);
    // The span is set before the cursor is redrawn, because showCursor() asks the chart for the x
    // of its instant in the new span.
    m_chart->showSpan(&m_store, t0, t1);
    if (m_cursorMs)
        showCursor();
}

bool TrendWindow::followsLive() const
{
    return !m_manual && !m_paused;
}

void TrendWindow::updateLive()
{
    m_live->setEnabled(!followsLive());
    // The box says what is shown: after a zoom or a drag, that span.
    const QSignalBlocker quiet(m_spanBox);
    if (m_manual) {
        m_spanBox->setPlaceholderText(tr("%1 (zoomed)").arg(DurationText(m_manual->second - m_manual->first)));
        // Without a current entry the box shows its placeholder. It also makes picking the former
        // window again a change of index, so that setSpan() runs and ends the zoom.
        m_spanBox->setCurrentIndex(-1);
    } else {
        m_spanBox->setCurrentIndex(m_span);
    }
}

// The manual span is dropped first, so the redraw within setPaused() already shows the live one.
// setPaused() returns early when nothing was paused, hence the update and redraw here as well.
void TrendWindow::followLive()
{
    m_manual.reset();
    setPaused(false);
    updateLive();
    redraw();
}

// Zooms about the instant under scene x, which keeps its place on the screen. One step in turns
// 100 s into 80 s; an instant 25 s from the left edge is then 20 s from it, a quarter of the width
// both times. Negative steps widen.
void TrendWindow::zoomAt(double x, double steps)
{
    qint64 t0, t1;
    shownSpan(t0, t1);
    const qint64 at = std::clamp(m_chart->timeAt(x), t0, t1);
    const double f = std::pow(0.8, steps);
    // From a couple of seconds to a hundred days across.
    const double width = std::clamp(double(t1 - t0) * f, 2'000.0, 100.0 * 86'400'000);
    // Taken from the clamped width rather than from f, so the instant under the mouse stays put at
    // the limits too.
    const double scale = width / double(std::max<qint64>(1, t1 - t0));
    const qint64 from = at - qint64(std::llround(double(at - t0) * scale));
    m_manual = std::pair(from, from + qint64(std::llround(width)));
    updateLive();
    redraw();
}

// Moves the span against the mouse, so the curves go along with it: 50 pixels to the right on a
// plot 1000 wide showing 100 s go back 5 s. The span's length does not change.
void TrendWindow::panBy(double dx)
{
    qint64 t0, t1;
    shownSpan(t0, t1);
    const double width = std::max(1.0, m_chart->plotArea().width());
    const qint64 shift = qint64(std::llround(-dx * double(t1 - t0) / width));
    m_manual = std::pair(t0 + shift, t1 + shift);
    updateLive();
    redraw();
}

// Called by the button and by code. setChecked() comes back here through toggled(), but by then
// the button agrees, so it goes no deeper.
void TrendWindow::holdTemperature(bool hold)
{
    if (m_hold->isChecked() != hold)
        m_hold->setChecked(hold);
    // The scale's limits, not tempMin() and tempMax(): the latter reaches over the fault strip,
    // and holding it would add the strip's height a second time.
    if (hold)
        m_chart->setTemperatureRange(m_chart->scaleMin(), m_chart->scaleMax());
    else
        m_chart->setTemperatureAuto();
}

void TrendWindow::hoverAt(double x)
{
    const QRectF plot = m_chart->plotArea();
    if (x < plot.left() || x > plot.right()) {
        hideCursor();
        return;
    }
    m_cursorMs = m_chart->timeAt(x);
    showCursor();
}

// Returns at once without a cursor, so that mouse moves outside the plot do not repaint the
// overlay each time.
void TrendWindow::hideCursor()
{
    if (!m_cursorMs)
        return;
    m_cursorMs.reset();
    m_chart->setMarkers(QStringLiteral("cursor"), {});
    m_chart->setNote(QStringLiteral("cursor"), 0, {});
}

// Lines carry no channel number; they are matched by order, so they must have been made for the
// same shownChannels(). With one heading and only ch1 and ch3 shown, lines[1] gets the colour of
// ch1 and lines[2] that of ch3. An empty list gives an empty result, which makes setNote() remove
// the note.
QList<NoteLine> TrendWindow::colouredLines(const QStringList &lines, int headings) const
{
    // The headings first; then one line per channel shown, in its colour.
    QList<NoteLine> out;
    for (int i = 0; i < headings && i < lines.size(); ++i)
        out.append({lines[i], Qt::black});
    int line = headings;
    for (int ch = 0; ch < Channels && line < lines.size(); ++ch)
        if (m_chart->channelShown(ch))
            out.append({lines[line++], TrendChart::channelColor(ch).darker(130)});
    return out;
}

// Needs m_cursorMs to be set: hoverAt() sets it just before, the other callers test it.
void TrendWindow::showCursor()
{
    const Reading r = ReadingAt(m_store, *m_cursorMs);
    m_chart->setMarkers(QStringLiteral("cursor"), {TimeMarker{*m_cursorMs, {}, QColor(90, 90, 90), true}});
    m_chart->setNote(QStringLiteral("cursor"), m_chart->xOf(*m_cursorMs),
                     colouredLines(ReadingLines(r, m_chart->shownChannels(), m_store.utcOffsetS(),
                                                // Over days the time alone does not say which.
                                                m_chart->spanTo() - m_chart->spanFrom() > 86'400'000)));
}

void TrendWindow::pinAt(double x)
{
    // A third pin starts a new pair.
    if (m_pins.size() == 2)
        m_pins.clear();
    m_pins.append(m_chart->timeAt(x));
    showPins();
}

void TrendWindow::clearPins()
{
    m_pins.clear();
    showPins();
}

// Empty until both pins are set, so a single pin shows its line but no note.
QStringList TrendWindow::pinText() const
{
    if (m_pins.size() < 2)
        return {};
    return DifferenceLines(ReadingAt(m_store, m_pins[0]), ReadingAt(m_store, m_pins[1]), m_chart->shownChannels(),
                           m_store.utcOffsetS(), m_chart->spanTo() - m_chart->spanFrom() > 86'400'000);
}

void TrendWindow::showPins()
{
    QList<TimeMarker> markers;
    // pinAt() keeps at most two pins, so the letters are A and B.
    for (qsizetype i = 0; i < m_pins.size(); ++i)
        markers.append(TimeMarker{m_pins[i], QString(QLatin1Char(char('A' + i))), Qt::black, false});
    m_chart->setMarkers(QStringLiteral("pins"), markers);
    m_chart->setNote(QStringLiteral("pins"), qQNaN(), colouredLines(pinText(), 3));
}

// Returning true keeps an event from the chart view; leaving the switch by break lets it go on
// there. A left press only records where it began. Whether it was a click or a drag is known at
// the release, so that is where a pin is set.
bool TrendWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_view->viewport())
        return QMainWindow::eventFilter(watched, event);
    const auto sceneX = [this](const QPointF &pos) { return m_view->mapToScene(pos.toPoint()).x(); };
    // The time labels, the key and the margins read and pin nothing.
    const auto inPlot = [this](const QPointF &pos) {
        return m_chart->plotArea().contains(m_view->mapToScene(pos.toPoint()));
    };
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() == Qt::RightButton) {
            clearPins();
            return true;
        }
        if (e->button() != Qt::LeftButton)
            break;
        // The key's entries take their own clicks: no pin, no drag.
        if (m_chart->keyRect().contains(m_view->mapToScene(e->position().toPoint())))
            break;
        // m_pressX stays at the start to measure whether this is a drag; m_dragX follows the
        // mouse.
        m_pressX = e->position().x();
        m_dragX = m_pressX;
        m_dragging = false;
        m_pressed = true;
        return true;
    }
    case QEvent::MouseMove: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (m_pressed && (e->buttons() & Qt::LeftButton)) {
            // Up to 3 pixels still count as a click. Once past that it remains a drag until the
            // release, even if the mouse returns to where it started.
            m_dragging = m_dragging || std::abs(e->position().x() - m_pressX) > 3;
            if (m_dragging) {
                // Pans by the distance since the last pan. The first one starts from the press, so
                // the pixels spent on telling a drag from a click are not lost.
                panBy(e->position().x() - m_dragX);
                m_dragX = e->position().x();
            }
        }
        // Done after the pan, so the cursor reads the instant now under the mouse.
        if (inPlot(e->position()))
            hoverAt(sceneX(e->position()));
        else
            hideCursor();
        return false;
    }
    case QEvent::MouseButtonRelease: {
        auto *e = static_cast<QMouseEvent *>(event);
        // A press on the key set no m_pressed, so its release goes on to the key as well.
        if (e->button() != Qt::LeftButton || !m_pressed)
            break;
        m_pressed = false;
        if (!m_dragging && inPlot(e->position())) {
            pinAt(sceneX(e->position()));
            return true;
        }
        break;
    }
    case QEvent::Wheel: {
        auto *e = static_cast<QWheelEvent *>(event);
        // A sideways scroll (a touchpad's) zooms nothing, so it leaves the view following too.
        if (e->angleDelta().y() != 0)
            zoomAt(sceneX(e->position()), e->angleDelta().y() / 120.0);
        // Consumed even when nothing was zoomed, or the graphics view would take the wheel for
        // itself.
        return true;
    }
    case QEvent::Leave:
        hideCursor();
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

// Choosing a window ends a zoom or drag but not a pause: the new window then ends at the paused
// edge. The range test also turns away the -1 of a box without a current entry.
void TrendWindow::setSpan(int index)
{
    if (index < 0 || index >= int(std::size(Spans)))
        return;
    m_span = index;
    m_manual.reset();
    updateLive();
    if (m_spanBox->currentIndex() != index)
        m_spanBox->setCurrentIndex(index);
    redraw();
}

void TrendWindow::setPaused(bool paused)
{
    if (m_paused == paused)
        return;
    // Set before the button is touched: setChecked() calls back here through toggled(), and that
    // call must find nothing left to do.
    m_paused = paused;
    // Freezes the edge at the last poll stored. shownSpan() reads it only while paused, so its
    // value after resuming does not matter.
    m_pausedAt = m_store.isEmpty() ? QDateTime::currentMSecsSinceEpoch() : m_store.lastMs();
    if (m_pause->isChecked() != paused)
        m_pause->setChecked(paused);
    m_pause->setText(paused ? tr("Resume") : tr("Pause"));
    updateLive();
    updateStatus();
    redraw();
}

QString TrendWindow::exportTitle()
{
    qint64 t0, t1;
    shownSpan(t0, t1);
    return SpanTitle(m_source, t0, t1, m_store.utcOffsetS());
}

// Saves the view as it stands at the window's present size, pins and notes included. The heading
// is there only for the grab and is put back before anything can fail.
platform::Expected<> TrendWindow::exportPng(const QString &path)
{
    // The picture names what it shows; the window itself has its title bar for that.
    const QString shownHeading = m_chart->heading();
    m_chart->setHeading(exportTitle());
    // The chart lays itself out on posted events, the axes once more after
    // the plot area moved.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents();
    const QImage image = m_view->grab().toImage();
    m_chart->setHeading(shownHeading);
    QCoreApplication::sendPostedEvents();
    // Encoded in memory first, so a failure here leaves a file already at path as it was.
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return platform::Fail(tr("%1: the picture could not be encoded").arg(path));
    return platform::ReplaceFile(path, png);
}

// Both ends of the span count. A view dragged clear of all polls gives a file with the header
// alone.
platform::Expected<> TrendWindow::exportCsv(const QString &path)
{
    qint64 t0, t1;
    shownSpan(t0, t1);
    return platform::ReplaceFile(path, m_store.csv(t0, t1));
}

// Each row makes a toolbar button and supplies its dialog's title, filter and suffix and the
// method that writes the file. The texts are only marked for translation here and looked up when
// used.
const TrendWindow::ExportKind TrendWindow::Exports[] = {
    {QT_TRANSLATE_NOOP("trend", "Export PNG…"), QT_TRANSLATE_NOOP("trend", "PNG image (*.png)"), "png", &TrendWindow::exportPng},
    {QT_TRANSLATE_NOOP("trend", "Export CSV…"), QT_TRANSLATE_NOOP("trend", "Temperature log (*.csv)"), "csv", &TrendWindow::exportCsv},
};

QString TrendWindow::askExportPath(const ExportKind &kind)
{
    // Qt's own dialog: it adds the suffix before its overwrite question, so
    // the question is about the file that will be written.
    QFileDialog dialog(this, QCoreApplication::translate("trend", kind.label).remove(QStringLiteral("…")), m_exportDir,
                       QCoreApplication::translate("trend", kind.filter));
    dialog.setObjectName(QStringLiteral("export"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QString::fromLatin1(kind.suffix));
    // Cancelling gives an empty path, which exportAs() takes as a quiet no, without a message.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    // Kept for the next export of either kind, which opens in the same directory.
    m_exportDir = dialog.directory().absolutePath();
    return dialog.selectedFiles().first();
}

void TrendWindow::exportAs(const ExportKind &kind)
{
    const QString path = askExportPath(kind);
    if (path.isEmpty())
        return;
    if (const platform::Expected<> written = (this->*kind.write)(path); !written)
        QMessageBox::warning(this, tr("Export"), tr("Nothing was written.\n%1").arg(written.error()));
}

void TrendWindow::closeEvent(QCloseEvent *event)
{
    // The poll in progress ends on its own time; the window need not wait for it.
    if (m_poller)
        m_poller->stop();
    QMainWindow::closeEvent(event);
}

} // namespace trend

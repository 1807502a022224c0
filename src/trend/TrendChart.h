#pragma once
// The chart of the eight channels over clock time, shared by the live window
// and the offscreen rendering of a log. Qt Charts gives the axes and the
// title; items of our own paint the key and the curves, these from the
// decimated columns, because a QLineSeries cannot leave a gap (it drops NaN
// points and joins across them).

#include "trend/Decimate.h"
#include "trend/Scale.h"

#include <QChart>
#include <QMap>
#include <array>
#include <optional>

class QCategoryAxis;

namespace trend
{

class CurveItem;
class HeadingItem;
class KeyItem;
class OverlayItem;
class StripLabelItem;
class TimeLabelItem;

// A labelled vertical line at an instant, over the curves.
struct TimeMarker {
    qint64 ms = 0;
    QString label; // at the line's top; may be empty
    QColor colour = Qt::black;
    bool dashed = false;
};

// Lines of text in a box over the plot, each in its colour.
struct NoteLine {
    QString text;
    QColor colour = Qt::black;
};

class TrendChart : public QChart
{
    Q_OBJECT
public:
    explicit TrendChart(QGraphicsItem *parent = nullptr);
    ~TrendChart() override;

    static QColor channelColor(int ch);
    // The strip along the top of the plot where faults are marked, a lane a channel.
    static constexpr double FaultLanePx = 4;
    static constexpr double FaultStripPx = 2 + Channels * FaultLanePx;

    // Shows [t0, t1] of store (which must outlive the chart or be replaced).
    void showSpan(const TrendStore *store, qint64 t0, qint64 t1);
    // Redraws after the store has grown or a channel was hidden.
    void refresh();

    bool channelShown(int ch) const { return m_shown[size_t(ch)]; }
    void setChannelShown(int ch, bool shown);
    // The channel's text in the key, and a shorter one for where it has no room.
    void setChannelLabel(int ch, const QString &text, const QString &compact = {});
    // A line across the top, over the plot and the key (for a picture); empty for none.
    void setHeading(const QString &text);
    QString heading() const;
    // The key under the plot, beside it, or where it fits in a third of the
    // width or height, whole (a picture, sized once).
    enum class KeyPlace { Below, Beside, Fit };
    void setKeyPlace(KeyPlace place);
    // Beside the plot only while the plot keeps this much width.
    static constexpr double MinPlotBesideKeyPx = 500;
    // In scene coordinates: the whole key, and a channel's entry (a click there hides or shows it).
    QRectF keyRect() const;
    QRectF keyEntryRect(int ch) const;
    // The key's texts as shown, and whether each has room for the whole of it.
    QStringList keyTexts() const;
    bool keyWhole() const;
    // The time axis' labels: the scene x of each one's grid line, its text
    // and where it is drawn.
    struct TimeLabel {
        double x;
        QString text;
        QRectF rect;
    };
    QList<TimeLabel> timeLabels() const;
    // Where "faults" stands beside the fault strip, in scene coordinates.
    QRectF stripLabelRect() const;

    const Decimated &decimated() const { return m_decimator.result(); }
    const std::array<bool, Channels> &shownChannels() const { return m_shown; }

    // The markers of one owner ("cursor", "pins", ...), replacing its earlier ones.
    void setMarkers(const QString &owner, const QList<TimeMarker> &markers);
    QList<TimeMarker> markers(const QString &owner) const { return m_markers.value(owner); }
    const QMap<QString, QList<TimeMarker>> &allMarkers() const { return m_markers; }
    // A note beside scene x (the cursor's readout), or in the plot's bottom
    // left corner when x is NaN; an empty list removes it.
    void setNote(const QString &owner, double x, const QList<NoteLine> &lines);
    struct Note {
        double x = qQNaN();
        QList<NoteLine> lines;
    };
    const QMap<QString, Note> &notes() const { return m_notes; }

    // The instant at a scene x and back, by the span shown.
    qint64 timeAt(double x) const;
    double xOf(qint64 ms) const;
    qint64 spanFrom() const { return m_t0; }
    qint64 spanTo() const { return m_t1; }
    // The temperature axis' range, in degrees; its top reaches over the fault strip.
    double tempMin() const { return m_yMin; }
    double tempMax() const { return m_yMax; }
    // The range of the scale below the strip.
    double scaleMin() const { return m_scale.lo; }
    double scaleMax() const { return m_scale.hi; }
    // The axis held at [lo, hi] instead of ranging itself over what is shown.
    void setTemperatureRange(double lo, double hi);
    void setTemperatureAuto();
    // The grid lines of the temperature axis and their labels, as drawn.
    QList<QPair<double, QString>> temperatureTicks() const;

signals:
    // A click on the key, or a call, hid or showed a channel.
    void channelShownChanged(int ch, bool shown);

private:
    void decimate();
    void rangeTemperature();
    void labelTime();
    void placeHeadingAndKey();
    double fitKey(const QRectF &area);

    const TrendStore *m_store = nullptr;
    qint64 m_t0 = 0, m_t1 = 0;
    Decimator m_decimator;
    qsizetype m_decFrom = 0, m_decTo = 0; // the store's samples in m_decimator
    std::array<bool, Channels> m_shown{true, true, true, true, true, true, true, true};
    KeyItem *m_key = nullptr;
    KeyPlace m_keyPlace = KeyPlace::Below;
    HeadingItem *m_heading = nullptr;
    QMargins m_baseMargins;
    QCategoryAxis *m_time = nullptr;
    QCategoryAxis *m_temp = nullptr;
    CurveItem *m_curves = nullptr;
    OverlayItem *m_overlay = nullptr;
    StripLabelItem *m_stripLabel = nullptr;
    TimeLabelItem *m_timeLabels = nullptr;
    QMap<QString, QList<TimeMarker>> m_markers;
    QMap<QString, Note> m_notes;
    double m_yMin = 0, m_yMax = 30;
    double m_rawMin = qQNaN(), m_rawMax = qQNaN(), m_rawHeight = qQNaN();
    std::optional<std::pair<double, double>> m_fixed;
    Scale m_scale;
    QList<qint64> m_ticks; // the labelled times
    bool m_inRefresh = false;
};

} // namespace trend

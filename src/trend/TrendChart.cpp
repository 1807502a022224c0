#include "trend/TrendChart.h"


#include <QCategoryAxis>
#include <QDateTime>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QGraphicsItem>
#include <QLegend>
#include <QGraphicsSceneMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <optional>

namespace trend
{

namespace
{

// Eight colours apart from each other, also for colour-blind eyes where the
// count allows; ch1 first.
const QRgb ChannelRgb[Channels] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728,
                                   0x9467bd, 0x8c564b, 0xe377c2, 0x17becf};

constexpr double PenWidth = 2.0;
const QColor NoAnswerShade(0, 0, 0, 24);
const QColor StripShade(0, 0, 0, 10);
const QColor BreakColour(0, 0, 0, 110);

// Steps of the time axis; the first that gives at most MaxTimeTicks labels,
// fewer where the plot is too narrow for them whole.
constexpr qint64 Second = 1000, Minute = 60 * Second, Hour = 60 * Minute;
constexpr qint64 TimeSteps[] = {Second, 2 * Second, 5 * Second, 10 * Second, 15 * Second, 30 * Second,
                                Minute, 2 * Minute, 5 * Minute, 10 * Minute, 15 * Minute, 30 * Minute,
                                Hour,   2 * Hour,   3 * Hour,   6 * Hour,    12 * Hour,   24 * Hour};
constexpr int MaxTimeTicks = 8;
constexpr qint64 Day = 24 * Hour;
// A time label's form and its widest text.
struct LabelForm {
    const char *format, *widest;
};
constexpr LabelForm Seconds{"hh:mm:ss", "00:00:00"}, Minutes{"hh:mm", "00:00"}, Days{"dd.MM.", "00.00."},
    DayTimes{"dd.MM. hh:mm", "00.00. 00:00"};

// Replaces an axis' labels. Each change of a category lays the axis out
// again: all but the last are made unseen, the last one shows them all.
void SetCategories(QCategoryAxis *axis, double start, const QList<QPair<QString, double>> &categories)
{
    axis->blockSignals(true);
    for (const QString &label : axis->categoriesLabels())
        axis->remove(label);
    axis->setStartValue(start);
    for (qsizetype i = 0; i + 1 < categories.size(); ++i)
        axis->append(categories[i].first, categories[i].second);
    axis->blockSignals(false);
    if (!categories.isEmpty())
        axis->append(categories.last().first, categories.last().second);
}

} // namespace

// The chart's background as Qt Charts paints it, a rounded rectangle, but
// on the raster engine its inside as plain fills of the parts repainted: the
// rounded path went through the engine's thread pool at every frame, and a
// loaded machine made each frame wait for those threads.
class BackgroundItem : public QGraphicsItem
{
public:
    explicit BackgroundItem(QChart *chart) : QGraphicsItem(chart), m_chart(chart)
    {
        // Under everything, the title too, as Qt Charts' own is.
        setFlag(ItemStacksBehindParent);
        chart->setBackgroundVisible(false);
        QObject::connect(chart, &QGraphicsWidget::geometryChanged, chart, [this] { sync(); });
        sync();
    }
    QRectF boundingRect() const override { return m_rect; }

    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        const QBrush brush = m_chart->backgroundBrush();
        const QPen pen = m_chart->backgroundPen();
        const double round = m_chart->backgroundRoundness();
        const QRect inside = m_rect.toRect();
        const QTransform &t = p->transform();
        const std::optional<QColor> colour = opaqueColour(brush);
        if (!colour || pen.style() != Qt::NoPen || QRectF(inside) != m_rect || !p->paintEngine() ||
            p->paintEngine()->type() != QPaintEngine::Raster || t.type() > QTransform::TxTranslate ||
            t.dx() != std::round(t.dx()) || t.dy() != std::round(t.dy())) {
            drawAsQtCharts(p, pen, brush, round);
            return;
        }
        // Whole pixels inside, but for the corners.
        const int c = int(std::ceil(round)) + 1;
        const QRect corners[] = {{inside.topLeft(), QSize(c, c)},
                                 {QPoint(inside.right() - c + 1, inside.top()), QSize(c, c)},
                                 {QPoint(inside.left(), inside.bottom() - c + 1), QSize(c, c)},
                                 {QPoint(inside.right() - c + 1, inside.bottom() - c + 1), QSize(c, c)}};
        const QRect parts[] = {inside.adjusted(0, c, 0, -c), inside.adjusted(c, 0, -c, c - inside.height()),
                               inside.adjusted(c, inside.height() - c, -c, 0)};
        const QRegion clip = p->hasClipping() ? p->clipRegion() : QRegion(inside);
        // One fill a rectangle of the clip, each within it, is a plain fill.
        for (const QRect &part : parts)
            for (const QRect &r : clip)
                if (const QRect x = part & r; !x.isEmpty())
                    p->fillRect(x, *colour);
        for (const QRect &corner : corners) {
            if (!clip.intersects(corner))
                continue;
            p->save();
            p->setClipRect(corner, Qt::IntersectClip);
            drawAsQtCharts(p, pen, brush, round);
            p->restore();
        }
    }

private:
    void sync()
    {
        prepareGeometryChange();
        // Qt Charts' own rectangle: the chart less its layout's margins.
        qreal l = 0, t = 0, r = 0, b = 0;
        if (m_chart->layout())
            m_chart->layout()->getContentsMargins(&l, &t, &r, &b);
        m_rect = m_chart->rect().adjusted(l, t, -r, -b);
        update();
    }
    void drawAsQtCharts(QPainter *p, const QPen &pen, const QBrush &brush, double round) const
    {
        p->setPen(pen);
        p->setBrush(brush);
        p->drawRoundedRect(m_rect, round, round);
    }
    // A brush that is one opaque colour all over (a theme's gradient may be).
    static std::optional<QColor> opaqueColour(const QBrush &brush)
    {
        std::optional<QColor> c;
        if (brush.style() == Qt::SolidPattern)
            c = brush.color();
        else if (brush.gradient() && !brush.gradient()->stops().isEmpty()) {
            c = brush.gradient()->stops().first().second;
            for (const QGradientStop &stop : brush.gradient()->stops())
                if (stop.second != *c)
                    return std::nullopt;
        }
        if (!c || c->alpha() != 255)
            return std::nullopt;
        return c;
    }

    QChart *m_chart;
    QRectF m_rect;
};

// What is painted over the plot area, following it.
class PlotItem : public QGraphicsItem
{
public:
    PlotItem(TrendChart *chart, qreal z) : QGraphicsItem(chart), m_chart(chart) { setZValue(z); }
    void sync()
    {
        prepareGeometryChange();
        m_rect = m_chart->plotArea();
        update();
    }
    QRectF boundingRect() const override { return m_rect.adjusted(-8, -8, 8, 8); }

protected:
    TrendChart *m_chart;
    QRectF m_rect;
};

// Paints the curves, the no-answer bands and the fault marks over the plot area.
class CurveItem : public PlotItem
{
public:
    explicit CurveItem(TrendChart *chart) : PlotItem(chart, 10) {}

    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        const Decimated &d = m_chart->decimated();
        if (d.columns <= 0 || m_rect.isEmpty())
            return;
        p->save();
        // A picture to be scaled (SVG) gets shapes; the screen and PNG whole-pixel fills, which are faster.
        const bool vector = p->paintEngine() && p->paintEngine()->type() != QPaintEngine::Raster;
        const double colW = m_rect.width() / d.columns;
        const auto x = [&](int col) { return m_rect.left() + (col + 0.5) * colW; };
        const auto left = [&](int col) { return m_rect.left() + col * colW; };
        const double span = m_chart->tempMax() - m_chart->tempMin();
        const auto y = [&](qint32 tenths) {
            return m_rect.bottom() - (tenths / 10.0 - m_chart->tempMin()) / span * m_rect.height();
        };
        const QRectF strip(m_rect.topLeft(), QSizeF(m_rect.width(), TrendChart::FaultStripPx));

        p->setRenderHint(QPainter::Antialiasing, false);
        p->setClipRect(m_rect);
        p->fillRect(strip, StripShade);
        // Asked and no answer: a shade over the whole height. On the raster
        // engine as one-pixel lines (filled rectangles this tall are handed to
        // a thread pool piece by piece and cost milliseconds a frame).
        const auto bands = d.silentSpans();
        if (vector) {
            p->setPen(Qt::NoPen);
            p->setBrush(NoAnswerShade);
            for (const auto &[from, to] : bands)
                p->drawRect(QRectF(left(from), m_rect.top(), (to - from + 1) * colW, m_rect.height()));
            p->setBrush(Qt::NoBrush);
        } else {
            m_lines.clear();
            for (const auto &[from, to] : bands) {
                const int l = int(std::floor(left(from)));
                const int r = std::max(l + 1, int(std::ceil(left(to + 1))));
                for (int px = l; px < r; ++px)
                    m_lines.append(QLineF(px + 0.5, m_rect.top(), px + 0.5, m_rect.bottom()));
            }
            p->setPen(QPen(NoAnswerShade, 0));
            p->drawLines(m_lines.constData(), int(m_lines.size()));
        }
        // A new run after a break (the program was not polling): a thin line.
        QPen breakPen(BreakColour, 1.0, Qt::DashLine);
        p->setPen(breakPen);
        for (int c = 0; c < d.columns; ++c)
            if (d.runStart[size_t(c)])
                p->drawLine(QLineF(left(c), m_rect.top(), left(c), m_rect.bottom()));

        // A fault has no value: a bar in the channel's lane of the strip.
        p->setPen(Qt::NoPen);
        for (int ch = 0; ch < Channels; ++ch) {
            if (!m_chart->channelShown(ch))
                continue;
            p->setBrush(TrendChart::channelColor(ch));
            const double top = strip.top() + 1 + ch * TrendChart::FaultLanePx;
            for (const auto &[from, to] : d.faultSpans(ch))
                p->drawRect(QRectF(left(from), top, std::max(1.0, (to - from + 1) * colW),
                                   TrendChart::FaultLanePx - 1));
        }
        p->setBrush(Qt::NoBrush);

        p->setClipRect(m_rect.adjusted(0, TrendChart::FaultStripPx, 0, PenWidth));
        for (int ch = 0; ch < Channels; ++ch) {
            if (!m_chart->channelShown(ch))
                continue;
            const QColor colour = TrendChart::channelColor(ch);
            const auto &cols = d.ch[size_t(ch)];
            QPen pen(colour, PenWidth);
            if (vector) {
                // One path per piece of the curve: through each column's
                // first, extremes and last reading.
                pen.setCapStyle(Qt::RoundCap);
                pen.setJoinStyle(Qt::RoundJoin);
                p->setPen(pen);
                p->setRenderHint(QPainter::Antialiasing, true);
                QPainterPath path;
                int prev = -1;
                const auto flush = [&] {
                    if (path.elementCount() == 1) {
                        // A lone reading is a dot: a path of one point draws nothing.
                        p->setPen(Qt::NoPen);
                        p->setBrush(colour);
                        p->drawEllipse(path.currentPosition(), PenWidth / 2, PenWidth / 2);
                        p->setBrush(Qt::NoBrush);
                        p->setPen(pen);
                    } else if (!path.isEmpty()) {
                        p->drawPath(path);
                    }
                    path.clear();
                };
                const auto to = [&](double px, qint32 tenths) {
                    const QPointF at(px, y(tenths));
                    if (path.currentPosition() != at)
                        path.lineTo(at);
                };
                for (int c = 0; c < d.columns; ++c) {
                    const Column &col = cols[size_t(c)];
                    if (col.count == 0)
                        continue;
                    if (!d.joins(ch, prev, c)) {
                        flush();
                        path.moveTo(x(c), y(col.first));
                    } else {
                        to(x(c), col.first);
                    }
                    const bool rising = col.last >= col.first;
                    to(x(c), rising ? col.min : col.max);
                    to(x(c), rising ? col.max : col.min);
                    to(x(c), col.last);
                    prev = c;
                }
                flush();
                continue;
            }
            // A column's span as a rectangle on whole pixels, joined to the
            // one before by a line only when columns lie between: a day at
            // one pixel a column is then mostly rectangle fills, which the
            // raster engine does far faster than wide antialiased lines.
            m_lines.clear();
            m_rects.clear();
            int prev = -1;
            for (int c = 0; c < d.columns; ++c) {
                const Column &col = cols[size_t(c)];
                if (col.count == 0)
                    continue;
                double top = y(col.max), bottom = y(col.min);
                if (d.joins(ch, prev, c)) {
                    const double from = y(cols[size_t(prev)].last);
                    if (x(c) - x(prev) <= 2.5) {
                        top = std::min(top, from);
                        bottom = std::max(bottom, from);
                    } else {
                        m_lines.append(QLineF(x(prev), from, x(c), y(col.first)));
                    }
                }
                const int l = int(std::floor(x(c) - PenWidth / 2));
                const int upper = int(std::floor(top - PenWidth / 2));
                m_rects.append(QRect(l, upper, int(PenWidth), int(std::ceil(bottom + PenWidth / 2)) - upper));
                prev = c;
            }
            pen.setCapStyle(Qt::FlatCap);
            p->setPen(pen);
            p->setRenderHint(QPainter::Antialiasing, true);
            p->drawLines(m_lines.constData(), int(m_lines.size()));
            p->setRenderHint(QPainter::Antialiasing, false);
            p->setPen(Qt::NoPen);
            p->setBrush(colour);
            p->drawRects(m_rects.constData(), int(m_rects.size()));
            p->setBrush(Qt::NoBrush);
        }
        p->restore();
    }

private:
    // Kept to spare the allocations each frame.
    QList<QLineF> m_lines;
    QList<QRect> m_rects;
};

// The markers and notes, above the curves.
class OverlayItem : public PlotItem
{
public:
    explicit OverlayItem(TrendChart *chart) : PlotItem(chart, 20) {}

    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        if (m_rect.isEmpty())
            return;
        p->save();
        p->setClipRect(m_rect);
        p->setRenderHint(QPainter::Antialiasing, false);
        const QFontMetricsF fm(p->font());
        const double top = m_rect.top() + TrendChart::FaultStripPx;
        for (const QList<TimeMarker> &set : m_chart->allMarkers()) {
            for (const TimeMarker &m : set) {
                const double x = m_chart->xOf(m.ms);
                if (x < m_rect.left() || x > m_rect.right())
                    continue;
                p->setPen(QPen(m.colour, 1, m.dashed ? Qt::DashLine : Qt::SolidLine));
                p->drawLine(QLineF(x, m_rect.top(), x, m_rect.bottom()));
                if (m.label.isEmpty())
                    continue;
                // Beside the line on the side with room: a mark at the present
                // sits at the right edge.
                const double w = fm.horizontalAdvance(m.label) + 6;
                const QRectF box(x + 1 + w > m_rect.right() ? x - 1 - w : x + 1, top + 1, w, fm.height() + 2);
                p->fillRect(box, QColor(255, 255, 255, 220));
                p->drawText(box, Qt::AlignCenter, m.label);
            }
        }
        for (const TrendChart::Note &note : m_chart->notes()) {
            double width = 0;
            for (const NoteLine &l : note.lines)
                width = std::max(width, fm.horizontalAdvance(l.text));
            const QSizeF size(width + 12, note.lines.size() * fm.height() + 8);
            // Beside the cursor on the side with room, at the top; without
            // one in the bottom left corner.
            QPointF at(m_rect.left() + 4, m_rect.bottom() - size.height() - 4);
            if (!std::isnan(note.x)) {
                double left = note.x + 10;
                if (left + size.width() > m_rect.right())
                    left = note.x - 10 - size.width();
                at = QPointF(std::max(m_rect.left() + 2, left), top + fm.height() + 8);
            }
            const QRectF box(at, size);
            p->setPen(QColor(160, 160, 160));
            p->setBrush(QColor(255, 255, 255, 235));
            p->drawRect(box);
            double y = box.top() + 4;
            for (const NoteLine &l : note.lines) {
                p->setPen(l.colour);
                p->drawText(QRectF(box.left() + 6, y, width, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, l.text);
                y += fm.height();
            }
        }
        p->restore();
    }
};


// The picture's heading, one line across the whole chart above the plot and
// the key: Qt Charts' title would share the width left beside a key on the
// right, and be cut short.
class HeadingItem : public QGraphicsItem
{
public:
    explicit HeadingItem(QChart *chart) : QGraphicsItem(chart), m_chart(chart) {}
    QString text;
    QRectF rect; // in the chart's coordinates

    QRectF boundingRect() const override { return rect; }
    double height() const { return text.isEmpty() ? 0 : std::ceil(QFontMetricsF(m_chart->titleFont()).height()) + 6; }
    void place(const QRectF &r)
    {
        prepareGeometryChange();
        rect = r;
        update();
    }
    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        if (text.isEmpty())
            return;
        p->save();
        p->setFont(m_chart->titleFont());
        p->setPen(m_chart->titleBrush().color());
        const QFontMetricsF fm(p->font());
        p->drawText(rect, Qt::AlignHCenter | Qt::AlignTop, fm.elidedText(text, Qt::ElideRight, rect.width()));
        p->restore();
    }

private:
    QChart *m_chart;
};

// The key: an entry a channel, its colour and latest reading (a click hides
// or shows it), and what the shade, the strip and the dashed line mean.
// Painted here rather than by Qt Charts' legend, where a new reading laid
// the whole chart out again at every poll.
class KeyItem : public QGraphicsItem
{
public:
    struct Entry {
        QString text;
        QColor fill, edge;
        Qt::PenStyle style = Qt::SolidLine;
        double width = 0; // the widest its text has been: a new reading moves nothing
        QRectF rect;      // in the chart's coordinates
    };

    explicit KeyItem(TrendChart *chart) : QGraphicsItem(chart), m_chart(chart) {}

    std::vector<Entry> entries; // the channels' first
    Qt::Alignment alignment = Qt::AlignBottom;

    QRectF boundingRect() const override { return m_bounds; }

    // A new text; true when the entries must be arranged again.
    bool setText(size_t i, const QString &text)
    {
        Entry &e = entries[i];
        if (e.text == text)
            return false;
        e.text = text;
        update(e.rect);
        return textWidth(e) > e.width;
    }

    // Lays the entries out along the bottom or the right edge of area and
    // returns how far into it they reach.
    double arrange(const QRectF &area)
    {
        const QFontMetricsF fm(font());
        const double rowH = std::ceil(fm.height()) + 6, marker = markerSide();
        // Beside the plot the key takes half the width at most, under it the
        // whole; a text longer than its entry is cut short.
        const double most = std::max(marker + Gap + 1, (alignment & Qt::AlignRight) ? area.width() / 2 : area.width());
        const auto width = [&](Entry &e) {
            e.width = std::max(e.width, textWidth(e));
            return std::min(most, marker + Gap + e.width);
        };
        prepareGeometryChange();
        m_bounds = QRectF();
        double reach = 0;
        if (alignment & Qt::AlignRight) {
            double widest = 0;
            for (Entry &e : entries)
                widest = std::max(widest, width(e));
            double y = std::max(area.top(), area.center().y() - entries.size() * rowH / 2);
            for (Entry &e : entries) {
                e.rect = QRectF(area.right() - widest, y, widest, rowH);
                y += rowH;
            }
            reach = widest;
        } else {
            // Rows as wide as the area allows, each centred, the last row at the bottom.
            std::vector<std::pair<size_t, double>> rows; // first entry, width
            for (size_t i = 0; i < entries.size(); ++i) {
                const double w = width(entries[i]);
                if (rows.empty() || rows.back().second + Spacing + w > area.width())
                    rows.push_back({i, w});
                else
                    rows.back().second += Spacing + w;
            }
            double y = area.bottom() - rows.size() * rowH;
            for (size_t r = 0; r < rows.size(); ++r, y += rowH) {
                const size_t end = r + 1 < rows.size() ? rows[r + 1].first : entries.size();
                double x = area.center().x() - rows[r].second / 2;
                for (size_t i = rows[r].first; i < end; ++i) {
                    entries[i].rect = QRectF(x, y, width(entries[i]), rowH);
                    x += entries[i].rect.width() + Spacing;
                }
            }
            reach = rows.size() * rowH;
        }
        for (const Entry &e : entries)
            m_bounds |= e.rect;
        update();
        return reach;
    }

    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        p->save();
        p->setFont(font());
        const QFontMetricsF fm(p->font());
        const double side = markerSide();
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry &e = entries[i];
            QColor fill = e.fill, edge = e.edge, label = m_chart->legend()->labelColor();
            if (i < size_t(Channels) && !m_chart->channelShown(int(i))) {
                fill.setAlphaF(0.2);
                edge.setAlphaF(0.2);
                label.setAlphaF(0.4);
            }
            const QRectF marker(e.rect.left(), std::round(e.rect.center().y() - side / 2), side, side);
            p->setPen(QPen(edge, 1, e.style));
            p->setBrush(fill);
            p->drawRect(marker);
            p->setPen(label);
            const QRectF text(marker.right() + Gap, e.rect.top(), e.rect.right() - marker.right() - Gap, e.rect.height());
            p->drawText(text.adjusted(0, 0, 2, 0), Qt::AlignLeft | Qt::AlignVCenter,
                        e.width > text.width() ? fm.elidedText(e.text, Qt::ElideRight, text.width()) : e.text);
        }
        p->restore();
    }

    int channelAt(const QPointF &pos) const
    {
        for (size_t i = 0; i < entries.size() && i < size_t(Channels); ++i)
            if (entries[i].rect.contains(pos))
                return int(i);
        return -1;
    }

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent *e) override
    {
        const int ch = channelAt(e->pos());
        if (ch < 0) {
            e->ignore();
            return;
        }
        m_chart->setChannelShown(ch, !m_chart->channelShown(ch));
    }

private:
    static constexpr double Gap = 4, Spacing = 14;
    QFont font() const { return m_chart->legend()->font(); }
    double markerSide() const { return std::round(QFontMetricsF(font()).height() / 2); }
    double textWidth(const Entry &e) const { return std::ceil(QFontMetricsF(font()).horizontalAdvance(e.text)); }

    TrendChart *m_chart;
    QRectF m_bounds;
};

TrendChart::TrendChart(QGraphicsItem *parent) : QChart(parent)
{
    setAnimationOptions(QChart::NoAnimation);
    m_time = new QCategoryAxis(this);
    m_time->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // Categories rather than a value axis: the labels are the texts of the
    // grid lines' own values, not a printf of them.
    m_temp = new QCategoryAxis(this);
    m_temp->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_temp->setTitleText(QStringLiteral("°C"));
    addAxis(m_time, Qt::AlignBottom);
    addAxis(m_temp, Qt::AlignLeft);
    // Qt Charts' legend only lends the key its font and colour.
    legend()->hide();
    m_key = new KeyItem(this);
    for (int ch = 0; ch < Channels; ++ch)
        m_key->entries.push_back({QStringLiteral("ch%1").arg(ch + 1), channelColor(ch), channelColor(ch)});
    m_key->entries.push_back({tr("no answer"), QColor(226, 226, 226), QColor(190, 190, 190)});
    m_key->entries.push_back({tr("fault (strip at the top)"), QColor(110, 110, 110), QColor(110, 110, 110)});
    m_key->entries.push_back({tr("polling stopped"), Qt::white, BreakColour, Qt::DashLine});
    m_heading = new HeadingItem(this);
    m_baseMargins = margins();
    new BackgroundItem(this);
    m_curves = new CurveItem(this);
    m_overlay = new OverlayItem(this);
    connect(this, &QGraphicsWidget::geometryChanged, this, &TrendChart::placeHeadingAndKey);
    placeHeadingAndKey();
    connect(this, &QChart::plotAreaChanged, this, [this] {
        if (!m_inRefresh)
            refresh();
    });
}

TrendChart::~TrendChart() = default;

QColor TrendChart::channelColor(int ch)
{
    return QColor::fromRgb(ChannelRgb[ch % Channels]);
}

void TrendChart::showSpan(const TrendStore *store, qint64 t0, qint64 t1)
{
    if (store != m_store)
        m_decFrom = -1; // nothing decimated so far is of this store
    m_store = store;
    m_t0 = t0;
    m_t1 = std::max(t1, t0 + 1);
    refresh();
}

void TrendChart::setMarkers(const QString &owner, const QList<TimeMarker> &markers)
{
    if (markers.isEmpty())
        m_markers.remove(owner);
    else
        m_markers[owner] = markers;
    m_overlay->update();
}

void TrendChart::setNote(const QString &owner, double x, const QList<NoteLine> &lines)
{
    if (lines.isEmpty())
        m_notes.remove(owner);
    else
        m_notes[owner] = Note{x, lines};
    m_overlay->update();
}

qint64 TrendChart::timeAt(double x) const
{
    const QRectF r = plotArea();
    const double f = r.width() > 0 ? (x - r.left()) / r.width() : 0;
    return m_t0 + qint64(std::llround(f * double(m_t1 - m_t0)));
}

double TrendChart::xOf(qint64 ms) const
{
    const QRectF r = plotArea();
    return r.left() + double(ms - m_t0) / double(std::max<qint64>(1, m_t1 - m_t0)) * r.width();
}

void TrendChart::setChannelShown(int ch, bool shown)
{
    if (m_shown[size_t(ch)] == shown)
        return;
    m_shown[size_t(ch)] = shown;
    m_key->update();
    refresh();
    emit channelShownChanged(ch, shown);
}

void TrendChart::setChannelLabel(int ch, const QString &text)
{
    if (m_key->setText(size_t(ch), text))
        placeHeadingAndKey();
}

void TrendChart::setKeyAlignment(Qt::Alignment alignment)
{
    m_key->alignment = alignment;
    placeHeadingAndKey();
}

QRectF TrendChart::keyRect() const
{
    return m_key->mapRectToScene(m_key->boundingRect());
}

QRectF TrendChart::keyEntryRect(int ch) const
{
    return m_key->mapRectToScene(m_key->entries[size_t(ch)].rect);
}

void TrendChart::setHeading(const QString &text)
{
    m_heading->text = text;
    placeHeadingAndKey();
    m_heading->update();
}

QString TrendChart::heading() const
{
    return m_heading->text;
}

void TrendChart::placeHeadingAndKey()
{
    // Inside Qt Charts' own margins; the plot's margins make room for the
    // heading above and the key below it or beside it.
    qreal l = 0, t = 0, r = 0, b = 0;
    if (layout())
        layout()->getContentsMargins(&l, &t, &r, &b);
    QRectF area = rect().adjusted(l, t, -r, -b).marginsRemoved(m_baseMargins.toMarginsF());
    const double headingHeight = m_heading->height();
    m_heading->place(QRectF(area.left(), area.top() - m_baseMargins.top() / 2.0, area.width(), headingHeight));
    area.setTop(area.top() + headingHeight);
    const int reach = int(std::ceil(m_key->arrange(area)));
    // Apart from the axis' labels below, from the plot's edge beside it.
    QMargins m = m_baseMargins;
    m.setTop(m.top() + int(std::ceil(headingHeight)));
    if (m_key->alignment & Qt::AlignRight)
        m.setRight(m.right() + reach + 12);
    else
        m.setBottom(m.bottom() + reach + 4);
    if (m != margins())
        setMargins(m);
}

void TrendChart::decimate()
{
    const int columns = std::max(1, int(plotArea().width()));
    if (!m_store || m_store->isEmpty()) {
        m_decimator.reset(m_t0, m_t1, columns, 1);
        m_decFrom = m_decTo = 0;
        return;
    }
    // From the poll before the span: what it said may reach into it.
    const qsizetype from = std::max<qsizetype>(0, m_store->lowerBound(m_t0) - 1);
    const qsizetype to = m_store->lowerBound(m_t1 + 1);
    const qint64 gap = m_store->breakMs();
    // The same span and columns: only the polls since the last time are added.
    if (!m_decimator.isFor(m_t0, m_t1, columns, gap) || from != m_decFrom || to < m_decTo) {
        m_decimator.reset(m_t0, m_t1, columns, gap);
        m_decTo = m_decFrom = from;
    }
    m_decimator.add(*m_store, m_decTo, to);
    m_decTo = to;
}

void TrendChart::rangeTemperature()
{
    qint32 lo = INT32_MAX, hi = INT32_MIN;
    for (int ch = 0; ch < Channels; ++ch) {
        if (!m_shown[size_t(ch)])
            continue;
        for (const Column &c : decimated().ch[size_t(ch)]) {
            if (c.count == 0)
                continue;
            lo = std::min(lo, c.min);
            hi = std::max(hi, c.max);
        }
    }
    double yMin = 0, yMax = 30;
    if (m_fixed) {
        yMin = m_fixed->first;
        yMax = m_fixed->second;
    } else if (lo <= hi) {
        const double pad = std::max(0.5, (hi - lo) / 10.0 * 0.05);
        yMin = lo / 10.0 - pad;
        yMax = hi / 10.0 + pad;
    }
    // Only a new extent or height moves the axis: setting it again would lay
    // the chart out again, and that calls here.
    const double height = plotArea().height();
    if (yMin == m_rawMin && yMax == m_rawMax && height == m_rawHeight)
        return;
    m_rawMin = yMin;
    m_rawMax = yMax;
    m_rawHeight = height;
    // The fault strip along the top is no temperature: the axis reaches
    // above the scale by its height, unlabelled.
    const double scaleHeight = std::max(1.0, height - FaultStripPx);
    m_scale = RoundScale(yMin, yMax, scaleHeight, !m_fixed);
    const double top = m_scale.hi + (m_scale.hi - m_scale.lo) * (height - scaleHeight) / scaleHeight;
    m_temp->setRange(m_scale.lo, top);
    QList<QPair<QString, double>> categories;
    for (qsizetype i = 0; i < m_scale.ticks.size(); ++i)
        categories.append({m_scale.labels[i], m_scale.ticks[i]});
    SetCategories(m_temp, m_scale.lo, categories);
    m_yMin = m_scale.lo;
    m_yMax = top;
}

void TrendChart::setTemperatureRange(double lo, double hi)
{
    if (!(hi > lo))
        return;
    m_fixed = std::pair(lo, hi);
    refresh();
}

void TrendChart::setTemperatureAuto()
{
    if (!m_fixed)
        return;
    m_fixed.reset();
    refresh();
}

QList<QPair<double, QString>> TrendChart::temperatureTicks() const
{
    QList<QPair<double, QString>> out;
    for (const QString &label : m_temp->categoriesLabels())
        out.append({m_temp->endValue(label), label});
    return out;
}

void TrendChart::labelTime()
{
    const qint64 span = m_t1 - m_t0;
    // Qt Charts gives each label the axis' width shared among the labels and
    // the axis' start, less a padding on either side of the text's margins,
    // and cuts a longer one short.
    const QFontMetricsF fm(m_time->labelsFont());
    const auto stepFor = [&](const LabelForm &form) {
        const double labelPx = fm.horizontalAdvance(QLatin1String(form.widest)) + 20;
        const int maxTicks = std::clamp(int(plotArea().width() / labelPx) - 1, 2, MaxTimeTicks);
        qint64 step = TimeSteps[std::size(TimeSteps) - 1];
        for (qint64 st : TimeSteps)
            if (span / st < maxTicks) {
                step = st;
                break;
            }
        while (span / step >= maxTicks)
            step *= 2;
        return step;
    };
    qint64 step = stepFor(span <= Day ? Seconds : DayTimes);
    // Whole days fall on midnight: the date alone says it, in less room; so
    // do whole minutes within a day without their seconds.
    const LabelForm &form = step >= Day ? Days : step < Minute ? Seconds : span <= Day ? Minutes : DayTimes;
    if (&form == &Days || &form == &Minutes)
        step = std::max(&form == &Days ? Day : Minute, stepFor(form));
    // Ticks on round clock times of the log's own offset from UTC.
    const qint64 offset = qint64(m_store ? m_store->utcOffsetS() : 0) * 1000;
    // A label is centred on its tick: none near the right edge runs into a key beside the plot.
    const double lastX =
        (m_key->alignment & Qt::AlignRight)
            ? m_key->boundingRect().left() - 2 - fm.horizontalAdvance(QLatin1String(form.widest)) / 2
            : qInf();
    QList<qint64> ticks;
    for (qint64 t = ((m_t0 + offset + step - 1) / step) * step - offset; t <= m_t1 && xOf(t) <= lastX;
         t += step)
        ticks << t;
    m_time->setRange(double(m_t0), double(m_t1));
    if (ticks == m_ticks)
        return;
    m_ticks = ticks;
    const QString format = QLatin1String(form.format);
    QList<QPair<QString, double>> categories;
    for (qint64 t : ticks)
        categories.append(
            {QDateTime::fromMSecsSinceEpoch(t, Qt::OffsetFromUTC, int(offset / 1000)).toString(format), double(t)});
    SetCategories(m_time, double(m_t0), categories);
}

void TrendChart::refresh()
{
    m_inRefresh = true;
    labelTime();
    decimate();
    rangeTemperature();
    m_curves->sync();
    m_overlay->sync();
    m_inRefresh = false;
    // New axis labels may need another layout. Done now, before the paint,
    // rather than after it: the frame is painted once, not twice.
    if (layout() && !layout()->isActivated())
        layout()->activate();
}

} // namespace trend

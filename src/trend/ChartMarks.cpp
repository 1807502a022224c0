/*
 * Draws dashed, labelled vertical lines over a chart's plot area at given epoch times. Marks keep
 * only time and text; their x is worked out from the axis at each paint, so panning or zooming
 * needs just a repaint, which follow() requests while refreshing the cached rectangle.
 */
#include "trend/ChartMarks.h"

#include <QChart>
#include <QPainter>
#include <QValueAxis>

namespace trend
{

namespace
{

const QColor MarkColor(0x33, 0x33, 0x33);

} // namespace

ChartMarks::ChartMarks(QChart *chart) : QGraphicsObject(chart), m_chart(chart)
{
    setZValue(20); // over the curves
    connect(chart, &QChart::plotAreaChanged, this, &ChartMarks::follow);
    // Only axes already attached are followed, so the chart needs its time axis before this is
    // constructed.
    for (QAbstractAxis *a : chart->axes(Qt::Horizontal))
        if (auto *v = qobject_cast<QValueAxis *>(a))
            connect(v, &QValueAxis::rangeChanged, this, &ChartMarks::follow);
    follow();
}

void ChartMarks::add(qint64 ms, const QString &label)
{
    m_marks.append({ms, label});
    update();
}

void ChartMarks::setLabelInset(double px)
{
    m_labelInset = px;
    update();
}

std::optional<double> ChartMarks::xOf(qint64 ms) const
{
    const QList<QAbstractAxis *> axes = m_chart->axes(Qt::Horizontal);
    const auto *axis = axes.isEmpty() ? nullptr : qobject_cast<const QValueAxis *>(axes.first());
    // Both ends count as inside, and an empty range is refused before it could divide by zero.
    // With a range of 1000 to 5000 and a plot 400 wide from x 50, ms 2000 gives 150.
    if (!axis || axis->max() <= axis->min() || ms < axis->min() || ms > axis->max())
        return std::nullopt;
    const QRectF r = m_chart->plotArea();
    return r.left() + (ms - axis->min()) / (axis->max() - axis->min()) * r.width();
}

QRectF ChartMarks::boundingRect() const
{
    return m_rect;
}

void ChartMarks::follow()
{
    // Must come before m_rect changes, since boundingRect() returns it and the scene relies on the
    // old bounds until told.
    prepareGeometryChange();
    m_rect = m_chart->plotArea();
    update();
}

void ChartMarks::paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *)
{
    p->save();
    p->setClipRect(m_rect);
    p->setPen(QPen(MarkColor, 1.5, Qt::DashLine));
    QFont font = p->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    p->setFont(font);
    const QFontMetricsF fm(font);
    for (const Mark &m : m_marks) {
        const std::optional<double> x = xOf(m.ms);
        if (!x)
            continue;
        p->drawLine(QPointF(*x, m_rect.top()), QPointF(*x, m_rect.bottom()));
        // The label beside the line's top, on the side with room.
        const double w = fm.horizontalAdvance(m.label);
        // With the right edge at 500, x 480 and a width of 40, the text would end at 524, so it
        // starts at 436 instead.
        const double left = *x + 4 + w > m_rect.right() ? *x - 4 - w : *x + 4;
        p->drawText(QPointF(left, m_rect.top() + m_labelInset + fm.ascent() + 2), m.label);
    }
    p->restore();
}

} // namespace trend

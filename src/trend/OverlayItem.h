/*
 * Paints labelled vertical time markers and then boxes of note lines over the plot, clipped to it.
 * Markers, notes, scale and decimated columns are read from the chart at each paint; only the
 * rectangle set by sync() is kept here. A note with an x goes beside it, one without goes where
 * quietestCorner counts the fewest curve columns under the box.
 */
#pragma once

#include "trend/PlotItem.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace trend
{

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
                // With a right edge of 800, a mark at 780 and a box 46 wide, 827 is past the edge,
                // so the box runs from 733 to 779.
                const QRectF box(x + 1 + w > m_rect.right() ? x - 1 - w : x + 1, top + 1, w, fm.height() + 2);
                p->fillRect(box, QColor(255, 255, 255, 220));
                p->drawText(box, Qt::AlignCenter, m.label);
            }
        }
        // Notes come after the markers, so their nearly opaque boxes lie over the lines and
        // labels.
        for (const TrendChart::Note &note : m_chart->notes()) {
            double width = 0;
            for (const NoteLine &l : note.lines)
                width = std::max(width, fm.horizontalAdvance(l.text));
            const QSizeF size(width + 12, note.lines.size() * fm.height() + 8);
            // Beside the cursor on the side with room, at the top; without
            // one in the corner where it hides the fewest readings.
            QPointF at = quietestCorner(size, top);
            if (!std::isnan(note.x)) {
                // With x 700, a box 120 wide and a right edge of 800, 710 + 120 overshoots, so
                // left becomes 570. The max below keeps the box's start inside a narrow plot, and
                // the extra line height clears the row of marker labels.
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

    // The corner of the plot, below the fault strip, where a box of size
    // covers the fewest of the curves' columns.
    QPointF quietestCorner(const QSizeF &size, double top) const
    {
        const QPointF corners[] = {{m_rect.left() + 4, m_rect.bottom() - size.height() - 4},
                                   {m_rect.right() - size.width() - 4, m_rect.bottom() - size.height() - 4},
                                   {m_rect.left() + 4, top + 4},
                                   {m_rect.right() - size.width() - 4, top + 4}};
        const Decimated &d = m_chart->decimated();
        const double span = m_chart->tempMax() - m_chart->tempMin();
        // A zero span would be a division by zero in y(); the negated test catches NaN too.
        if (d.columns <= 0 || !(span > 0))
            return corners[0];
        const double colW = m_rect.width() / d.columns;
        const auto y = [&](qint32 tenths) {
            return m_rect.bottom() - (tenths / 10.0 - m_chart->tempMin()) / span * m_rect.height();
        };
        QPointF best = corners[0];
        qint64 fewest = -1;
        for (const QPointF &c : corners) {
            const QRectF box(c, size);
            qint64 covered = 0;
            // Clamped, since a box wider than the plot reaches past its edges. With 400 columns
            // over a width of 800, a box 100 wide starting 4 in covers columns 2 to 52.
            const int from = std::max(0, int((box.left() - m_rect.left()) / colW));
            const int to = std::min(d.columns - 1, int((box.right() - m_rect.left()) / colW));
            for (int ch = 0; ch < Channels; ++ch) {
                if (!m_chart->channelShown(ch))
                    continue;
                for (int col = from; col <= to; ++col) {
                    const Column &k = d.ch[size_t(ch)][size_t(col)];
                    // y grows downwards, so the maximum is the upper end. A column counts when its
                    // range from min to max touches the box's height, even with both ends outside
                    // it.
                    covered += k.count > 0 && y(k.max) <= box.bottom() && y(k.min) >= box.top();
                }
            }
            // Strictly fewer, so a tie keeps the earlier corner, bottom left first.
            if (fewest < 0 || covered < fewest) {
                fewest = covered;
                best = c;
            }
        }
        return best;
    }
};

} // namespace trend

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

} // namespace trend

#pragma once

#include <QChart>
#include <QGraphicsItem>
#include <QGraphicsLayout>
#include <QPaintEngine>
#include <QPainter>
#include <cmath>
#include <optional>

namespace trend
{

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

} // namespace trend

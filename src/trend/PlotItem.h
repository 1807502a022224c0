#pragma once

#include "trend/TrendChart.h"

#include <QGraphicsItem>

namespace trend
{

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

} // namespace trend

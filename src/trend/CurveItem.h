#pragma once

#include "trend/PlotItem.h"

#include <QList>
#include <QRect>

namespace trend
{

// Paints the curves, the no-answer bands and the fault marks over the plot area.
class CurveItem : public PlotItem
{
public:
    explicit CurveItem(TrendChart *chart) : PlotItem(chart, 10) {}

    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override;

private:
    // The plot's geometry for one frame: columns to x, tenths to y.
    struct Frame;
    void paintBands(QPainter *p, const Frame &f);
    void paintBreaks(QPainter *p, const Frame &f) const;
    void paintFaults(QPainter *p, const Frame &f) const;
    void paintCurveAsPaths(QPainter *p, const Frame &f, int ch) const;
    void paintCurveAsPixels(QPainter *p, const Frame &f, int ch);

    // Kept to spare the allocations each frame.
    QList<QLineF> m_lines;
    QList<QRect> m_rects;
};

} // namespace trend

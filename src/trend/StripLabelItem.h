#pragma once

#include "trend/PlotItem.h"

#include <QAbstractAxis>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>

namespace trend
{

// "faults" beside the fault strip, left of the plot where the temperature
// labels stand: the strip's bars are no readings above the scale's top.
class StripLabelItem : public PlotItem
{
public:
    explicit StripLabelItem(TrendChart *chart) : PlotItem(chart, 10) {}

    static QString text() { return QCoreApplication::translate("trend", "faults"); }
    // Where it is drawn, in the chart's coordinates.
    QRectF textRect() const
    {
        const QFontMetricsF fm(font());
        const double w = std::ceil(fm.horizontalAdvance(text()));
        return QRectF(m_rect.left() - 4 - w, m_rect.top() + (TrendChart::FaultStripPx - fm.height()) / 2, w,
                      fm.height());
    }
    QRectF boundingRect() const override { return textRect().adjusted(-1, -1, 1, 1); }
    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        if (m_rect.isEmpty())
            return;
        p->save();
        p->setFont(font());
        const QAbstractAxis *temps = axis();
        p->setPen(temps ? temps->labelsColor() : QColor(Qt::black));
        p->drawText(textRect(), Qt::AlignRight | Qt::AlignVCenter, text());
        p->restore();
    }

private:
    // The temperature axis, whose labels it stands among.
    const QAbstractAxis *axis() const { return m_chart->axes(Qt::Vertical).value(0); }
    QFont font() const
    {
        const QAbstractAxis *temps = axis();
        QFont f = temps ? temps->labelsFont() : QFont();
        f.setItalic(true);
        return f;
    }
};

} // namespace trend

#pragma once

#include <QChart>
#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QPainter>
#include <cmath>

namespace trend
{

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

} // namespace trend

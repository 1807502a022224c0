#pragma once

#include "trend/PlotItem.h"

#include <QFontMetricsF>
#include <QPainter>

namespace trend
{

// The time axis' labels, each centred under its grid line. Drawn here rather
// than by Qt Charts' axis, which wants every label unique ("12:00" comes back
// each day) and gives each only the axis' width shared among them all.
class TimeLabelItem : public PlotItem
{
public:
    explicit TimeLabelItem(TrendChart *chart) : PlotItem(chart, 10) {}

    struct Label {
        double x; // in the chart's coordinates
        QString text;
    };
    QFont font;
    QColor colour;

    void setLabels(QList<Label> labels)
    {
        prepareGeometryChange();
        m_labels = std::move(labels);
        update();
    }
    const QList<Label> &labels() const { return m_labels; }
    // Room under the plot for one line of labels.
    double height() const { return std::ceil(QFontMetricsF(font).height()) + Gap; }
    QRectF rectOf(const Label &l) const
    {
        const QFontMetricsF fm(font);
        const double w = std::ceil(fm.horizontalAdvance(l.text));
        return QRectF(l.x - w / 2, m_rect.bottom() + Gap, w, fm.height());
    }
    QRectF boundingRect() const override
    {
        QRectF r;
        for (const Label &l : m_labels)
            r |= rectOf(l);
        return r.adjusted(-1, -1, 1, 1);
    }
    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        p->save();
        p->setFont(font);
        p->setPen(colour);
        for (const Label &l : m_labels)
            p->drawText(rectOf(l).adjusted(-1, 0, 1, 0), Qt::AlignCenter, l.text);
        p->restore();
    }

private:
    // Below the plot's edge, clear of the lowest temperature label beside it.
    static constexpr double Gap = 8;
    QList<Label> m_labels;
};

} // namespace trend

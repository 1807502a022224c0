#pragma once
// Moments marked on a chart: a labelled vertical line at a clock time, drawn
// over the plot wherever the time axis shows that time (a calibration's
// write, for one).

#include <QGraphicsObject>
#include <QList>
#include <QString>

#include <optional>

class QChart;

namespace trend
{

class ChartMarks : public QGraphicsObject
{
    Q_OBJECT
public:
    struct Mark {
        qint64 ms; // since the epoch
        QString label;
    };

    // Follows the chart's plot area and its horizontal axis (epoch ms).
    explicit ChartMarks(QChart *chart);

    void add(qint64 ms, const QString &label);
    // The labels start this far below the plot's top (clear of what is drawn there).
    void setLabelInset(double px);
    const QList<Mark> &marks() const { return m_marks; }
    // Where a mark's line is drawn now, in the chart's coordinates; nothing
    // when its time is outside the axis' range.
    std::optional<double> xOf(qint64 ms) const;

    QRectF boundingRect() const override;
    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override;

private:
    void follow();
    QChart *m_chart;
    QList<Mark> m_marks;
    QRectF m_rect;
    double m_labelInset = 0;
};

} // namespace trend

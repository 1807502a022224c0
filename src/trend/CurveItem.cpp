#include "trend/CurveItem.h"

#include "trend/ChartStyle.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace trend
{

struct CurveItem::Frame {
    const Decimated &d;
    QRectF rect;
    double colW, tempMin, span;
    QRectF strip;

    double x(int col) const { return rect.left() + (col + 0.5) * colW; }
    double left(int col) const { return rect.left() + col * colW; }
    double y(qint32 tenths) const { return rect.bottom() - (tenths / 10.0 - tempMin) / span * rect.height(); }
};

void CurveItem::paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *)
{
    const Decimated &d = m_chart->decimated();
    if (d.columns <= 0 || m_rect.isEmpty())
        return;
    const Frame f{d,
                  m_rect,
                  m_rect.width() / d.columns,
                  m_chart->tempMin(),
                  m_chart->tempMax() - m_chart->tempMin(),
                  QRectF(m_rect.topLeft(), QSizeF(m_rect.width(), TrendChart::FaultStripPx))};
    p->save();
    p->setRenderHint(QPainter::Antialiasing, false);
    p->setClipRect(m_rect);
    p->fillRect(f.strip, StripShade);
    paintBands(p, f);
    paintBreaks(p, f);
    paintFaults(p, f);
    // A picture to be scaled (SVG) gets shapes; the screen and PNG whole-pixel fills, which are faster.
    const bool vector = p->paintEngine() && p->paintEngine()->type() != QPaintEngine::Raster;
    p->setClipRect(m_rect.adjusted(0, TrendChart::FaultStripPx, 0, PenWidth));
    for (int ch = 0; ch < Channels; ++ch) {
        if (!m_chart->channelShown(ch))
            continue;
        if (vector)
            paintCurveAsPaths(p, f, ch);
        else
            paintCurveAsPixels(p, f, ch);
    }
    p->restore();
}

// Asked and no answer: a shade over the whole height. On the raster engine
// as one-pixel lines (filled rectangles this tall are handed to a thread pool
// piece by piece and cost milliseconds a frame).
void CurveItem::paintBands(QPainter *p, const Frame &f)
{
    const auto bands = f.d.silentSpans();
    if (p->paintEngine() && p->paintEngine()->type() != QPaintEngine::Raster) {
        p->setPen(Qt::NoPen);
        p->setBrush(NoAnswerShade);
        for (const auto &[from, to] : bands)
            p->drawRect(QRectF(f.left(from), f.rect.top(), (to - from + 1) * f.colW, f.rect.height()));
        p->setBrush(Qt::NoBrush);
        return;
    }
    m_lines.clear();
    for (const auto &[from, to] : bands) {
        const int l = int(std::floor(f.left(from)));
        const int r = std::max(l + 1, int(std::ceil(f.left(to + 1))));
        for (int px = l; px < r; ++px)
            m_lines.append(QLineF(px + 0.5, f.rect.top(), px + 0.5, f.rect.bottom()));
    }
    p->setPen(QPen(NoAnswerShade, 0));
    p->drawLines(m_lines.constData(), int(m_lines.size()));
}

// A new run after a break (the program was not polling): a thin line.
void CurveItem::paintBreaks(QPainter *p, const Frame &f) const
{
    p->setPen(QPen(BreakColour, 1.0, Qt::DashLine));
    for (int c = 0; c < f.d.columns; ++c)
        if (f.d.runStart[size_t(c)])
            p->drawLine(QLineF(f.left(c), f.rect.top(), f.left(c), f.rect.bottom()));
}

// A fault has no value: a bar in the channel's lane of the strip.
void CurveItem::paintFaults(QPainter *p, const Frame &f) const
{
    p->setPen(Qt::NoPen);
    for (int ch = 0; ch < Channels; ++ch) {
        if (!m_chart->channelShown(ch))
            continue;
        p->setBrush(TrendChart::channelColor(ch));
        const double top = f.strip.top() + 1 + ch * TrendChart::FaultLanePx;
        for (const auto &[from, to] : f.d.faultSpans(ch))
            p->drawRect(QRectF(f.left(from), top, std::max(1.0, (to - from + 1) * f.colW), TrendChart::FaultLanePx - 1));
    }
    p->setBrush(Qt::NoBrush);
}

// One path per piece of the curve: through each column's first, extremes
// and last reading.
void CurveItem::paintCurveAsPaths(QPainter *p, const Frame &f, int ch) const
{
    const QColor colour = TrendChart::channelColor(ch);
    const auto &cols = f.d.ch[size_t(ch)];
    QPen pen(colour, PenWidth);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p->setPen(pen);
    p->setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    int prev = -1;
    const auto flush = [&] {
        if (path.elementCount() == 1) {
            // A lone reading is a dot: a path of one point draws nothing.
            p->setPen(Qt::NoPen);
            p->setBrush(colour);
            p->drawEllipse(path.currentPosition(), PenWidth / 2, PenWidth / 2);
            p->setBrush(Qt::NoBrush);
            p->setPen(pen);
        } else if (!path.isEmpty()) {
            p->drawPath(path);
        }
        path.clear();
    };
    const auto to = [&](double px, qint32 tenths) {
        const QPointF at(px, f.y(tenths));
        if (path.currentPosition() != at)
            path.lineTo(at);
    };
    for (int c = 0; c < f.d.columns; ++c) {
        const Column &col = cols[size_t(c)];
        if (col.count == 0)
            continue;
        if (!f.d.joins(ch, prev, c)) {
            flush();
            path.moveTo(f.x(c), f.y(col.first));
        } else {
            to(f.x(c), col.first);
        }
        const bool rising = col.last >= col.first;
        to(f.x(c), rising ? col.min : col.max);
        to(f.x(c), rising ? col.max : col.min);
        to(f.x(c), col.last);
        prev = c;
    }
    flush();
}

// A column's span as a rectangle on whole pixels, joined to the one before by
// a line only when columns lie between: a day at one pixel a column is then
// mostly rectangle fills, which the raster engine does far faster than wide
// antialiased lines.
void CurveItem::paintCurveAsPixels(QPainter *p, const Frame &f, int ch)
{
    const QColor colour = TrendChart::channelColor(ch);
    const auto &cols = f.d.ch[size_t(ch)];
    m_lines.clear();
    m_rects.clear();
    int prev = -1;
    for (int c = 0; c < f.d.columns; ++c) {
        const Column &col = cols[size_t(c)];
        if (col.count == 0)
            continue;
        double top = f.y(col.max), bottom = f.y(col.min);
        if (f.d.joins(ch, prev, c)) {
            const double from = f.y(cols[size_t(prev)].last);
            if (f.x(c) - f.x(prev) <= 2.5) {
                top = std::min(top, from);
                bottom = std::max(bottom, from);
            } else {
                m_lines.append(QLineF(f.x(prev), from, f.x(c), f.y(col.first)));
            }
        }
        const int l = int(std::floor(f.x(c) - PenWidth / 2));
        const int upper = int(std::floor(top - PenWidth / 2));
        m_rects.append(QRect(l, upper, int(PenWidth), int(std::ceil(bottom + PenWidth / 2)) - upper));
        prev = c;
    }
    QPen pen(colour, PenWidth);
    pen.setCapStyle(Qt::FlatCap);
    p->setPen(pen);
    p->setRenderHint(QPainter::Antialiasing, true);
    p->drawLines(m_lines.constData(), int(m_lines.size()));
    p->setRenderHint(QPainter::Antialiasing, false);
    p->setPen(Qt::NoPen);
    p->setBrush(colour);
    p->drawRects(m_rects.constData(), int(m_rects.size()));
    p->setBrush(Qt::NoBrush);
}

} // namespace trend

#pragma once

#include "trend/TrendChart.h"

#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QGraphicsSceneMouseEvent>
#include <QLegend>
#include <QPainter>
#include <cmath>
#include <vector>

namespace trend
{

// The key: an entry a channel, its colour and latest reading (a click hides
// or shows it), and what the shade, the strip and the dashed line mean.
// Painted here rather than by Qt Charts' legend, where a new reading laid
// the whole chart out again at every poll.
class KeyItem : public QGraphicsItem
{
public:
    struct Entry {
        QString text;
        QColor fill, edge;
        Qt::PenStyle style = Qt::SolidLine;
        double width = 0; // the widest its text has been: a new reading moves nothing
        QRectF rect;      // in the chart's coordinates
        QString compact;  // a shorter text where the full one has no room; empty: the same
        bool strip = false; // the marker drawn as the fault strip, lanes and all
    };

    explicit KeyItem(TrendChart *chart) : QGraphicsItem(chart), m_chart(chart) {}

    std::vector<Entry> entries; // the channels' first
    Qt::Alignment alignment = Qt::AlignBottom;
    double besideShare = 0.5; // of the width the key may take beside the plot

    // The shorter texts instead of the full ones, from the next arrange on.
    void setCompact(bool on)
    {
        if (on == m_compact)
            return;
        m_compact = on;
        for (Entry &e : entries)
            e.width = 0;
    }
    bool compact() const { return m_compact; }
    // The texts as shown.
    QStringList texts() const
    {
        QStringList out;
        for (const Entry &e : entries)
            out << textOf(e);
        return out;
    }
    // Every entry's whole text has room in what arrange gave it.
    bool whole() const
    {
        for (const Entry &e : entries)
            if (e.rect.isEmpty() || textWidth(e) > e.rect.width() - markerSide() - Gap + 0.5)
                return false;
        return true;
    }

    QRectF boundingRect() const override { return m_bounds; }

    // A new text; true when the entries must be arranged again.
    bool setText(size_t i, const QString &text, const QString &compact = {})
    {
        Entry &e = entries[i];
        if (e.text == text && e.compact == compact)
            return false;
        e.text = text;
        e.compact = compact;
        update(e.rect);
        return textWidth(e) > e.width;
    }

    // Lays the entries out along the bottom or the right edge of area and
    // returns how far into it they reach.
    double arrange(const QRectF &area)
    {
        const QFontMetricsF fm(font());
        const double rowH = std::ceil(fm.height()) + 6, marker = markerSide();
        // Beside the plot the key takes its share of the width at most, under
        // it the whole; a text longer than its entry is cut short.
        const double most =
            std::max(marker + Gap + 1, (alignment & Qt::AlignRight) ? area.width() * besideShare : area.width());
        const auto width = [&](Entry &e) {
            e.width = std::max(e.width, textWidth(e));
            return std::min(most, marker + Gap + e.width);
        };
        prepareGeometryChange();
        m_bounds = QRectF();
        double reach = 0;
        if (alignment & Qt::AlignRight) {
            double widest = 0;
            for (Entry &e : entries)
                widest = std::max(widest, width(e));
            double y = std::max(area.top(), area.center().y() - entries.size() * rowH / 2);
            for (Entry &e : entries) {
                // An entry with no room left in a tiny picture is left out.
                e.rect = y + rowH <= area.bottom() + 0.5 ? QRectF(area.right() - widest, y, widest, rowH) : QRectF();
                y += rowH;
            }
            reach = widest;
        } else {
            // Rows as wide as the area allows, each centred, the last row at the bottom.
            std::vector<std::pair<size_t, double>> rows; // first entry, width
            for (size_t i = 0; i < entries.size(); ++i) {
                const double w = width(entries[i]);
                if (rows.empty() || rows.back().second + Spacing + w > area.width())
                    rows.push_back({i, w});
                else
                    rows.back().second += Spacing + w;
            }
            double y = area.bottom() - rows.size() * rowH;
            for (size_t r = 0; r < rows.size(); ++r, y += rowH) {
                const size_t end = r + 1 < rows.size() ? rows[r + 1].first : entries.size();
                double x = area.center().x() - rows[r].second / 2;
                for (size_t i = rows[r].first; i < end; ++i) {
                    entries[i].rect = QRectF(x, y, width(entries[i]), rowH);
                    x += entries[i].rect.width() + Spacing;
                }
            }
            reach = rows.size() * rowH;
        }
        for (const Entry &e : entries)
            if (!e.rect.isEmpty())
                m_bounds |= e.rect;
        update();
        return reach;
    }

    void paint(QPainter *p, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        p->save();
        p->setFont(font());
        const QFontMetricsF fm(p->font());
        const double side = markerSide();
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry &e = entries[i];
            if (e.rect.isEmpty())
                continue;
            QColor fill = e.fill, edge = e.edge, label = m_chart->legend()->labelColor();
            if (i < size_t(Channels) && !m_chart->channelShown(int(i))) {
                fill.setAlphaF(0.2);
                edge.setAlphaF(0.2);
                label.setAlphaF(0.4);
            }
            const QRectF marker(e.rect.left(), std::round(e.rect.center().y() - side / 2), side, side);
            p->setPen(QPen(edge, 1, e.style));
            p->setBrush(fill);
            p->drawRect(marker);
            if (e.strip) {
                // Lanes of the channels' colours, as the strip has them.
                const double lane = (side - 1) / 3;
                for (int l = 0; l < 3; ++l) {
                    p->setPen(QPen(TrendChart::channelColor(l), std::max(1.0, lane - 1)));
                    const double y = marker.top() + 1 + (l + 0.5) * lane;
                    p->drawLine(QPointF(marker.left() + 1.5, y), QPointF(marker.right() - 1, y));
                }
            }
            p->setPen(label);
            const QString &shown = textOf(e);
            const QRectF text(marker.right() + Gap, e.rect.top(), e.rect.right() - marker.right() - Gap, e.rect.height());
            p->drawText(text.adjusted(0, 0, 2, 0), Qt::AlignLeft | Qt::AlignVCenter,
                        e.width > text.width() ? fm.elidedText(shown, Qt::ElideRight, text.width()) : shown);
        }
        p->restore();
    }

    int channelAt(const QPointF &pos) const
    {
        for (size_t i = 0; i < entries.size() && i < size_t(Channels); ++i)
            if (entries[i].rect.contains(pos))
                return int(i);
        return -1;
    }

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent *e) override
    {
        const int ch = channelAt(e->pos());
        if (ch < 0) {
            e->ignore();
            return;
        }
        m_chart->setChannelShown(ch, !m_chart->channelShown(ch));
    }

private:
    static constexpr double Gap = 4, Spacing = 14;
    QFont font() const { return m_chart->legend()->font(); }
    double markerSide() const { return std::round(QFontMetricsF(font()).height() / 2); }
    const QString &textOf(const Entry &e) const { return m_compact && !e.compact.isEmpty() ? e.compact : e.text; }
    double textWidth(const Entry &e) const { return std::ceil(QFontMetricsF(font()).horizontalAdvance(textOf(e))); }

    TrendChart *m_chart;
    QRectF m_bounds;
    bool m_compact = false;
};

} // namespace trend

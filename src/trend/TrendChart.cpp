#include "trend/TrendChart.h"

#include "trend/BackgroundItem.h"
#include "trend/ChartStyle.h"
#include "trend/CurveItem.h"
#include "trend/HeadingItem.h"
#include "trend/KeyItem.h"
#include "trend/OverlayItem.h"
#include "trend/StripLabelItem.h"
#include "trend/TimeLabelItem.h"


#include <QCategoryAxis>
#include <QDateTime>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QGraphicsItem>
#include <QLegend>
#include <QPainter>

#include <cmath>
#include <optional>

namespace trend
{

namespace
{

// Eight colours apart from each other, also for colour-blind eyes where the
// count allows; ch1 first.
const QRgb ChannelRgb[Channels] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728,
                                   0x9467bd, 0x8c564b, 0xe377c2, 0x17becf};


// Replaces an axis' labels. Each change of a category lays the axis out
// again: all but the last are made unseen, the last one shows them all.
void SetCategories(QCategoryAxis *axis, double start, const QList<QPair<QString, double>> &categories)
{
    axis->blockSignals(true);
    for (const QString &label : axis->categoriesLabels())
        axis->remove(label);
    axis->setStartValue(start);
    for (qsizetype i = 0; i + 1 < categories.size(); ++i)
        axis->append(categories[i].first, categories[i].second);
    axis->blockSignals(false);
    if (!categories.isEmpty())
        axis->append(categories.last().first, categories.last().second);
}

} // namespace

TrendChart::TrendChart(QGraphicsItem *parent) : QChart(parent)
{
    setAnimationOptions(QChart::NoAnimation);
    m_time = new QCategoryAxis(this);
    m_time->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // Categories rather than a value axis: the labels are the texts of the
    // grid lines' own values, not a printf of them.
    m_temp = new QCategoryAxis(this);
    m_temp->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_temp->setTitleText(QStringLiteral("°C"));
    addAxis(m_time, Qt::AlignBottom);
    addAxis(m_temp, Qt::AlignLeft);
    // Qt Charts' legend only lends the key its font and colour.
    legend()->hide();
    m_key = new KeyItem(this);
    for (int ch = 0; ch < Channels; ++ch)
        m_key->entries.push_back({QStringLiteral("ch%1").arg(ch + 1), channelColor(ch), channelColor(ch)});
    // The shade as it shows on white, edged to stand out from the page.
    m_key->entries.push_back({tr("no answer"), QColor(219, 219, 219), QColor(140, 140, 140)});
    KeyItem::Entry strip{tr("fault (strip at the top)"), QColor(245, 245, 245), QColor(140, 140, 140)};
    strip.compact = tr("faults");
    strip.strip = true;
    m_key->entries.push_back(strip);
    m_key->entries.push_back({tr("polling stopped"), Qt::white, BreakColour, Qt::DashLine});
    m_heading = new HeadingItem(this);
    m_baseMargins = margins();
    new BackgroundItem(this);
    m_curves = new CurveItem(this);
    m_overlay = new OverlayItem(this);
    m_stripLabel = new StripLabelItem(this);
    // The time axis keeps its grid lines; its labels are ours.
    m_timeLabels = new TimeLabelItem(this);
    m_timeLabels->font = m_time->labelsFont();
    m_timeLabels->colour = m_time->labelsColor();
    m_time->setLabelsVisible(false);
    connect(this, &QGraphicsWidget::geometryChanged, this, &TrendChart::placeHeadingAndKey);
    placeHeadingAndKey();
    connect(this, &QChart::plotAreaChanged, this, [this] {
        if (!m_inRefresh)
            refresh();
    });
}

TrendChart::~TrendChart() = default;

QColor TrendChart::channelColor(int ch)
{
    return QColor::fromRgb(ChannelRgb[ch % Channels]);
}

void TrendChart::showSpan(const TrendStore *store, qint64 t0, qint64 t1)
{
    if (store != m_store)
        m_decFrom = -1; // nothing decimated so far is of this store
    m_store = store;
    m_t0 = t0;
    m_t1 = std::max(t1, t0 + 1);
    refresh();
}

void TrendChart::setMarkers(const QString &owner, const QList<TimeMarker> &markers)
{
    if (markers.isEmpty())
        m_markers.remove(owner);
    else
        m_markers[owner] = markers;
    m_overlay->update();
}

void TrendChart::setNote(const QString &owner, double x, const QList<NoteLine> &lines)
{
    if (lines.isEmpty())
        m_notes.remove(owner);
    else
        m_notes[owner] = Note{x, lines};
    m_overlay->update();
}

qint64 TrendChart::timeAt(double x) const
{
    const QRectF r = plotArea();
    const double f = r.width() > 0 ? (x - r.left()) / r.width() : 0;
    return m_t0 + qint64(std::llround(f * double(m_t1 - m_t0)));
}

double TrendChart::xOf(qint64 ms) const
{
    const QRectF r = plotArea();
    return r.left() + double(ms - m_t0) / double(std::max<qint64>(1, m_t1 - m_t0)) * r.width();
}

void TrendChart::setChannelShown(int ch, bool shown)
{
    if (m_shown[size_t(ch)] == shown)
        return;
    m_shown[size_t(ch)] = shown;
    m_key->update();
    refresh();
    emit channelShownChanged(ch, shown);
}

void TrendChart::setChannelLabel(int ch, const QString &text, const QString &compact)
{
    if (m_key->setText(size_t(ch), text, compact) || m_keyPlace == KeyPlace::Fit)
        placeHeadingAndKey();
}

void TrendChart::setKeyPlace(KeyPlace place)
{
    m_keyPlace = place;
    m_key->alignment = place == KeyPlace::Beside ? Qt::AlignRight : Qt::AlignBottom;
    placeHeadingAndKey();
}

QRectF TrendChart::keyRect() const
{
    return m_key->mapRectToScene(m_key->boundingRect());
}

QRectF TrendChart::keyEntryRect(int ch) const
{
    return m_key->mapRectToScene(m_key->entries[size_t(ch)].rect);
}

QStringList TrendChart::keyTexts() const
{
    return m_key->texts();
}

bool TrendChart::keyWhole() const
{
    return m_key->whole();
}

QList<TrendChart::TimeLabel> TrendChart::timeLabels() const
{
    QList<TimeLabel> out;
    for (const TimeLabelItem::Label &l : m_timeLabels->labels())
        out.append({mapToScene(QPointF(l.x, 0)).x(), l.text, m_timeLabels->mapRectToScene(m_timeLabels->rectOf(l))});
    return out;
}

QRectF TrendChart::stripLabelRect() const
{
    return m_stripLabel->mapRectToScene(m_stripLabel->textRect());
}

void TrendChart::setHeading(const QString &text)
{
    m_heading->text = text;
    placeHeadingAndKey();
    m_heading->update();
}

QString TrendChart::heading() const
{
    return m_heading->text;
}

void TrendChart::placeHeadingAndKey()
{
    // Inside Qt Charts' own margins; the plot's margins make room for the
    // heading above and the key below it or beside it.
    qreal l = 0, t = 0, r = 0, b = 0;
    if (layout())
        layout()->getContentsMargins(&l, &t, &r, &b);
    QRectF area = rect().adjusted(l, t, -r, -b).marginsRemoved(m_baseMargins.toMarginsF());
    const double headingHeight = m_heading->height();
    m_heading->place(QRectF(area.left(), area.top() - m_baseMargins.top() / 2.0, area.width(), headingHeight));
    area.setTop(area.top() + headingHeight);
    const int reach = int(std::ceil(m_keyPlace == KeyPlace::Fit ? fitKey(area) : m_key->arrange(area)));
    // Apart from the axis' labels below, from the plot's edge beside it.
    QMargins m = m_baseMargins;
    m.setTop(m.top() + int(std::ceil(headingHeight)));
    m.setBottom(m.bottom() + int(std::ceil(m_timeLabels->height())));
    if (m_key->alignment & Qt::AlignRight)
        m.setRight(m.right() + reach + 12);
    else
        m.setBottom(m.bottom() + reach + 4);
    if (m != margins())
        setMargins(m);
}

double TrendChart::fitKey(const QRectF &area)
{
    // Beside the plot while that leaves the time axis its room, else under
    // it; the full texts where they fit whole, else the short ones. The key
    // takes a third of the width or the height at most.
    struct Try {
        Qt::Alignment alignment;
        bool compact;
    };
    const Try tries[] = {{Qt::AlignRight, false}, {Qt::AlignRight, true}, {Qt::AlignBottom, false}};
    m_key->besideShare = 1.0 / 3;
    for (const Try &t : tries) {
        m_key->alignment = t.alignment;
        m_key->setCompact(t.compact);
        const double reach = m_key->arrange(area);
        const bool fits = t.alignment == Qt::AlignRight
                              ? reach <= area.width() / 3 && area.width() - reach >= MinPlotBesideKeyPx &&
                                    m_key->boundingRect().height() <= area.height()
                              : reach <= area.height() / 3;
        if (fits && m_key->whole())
            return reach;
    }
    // A tiny picture: under the plot while that leaves it half the height,
    // else beside it, cut short, with what has room.
    m_key->alignment = Qt::AlignBottom;
    m_key->setCompact(true);
    const double reach = m_key->arrange(area);
    if (reach <= area.height() / 2)
        return reach;
    m_key->alignment = Qt::AlignRight;
    m_key->besideShare = 0.5;
    return m_key->arrange(area);
}

void TrendChart::decimate()
{
    const int columns = std::max(1, int(plotArea().width()));
    if (!m_store || m_store->isEmpty()) {
        m_decimator.reset(m_t0, m_t1, columns, 1);
        m_decFrom = m_decTo = 0;
        return;
    }
    // From the poll before the span: what it said may reach into it.
    const qsizetype from = std::max<qsizetype>(0, m_store->lowerBound(m_t0) - 1);
    const qsizetype to = m_store->lowerBound(m_t1 + 1);
    const qint64 gap = m_store->breakMs();
    // The same span and columns: only the polls since the last time are added.
    if (!m_decimator.isFor(m_t0, m_t1, columns, gap) || from != m_decFrom || to < m_decTo) {
        m_decimator.reset(m_t0, m_t1, columns, gap);
        m_decTo = m_decFrom = from;
    }
    m_decimator.add(*m_store, m_decTo, to);
    m_decTo = to;
}

void TrendChart::rangeTemperature()
{
    qint32 lo = INT32_MAX, hi = INT32_MIN;
    for (int ch = 0; ch < Channels; ++ch) {
        if (!m_shown[size_t(ch)])
            continue;
        for (const Column &c : decimated().ch[size_t(ch)]) {
            if (c.count == 0)
                continue;
            lo = std::min(lo, c.min);
            hi = std::max(hi, c.max);
        }
    }
    double yMin = 0, yMax = 30;
    if (m_fixed) {
        yMin = m_fixed->first;
        yMax = m_fixed->second;
    } else if (lo <= hi) {
        const double pad = std::max(0.5, (hi - lo) / 10.0 * 0.05);
        yMin = lo / 10.0 - pad;
        yMax = hi / 10.0 + pad;
    }
    // Only a new extent or height moves the axis: setting it again would lay
    // the chart out again, and that calls here.
    const double height = plotArea().height();
    if (yMin == m_rawMin && yMax == m_rawMax && height == m_rawHeight)
        return;
    m_rawMin = yMin;
    m_rawMax = yMax;
    m_rawHeight = height;
    // The fault strip along the top is no temperature: the axis reaches
    // above the scale by its height, unlabelled.
    const double scaleHeight = std::max(1.0, height - FaultStripPx);
    m_scale = RoundScale(yMin, yMax, scaleHeight, !m_fixed);
    const double top = m_scale.hi + (m_scale.hi - m_scale.lo) * (height - scaleHeight) / scaleHeight;
    m_temp->setRange(m_scale.lo, top);
    QList<QPair<QString, double>> categories;
    for (qsizetype i = 0; i < m_scale.ticks.size(); ++i)
        categories.append({m_scale.labels[i], m_scale.ticks[i]});
    SetCategories(m_temp, m_scale.lo, categories);
    m_yMin = m_scale.lo;
    m_yMax = top;
}

void TrendChart::setTemperatureRange(double lo, double hi)
{
    if (!(hi > lo))
        return;
    m_fixed = std::pair(lo, hi);
    refresh();
}

void TrendChart::setTemperatureAuto()
{
    if (!m_fixed)
        return;
    m_fixed.reset();
    refresh();
}

QList<QPair<double, QString>> TrendChart::temperatureTicks() const
{
    QList<QPair<double, QString>> out;
    for (const QString &label : m_temp->categoriesLabels())
        out.append({m_temp->endValue(label), label});
    return out;
}

void TrendChart::labelTime()
{
    const QFontMetricsF fm(m_timeLabels->font);
    // Apart by a little more than the widest label, so that none touch.
    const auto labelPx = [&](const QString &text) { return fm.horizontalAdvance(text) + 16; };
    const int offsetS = m_store ? m_store->utcOffsetS() : 0;
    const QRectF plot = plotArea();
    TimeScale scale = RoundTimeScale(m_t0, m_t1, offsetS, plot.width(), labelPx);
    // Centred on its tick, a label may reach beyond the plot: not into a key
    // beside it, nor off the chart.
    const double right = (m_key->alignment & Qt::AlignRight) ? m_key->boundingRect().left() - 2 : rect().right();
    QList<TimeLabelItem::Label> labels;
    QList<QPair<QString, double>> lines;
    for (qsizetype i = 0; i < scale.ticks.size(); ++i) {
        const double x = xOf(scale.ticks[i]), half = fm.horizontalAdvance(scale.labels[i]) / 2;
        if (x + half > right || x - half < rect().left())
            continue;
        labels.append({x, scale.labels[i]});
        // Qt Charts wants its categories named apart; their names are not shown.
        lines.append({QString::number(lines.size()), double(scale.ticks[i])});
    }
    m_time->setRange(double(m_t0), double(m_t1));
    m_timeLabels->setLabels(labels);
    QList<qint64> ticks;
    for (const auto &line : lines)
        ticks << qint64(line.second);
    if (ticks == m_ticks)
        return;
    m_ticks = ticks;
    SetCategories(m_time, double(m_t0), lines);
}

void TrendChart::refresh()
{
    m_inRefresh = true;
    labelTime();
    decimate();
    rangeTemperature();
    m_curves->sync();
    m_overlay->sync();
    m_stripLabel->sync();
    m_timeLabels->sync();
    m_inRefresh = false;
    // New axis labels may need another layout. Done now, before the paint,
    // rather than after it: the frame is painted once, not twice.
    if (layout() && !layout()->isActivated())
        layout()->activate();
}

} // namespace trend

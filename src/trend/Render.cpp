#include "trend/Render.h"

#include "trend/Cursor.h"
#include "trend/TrendChart.h"

#include "platform/Files.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QPainter>
#include <QSvgGenerator>

#include <cmath>
#include <memory>

namespace trend
{

namespace
{

QString DegreesText(double tenths)
{
    return QString::number(tenths / 10.0, 'f', 1);
}

// A chart in a scene of its own, laid out at the given size.
struct Offscreen {
    QGraphicsScene scene;
    TrendChart *chart = new TrendChart;

    Offscreen(const TrendStore &store, const RenderRequest &request, const QString &title)
    {
        const QSize &size = request.size;
        scene.addItem(chart);
        if (request.temperatureRange)
            chart->setTemperatureRange(request.temperatureRange->first, request.temperatureRange->second);
        chart->setHeading(title);
        chart->setKeyPlace(TrendChart::KeyPlace::Fit);
        for (int ch = 0; ch < Channels; ++ch)
            chart->setChannelLabel(ch, ChannelSummary(store, ch), LatestReading(store, ch));
        // Qt Charts would lay a small picture out taller than asked, the key cut off below.
        chart->setMinimumSize(QSizeF(size));
        chart->setGeometry(QRectF(QPointF(0, 0), QSizeF(size)));
        // A log of one instant (one row) amid a minute, rather than a sliver at the left edge.
        const qint64 lone = store.firstMs() == store.lastMs() ? 30'000 : 0;
        chart->showSpan(&store, store.firstMs() - lone, store.lastMs() + lone);
        // The chart lays itself out on posted events; the curves follow its plot area.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        chart->refresh();
    }
    void paint(QPaintDevice &device, const QSize &size)
    {
        QPainter p(&device);
        // As on the screen: the curves choose their own antialiasing.
        const QRectF r(QPointF(0, 0), QSizeF(size));
        scene.render(&p, r, r);
    }
};

} // namespace

LoadedLog LoadLog(const RenderRequest &request)
{
    LoadedLog l;
    QFile f(request.logPath);
    if (!f.open(QIODevice::ReadOnly)) {
        l.error = QStringLiteral("%1: %2").arg(request.logPath, f.errorString());
        return l;
    }
    tq84::LogParse parsed = tq84::ParseLogCsv(f);
    if (!parsed.ok()) {
        l.error = QStringLiteral("%1: %2").arg(request.logPath, parsed.error);
        return l;
    }
    // A poll of station 0 asks the one module on the line: its answers name
    // that module, its silences only 0, and they belong to it.
    const auto broadcastSilence = [](const tq84::LogRow &r) { return r.station == 0 && !r.answered(); };
    QList<int> stations;
    for (const tq84::LogRow &r : parsed.rows)
        if (!broadcastSilence(r) && !stations.contains(r.station))
            stations << r.station;
    if (parsed.rows.isEmpty()) {
        l.error = QStringLiteral("%1: the log holds no polls").arg(request.logPath);
        return l;
    }
    if (stations.isEmpty())
        stations << 0;
    if (request.station >= 0 && !stations.contains(request.station)) {
        l.error = QStringLiteral("%1: no polls of station %2").arg(request.logPath).arg(request.station);
        return l;
    }
    if (request.station < 0 && stations.size() > 1) {
        QStringList names;
        for (int s : stations)
            names << QString::number(s);
        l.error = QStringLiteral("%1: the log holds stations %2; choose one with --station")
                      .arg(request.logPath, names.join(QStringLiteral(", ")));
        return l;
    }
    l.station = request.station >= 0 ? request.station : stations.first();
    // Drawn in time order, each row at its own instant whatever its UTC
    // offset: runs appended out of order, a clock set back, a summer time.
    std::stable_sort(parsed.rows.begin(), parsed.rows.end(), [](const tq84::LogRow &a, const tq84::LogRow &b) {
        return a.time.toMSecsSinceEpoch() < b.time.toMSecsSinceEpoch();
    });
    l.store.reserve(parsed.rows.size());
    for (const tq84::LogRow &r : parsed.rows)
        if (r.station == l.station || broadcastSilence(r))
            l.store.append(r);
    return l;
}

namespace
{

// A log names no port: the picture names the log instead.
QString LogTitle(const RenderRequest &request, int station)
{
    return QCoreApplication::translate("trend", "Station %1 · %2").arg(station).arg(QFileInfo(request.logPath).fileName());
}

} // namespace

QString ChannelSummary(const TrendStore &store, int ch)
{
    qint64 sum = 0, n = 0, faultyMs = 0;
    qint32 lo = INT32_MAX, hi = INT32_MIN;
    // A faulty poll counts until the next one, up to three of the log's
    // usual intervals (not across a pause between two runs).
    const qint64 usual = store.size() > 1 ? (store.lastMs() - store.firstMs()) / (store.size() - 1) : 0;
    for (qsizetype i = 0; i < store.size(); ++i) {
        const Sample &s = store.at(i);
        if (s.faulty(ch))
            faultyMs += std::min(i + 1 < store.size() ? store.at(i + 1).ms - s.ms : usual, 3 * usual);
        if (!s.has(ch))
            continue;
        sum += s.tenths[size_t(ch)];
        ++n;
        lo = std::min(lo, s.tenths[size_t(ch)]);
        hi = std::max(hi, s.tenths[size_t(ch)]);
    }
    QString text = n == 0 ? QCoreApplication::translate("trend", "ch%1  no reading").arg(ch + 1)
                          : QCoreApplication::translate("trend", "ch%1  min %2  max %3  mean %4")
                                .arg(ch + 1)
                                .arg(DegreesText(lo), DegreesText(hi), DegreesText(double(sum) / double(n)));
    if (faultyMs > 0)
        text += QCoreApplication::translate("trend", "  (%1 faulty)").arg(DurationText(faultyMs));
    return text;
}

QString LatestReading(const TrendStore &store, int ch)
{
    for (qsizetype i = store.size() - 1; i >= 0; --i) {
        const Sample &s = store.at(i);
        if (!s.answered())
            continue;
        return QStringLiteral("ch%1  %2").arg(ch + 1).arg(
            s.has(ch) ? DegreesText(s.tenths[size_t(ch)])
                      : s.faulty(ch) ? QCoreApplication::translate("trend", "fault") : QStringLiteral("–"));
    }
    return QCoreApplication::translate("trend", "ch%1  no reading").arg(ch + 1);
}

QString SpanTitle(const QString &what, qint64 fromMs, qint64 toMs, int utcOffsetS)
{
    const QString offset = QStringLiteral("UTC") + tq84::FormatUtcOffset(utcOffsetS);
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(fromMs, Qt::OffsetFromUTC, utcOffsetS);
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(toMs, Qt::OffsetFromUTC, utcOffsetS);
    const QString end = from.date() == to.date() ? to.toString(QStringLiteral("hh:mm:ss"))
                                                 : to.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    return QStringLiteral("%1 · %2 – %3 %4 (%5)")
        .arg(what, from.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), end, offset, DurationText(toMs - fromMs));
}

Rendered RenderLogImage(const RenderRequest &request)
{
    Rendered out;
    const LoadedLog l = LoadLog(request);
    if (!l.error.isEmpty()) {
        out.error = l.error;
        return out;
    }
    Offscreen o(l.store, request,
                SpanTitle(LogTitle(request, l.station), l.store.firstMs(), l.store.lastMs(), l.store.utcOffsetS()));
    out.image = QImage(request.size, QImage::Format_ARGB32_Premultiplied);
    out.image.fill(Qt::white);
    o.paint(out.image, request.size);
    out.plotArea = o.chart->plotArea();
    out.temperatureTicks = o.chart->temperatureTicks();
    for (QGraphicsItem *item : o.scene.items())
        if (const auto *text = dynamic_cast<QGraphicsTextItem *>(item); text && text->isVisible()) {
            out.labels << text->toPlainText();
            out.labelRects << text->sceneBoundingRect();
        }
    out.key = o.chart->keyRect();
    out.keyTexts = o.chart->keyTexts();
    out.keyWhole = o.chart->keyWhole();
    out.timeLabels = o.chart->timeLabels();
    out.stripLabel = o.chart->stripLabelRect();
    return out;
}

QString RenderSizeLimits()
{
    return QStringLiteral("%1x%2 ... %3 a side, %4 million pixels at most (%5x%5)")
        .arg(MinRenderWidth)
        .arg(MinRenderHeight)
        .arg(MaxRenderSide)
        .arg(MaxRenderPixels / 1000000)
        .arg(qint64(std::sqrt(double(MaxRenderPixels))));
}

QString RenderLog(const RenderRequest &request, bool *writeFailed)
{
    if (writeFailed)
        *writeFailed = false;
    const QString suffix = QFileInfo(request.outPath).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("svg"))
        return QStringLiteral("%1: the picture must be a .png or an .svg").arg(request.outPath);
    const QSize size = request.size;
    if (size.width() < MinRenderWidth || size.height() < MinRenderHeight || size.width() > MaxRenderSide ||
        size.height() > MaxRenderSide || qint64(size.width()) * size.height() > MaxRenderPixels)
        return QStringLiteral("the picture must be %1, not %2x%3")
            .arg(RenderSizeLimits())
            .arg(size.width())
            .arg(size.height());

    // Drawn in memory, then written aside and renamed: a full disk leaves
    // neither a truncated picture nor a temporary, and an old picture as it was.
    platform::ReplacingFile file;
    if (const platform::Expected<> opened = file.open(request.outPath); !opened) {
        if (writeFailed)
            *writeFailed = true;
        return opened.error();
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (suffix == QLatin1String("png")) {
        const Rendered r = RenderLogImage(request);
        if (!r.error.isEmpty())
            return r.error;
        if (!r.image.save(&buffer, "PNG"))
            return QStringLiteral("%1: the picture could not be encoded").arg(request.outPath);
    } else {
        const LoadedLog l = LoadLog(request);
        if (!l.error.isEmpty())
            return l.error;
        const QString title =
            SpanTitle(LogTitle(request, l.station), l.store.firstMs(), l.store.lastMs(), l.store.utcOffsetS());
        Offscreen o(l.store, request, title);
        QSvgGenerator svg;
        svg.setOutputDevice(&buffer);
        svg.setSize(request.size);
        svg.setViewBox(QRect(QPoint(0, 0), request.size));
        // A PNG's pixels are at 96 dots an inch: the same texts as large in both.
        svg.setResolution(QImage(1, 1, QImage::Format_ARGB32).logicalDpiX());
        svg.setTitle(title);
        o.paint(svg, request.size);
    }
    const platform::Expected<> written = file.commit(bytes);
    if (writeFailed)
        *writeFailed = !written;
    return written.error();
}

} // namespace trend

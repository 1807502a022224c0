#pragma once
// A log written by `tq84ctl log`, drawn without a display for a report.

#include "trend/TrendChart.h"
#include "trend/TrendStore.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <optional>

namespace trend
{

// The picture's bounds: big enough for the legend, small enough that its
// image (4 bytes a pixel, drawn in memory) stays near 100 MB.
inline constexpr int MinRenderWidth = 200, MinRenderHeight = 150, MaxRenderSide = 10000;
inline constexpr qint64 MaxRenderPixels = 25'000'000;
// "200x150 ... 10000 a side, 25 million pixels at most (5000x5000)".
QString RenderSizeLimits();

struct RenderRequest {
    QString logPath;
    QString outPath;       // .png or .svg
    QSize size{1200, 700}; // pixels
    int station = -1;      // which one, when the log holds several
    std::optional<std::pair<double, double>> temperatureRange; // held, in degrees; else from the readings
};

// The min, max and mean of each channel's readings, and how long it was
// faulty, for the key: "ch1  min 19.0  max 25.0  mean 22.0  (1 h faulty)".
QString ChannelSummary(const TrendStore &store, int ch);
// Its last reading, for a key with less room: "ch1  22.4", "ch6  fault".
QString LatestReading(const TrendStore &store, int ch);
// What was polled and when: "<what> · 2026-12-31 08:00:00 – 09:12:33 UTC+01:00 (1 h 12 min)".
QString SpanTitle(const QString &what, qint64 fromMs, qint64 toMs, int utcOffsetS);

struct Rendered {
    QImage image;
    QRectF plotArea;
    QList<QPair<double, QString>> temperatureTicks; // the grid lines and their labels
    QStringList labels; // the axes' labels as drawn (one cut short ends in "...")
    QList<QRectF> labelRects; // where each of them was drawn
    QRectF key;         // where the key was drawn, beside the plot or under it
    QStringList keyTexts; // its entries' texts as shown
    bool keyWhole = false; // none of them cut short
    QList<TrendChart::TimeLabel> timeLabels; // the time axis' grid lines (x), labels and where they are
    QRectF stripLabel;  // where "faults" stands beside the fault strip
    QString error; // empty when drawn
};
// A log read for drawing: the request's station (or the only one), its rows in
// time order, each at its own instant.
struct LoadedLog {
    TrendStore store;
    int station = 0;
    QString error; // why the log was refused
};
LoadedLog LoadLog(const RenderRequest &request);

// Reads and draws the log into an image of the request's size.
Rendered RenderLogImage(const RenderRequest &request);

// Reads, draws and writes: the empty string when done, else why not. Nothing is
// written when the log is refused; writeFailed says the picture could not be
// written (a full disk, a failing device), and no part of it is left.
QString RenderLog(const RenderRequest &request, bool *writeFailed = nullptr);

} // namespace trend

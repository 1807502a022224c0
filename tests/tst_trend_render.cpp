#include "DiskFaults.h"
#include "trend/Render.h"
#include "trend/TrendChart.h"

#include <QDir>
#include <QFontInfo>

#include <QXmlStreamReader>
#include <QtTest>

#include <cmath>

#include <sys/resource.h>

using namespace trend;

namespace
{

constexpr int Rows = 300;
constexpr int FaultFrom = 100, FaultTo = 150; // ch3 faulty in these rows
constexpr int SilentFrom = 200, SilentTo = 205;

// Five minutes at one poll a second: channel k near 20 + 2k degrees, each
// swinging, ch3 faulty for 50 s and no answer for 5 s.
// otherStation: every other row is of that station. silentStation: the
// station the unanswered rows name (tq84ctl log at station 0 writes 0 there
// and the answering station elsewhere).
QByteArray fixture(int station = 2, int otherStation = -1, int silentStation = -1, int stepS = 1,
                   QTime from = QTime(8, 0, 0), int rows = Rows)
{
    QByteArray out = tq84::LogCsvHeader().toUtf8() + '\n';
    const QDateTime start(QDate(2026, 12, 31), from, Qt::OffsetFromUTC, 3600);
    for (int i = 0; i < rows; ++i) {
        tq84::LogRow row;
        row.time = start.addSecs(qint64(i) * stepS);
        row.station = otherStation >= 0 && i % 2 ? otherStation : station;
        row.latencyMs = 6.0;
        if (i >= SilentFrom && i < SilentTo) {
            row.status = QStringLiteral("no-answer");
            if (silentStation >= 0)
                row.station = silentStation;
            row.latencyMs.reset();
        } else {
            for (int ch = 0; ch < Channels; ++ch)
                row.tenths[size_t(ch)] = 200 + 20 * ch + int(std::lround(15 * std::sin(i / 20.0 + ch)));
            if (i >= FaultFrom && i < FaultTo) {
                row.tenths[2].reset();
                row.fault[2] = true;
            }
        }
        out += tq84::FormatLogRow(row).toUtf8() + '\n';
    }
    return out;
}

// A minute of polls whose readings run from lo to hi tenths (ch1 rising, the
// rest at the midpoint).
QByteArray ramp(int lo, int hi)
{
    QByteArray out = tq84::LogCsvHeader().toUtf8() + '\n';
    const QDateTime start(QDate(2026, 12, 31), QTime(8, 0, 0), Qt::OffsetFromUTC, 3600);
    for (int i = 0; i <= 60; ++i) {
        tq84::LogRow row;
        row.time = start.addSecs(i);
        row.station = 1;
        for (int ch = 0; ch < Channels; ++ch)
            row.tenths[size_t(ch)] = ch == 0 ? lo + (hi - lo) * i / 60 : (lo + hi) / 2;
        out += tq84::FormatLogRow(row).toUtf8() + '\n';
    }
    return out;
}

QString write(QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        return {};
    return f.fileName();
}

// Pixels of exactly the colour in columns [x0, x1) of the image, and the rows they fall on.
int countColour(const QImage &img, QRgb colour, int x0, int x1, int y0, int y1, QSet<int> *rows = nullptr)
{
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(img.height(), y1); ++y)
        for (int x = std::max(0, x0); x < std::min(img.width(), x1); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) {
                ++n;
                if (rows)
                    rows->insert(y);
            }
    return n;
}

} // namespace

class TestTrendRender : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

    // A log drawn in memory at size.
    Rendered draw(const QByteArray &csv, const QSize &size)
    {
        RenderRequest req;
        req.logPath = write(m_dir, QStringLiteral("drawn.csv"), csv);
        req.size = size;
        return RenderLogImage(req);
    }

private slots:
    void imageShowsEveryChannel_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("800x500") << QSize(800, 500);
        QTest::newRow("1600x900") << QSize(1600, 900);
    }
    void imageShowsEveryChannel()
    {
        QFETCH(QSize, size);
        const Rendered r = draw(fixture(), size);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QCOMPARE(r.image.size(), size);
        const QRect plot = r.plotArea.toRect();
        QVERIFY(plot.width() > size.width() / 3);
        for (int ch = 0; ch < Channels; ++ch)
            QVERIFY2(countColour(r.image, TrendChart::channelColor(ch).rgb(), plot.left(), plot.right(),
                                 plot.top(), plot.bottom()) > plot.width() / 2,
                     qPrintable(QStringLiteral("ch%1's colour is missing from the curves").arg(ch + 1)));

        // ch3's fault has no value: in its span its colour is only in its
        // lane of the strip along the top, never at a temperature; before it
        // the swinging curve covers many rows.
        const auto xAt = [&](int row) { return plot.left() + plot.width() * row / (Rows - 1); };
        const QRgb ch3 = TrendChart::channelColor(2).rgb();
        const int belowStrip = plot.top() + int(TrendChart::FaultStripPx) + 1;
        QSet<int> during, lane, before;
        countColour(r.image, ch3, xAt(FaultFrom) + 3, xAt(FaultTo) - 3, belowStrip, plot.bottom(), &during);
        countColour(r.image, ch3, xAt(FaultFrom) + 3, xAt(FaultTo) - 3, plot.top(), belowStrip, &lane);
        countColour(r.image, ch3, xAt(FaultFrom - 50), xAt(FaultFrom) - 8, belowStrip, plot.bottom(), &before);
        QVERIFY2(during.isEmpty(), qPrintable(QStringLiteral("%1 rows of ch3 in its fault").arg(during.size())));
        QVERIFY2(!lane.isEmpty(), "no fault bar in the strip");
        QVERIFY2(*std::min_element(lane.begin(), lane.end()) >= plot.top() + 1 + 2 * int(TrendChart::FaultLanePx),
                 "the bar is not in ch3's lane");
        QVERIFY2(before.size() > 10,
                 qPrintable(QStringLiteral("%1 rows of ch3 before it").arg(before.size())));
    }

    // A log of one row: each reading a mark well inside the plot, not half of one on its edge.
    void oneRow()
    {
        QByteArray csv = tq84::LogCsvHeader().toUtf8() + '\n';
        tq84::LogRow row;
        row.time = QDateTime(QDate(2026, 12, 28), QTime(9, 0), Qt::OffsetFromUTC, 3600);
        row.station = 1;
        row.latencyMs = 6.0;
        for (int ch = 0; ch < Channels; ++ch)
            row.tenths[size_t(ch)] = 200 + 20 * ch;
        csv += tq84::FormatLogRow(row).toUtf8() + '\n';
        const Rendered r = draw(csv, QSize(800, 500));
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        const QRect plot = r.plotArea.toRect();
        for (int ch = 0; ch < Channels; ++ch)
            QVERIFY2(countColour(r.image, TrendChart::channelColor(ch).rgb(), plot.left() + 10, plot.right() - 10,
                                 plot.top(), plot.bottom()) >= 4,
                     qPrintable(QStringLiteral("ch%1 is not inside the plot").arg(ch + 1)));

        // In an SVG too: a shape in each channel's colour besides its key entry.
        RenderRequest req;
        req.logPath = write(m_dir, QStringLiteral("one.csv"), csv);
        req.outPath = m_dir.filePath(QStringLiteral("one.svg"));
        QCOMPARE(RenderLog(req), QString());
        QFile f(req.outPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&f);
        QXmlStreamAttributes group;
        QMap<QString, int> shapes; // by fill colour, the key's rectangles left out
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("g"))
                group = xml.attributes();
            else if (xml.name() != QLatin1String("rect") && xml.name() != QLatin1String("text"))
                ++shapes[group.value(QLatin1String("fill")).toString()];
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        for (int ch = 0; ch < Channels; ++ch)
            QVERIFY2(shapes.value(TrendChart::channelColor(ch).name()) > 0,
                     qPrintable(QStringLiteral("ch%1 is not drawn").arg(ch + 1)));
    }

    // The temperature axis is labelled only at round values, each label the
    // text of its grid line's value in the decimals the step needs.
    void temperatureGrid_data()
    {
        QTest::addColumn<int>("lo"); // tenths
        QTest::addColumn<int>("hi");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("held"); // "lo:hi", or empty: from the readings
        QTest::addColumn<QStringList>("labels");
        const auto from = [](double first, double step, int n, int decimals) {
            QStringList out;
            for (int k = 0; k < n; ++k)
                out << QString::number(first + k * step, 'f', decimals);
            return out;
        };
        // The day of the report: 2.57-degree lines once labelled "15 18 20 23 ...".
        QTest::newRow("2, a day 17.0-30.4") << 170 << 304 << QSize(1200, 700) << "" << from(16, 2, 9, 0);
        QTest::newRow("1") << 180 << 260 << QSize(1200, 700) << "" << from(17, 1, 11, 0);
        QTest::newRow("2.5, below zero") << 0 << 280 << QSize(1200, 700) << "" << from(-2.5, 2.5, 14, 1);
        QTest::newRow("5 x 10") << -500 << 4000 << QSize(1200, 700) << "" << from(-100, 50, 12, 0);
        QTest::newRow("0.5") << 200 << 240 << QSize(1200, 700) << "" << from(19.5, 0.5, 11, 1);
        QTest::newRow("0.25") << 200 << 220 << QSize(1200, 700) << "" << from(19.5, 0.25, 13, 2);
        QTest::newRow("0.2") << 200 << 210 << QSize(1200, 700) << "" << from(19.4, 0.2, 12, 1);
        // Less height, fewer lines: the same day in 5-degree steps.
        QTest::newRow("5, short picture") << 170 << 304 << QSize(900, 300) << "" << from(15, 5, 5, 0);
        // Held: the range stays, the lines fall on the round values inside it.
        QTest::newRow("held 16.3:26.1") << 170 << 304 << QSize(1200, 700) << "16.3:26.1" << from(17, 1, 10, 0);
    }
    void temperatureGrid()
    {
        QFETCH(int, lo);
        QFETCH(int, hi);
        QFETCH(QSize, size);
        QFETCH(QString, held);
        QFETCH(QStringList, labels);
        RenderRequest req;
        req.logPath = write(m_dir, QStringLiteral("ramp.csv"), ramp(lo, hi));
        req.size = size;
        if (!held.isEmpty())
            req.temperatureRange = std::pair(held.section(u':', 0, 0).toDouble(), held.section(u':', 1).toDouble());
        const Rendered r = RenderLogImage(req);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QStringList shown;
        for (const auto &[value, label] : r.temperatureTicks) {
            shown << label;
            QVERIFY2(qAbs(label.toDouble() - value) < 1e-9,
                     qPrintable(QStringLiteral("label %1 on a line at %2").arg(label).arg(value, 0, 'g', 17)));
        }
        QCOMPARE(shown, labels);
    }

    // A picture to be scaled is shapes: one path per piece of a curve, one
    // rectangle per band and per fault, not a rectangle per pixel column.
    void svgIsVector()
    {
        RenderRequest req;
        req.logPath = write(m_dir, QStringLiteral("day.csv"), fixture());
        req.outPath = m_dir.filePath(QStringLiteral("vector.svg"));
        QCOMPARE(RenderLog(req), QString());
        QFile f(req.outPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&f);
        QMap<QString, int> curves, fills; // by colour
        int bands = 0, shapes = 0;
        QXmlStreamAttributes group;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("g")) {
                group = xml.attributes();
                continue;
            }
            const bool path = xml.name() == QLatin1String("path"), rect = xml.name() == QLatin1String("rect");
            shapes += path || rect;
            const QString stroke = group.value(QLatin1String("stroke")).toString();
            const QString fill = group.value(QLatin1String("fill")).toString();
            if (path && group.value(QLatin1String("stroke-width")) == QLatin1String("2"))
                ++curves[stroke];
            if (rect && stroke == QLatin1String("none")) {
                if (fill == QLatin1String("#000000") &&
                    qAbs(group.value(QLatin1String("fill-opacity")).toDouble() - 36 / 255.0) < 1e-3)
                    ++bands;
                else
                    ++fills[fill];
            }
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        // Every curve broken by the silence; ch3 also by its fault, which is its one bar in the strip.
        for (int ch = 0; ch < Channels; ++ch) {
            const QString colour = TrendChart::channelColor(ch).name();
            QCOMPARE(curves.value(colour), ch == 2 ? 3 : 2);
            QCOMPARE(fills.value(colour), ch == 2 ? 1 : 0);
        }
        QCOMPARE(bands, 1);
        QVERIFY2(shapes < 200, qPrintable(QStringLiteral("%1 paths and rectangles").arg(shapes)));
    }

    // Every label on the axes whole, the time axis' too, from a minute to a
    // hundred days, from a small picture to a large one: at least three time
    // labels, each at its grid line; the key inside the picture, beside the
    // plot in a third of its width or under it in a third of its height,
    // every text whole.
    void labelsWhole_data()
    {
        QTest::addColumn<int>("stepS");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QTime>("from");
        const struct {
            const char *name;
            int stepS;
        } spans[] = {{"1 min", 0}, {"5 min", 1}, {"a day", 288}, {"3 days", 864}, {"a week", 2016}, {"100 days", 28800}};
        for (const QSize size : {QSize(400, 250), QSize(600, 300), QSize(640, 480), QSize(800, 400), QSize(900, 500),
                                 QSize(1200, 700), QSize(2400, 1000)})
            for (const auto &span : spans)
                for (const QTime from : {QTime(8, 0), QTime(0, 0), QTime(7, 55, 1)})
                    QTest::addRow("%s from %s, %dx%d", span.name, qPrintable(from.toString()), size.width(),
                                  size.height())
                        << span.stepS << size << from;
        // Each width a different share of the axis for each label.
        for (int width = 640; width <= 1400; width += 8)
            QTest::addRow("3 days from midnight, %dx500", width) << 864 << QSize(width, 500) << QTime(0, 0);
    }
    void labelsWhole()
    {
        QFETCH(int, stepS);
        QFETCH(QSize, size);
        QFETCH(QTime, from);
        // A minute: the first 61 rows.
        const Rendered r = draw(stepS > 0 ? fixture(2, -1, -1, stepS, from) : fixture(2, -1, -1, 1, from, 61), size);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        static const QRegularExpression clock(QStringLiteral("^(\\d\\d-\\d\\d|\\d\\d:\\d\\d(:\\d\\d)?)$"));
        for (qsizetype i = 0; i < r.labels.size(); ++i) {
            const QString &label = r.labels[i];
            QVERIFY2(!label.endsWith(QLatin1String("...")),
                     qPrintable(label + QStringLiteral(" plot %1 ").arg(r.plotArea.width()) +
                                r.labels.join(u'|')));
            // Nor does one run into the key.
            QVERIFY2(label.isEmpty() || !r.labelRects[i].intersects(r.key), qPrintable(label));
        }
        QStringList times;
        QRectF before;
        for (const TrendChart::TimeLabel &t : r.timeLabels) {
            times << t.text;
            QVERIFY2(clock.match(t.text).hasMatch(), qPrintable(t.text));
            // Centred on its line, inside the picture, clear of its neighbour and the key.
            QVERIFY2(qAbs(t.rect.center().x() - t.x) <= 1,
                     qPrintable(QStringLiteral("%1 at %2, its line at %3").arg(t.text).arg(t.rect.center().x()).arg(t.x)));
            QVERIFY(t.x >= r.plotArea.left() - 0.5 && t.x <= r.plotArea.right() + 0.5);
            QVERIFY(QRectF(QPointF(0, 0), QSizeF(size)).contains(t.rect));
            QVERIFY2(!t.rect.intersects(before) && !t.rect.intersects(r.key), qPrintable(times.join(u'|')));
            QVERIFY(t.rect.top() > r.plotArea.bottom());
            before = t.rect;
        }
        QVERIFY2(times.size() >= 3, qPrintable(times.join(u'|') + QStringLiteral(" plot %1").arg(r.plotArea.width())));
        QVERIFY2(r.keyWhole, qPrintable(r.keyTexts.join(u'|')));
        QVERIFY(QRectF(QPointF(0, 0), QSizeF(size)).contains(r.key));
        const bool beside = r.key.left() > r.plotArea.right();
        QVERIFY2(beside ? r.key.width() <= size.width() / 3.0 : r.key.top() > r.plotArea.bottom() && r.key.height() <= size.height() / 3.0,
                 qPrintable(QStringLiteral("key %1,%2 %3x%4, plot %5,%6 %7x%8")
                                .arg(r.key.x()).arg(r.key.y()).arg(r.key.width()).arg(r.key.height())
                                .arg(r.plotArea.x()).arg(r.plotArea.y()).arg(r.plotArea.width()).arg(r.plotArea.height())));
        // The fault strip named, left of the plot.
        QVERIFY(!r.stripLabel.isEmpty() && r.stripLabel.right() < r.plotArea.left() && r.stripLabel.left() >= 0);
    }
    // The smallest pictures: the key inside, cut short rather than run off it.
    void keyInsideASmallPicture_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest") << QSize(200, 150);
        QTest::newRow("small") << QSize(300, 200);
    }
    void keyInsideASmallPicture()
    {
        QFETCH(QSize, size);
        const Rendered r = draw(fixture(), size);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QVERIFY2(QRectF(QPointF(0, 0), QSizeF(size)).contains(r.key) && !r.key.intersects(r.plotArea),
                 qPrintable(QStringLiteral("key %1,%2 %3x%4")
                                .arg(r.key.x()).arg(r.key.y()).arg(r.key.width()).arg(r.key.height())));
    }

    // The time axis' step and first label, from a minute to a hundred days,
    // for an axis of 800 px and labels of 7 px a character and some room.
    void timeScale_data()
    {
        QTest::addColumn<qint64>("spanS");
        QTest::addColumn<QTime>("from");
        QTest::addColumn<qint64>("stepS");
        QTest::addColumn<QString>("first");
        QTest::newRow("1 min") << qint64(60) << QTime(8, 0, 7) << qint64(10) << "08:00:10";
        QTest::newRow("5 min") << qint64(300) << QTime(8, 0, 7) << qint64(60) << "08:01";
        QTest::newRow("1 h") << qint64(3600) << QTime(8, 0, 7) << qint64(600) << "08:10";
        QTest::newRow("a day from 06:00") << qint64(86400) << QTime(6, 0) << qint64(6 * 3600) << "06:00";
        QTest::newRow("a day from 00:00:05") << qint64(86400) << QTime(0, 0, 5) << qint64(6 * 3600) << "06:00";
        QTest::newRow("3 days from 08:00") << qint64(3 * 86400) << QTime(8, 0) << qint64(12 * 3600) << "12:00";
        QTest::newRow("a week") << qint64(7 * 86400) << QTime(8, 0) << qint64(86400) << "01-01";
        QTest::newRow("30 days") << qint64(30 * 86400) << QTime(8, 0) << qint64(7 * 86400) << "01-04";
        QTest::newRow("100 days") << qint64(100 * 86400) << QTime(8, 0) << qint64(14 * 86400) << "01-04";
    }
    void timeScale()
    {
        QFETCH(qint64, spanS);
        QFETCH(QTime, from);
        QFETCH(qint64, stepS);
        QFETCH(QString, first);
        const QDateTime start(QDate(2026, 12, 31), from, Qt::OffsetFromUTC, 3600);
        const qint64 t0 = start.toMSecsSinceEpoch(), t1 = t0 + spanS * 1000;
        const TimeScale s = RoundTimeScale(t0, t1, 3600, 800, [](const QString &t) { return 7.0 * t.size() + 20; });
        QCOMPARE(s.step, stepS * 1000);
        QVERIFY(!s.ticks.isEmpty());
        QCOMPARE(s.labels.first(), first);
        QVERIFY(s.ticks.size() >= 3 && s.ticks.size() <= MaxTimeTicks);
        QVERIFY(s.ticks.first() >= t0 && s.ticks.last() <= t1);
        // On the step's multiples of the local clock (weeks from a Monday): the first tick's label says so.
        for (qsizetype i = 1; i < s.ticks.size(); ++i)
            QCOMPARE(s.ticks[i] - s.ticks[i - 1], s.step);
    }

    // In an SVG the texts are as large as in a PNG, the time axis' labels are
    // there as text, and so is the fault strip's name.
    void svgTexts()
    {
        RenderRequest req;
        req.logPath = write(m_dir, QStringLiteral("texts.csv"), fixture(2, -1, -1, 288));
        req.size = QSize(600, 300);
        req.outPath = m_dir.filePath(QStringLiteral("texts.svg"));
        QCOMPARE(RenderLog(req), QString());
        const Rendered png = RenderLogImage(req);
        QFile f(req.outPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&f);
        QStringList texts;
        QSet<QString> sizes;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("text"))
                continue;
            sizes << xml.attributes().value(QLatin1String("font-size")).toString();
            texts << xml.readElementText().trimmed();
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        int times = 0;
        for (const TrendChart::TimeLabel &t : png.timeLabels)
            times += texts.contains(t.text);
        QVERIFY2(times >= 3, qPrintable(texts.join(u'|')));
        QVERIFY(texts.contains(QStringLiteral("faults")));
        // The PNG's font, in pixels at 96 dots an inch.
        QImage probe(1, 1, QImage::Format_ARGB32);
        const QString pixels = QString::number(QFontInfo(QFont()).pointSizeF() * probe.logicalDpiX() / 72.0, 'g', 4);
        QVERIFY2(sizes.contains(pixels), qPrintable(QStringList(sizes.values()).join(u',') + u' ' + pixels));
    }

    void legendAndTitle()
    {
        TrendStore store;
        const auto parsed = tq84::ParseLogCsv(fixture());
        QVERIFY(parsed.ok());
        for (const auto &row : parsed.rows)
            store.append(row);
        QCOMPARE(SpanTitle(QStringLiteral("Station 2 · day.csv"), store.firstMs(), store.lastMs(),
                           store.utcOffsetS()),
                 QStringLiteral("Station 2 · day.csv · 2026-12-31 08:00:00 – 08:04:59 UTC+01:00 (4 min 59 s)"));
        // ch1 swings 20.0 ± 1.5 around sin(i / 20): its extremes are reached in 300 s.
        QCOMPARE(ChannelSummary(store, 0).left(27), QStringLiteral("ch1  min 18.5  max 21.5  me"));
        // ch3 faulty in 50 polls a second apart: as time, not as a count.
        QVERIFY2(ChannelSummary(store, 2).endsWith(QStringLiteral("(50 s faulty)")), qPrintable(ChannelSummary(store, 2)));
        QCOMPARE(LatestReading(store, 0), QStringLiteral("ch1  %1").arg(store.at(store.size() - 1).tenths[0] / 10.0, 0, 'f', 1));
    }

    // The program itself: what it writes, and what it refuses without writing.
    void commandLine_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stderrHas");

        const QByteArray good = fixture();
        // The header and five good rows, then a cut one.
        const QByteArray damaged = good.split('\n').mid(0, 6).join('\n') + "\n2026-12-31T09:00:00Z,2\n";
        QTest::newRow("png") << good << QStringList{"--size", "640x480"} << 0 << QString();
        QTest::newRow("svg") << good << QStringList() << 0 << QString();
        QTest::newRow("not a log") << QByteArray("a,b\n1,2\n") << QStringList() << 1 << "line 1:";
        QTest::newRow("a damaged row") << damaged << QStringList() << 1 << "line 7: 2 cells";
        QTest::newRow("header only") << tq84::LogCsvHeader().toUtf8() + '\n'
                                     << QStringList() << 1 << "no polls";
        QTest::newRow("two stations, none chosen") << fixture(2, 5) << QStringList() << 1 << "stations 2, 5";
        QTest::newRow("two stations, one chosen")
            << fixture(2, 5) << QStringList{"--station", "5"} << 0 << QString();
        QTest::newRow("station 0 polled: silences name 0")
            << fixture(2, -1, 0) << QStringList() << 0 << QString();
        QTest::newRow("bad size") << good << QStringList{"--size", "big"} << 1 << "--size";
        // The bounds of a picture drawn in memory: a side, and the whole.
        const QString bounds = "the picture must be 200x150 ... 10000 a side, 25 million pixels at most (5000x5000), not ";
        QTest::newRow("smallest") << good << QStringList{"--size", "200x150"} << 0 << QString();
        QTest::newRow("a side too small") << good << QStringList{"--size", "199x700"} << 1 << bounds + "199x700";
        QTest::newRow("the longest side, at the most pixels")
            << good << QStringList{"--size", "10000x2500"} << 0 << QString();
        QTest::newRow("a side too long") << good << QStringList{"--size", "10001x200"} << 1 << bounds + "10001x200";
        QTest::newRow("a pixel row too many") << good << QStringList{"--size", "5000x5001"} << 1 << bounds + "5000x5001";
        QTest::newRow("20000x20000") << good << QStringList{"--size", "20000x20000"} << 1 << bounds + "20000x20000";
        QTest::newRow("a live option") << good << QStringList{"--interval", "5"} << 1
                                       << "--interval is for the live window; --render draws the log as it was polled";
        QTest::newRow("the port") << good << QStringList{"--port", "4"} << 1 << "--port is for the live window";
        QTest::newRow("unknown option") << good << QStringList{"--colour"} << 1
                                        << "tq84-trend: --colour is not an option (tq84-trend --help lists them)\n";
        QTest::newRow("a word without its option") << good << QStringList{"second.csv"} << 1
                                                   << "second.csv is not an option or the value of one";
        QTest::newRow("option without its value") << good << QStringList{"--size"} << 1 << "(tq84-trend --help)\n";
        QTest::newRow("held axis upside down") << good << QStringList{"--temp", "30:20"} << 1 << "--temp";
        QTest::newRow("held axis") << good << QStringList{"--temp", "-5:42.5"} << 0 << QString();
    }
    void commandLine()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, stderrHas);
        const QString program = qEnvironmentVariable("TQ84_TREND");
        QVERIFY2(!program.isEmpty(), "TQ84_TREND is not set");
        const QString log = write(m_dir, QStringLiteral("in.csv"), csv);
        const bool svg = QByteArray(QTest::currentDataTag()) == "svg";
        const QString out = m_dir.filePath(svg ? QStringLiteral("out.svg") : QStringLiteral("out.png"));
        QFile::remove(out);

        QProcess p;
        // As from cron, where Qt would say there is no XDG_RUNTIME_DIR; in
        // English, which the words below are, whatever this machine's locale
        // and a language remembered in the user's settings.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        for (const char *var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            env.remove(QLatin1String(var));
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        p.setProcessEnvironment(env);
        p.start(program, QStringList{"--render", log, "-o", out} + args);
        QVERIFY(p.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QCOMPARE(p.exitCode(), exitCode);
        // Its own words only: one line when refused, none when drawn.
        QVERIFY2(exitCode != 0 ? err.startsWith("tq84-trend: ") && err.count(u'\n') == 1 : err.isEmpty(),
                 qPrintable(err));
        if (exitCode != 0) {
            QVERIFY2(err.contains(stderrHas), qPrintable(err));
            QVERIFY2(!QFile::exists(out), "a refused log left a picture");
            return;
        }
        if (svg) {
            QFile f(out);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray text = f.readAll();
            QVERIFY(text.contains("<svg"));
            // The title and the key.
            for (const char *shown : {"Station 2 · in.csv · 2026-12-31 08:00:00 – 08:04:59 UTC+01:00", "no answer",
                                      "fault (strip at the top)", "polling stopped"})
                QVERIFY2(text.contains(shown), shown);
        } else {
            const QImage img(out);
            const qsizetype size = args.indexOf("--size");
            const QStringList sides = size < 0 ? QStringList{"1200", "700"} : args[size + 1].split(u'x');
            QCOMPARE(img.size(), QSize(sides[0].toInt(), sides[1].toInt()));
        }
    }

    // Rows out of time order are drawn in time order, and a row in another
    // UTC offset at its true instant.
    void logInTimeOrder()
    {
        const QDateTime start(QDate(2026, 12, 31), QTime(8, 0, 0), Qt::OffsetFromUTC, 3600);
        QList<tq84::LogRow> rows;
        for (int i = 0; i < 6; ++i) {
            tq84::LogRow row;
            row.time = start.addSecs(10 * i);
            row.station = 2;
            row.tenths[0] = 200 + i;
            rows << row;
        }
        // 07:00:25 UTC, between the third and the fourth row, written in UTC.
        rows[5].time = start.addSecs(25).toOffsetFromUtc(0);
        std::swap(rows[0], rows[3]);
        QByteArray csv = tq84::LogCsvHeader().toUtf8() + '\n';
        for (const tq84::LogRow &row : rows)
            csv += tq84::FormatLogRow(row).toUtf8() + '\n';
        RenderRequest request;
        request.logPath = write(m_dir, QStringLiteral("order.csv"), csv);
        const LoadedLog l = LoadLog(request);
        QVERIFY2(l.error.isEmpty(), qPrintable(l.error));
        QList<qint64> at;
        QList<int> values;
        for (qsizetype i = 0; i < l.store.size(); ++i) {
            at << (l.store.at(i).ms - start.toMSecsSinceEpoch()) / 1000;
            values << l.store.at(i).tenths[0];
        }
        QCOMPARE(at, (QList<qint64>{0, 10, 20, 25, 30, 40}));
        QCOMPARE(values, (QList<int>{200, 201, 202, 205, 203, 204}));
    }

    // A picture that cannot be written is said with the system's reason and
    // status 5; an older picture stays, and no part of the new one is left.
    void writeFails_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tinyDisk"); // else a file-size limit
        QTest::addColumn<QString>("says");
        QTest::newRow("png, full disk") << "out.png" << true << "No space left on device";
        QTest::newRow("svg, full disk") << "out.svg" << true << "No space left on device";
        QTest::newRow("png, failing write") << "out.png" << false << "File too large";
        QTest::newRow("svg, failing write") << "out.svg" << false << "File too large";
    }
    void writeFails()
    {
        QFETCH(QString, name);
        QFETCH(bool, tinyDisk);
        QFETCH(QString, says);
        TinyDisk disk(16);
        QTemporaryDir tmp;
        if (tinyDisk && !disk.isReady())
            QSKIP(qPrintable(disk.why()));
        const QString dir = tinyDisk ? disk.path() : tmp.path();
        const QString out = QDir(dir).filePath(name);
        const QByteArray old = "an older picture";
        QFile f(out);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
        f.close();
        if (tinyDisk)
            disk.fill();
        QProcess p;
        if (!tinyDisk)
            p.setChildProcessModifier([] {
                rlimit lim{};
                ::getrlimit(RLIMIT_FSIZE, &lim);
                lim.rlim_cur = 1000;
                ::setrlimit(RLIMIT_FSIZE, &lim);
            });
        p.start(qEnvironmentVariable("TQ84_TREND"),
                {"--render", write(m_dir, QStringLiteral("in.csv"), fixture()), "-o", out});
        QVERIFY(p.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 5);
        QVERIFY2(err.contains(out + QStringLiteral(": ") + says), qPrintable(err));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), old);
        QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
        left.removeAll(QStringLiteral(".filler"));
        QCOMPARE(left, QStringList{name});
    }

    // A log that never ends is refused at its first line, nothing drawn.
    void endlessLog()
    {
        const QString out = m_dir.filePath(QStringLiteral("endless.png"));
        QProcess p;
        p.start(qEnvironmentVariable("TQ84_TREND"), {"--render", "/dev/zero", "-o", out});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(QString::fromLocal8Bit(p.readAllStandardError()).contains("/dev/zero: line 1: longer than 4096 bytes"),
                 "the endless log was not refused at its first line");
        QVERIFY(!QFile::exists(out));
    }

    // Over a plain ssh session Qt would abort; the program says what is wrong instead.
    void withoutADisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("stderrHas");
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "--bogus is not an option (tq84-trend --help lists them)";
        QTest::newRow("live window") << QStringList{"--port", "COM4"} << "no display";
        QTest::newRow("a picture's option without --render")
            << QStringList{"--port", "COM4", "--size", "800x600"}
            << "--size goes with --render LOG.csv; the live window has no use for it";
    }
    void withoutADisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, stderrHas);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        p.setProcessEnvironment(env);
        p.start(qEnvironmentVariable("TQ84_TREND"), args);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(err.contains(stderrHas), qPrintable(err));
    }
};

QTEST_MAIN(TestTrendRender)
#include "tst_trend_render.moc"

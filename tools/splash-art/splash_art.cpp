// Draws the splash background (801 x 712, the splash window's size at 96 dpi)
// and the window icon; with a second folder also the icon theme sizes of the
// installed program.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

namespace {

const QColor kInk(235, 244, 250);
const QColor kWarm1(255, 183, 77);
const QColor kWarm2(229, 57, 53);

// One RTD probe: a glass tube with a bulb, filled to `level` (0..1).
void drawProbe(QPainter &p, QPointF top, qreal height, qreal level, const QString &label)
{
    const qreal w = 22, bulb = 22;
    const QRectF tube(top.x() - w / 2, top.y(), w, height);
    const QPointF bulbCentre(top.x(), top.y() + height + bulb * 0.55);

    QPainterPath glass;
    glass.setFillRule(Qt::WindingFill);
    glass.addRoundedRect(tube, w / 2, w / 2);
    glass.addEllipse(bulbCentre, bulb, bulb);
    glass = glass.simplified();
    p.setPen(QPen(QColor(255, 255, 255, 150), 2));
    p.setBrush(QColor(255, 255, 255, 28));
    p.drawPath(glass);

    const qreal inset = 6;
    const qreal fillTop = tube.bottom() - (height - inset) * level;
    QLinearGradient warm(0, tube.bottom(), 0, tube.top());
    warm.setColorAt(0, kWarm2);
    warm.setColorAt(1, kWarm1);
    QPainterPath mercury;
    mercury.setFillRule(Qt::WindingFill);
    mercury.addRoundedRect(QRectF(top.x() - w / 2 + inset, fillTop, w - 2 * inset, tube.bottom() - fillTop + 4),
                           (w - 2 * inset) / 2, (w - 2 * inset) / 2);
    mercury.addEllipse(bulbCentre, bulb - inset, bulb - inset);
    p.setPen(Qt::NoPen);
    p.setBrush(warm);
    p.drawPath(mercury.simplified());

    // Scale ticks on the right of the tube.
    p.setPen(QPen(QColor(255, 255, 255, 110), 1));
    for (int i = 1; i < 8; ++i) {
        const qreal y = tube.bottom() - height * i / 8.0;
        p.drawLine(QPointF(tube.right() + 4, y), QPointF(tube.right() + (i % 2 ? 8 : 12), y));
    }

    QFont f(QStringLiteral("Noto Sans CJK SC"));
    f.setPixelSize(15);
    f.setBold(true);
    p.setFont(f);
    p.setPen(kInk);
    p.drawText(QRectF(top.x() - 40, bulbCentre.y() + bulb + 6, 80, 22), Qt::AlignCenter, label);
}

QImage splash()
{
    QImage img(801, 712, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient sky(0, 0, 0, img.height());
    sky.setColorAt(0, QColor(10, 31, 68));
    sky.setColorAt(0.55, QColor(16, 70, 110));
    sky.setColorAt(1, QColor(20, 105, 130));
    p.fillRect(img.rect(), sky);

    QRadialGradient glow(QPointF(640, 120), 420);
    glow.setColorAt(0, QColor(90, 190, 230, 90));
    glow.setColorAt(1, QColor(90, 190, 230, 0));
    p.fillRect(img.rect(), glow);

    // A faint chart grid.
    p.setPen(QPen(QColor(255, 255, 255, 18), 1));
    for (int x = 0; x < img.width(); x += 40)
        p.drawLine(x, 0, x, 642);
    for (int y = 0; y < 642; y += 40)
        p.drawLine(0, y, img.width(), y);

    // A temperature trace running behind the probes.
    QPainterPath trace;
    trace.moveTo(0, 420);
    trace.cubicTo(180, 330, 300, 470, 420, 400);
    trace.cubicTo(540, 330, 640, 430, 801, 360);
    p.setPen(QPen(QColor(120, 220, 255, 90), 3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(trace);

    QFont title(QStringLiteral("Noto Sans CJK SC"));
    title.setPixelSize(104);
    title.setBold(true);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    p.setFont(title);
    p.setPen(kInk);
    p.drawText(QPointF(58, 150), QStringLiteral("TQ84"));

    QFont sub(QStringLiteral("Noto Sans CJK SC"));
    sub.setPixelSize(36);
    p.setFont(sub);
    p.drawText(QPointF(62, 208), QStringLiteral("温度变送模块调试软件"));

    QFont line(QStringLiteral("Noto Sans CJK SC"));
    line.setPixelSize(17);
    p.setFont(line);
    p.setPen(QColor(180, 215, 235));
    p.drawText(QPointF(64, 246),
               QStringLiteral("8 通道 RTD 温度变送 · PT100 / PT1000 · Modbus RTU"));

    p.setPen(QPen(kWarm1, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(64, 268), QPointF(200, 268));

    static const qreal levels[8] = {0.42, 0.58, 0.50, 0.72, 0.64, 0.80, 0.55, 0.68};
    for (int i = 0; i < 8; ++i)
        drawProbe(p, QPointF(92 + i * 88, 318), 210, levels[i], QStringLiteral("CH%1").arg(i + 1));

    // The strip under the copyright frame.
    p.fillRect(QRect(0, 642, img.width(), 70), QColor(236, 240, 243));
    p.end();
    return img;
}

// Drawn on a 128-unit grid and scaled, so every size is the same picture.
QImage icon(int size = 128)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 128.0, size / 128.0);

    QLinearGradient bg(0, 0, 0, 128);
    bg.setColorAt(0, QColor(16, 70, 110));
    bg.setColorAt(1, QColor(20, 120, 140));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(4, 4, 120, 120), 24, 24);

    QPainterPath glass;
    glass.setFillRule(Qt::WindingFill);
    glass.addRoundedRect(QRectF(50, 18, 28, 68), 14, 14);
    glass.addEllipse(QPointF(64, 92), 22, 22);
    p.setBrush(QColor(255, 255, 255));
    p.drawPath(glass.simplified());

    QLinearGradient warm(0, 110, 0, 40);
    warm.setColorAt(0, kWarm2);
    warm.setColorAt(1, kWarm1);
    QPainterPath mercury;
    mercury.setFillRule(Qt::WindingFill);
    mercury.addRoundedRect(QRectF(57, 44, 14, 50), 7, 7);
    mercury.addEllipse(QPointF(64, 92), 15, 15);
    p.setBrush(warm);
    p.drawPath(mercury.simplified());
    p.end();
    return img;
}

bool save(const QImage &img, const QString &path)
{
    if (img.save(path, "PNG", 0))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <resource folder> [<icon theme folder>]\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = save(splash(), out + QStringLiteral("/splash.png")) && save(icon(), out + QStringLiteral("/tq84.png"));
    // The sizes the desktop's icon theme asks for most (menus, launchers, docks).
    if (argc == 3) {
        const QString theme = QString::fromLocal8Bit(argv[2]);
        for (int size : {16, 24, 32, 48, 64, 128, 256}) {
            const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(theme).arg(size);
            ok = ok && QDir().mkpath(dir) && save(icon(size), dir + QStringLiteral("/tq84.png"));
        }
    }
    return ok ? 0 : 1;
}

#include "host/dashboard/symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace orvane::dashboard {

namespace {

// Every symbol is designed on a 24 x 24 grid.
constexpr qreal kGrid = 24.0;

QPen strokePen(const QColor& color, qreal width = 1.8) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

void ipadLandscape(QPainter& p, const QColor& c) {
    p.setPen(strokePen(c));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2.5, 5.5, 19, 13), 2.2, 2.2);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(19.6, 12), 0.8, 0.8);
}

void webCamera(QPainter& p, const QColor& c) {
    p.setPen(strokePen(c));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(12, 10), 7.5, 7.5);
    p.drawEllipse(QPointF(12, 10), 3, 3);
    QPainterPath stand;
    stand.moveTo(9, 17.2);
    stand.lineTo(7.5, 21);
    stand.lineTo(16.5, 21);
    stand.lineTo(15, 17.2);
    p.drawPath(stand);
}

void mic(QPainter& p, const QColor& c) {
    p.setPen(strokePen(c));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(8.5, 2.5, 7, 12), 3.5, 3.5);
    QPainterPath cradle;
    cradle.moveTo(5.5, 10.5);
    cradle.cubicTo(5.5, 19.5, 18.5, 19.5, 18.5, 10.5);
    p.drawPath(cradle);
    p.drawLine(QPointF(12, 17.3), QPointF(12, 21.5));
}

void filledCircle(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(12, 12), 10, 10);
}

void checkmarkCircleFill(QPainter& p, const QColor& c) {
    filledCircle(p, c);
    // The mark is cut out of the disc, as in the system symbol.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(strokePen(Qt::black, 2.4));
    QPainterPath mark;
    mark.moveTo(7.3, 12.4);
    mark.lineTo(10.6, 15.6);
    mark.lineTo(16.8, 8.8);
    p.setBrush(Qt::NoBrush);
    p.drawPath(mark);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void exclamationmarkCircleFill(QPainter& p, const QColor& c) {
    filledCircle(p, c);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(strokePen(Qt::black, 2.4));
    p.drawLine(QPointF(12, 6.8), QPointF(12, 13.2));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(12, 17), 1.45, 1.45);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void circleDotted(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    constexpr int kDots = 12;
    for (int i = 0; i < kDots; ++i) {
        const double angle = 2 * M_PI * i / kDots;
        p.drawEllipse(QPointF(12 + 9 * std::cos(angle), 12 + 9 * std::sin(angle)), 1.15, 1.15);
    }
}

void videoSlash(QPainter& p, const QColor& c) {
    p.setPen(strokePen(c));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2.5, 7, 13, 10), 2.2, 2.2);
    QPainterPath lens;
    lens.moveTo(15.5, 10.5);
    lens.lineTo(21.5, 7.5);
    lens.lineTo(21.5, 16.5);
    lens.lineTo(15.5, 13.5);
    p.drawPath(lens);
    p.drawLine(QPointF(3, 3.5), QPointF(21, 20.5));
}

void folder(QPainter& p, const QColor& c) {
    p.setPen(strokePen(c, 1.6));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.moveTo(2.5, 7);
    path.quadTo(2.5, 5, 4.5, 5);
    path.lineTo(9, 5);
    path.lineTo(11, 7.2);
    path.lineTo(19.5, 7.2);
    path.quadTo(21.5, 7.2, 21.5, 9.2);
    path.lineTo(21.5, 17.5);
    path.quadTo(21.5, 19.5, 19.5, 19.5);
    path.lineTo(4.5, 19.5);
    path.quadTo(2.5, 19.5, 2.5, 17.5);
    path.closeSubpath();
    p.drawPath(path);
    p.drawLine(QPointF(2.5, 10), QPointF(21.5, 10));
}

} // namespace

void drawSymbol(QPainter& painter, Symbol symbol, const QRectF& rect, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(rect.width(), rect.height());
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.scale(side / kGrid, side / kGrid);
    switch (symbol) {
    case Symbol::ipadLandscape:
        ipadLandscape(painter, color);
        break;
    case Symbol::webCamera:
        webCamera(painter, color);
        break;
    case Symbol::mic:
        mic(painter, color);
        break;
    case Symbol::checkmarkCircleFill:
        checkmarkCircleFill(painter, color);
        break;
    case Symbol::exclamationmarkCircleFill:
        exclamationmarkCircleFill(painter, color);
        break;
    case Symbol::circleDotted:
        circleDotted(painter, color);
        break;
    case Symbol::videoSlash:
        videoSlash(painter, color);
        break;
    case Symbol::folder:
        folder(painter, color);
        break;
    }
    painter.restore();
}

QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size, qreal devicePixelRatio) {
    const int pixels = static_cast<int>(std::ceil(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPainter painter(&pixmap);
    drawSymbol(painter, symbol, QRectF(0, 0, size, size), color);
    return pixmap;
}

} // namespace orvane::dashboard

#pragma once
// The dashboard's symbol images, drawn with painter paths so that they scale crisply and need no
// icon theme: each stands for the system symbol named beside it.

#include <QColor>
#include <QPixmap>

class QPainter;
class QRectF;

namespace orvane::dashboard {

enum class Symbol {
    ipadLandscape,             // "ipad.landscape"
    webCamera,                 // "web.camera"
    mic,                       // "mic"
    checkmarkCircleFill,       // "checkmark.circle.fill"
    exclamationmarkCircleFill, // "exclamationmark.circle.fill"
    circleDotted,              // "circle.dotted"
    videoSlash,                // "video.slash"
    folder,                    // "folder"
};

// Draws the symbol into `rect` in `color`.
void drawSymbol(QPainter& painter, Symbol symbol, const QRectF& rect, const QColor& color);

// The symbol as a square pixmap of `size` pixels (logical), rendered at `devicePixelRatio`.
QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size, qreal devicePixelRatio = 2.0);

} // namespace orvane::dashboard

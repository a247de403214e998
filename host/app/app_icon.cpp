#include "host/app/app_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// The resource lives in a static library: without an explicit reference the linker drops it.
static void initIconResource() {
    Q_INIT_RESOURCE(orvane_icon);
}

namespace orvane::app {

QIcon appIcon() {
    static const QIcon icon = [] {
        initIconResource();
        QSvgRenderer renderer(QStringLiteral(":/orvane/orvane.svg"));
        QIcon made;
        // Drawn here rather than by Qt's SVG icon plugin, which a system may lack: tray hosts
        // and window managers pick the nearest of these sizes.
        for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            QPixmap pixmap(size, size);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter);
            painter.end();
            made.addPixmap(pixmap);
        }
        return made;
    }();
    return icon;
}

} // namespace orvane::app

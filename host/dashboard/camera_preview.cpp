#include "host/dashboard/camera_preview.h"

#include "platform/surface/surface.h"

#include <libyuv/convert_argb.h>

#include "host/dashboard/symbols.h"
#include "host/dashboard/theme.h"
#include "platform/surface/surface.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWindowStateChangeEvent>

namespace orvane::dashboard {

namespace {

QPainterPath circlePath(const QRectF& rect) {
    QPainterPath path;
    const qreal side = std::min(rect.width(), rect.height());
    path.addEllipse(QRectF(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side));
    return path;
}

// The placeholder symbol and the circle's border, above the surface.
class Overlay final : public QWidget {
public:
    explicit Overlay(std::shared_ptr<ReceiverModel> model, QWidget* parent)
        : QWidget(parent),
          model_(std::move(model)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds(rect());
        if (!model_->previewAvailable.get()) {
            const auto symbol = model_->iPadConnected.get() ? Symbol::videoSlash : Symbol::ipadLandscape;
            const qreal side = 28;
            drawSymbol(painter, symbol,
                       QRectF(bounds.center().x() - side / 2, bounds.center().y() - side / 2, side, side),
                       colors::secondaryText());
        }
        // A 1-point border inside the edge.
        painter.setPen(QPen(colors::separator(), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(bounds.adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    std::shared_ptr<ReceiverModel> model_;
};

} // namespace

PreviewSurface::PreviewSurface(std::shared_ptr<ReceiverModel> model, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)) {
    setAttribute(Qt::WA_NoSystemBackground);
    QPointer<PreviewSurface> self(this);
    subscription_ = model_->previewFrames.subscribe([self](const std::optional<surface::SurfaceRef>& picture) {
        if (self) {
            self->setPicture(picture);
        }
    });
    applicationState_ =
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationHidden) {
                suspendPreview();
            } else {
                visibilityChanged();
            }
        });
}

PreviewSurface::~PreviewSurface() {
    tearDown();
}

void PreviewSurface::tearDown() {
    // Not through visibilityChanged(): on destruction the parents may be half destroyed.
    observing_ = false;
    model_->setPreviewWindow(false, identity());
    if (watchedWindow_ != nullptr) {
        watchedWindow_->removeEventFilter(this);
        watchedWindow_ = nullptr;
    }
    disconnect(applicationState_);
    subscription_.cancel();
    image_ = QImage();
}

void PreviewSurface::setPicture(const std::optional<surface::SurfaceRef>& picture) {
    if (picture && *picture) {
        const auto& from = *picture;
        // The camera's I420 (BT.601, limited range) into an image of our own, made once: libyuv's
        // "ARGB" is B, G, R, A in memory, which is ARGB32 on a little-endian machine.
        if (image_.width() != from->width() || image_.height() != from->height()) {
            image_ = QImage(from->width(), from->height(), QImage::Format_RGB32);
        }
        libyuv::I420ToARGB(from->plane(0), surface::Surface::planeStride(0), from->plane(1),
                           surface::Surface::planeStride(1), from->plane(2), surface::Surface::planeStride(2),
                           image_.bits(), static_cast<int>(image_.bytesPerLine()), from->width(), from->height());
    } else {
        image_ = QImage();
    }
    update();
}

void PreviewSurface::attachToWindow() {
    if (!observing_) {
        return;
    }
    QWidget* top = window();
    if (top == watchedWindow_) {
        return;
    }
    if (watchedWindow_ != nullptr) {
        watchedWindow_->removeEventFilter(this);
    }
    watchedWindow_ = top;
    if (observing_ && watchedWindow_ != nullptr) {
        watchedWindow_->installEventFilter(this);
    }
}

void PreviewSurface::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    attachToWindow();
    visibilityChanged();
}

void PreviewSurface::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    visibilityChanged();
}

bool PreviewSurface::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_) {
        switch (event->type()) {
        case QEvent::WindowStateChange:
            if (watchedWindow_->windowState() & Qt::WindowMinimized) {
                suspendPreview();
            } else {
                visibilityChanged();
            }
            break;
        case QEvent::WindowActivate:
            visibilityChanged();
            break;
        case QEvent::Close:
            suspendPreview();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PreviewSurface::visibilityChanged() {
    const QWidget* top = window();
    // Without a screen (the offscreen platform) a shown window is seen by nobody: asking the
    // tablet for preview pictures would only cost it battery and the host its decoding.
    const bool headless = qApp != nullptr && qApp->property(kHeadlessProperty).toBool();
    const bool visible = observing_ && !headless && top != nullptr && top->isVisible() && isVisible() &&
                         !(top->windowState() & Qt::WindowMinimized) &&
                         QGuiApplication::applicationState() != Qt::ApplicationHidden;
    if (visible) {
        model_->setPreviewWindow(true, identity());
    } else {
        suspendPreview();
    }
}

void PreviewSurface::suspendPreview() {
    model_->setPreviewWindow(false, identity());
    setPicture(std::nullopt);
}

void PreviewSurface::paintEvent(QPaintEvent*) {
    if (image_.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF bounds(rect());
    painter.setClipPath(circlePath(bounds));
    // Aspect fill: the picture covers the circle and the overflow is cropped evenly.
    const qreal scale = std::max(bounds.width() / image_.width(), bounds.height() / image_.height());
    const QSizeF shown(bounds.width() / scale, bounds.height() / scale);
    const QRectF source((image_.width() - shown.width()) / 2, (image_.height() - shown.height()) / 2, shown.width(),
                        shown.height());
    // Mirrored, as the user sees themself in a mirror.
    painter.translate(bounds.width(), 0);
    painter.scale(-1, 1);
    painter.drawImage(bounds, image_, source);
}

CameraPreview::CameraPreview(std::shared_ptr<ReceiverModel> model, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)) {
    setFixedSize(kSize, kSize);
    surface_ = new PreviewSurface(model_, this);
    surface_->setGeometry(0, 0, kSize, kSize);
    overlay_ = new Overlay(model_, this);
    overlay_->setGeometry(0, 0, kSize, kSize);
    refresh();
}

void CameraPreview::refresh() {
    setAccessibleName(model_->previewAvailable.get() ? "iPadのカメラプレビュー" : "映像待ち");
    overlay_->update();
}

void CameraPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors::quaternaryFill());
    painter.drawPath(circlePath(QRectF(rect())));
}

} // namespace orvane::dashboard

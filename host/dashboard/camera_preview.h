#pragma once
// The circular live preview of the Home page. PreviewSurface draws the receiver's preview
// pictures, converted from the camera's YUV into an image of its own as they come (the surface
// goes back to the decoder at once), mirrored, aspect-filled and clipped to the circle, and tells the receiver whether it can be
// seen: registered while its window is shown, not minimised and the application not hidden.

#include "host/receiver/receiver_model.h"
#include "platform/surface/surface_ref.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace orvane::dashboard {

// Set to true on the application by the one who knows there is no screen (the app's entry, on
// the offscreen or minimal platform): a preview is then never visible.
inline constexpr const char* kHeadlessProperty = "orvane.headless";

class PreviewSurface : public QWidget {
    Q_OBJECT
public:
    explicit PreviewSurface(std::shared_ptr<ReceiverModel> model, QWidget* parent = nullptr);
    ~PreviewSurface() override;

    // Leaves the visibility bookkeeping for good: unregisters, stops watching the window and
    // drops the subscription. Also done on destruction.
    void tearDown();

    // Whether a picture is being drawn (for tests).
    [[nodiscard]] bool hasPicture() const { return !image_.isNull(); }
    // The identity under which the host registers with the receiver.
    [[nodiscard]] const void* identity() const { return this; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attachToWindow();
    void visibilityChanged();
    void suspendPreview();
    void setPicture(const std::optional<surface::SurfaceRef>& picture);

    std::shared_ptr<ReceiverModel> model_;
    bool observing_ = true;
    QPointer<QWidget> watchedWindow_;
    QImage image_;
    dispatch::Subject<std::optional<surface::SurfaceRef>>::Subscription subscription_;
    QMetaObject::Connection applicationState_;
};

// The 112-point badge: fill, surface, and the placeholder while no picture is available.
class CameraPreview : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 112;
    explicit CameraPreview(std::shared_ptr<ReceiverModel> model, QWidget* parent = nullptr);
    void refresh();
    [[nodiscard]] PreviewSurface* surface() const { return surface_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<ReceiverModel> model_;
    PreviewSurface* surface_;
    QWidget* overlay_;
};

} // namespace orvane::dashboard

#include "host/receiver/receiver.h"

namespace orvane {

void Receiver::publishPreview(const surface::SurfaceRef& picture) {
    assertMain();
    // The last preview view may have gone away while this picture was on its way.
    if (previewWindows.empty()) {
        return;
    }
    if (!previewAvailable.get()) {
        previewAvailable.set(true);
    }
    previewFrames.send(picture);
}

void Receiver::clearPreview() {
    assertMain();
    if (previewAvailable.get()) {
        previewAvailable.set(false);
        previewFrames.send(std::nullopt);
    }
}

void Receiver::setPreviewWindow(bool visible, const void* view) {
    assertMain();
    const bool wasEmpty = previewWindows.empty();
    if (visible) {
        previewWindows.insert(view);
    } else {
        previewWindows.erase(view);
    }
    const bool isEmpty = previewWindows.empty();
    if (wasEmpty == isEmpty) {
        return;
    }
    if (isEmpty) {
        clearPreview();
    }
    services_.queue->post([self = shared_from_this(), visible = !isEmpty] {
        self->dashboardVisible = visible;
        if (self->conn) {
            self->refreshDemand();
        }
    });
}

} // namespace orvane

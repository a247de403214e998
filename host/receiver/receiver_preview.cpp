#include "host/receiver/receiver.h"

namespace orvane {

void Receiver::publishPreview(const surface::SurfaceRef& picture) {
    // The last preview view may have gone away while this picture was on its way.
    if (mainState().previewWindows.empty()) {
        return;
    }
    if (!model_.previewAvailable.get()) {
        model_.previewAvailable.set(true);
    }
    model_.previewFrames.send(picture);
}

void Receiver::clearPreview() {
    {
        // A picture still waiting for a preview that is gone would only hold its surface.
        std::lock_guard lock(previewSlot_->mutex);
        previewSlot_->picture = nullptr;
    }
    if (model_.previewAvailable.get()) {
        model_.previewAvailable.set(false);
        model_.previewFrames.send(std::nullopt);
    }
}

void Receiver::setPreviewWindow(bool visible, const void* view) {
    auto& windows = mainState().previewWindows;
    const bool wasEmpty = windows.empty();
    if (visible) {
        windows.insert(view);
    } else {
        windows.erase(view);
    }
    const bool isEmpty = windows.empty();
    if (wasEmpty == isEmpty) {
        return;
    }
    if (isEmpty) {
        clearPreview();
    }
    services_.queue->post([self = shared_from_this(), visible = !isEmpty] {
        auto& q = self->queueState();
        q.dashboardVisible = visible;
        if (self->senders_.connected()) {
            self->refreshDemand();
        }
    });
}

} // namespace orvane

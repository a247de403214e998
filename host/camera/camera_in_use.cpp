#include "host/camera/camera_in_use.h"

namespace orvane::camera {

namespace {
camdev::PropertyAddress runningAddress() {
    return camdev::PropertyAddress{fourCharCode("pxlm"), fourCharCode("glob"), 0};
}
} // namespace

std::optional<bool> CameraInUseMonitor::readCameraInUse(const std::string& uid) {
    if (!cachedSourceStream_) {
        const auto found = findDevice(*system_, uid);
        if (!found.device) {
            return false;
        }
        const auto streams = objectList(*system_, *found.device, fourCharCode("stm#"));
        if (streams.empty()) {
            cachedSourceStream_.reset();
            return false;
        }
        cachedSourceStream_ = streams.front();
    }
    const auto text = readStringProperty(*system_, *cachedSourceStream_, fourCharCode("pxlm"));
    if (!text) {
        // A reinstalled extension has new stream identifiers: look again next time.
        cachedSourceStream_.reset();
        return std::nullopt;
    }
    return *text == "1";
}

void CameraInUseMonitor::watchCameraInUse(const std::shared_ptr<dispatch::Executor>& queue,
                                          std::function<void()> handler) {
    if (inUseListener_ && cachedSourceStream_ && inUseListener_->stream == *cachedSourceStream_) {
        return;
    }
    if (!inUseListener_ && !cachedSourceStream_) {
        return;
    }
    if (inUseListener_) {
        system_->removePropertyListener(inUseListener_->stream, runningAddress(), inUseListener_->id);
        inUseListener_.reset();
    }
    if (cachedSourceStream_) {
        camdev::ListenerID id = 0;
        if (system_->addPropertyListener(*cachedSourceStream_, runningAddress(), queue, std::move(handler), id) ==
            camdev::kStatusOK) {
            inUseListener_ = Registration{*cachedSourceStream_, id};
        }
    }
}

} // namespace orvane::camera

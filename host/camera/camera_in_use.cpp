#include "host/camera/camera_in_use.h"

namespace orvane::camera {

namespace {
using camdev::findDevice;
using camdev::objectList;
using camdev::readStringProperty;
constexpr camdev::PropertyAddress kRunning{camdev::camera::kRunningProperty};
constexpr camdev::PropertyAddress kOutputs{camdev::camera::kOutputsProperty};
} // namespace

std::optional<bool> CameraInUseMonitor::readCameraInUse(const std::string& uid) {
    if (!cachedSourceStream_) {
        const auto found = findDevice(*system_, uid);
        if (!found.device) {
            // Not in a list that could be read: no device. No list at all (a camera process that
            // does not answer): unknown, which keeps the tablet sending.
            return found.listRead ? std::optional<bool>(false) : std::nullopt;
        }
        const auto streams = objectList(*system_, *found.device, camdev::selector::streams);
        if (streams.empty()) {
            cachedSourceStream_.reset();
            return false;
        }
        cachedSourceStream_ = streams.front();
    }
    const auto text = readStringProperty(*system_, *cachedSourceStream_, kRunning.selector);
    if (!text) {
        // A reinstalled extension has new stream identifiers: look again next time.
        cachedSourceStream_.reset();
        return std::nullopt;
    }
    return *text == "1";
}

void CameraInUseMonitor::watchCameraInUse(const std::shared_ptr<dispatch::Executor>& queue,
                                          std::function<void()> handler) {
    follow(inUseListener_, kRunning, queue, std::move(handler));
}

std::string CameraInUseMonitor::readOutputProblems() const {
    if (!cachedSourceStream_) {
        return {};
    }
    // An extension that does not publish the property has nothing to report.
    return readStringProperty(*system_, *cachedSourceStream_, kOutputs.selector).value_or(std::string());
}

void CameraInUseMonitor::watchOutputProblems(const std::shared_ptr<dispatch::Executor>& queue,
                                             std::function<void()> handler) {
    follow(outputsListener_, kOutputs, queue, std::move(handler));
}

void CameraInUseMonitor::follow(std::optional<Registration>& listener, const camdev::PropertyAddress& address,
                                const std::shared_ptr<dispatch::Executor>& queue, std::function<void()> handler) {
    if (listener && cachedSourceStream_ && listener->stream == *cachedSourceStream_) {
        return;
    }
    if (!listener && !cachedSourceStream_) {
        return;
    }
    if (listener) {
        system_->removePropertyListener(listener->stream, address, listener->id);
        listener.reset();
    }
    if (cachedSourceStream_) {
        camdev::ListenerID id = 0;
        if (system_->addPropertyListener(*cachedSourceStream_, address, queue, std::move(handler), id) ==
            camdev::kStatusOK) {
            listener = Registration{*cachedSourceStream_, id};
        }
    }
}

} // namespace orvane::camera

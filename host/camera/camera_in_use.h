#pragma once
// Whether any app has the virtual camera's source stream started, read from the running
// property ("pxlm") that the extension publishes on that stream, and one listener that follows
// the stream found last. Used only on the receiver's queue.

#include "host/camera/camera_lookup.h"
#include "platform/dispatch/executor.h"

#include <functional>
#include <memory>
#include <optional>

namespace orvane::camera {

class CameraInUseMonitor {
public:
    explicit CameraInUseMonitor(std::shared_ptr<camdev::HostInterface> system) : system_(std::move(system)) {}

    // yes / no; nothing when the running property cannot be read (the cache is then dropped,
    // so the next call looks the device up again). A missing device reads as no.
    std::optional<bool> readCameraInUse(const std::string& uid);

    // Makes the listener follow cachedSourceStream: moves it, removes it or leaves it be.
    void watchCameraInUse(const std::shared_ptr<dispatch::Executor>& queue, std::function<void()> handler);

    struct Registration {
        ObjectID stream = 0;
        camdev::ListenerID id = 0;
    };
    [[nodiscard]] std::optional<ObjectID> cachedSourceStream() const { return cachedSourceStream_; }
    [[nodiscard]] std::optional<Registration> inUseListener() const { return inUseListener_; }

private:
    std::shared_ptr<camdev::HostInterface> system_;
    std::optional<ObjectID> cachedSourceStream_;
    std::optional<Registration> inUseListener_;
};

} // namespace orvane::camera

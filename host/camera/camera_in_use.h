#pragma once
// Whether any app has the virtual camera's source stream started, read from the running
// property ("pxlm") that the extension publishes on that stream, and one listener that follows
// the stream found last. The same stream carries the outputs property ("pxou"): which of the
// camera's outputs (PipeWire, V4L2) do not run and why. Used only on the camera client's queue.

#include "host/camera/camera_system.h"
#include "platform/dispatch/executor.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::camera {

class CameraInUseMonitor {
public:
    explicit CameraInUseMonitor(std::shared_ptr<camdev::HostInterface> system) : system_(std::move(system)) {}

    // yes / no; nothing when the running property cannot be read (the cache is then dropped,
    // so the next call looks the device up again). A device missing from the list reads as no;
    // a list that cannot be read (its provider does not answer) as nothing.
    std::optional<bool> readCameraInUse(const std::string& uid);

    // Makes the listener follow cachedSourceStream: moves it, removes it or leaves it be.
    void watchCameraInUse(const std::shared_ptr<dispatch::Executor>& queue, std::function<void()> handler);

    // The outputs property of the stream that the last readCameraInUse found: one
    // "<output>: <reason>" line per output that does not run. Empty when all run, when the
    // property is absent, or when no stream was found.
    [[nodiscard]] std::string readOutputProblems() const;
    // A second listener, on the outputs property, that follows cachedSourceStream the same way.
    void watchOutputProblems(const std::shared_ptr<dispatch::Executor>& queue, std::function<void()> handler);

    struct Registration {
        ObjectID stream = 0;
        camdev::ListenerID id = 0;
    };
    [[nodiscard]] std::optional<ObjectID> cachedSourceStream() const { return cachedSourceStream_; }
    [[nodiscard]] std::optional<Registration> inUseListener() const { return inUseListener_; }
    [[nodiscard]] std::optional<Registration> outputsListener() const { return outputsListener_; }

private:
    void follow(std::optional<Registration>& listener, const camdev::PropertyAddress& address,
                const std::shared_ptr<dispatch::Executor>& queue, std::function<void()> handler);

    std::shared_ptr<camdev::HostInterface> system_;
    std::optional<ObjectID> cachedSourceStream_;
    std::optional<Registration> inUseListener_;
    std::optional<Registration> outputsListener_;
};

} // namespace orvane::camera

#pragma once
// What the receiver needs of the virtual camera, as one seam: creating the writer into the sink
// stream, the camera's name, and whether any app has the camera's source stream started.

#include "platform/base/result.h"
#include "platform/camdev/camera_device.h"
#include "platform/dispatch/executor.h"
#include "platform/surface/surface_ref.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::camera {

using camdev::ObjectID;
using camdev::camera::kDeviceUID;

// Writes pictures into the camera's sink stream. Dropping the last reference stops the stream.
class PictureSink {
public:
    virtual ~PictureSink() = default;
    // Enqueues the picture, or drops it when the queue is full. Never blocks, never copies pixels.
    // Answers kStatusOK, also for a dropped picture; any other status means that the camera
    // process behind the stream is gone (it ended or was replaced): the writer takes nothing
    // more and only a new one, opened on the camera that replaced it, reaches the camera apps.
    virtual camdev::Status write(const surface::SurfaceRef& picture) = 0;
    // A surface that the camera process lent for the next picture: written and passed to write(),
    // it reaches the camera apps without being copied on the way. nullptr when none is free; the
    // decoder's own surfaces serve then, at the cost of a copy in the camera process.
    [[nodiscard]] virtual std::shared_ptr<surface::Surface> lentSurface() { return nullptr; }
    // The camera device that the writer feeds; nothing when it cannot say.
    [[nodiscard]] virtual std::optional<ObjectID> cameraDevice() const { return std::nullopt; }
};

// The device that the system lists under the camera's identifier.
struct DevicePresence {
    // The system's list could be read; without it nothing is known (a provider not answering).
    bool known = false;
    std::optional<ObjectID> device;

    bool operator==(const DevicePresence&) const = default;
};

class CameraSystem {
public:
    virtual ~CameraSystem() = default;

    // A started writer, or why none could be made (the text the log and the Setup page show).
    virtual Result<std::shared_ptr<PictureSink>> makeSinkWriter(const std::string& uid) = 0;

    // The device's name as the system reports it, or nothing when the device is not found.
    virtual std::optional<std::string> deviceName(const std::string& uid) = 0;
    // The device as the last deviceName found it. A restarted camera process publishes its
    // device under a new identifier, so a change tells a restart from a pause.
    [[nodiscard]] virtual DevicePresence lastDevice() const { return {}; }

    // true: some client has the source stream started; false: none (or no device);
    // nothing: the running state cannot be read.
    virtual std::optional<bool> readCameraInUse(const std::string& uid) = 0;

    // Keeps one listener on the running state of the source stream found by the last read;
    // `handler` runs on `queue` each time that state changes.
    virtual void watchCameraInUse(std::shared_ptr<dispatch::Executor> queue, std::function<void()> handler) = 0;

    // The camera's outputs that do not run, one "<output>: <reason>" line each, read from the
    // source stream found by the last readCameraInUse; empty when all run or nothing says.
    virtual std::string readOutputProblems(const std::string& uid) {
        static_cast<void>(uid);
        return {};
    }
    // Keeps one listener on that text; `handler` runs on `queue` each time it changes.
    virtual void watchOutputProblems(std::shared_ptr<dispatch::Executor> queue, std::function<void()> handler) {
        static_cast<void>(queue);
        static_cast<void>(handler);
    }
};

} // namespace orvane::camera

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
    virtual void write(const surface::SurfaceRef& picture) = 0;
};

class CameraSystem {
public:
    virtual ~CameraSystem() = default;

    // A started writer, or why none could be made (the text the log and the Setup page show).
    virtual Result<std::shared_ptr<PictureSink>> makeSinkWriter(const std::string& uid) = 0;

    // The device's name as the system reports it, or nothing when the device is not found.
    virtual std::optional<std::string> deviceName(const std::string& uid) = 0;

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

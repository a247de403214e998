#pragma once
// The receiver's camera seam over the camera device interface. Used on one queue at a time (the
// camera client's), like the monitor inside it.

#include "host/camera/camera_in_use.h"
#include "host/camera/camera_system.h"
#include "host/camera/sink_writer.h"

#include <memory>

namespace orvane::camera {

class HostCameraSystem final : public CameraSystem {
public:
    // Default: the real camera device interface of this process.
    explicit HostCameraSystem(std::shared_ptr<camdev::HostInterface> system = nullptr);

    Result<std::shared_ptr<PictureSink>> makeSinkWriter(const std::string& uid) override;
    std::optional<std::string> deviceName(const std::string& uid) override;
    [[nodiscard]] DevicePresence lastDevice() const override { return device_; }
    std::optional<bool> readCameraInUse(const std::string& uid) override;
    void watchCameraInUse(std::shared_ptr<dispatch::Executor> queue, std::function<void()> handler) override;
    std::string readOutputProblems(const std::string& uid) override;
    void watchOutputProblems(std::shared_ptr<dispatch::Executor> queue, std::function<void()> handler) override;

    [[nodiscard]] const CameraInUseMonitor& monitor() const { return monitor_; }
    [[nodiscard]] const std::shared_ptr<camdev::HostInterface>& system() const { return system_; }

private:
    std::shared_ptr<camdev::HostInterface> system_;
    CameraInUseMonitor monitor_;
    std::optional<ObjectID> nameStream_; // the source stream whose device `name_` was read from
    std::optional<std::string> name_;
    DevicePresence device_; // found with `name_`
};

} // namespace orvane::camera

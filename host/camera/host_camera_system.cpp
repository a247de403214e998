#include "host/camera/host_camera_system.h"

#include "platform/camdev/system.h"

namespace orvane::camera {

namespace {
std::shared_ptr<camdev::HostInterface> orDefault(std::shared_ptr<camdev::HostInterface> system) {
    return system ? std::move(system) : std::make_shared<camdev::System>();
}
} // namespace

HostCameraSystem::HostCameraSystem(std::shared_ptr<camdev::HostInterface> system)
    : system_(orDefault(std::move(system))),
      monitor_(system_) {}

Result<std::shared_ptr<PictureSink>> HostCameraSystem::makeSinkWriter(const std::string& uid) {
    auto made = SinkWriter::create(system_, uid);
    if (!made) {
        return Failure{made.failure()};
    }
    return std::shared_ptr<PictureSink>(std::move(made).value());
}

std::optional<std::string> HostCameraSystem::deviceName(const std::string& uid) {
    // A device keeps its name while it is published; a provider that comes back publishes new
    // objects, so the name is read again once the in-use read has found another stream. Without
    // a stream the device is looked for each time.
    const auto stream = monitor_.cachedSourceStream();
    if (stream && nameStream_ == stream) {
        return name_;
    }
    const auto found = camdev::findDevice(*system_, uid);
    device_ = DevicePresence{found.listRead, found.device};
    name_ = found.device ? camdev::readStringProperty(*system_, *found.device, camdev::selector::name) : std::nullopt;
    nameStream_ = name_ ? stream : std::nullopt;
    return name_;
}

std::optional<bool> HostCameraSystem::readCameraInUse(const std::string& uid) {
    return monitor_.readCameraInUse(uid);
}

void HostCameraSystem::watchCameraInUse(std::shared_ptr<dispatch::Executor> queue, std::function<void()> handler) {
    monitor_.watchCameraInUse(queue, std::move(handler));
}

std::string HostCameraSystem::readOutputProblems(const std::string&) {
    // The stream is the one the in-use read of the same meter step found.
    return monitor_.readOutputProblems();
}

void HostCameraSystem::watchOutputProblems(std::shared_ptr<dispatch::Executor> queue, std::function<void()> handler) {
    monitor_.watchOutputProblems(queue, std::move(handler));
}

} // namespace orvane::camera

#pragma once
// The virtual camera as the receiver's tests script it: its running state, its name, whether a
// sink writer can be made (and why not), and every picture written into that writer.

#include "host/camera/camera_system.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

class RecordingSink final : public camera::PictureSink {
public:
    camdev::Status write(const surface::SurfaceRef& picture) override {
        pictures.push_back(picture);
        return camdev::kStatusOK;
    }
    std::vector<surface::SurfaceRef> pictures;
};

class FakeCamera final : public camera::CameraSystem {
public:
    std::optional<bool> inUse = false;
    std::optional<std::string> name;       // the name of the device kDeviceUID; nothing: not found
    std::shared_ptr<RecordingSink> writer; // what the next creation returns; null: it fails
    std::string failure = "カメラ一覧に無い（0台中）";
    std::vector<std::string> requestedUIDs;
    int watchCalls = 0;
    std::function<void()> listener; // the last in-use listener registered

    Result<std::shared_ptr<camera::PictureSink>> makeSinkWriter(const std::string& uid) override {
        requestedUIDs.push_back(uid);
        if (!writer) {
            return Failure{failure};
        }
        return std::shared_ptr<camera::PictureSink>(writer);
    }
    std::optional<std::string> deviceName(const std::string& uid) override {
        return uid == camera::kDeviceUID ? name : std::nullopt;
    }
    std::optional<bool> readCameraInUse(const std::string&) override { return inUse; }
    void watchCameraInUse(std::shared_ptr<dispatch::Executor>, std::function<void()> handler) override {
        ++watchCalls;
        listener = std::move(handler);
    }
};

} // namespace orvane::test

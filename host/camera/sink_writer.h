#pragma once
// Feeds decoded pictures into the virtual camera's sink stream: finds the device and its sink
// stream by their identifiers, starts the stream and enqueues one sample per picture, wrapping
// the picture's shared memory (never copying it). Dropping the writer stops the stream.

#include "host/camera/camera_system.h"
#include "platform/surface/surface.h"

#include <atomic>
#include <memory>
#include <string>

namespace orvane::camera {

class SinkWriter final : public PictureSink {
public:
    // How many of the decoder's surfaces (8) the camera process may hold at once; the rest stay
    // for decoding and the preview.
    static constexpr int kMaxHeldSurfaces = 4;

    // A started writer, or why none could be made.
    static Result<std::shared_ptr<SinkWriter>> create(std::shared_ptr<camdev::HostInterface> system,
                                                      const std::string& uid);

    ~SinkWriter() override;
    SinkWriter(const SinkWriter&) = delete;
    SinkWriter& operator=(const SinkWriter&) = delete;

    camdev::Status write(const surface::SurfaceRef& picture) override;
    [[nodiscard]] std::shared_ptr<surface::Surface> lentSurface() override;
    // The same for any shared-memory picture.
    camdev::Status writePixelBuffer(std::shared_ptr<const camdev::PixelBuffer> picture);
    [[nodiscard]] std::optional<ObjectID> cameraDevice() const override { return device_; }

    [[nodiscard]] ObjectID device() const { return device_; }
    [[nodiscard]] ObjectID stream() const { return stream_; }

private:
    SinkWriter(std::shared_ptr<camdev::HostInterface> system, ObjectID device, ObjectID stream,
               std::shared_ptr<camdev::BufferQueue> queue);
    // Takes in what the camera process lent or withdrew since the last look.
    void takeLoans();

    std::shared_ptr<camdev::HostInterface> system_;
    const ObjectID device_;
    const ObjectID stream_;
    std::shared_ptr<camdev::BufferQueue> queue_;
    // Our surfaces the camera process may still read: queued, taken, or kept by an output.
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
    // Memory of the camera process to decode into (its apps get it without a copy).
    surface::LentSurfaces lent_;
    // The status with which the queue refused a picture because its camera process is gone.
    camdev::Status lost_ = camdev::kStatusOK;
};

} // namespace orvane::camera

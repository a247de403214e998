#include "host/camera/sink_writer.h"

#include "platform/surface/surface.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::camera {

namespace {

// A decoded surface as the camera device interface sees it. While the provider may still map
// it, the surface counts as in use by another process, so the pool does not write over it; and
// it counts against the writer's share of the pool.
class SurfacePixels final : public camdev::PixelBuffer {
public:
    SurfacePixels(surface::SurfaceRef surface, std::shared_ptr<std::atomic<int>> held)
        : surface_(std::move(surface)),
          held_(std::move(held)),
          geometry_{static_cast<std::uint32_t>(surface_->width()), static_cast<std::uint32_t>(surface_->height()),
                    static_cast<std::uint32_t>(surface_->bytesPerRow()), surface_->pixelFormat()} {
        surface_->beginExternalUse();
        ++*held_;
    }
    ~SurfacePixels() override {
        --*held_;
        surface_->endExternalUse();
    }
    SurfacePixels(const SurfacePixels&) = delete;
    SurfacePixels& operator=(const SurfacePixels&) = delete;

    [[nodiscard]] int fd() const override { return surface_->fd(); }
    [[nodiscard]] const camdev::PictureGeometry& geometry() const override { return geometry_; }

private:
    surface::SurfaceRef surface_;
    std::shared_ptr<std::atomic<int>> held_;
    camdev::PictureGeometry geometry_;
};

// The stream that carries `uid`, among the device's streams in list order; a stream whose
// identifier cannot be read is skipped.
std::optional<ObjectID> findStream(camdev::HostInterface& system, const std::vector<ObjectID>& streams,
                                   std::string_view uid) {
    for (const auto stream : streams) {
        if (camdev::readStringProperty(system, stream, camdev::selector::uid) == uid) {
            return stream;
        }
    }
    return std::nullopt;
}

// What the queue answers for a picture that no camera process will ever read: the process that
// owned the stream ended, so its objects are gone, or its socket no longer takes anything.
bool cameraGone(camdev::Status status) {
    return status == camdev::kStatusBadObject || status == camdev::kStatusNoProvider;
}

} // namespace

Result<std::shared_ptr<SinkWriter>> SinkWriter::create(std::shared_ptr<camdev::HostInterface> system,
                                                       const std::string& uid) {
    if (!system) {
        return Failure{"カメラ一覧に無い（0台中）"};
    }
    const auto found = camdev::findDevice(*system, uid);
    if (!found.device) {
        return Failure{"カメラ一覧に無い（" + std::to_string(found.deviceCount) + "台中）"};
    }
    const auto streams = camdev::objectList(*system, *found.device, camdev::selector::streams);
    if (streams.size() < 2) {
        return Failure{"ストリームが" + std::to_string(streams.size()) + "本"};
    }
    const auto sink = findStream(*system, streams, camdev::camera::kSinkStreamUID);
    if (!sink) {
        return Failure{"書き込み先のストリームが無い（" + std::to_string(streams.size()) + "本中）"};
    }
    const ObjectID stream = *sink;
    std::shared_ptr<camdev::BufferQueue> queue;
    const auto queueStatus = system->copyBufferQueue(stream, queue);
    if (queueStatus != camdev::kStatusOK || !queue) {
        return Failure{"キューを取れない（" + std::to_string(queueStatus) + "）"};
    }
    const auto startStatus = system->startStream(*found.device, stream);
    if (startStatus != camdev::kStatusOK) {
        // The queue goes with `queue`; a stream that did not start is not stopped.
        return Failure{"開始できない（" + std::to_string(startStatus) + "）"};
    }
    return std::shared_ptr<SinkWriter>(new SinkWriter(std::move(system), *found.device, stream, std::move(queue)));
}

SinkWriter::SinkWriter(std::shared_ptr<camdev::HostInterface> system, ObjectID device, ObjectID stream,
                       std::shared_ptr<camdev::BufferQueue> queue)
    : system_(std::move(system)),
      device_(device),
      stream_(stream),
      queue_(std::move(queue)) {}

SinkWriter::~SinkWriter() {
    system_->stopStream(device_, stream_);
}

void SinkWriter::takeLoans() {
    for (auto& notice : queue_->takeLendNotices()) {
        if (!notice.memory) {
            lent_.withdraw(notice.key);
            continue;
        }
        // Only memory shaped like our surfaces; anything else is not decoded into.
        const camdev::PictureGeometry ours{surface::kWidth, surface::kHeight, surface::kBytesPerRow,
                                           surface::kPixelFormat};
        if (notice.geometry != ours) {
            continue;
        }
        if (auto surface = surface::Surface::adoptWritable(notice.memory.release())) {
            lent_.lend(notice.key, std::move(surface));
        }
    }
}

std::shared_ptr<surface::Surface> SinkWriter::lentSurface() {
    if (lost_ != camdev::kStatusOK) {
        return nullptr;
    }
    takeLoans();
    // Within the writer's share, like any picture it passes on.
    if (held_->load() >= kMaxHeldSurfaces) {
        return nullptr;
    }
    return lent_.acquire();
}

camdev::Status SinkWriter::write(const surface::SurfaceRef& picture) {
    if (lost_ != camdev::kStatusOK || !picture) {
        return lost_;
    }
    takeLoans();
    // Checked before wrapping, so a dropped frame costs nothing. A camera process that stops
    // taking or releasing pictures (stopped, stuck, slow) keeps what it holds; past its share it
    // gets no more, so the decoder and the preview always find a free surface.
    if (queue_->count() >= queue_->capacity() || held_->load() >= kMaxHeldSurfaces) {
        return camdev::kStatusOK;
    }
    return writePixelBuffer(std::make_shared<SurfacePixels>(picture, held_));
}

camdev::Status SinkWriter::writePixelBuffer(std::shared_ptr<const camdev::PixelBuffer> picture) {
    if (lost_ != camdev::kStatusOK || !picture) {
        return lost_;
    }
    // A full queue drops the new picture; the queued ones stay and we never wait.
    if (queue_->count() >= queue_->capacity()) {
        return camdev::kStatusOK;
    }
    const auto format = camdev::formatDescriptionForImageBuffer(*picture);
    if (!format) {
        return camdev::kStatusOK;
    }
    const camdev::SampleTiming timing{camdev::Time::invalid(), camdev::hostTimeNow(), camdev::Time::invalid()};
    std::optional<camdev::SampleBuffer> sample;
    if (camdev::makeReadySampleBuffer(std::move(picture), *format, timing, sample) != camdev::kStatusOK || !sample) {
        return camdev::kStatusOK;
    }
    // A camera process that ended leaves its queue behind: everything put into it is lost, and a
    // writer that went on would keep the camera apps on the new process black. The writer says
    // so once and for good, so that its owner replaces it.
    if (const auto status = queue_->enqueue(std::move(*sample)); cameraGone(status)) {
        lost_ = status;
    }
    return lost_;
}

} // namespace orvane::camera

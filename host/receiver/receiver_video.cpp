#include "host/camera/camera_client.h"
#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "platform/defaults/store.h"

#include <string>

namespace orvane {

namespace {

// A sink writer is looked for at most once per second (the lookup searches the camera devices).
constexpr double kSinkRetryInterval = 1.0;
// At 30 pictures a second every third one reaches the preview.
constexpr double kPreviewInterval = 0.09;

// The reason given when the host runs without any camera system: no device can be found.
const char* const kNoCameraSystem = "カメラ一覧に無い（0台中）";

// Why a writer's camera is gone, from what its queue answered.
std::string goneReason(camdev::Status status) {
    if (status == camdev::kStatusBadObject) {
        return "カメラが終了した";
    }
    if (status == camdev::kStatusNoProvider) {
        return "カメラに届かない";
    }
    return "status=" + std::to_string(status);
}

} // namespace

void Receiver::setFramingMode(video::FramingMode mode) {
    assertMain();
    if (model_.framingMode.get() == mode) {
        return;
    }
    model_.framingMode.set(mode);
    if (services_.defaults) {
        services_.defaults->setValue(std::string(kFramingModeKey), std::string(video::framingModeName(mode)));
    }
    log(std::string("映像の収め方: ") + std::string(video::framingModeName(mode)));
    services_.queue->post([self = shared_from_this(), mode] { self->queueState().stream->setFramingMode(mode); });
}

void Receiver::decodeFrame(const std::vector<std::uint8_t>& payload, bool forCamera) {
    auto& q = queueState();
    // Synchronous: the picture is routed before the next message is read. A picture for the
    // camera goes into memory the camera process lent, when it has some free, so that it need
    // not copy it for its apps.
    video::Decoder::TargetSource lent;
    if (forCamera && q.sink) {
        lent = [sink = q.sink.get()] { return sink->lentSurface(); };
    }
    if (auto picture = q.stream->decode(payload, lent)) {
        routeFrame(picture, forCamera);
    }
}

void Receiver::routeFrame(const surface::SurfaceRef& picture, bool forCamera) {
    auto& q = queueState();
    ++q.framesThisSecond;
    const double now = this->now();
    if (forCamera) {
        bool written = false;
        if (q.sink) {
            const auto status = q.sink->write(picture);
            written = status == camdev::kStatusOK;
            if (!written) {
                // The camera process behind the writer is gone. An app that opens the camera of
                // the process replacing it would get black until the writer is replaced: that
                // happens now, not when the next reading finds the camera unused.
                sinkLost(goneReason(status));
            }
        }
        if (!q.sink && now - q.lastSinkTry > kSinkRetryInterval) {
            q.lastSinkTry = now;
            openSink();
            // Opened in place (no camera thread of its own): this picture goes too.
            if (q.sink) {
                written = q.sink->write(picture) == camdev::kStatusOK;
            }
        }
        if (written) {
            ++q.meetingFramesThisSecond;
        }
    }
    // Our pictures always live in shared memory, so every one can go to the preview.
    if (q.dashboardVisible && now - q.lastPreview > kPreviewInterval) {
        q.lastPreview = now;
        offerPreview(picture);
    }
}

void Receiver::openSink() {
    auto* camera = cameraClient();
    const auto opened = [weak = weak_from_this()](std::shared_ptr<camera::PictureSink> writer, std::string failure) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto& q = self->queueState();
        if (q.stopped) {
            if (q.camera) {
                q.camera->release(std::move(writer));
            }
            return;
        }
        q.sink = std::move(writer);
        self->log(q.sink ? std::string("仮想カメラ：映像を渡しています") : "仮想カメラ：渡せません（" + failure + "）");
        self->onMain([problem = std::move(failure)](Receiver& receiver) {
            receiver.model_.setSinkProblem(problem);
            receiver.refreshStatus();
        });
    };
    if (!camera) {
        opened(nullptr, kNoCameraSystem);
        return;
    }
    camera->openSinkWriter(opened);
}

void Receiver::offerPreview(const surface::SurfaceRef& picture) {
    {
        std::lock_guard lock(previewSlot_->mutex);
        // An older picture still waiting is replaced: the preview loses its oldest, and a main
        // thread that stalls never holds more than this one.
        previewSlot_->picture = picture;
    }
    postPreview();
}

void Receiver::postPreview() {
    auto& q = queueState();
    if (q.previewPosted) {
        return;
    }
    {
        std::lock_guard lock(previewSlot_->mutex);
        if (!previewSlot_->picture) {
            return;
        }
    }
    q.previewPosted = true;
    onMain([](Receiver& self) {
        surface::SurfaceRef newest;
        {
            std::lock_guard lock(self.previewSlot_->mutex);
            newest = std::move(self.previewSlot_->picture);
            self.previewSlot_->picture = nullptr;
        }
        // One hand-off at a time: the next one leaves once this one has been taken.
        self.services_.queue->post([weak = self.weak_from_this()] {
            if (auto receiver = weak.lock()) {
                receiver->queueState().previewPosted = false;
                receiver->postPreview();
            }
        });
        if (newest) {
            self.publishPreview(newest);
        }
    });
}

} // namespace orvane

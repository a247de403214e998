#include "host/camera/camera_client.h"
#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "platform/video/decoder.h"
#include "platform/defaults/store.h"
#include "platform/video/ffmpeg_decoder.h"
#include "platform/video/format_description.h"
#include "platform/video/stream_limits.h"

#include <malloc.h>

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

void Receiver::applyParameterSets(const std::vector<std::vector<std::uint8_t>>& parameterSets) {
    auto& q = queueState();
    auto description = video::makeFormatDescription(parameterSets);
    if (!description) {
        return;
    }
    // The same sets again: keep the running decoder undisturbed.
    if (q.format && *q.format == *description) {
        return;
    }
    q.format = std::move(description);
    makeDecoder(q.format);
}

void Receiver::dropStream() {
    auto& q = queueState();
    q.format.reset();
    if (!q.decoder) {
        return;
    }
    q.decoder.reset();
    // glibc keeps freed memory for the process's next allocations; a stream's decoder can have
    // taken hundreds of megabytes that nothing here will ask for again soon.
    ::malloc_trim(0);
}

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
    services_.queue->post([self = shared_from_this(), mode] {
        auto& q = self->queueState();
        q.framing = mode;
        if (q.decoder) {
            q.decoder->setFramingMode(mode);
        }
    });
}

void Receiver::makeDecoder(const std::shared_ptr<const video::FormatDescription>& description) {
    auto& q = queueState();
    // The old decoder goes first: its surfaces and codec state are not needed once the format
    // changed, and a failed creation must leave no decoder behind.
    if (q.decoder) {
        q.decoder.reset();
        ::malloc_trim(0);
    }
    auto created = services_.decoderFactory(*description);
    if (created.status == 0) {
        q.decoder = std::move(created.decoder);
        q.decoder->setFramingMode(q.framing);
    }
    log("復号の準備 " + std::to_string(description->width()) + "x" + std::to_string(description->height()) +
        " status=" + std::to_string(created.status));
}

void Receiver::decodeFrame(const std::vector<std::uint8_t>& payload, bool forCamera) {
    auto& q = queueState();
    if (!q.format || !q.decoder || payload.empty()) {
        return;
    }
    // Synchronous: the picture is routed before the next message is read. A picture for the
    // camera goes into memory the camera process lent, when it has some free, so that it need
    // not copy it for its apps.
    video::Decoder::TargetSource lent;
    if (forCamera && q.sink) {
        lent = [sink = q.sink.get()] { return sink->lentSurface(); };
    }
    auto result = q.decoder->decode(payload, lent);
    if (result.noFreeSurface) {
        // Consumers still hold every surface (a stalled window, a slow camera client): this
        // picture is lost, the stream goes on; counted, never logged as a decode failure.
        ++q.picturesWithoutSurface;
        return;
    }
    decodedFrame(result.status, result.picture, forCamera);
}

void Receiver::decodedFrame(int status, const surface::SurfaceRef& picture, bool forCamera) {
    auto& q = queueState();
    if (status == 0 && picture) {
        routeFrame(picture, forCamera);
        return;
    }
    // Success without a picture: the decoder took the access unit and has nothing to show for
    // it yet (FFmpeg's "send more input"; an access unit of parameter sets alone). Nothing is
    // wrong, and logging it would spend the run's one failure line on it.
    if (status == 0) {
        return;
    }
    if (status == video::FfmpegDecoder::kStatusTooManyNalUnits) {
        if (auto line = q.refusedPictures.admit("nal units", "映像を捨てました：NALユニットが多すぎます（上限 " +
                                                                  std::to_string(video::kMaxNalUnitsPerAccessUnit) +
                                                                  " 個）")) {
            log(*line);
        }
        return;
    }
    if (q.decodeErrorLogged) {
        return;
    }
    q.decodeErrorLogged = true;
    log("復号に失敗 status=" + std::to_string(status));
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

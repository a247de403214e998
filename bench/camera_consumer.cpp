/*
 * Receives the camera's pictures through a PipeWire capture stream and turns each dequeued buffer
 * into a timestamped picture index. PipeWire runs the stream's callbacks on the thread loop's own
 * thread: formatChanged() stores the negotiated size, and process() reads pixels only while that
 * size equals the requested one. The arrival list is filled on that thread without a lock, so it
 * may be read only after stop() has joined it, while the counter is atomic and can be polled
 * during the run.
 */
#include "bench/camera_consumer.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <utility>

namespace orvane::bench {

CameraConsumer::CameraConsumer(Setup setup) : setup_(std::move(setup)) {
    pw_init(nullptr, nullptr);
    // process() appends only while there is spare capacity, so this reservation sets how many
    // arrivals are kept and the vector never reallocates during the run. With keep at 0 none are
    // stored.
    arrivals_.reserve(setup_.keep);
    loop_ = pw_thread_loop_new("bench.consumer", nullptr);
    auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                    "Camera", "target.object", "orvane-camera", nullptr);
    // The stream keeps a pointer to this table rather than a copy, so it must outlive the
    // constructor, hence static.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = [](void* self) { static_cast<CameraConsumer*>(self)->process(); };
        e.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
            static_cast<CameraConsumer*>(self)->formatChanged(id, param);
        };
        return e;
    }();
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), setup_.name.c_str(), props, &events, this);
}

CameraConsumer::~CameraConsumer() {
    stop();
    pw_stream_destroy(stream_);
    pw_thread_loop_destroy(loop_);
    pw_deinit();
}

bool CameraConsumer::start() {
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_rectangle size = SPA_RECTANGLE(static_cast<std::uint32_t>(setup_.width),
                                             static_cast<std::uint32_t>(setup_.height));
    const spa_fraction rate = SPA_FRACTION(static_cast<std::uint32_t>(setup_.rate), 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        // I420, as browsers take the camera.
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_I420), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    pw_thread_loop_lock(loop_);
    // MAP_BUFFERS makes PipeWire map the buffer memory, so that process() can read pixels through
    // data.data.
    const int status =
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(loop_);
    if (status < 0 || pw_thread_loop_start(loop_) < 0) {
        return false;
    }
    started_ = true;
    return true;
}

void CameraConsumer::stop() {
    if (started_) {
        pw_thread_loop_lock(loop_);
        pw_stream_disconnect(stream_);
        // Release the lock before stopping: the stop joins the loop thread, which needs the lock
        // to finish.
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        started_ = false;
    }
}

void CameraConsumer::formatChanged(std::uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) >= 0) {
        width_ = static_cast<int>(info.size.width);
        height_ = static_cast<int>(info.size.height);
    }
}

void CameraConsumer::process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr) {
        return;
    }
    // Taken before the pixels are read, so the time spent reading does not count as delay.
    const auto at = std::chrono::steady_clock::now();
    const spa_data& data = buffer->buffer->datas[0];
    int index = -1;
    if (data.data != nullptr && width_ == setup_.width && height_ == setup_.height && data.chunk != nullptr) {
        const int stride = data.chunk->stride > 0 ? data.chunk->stride : setup_.width;
        // Only the luma plane has to be present: at 1280 x 720 with stride 1280 that is 921600
        // bytes of the 1382400 in a whole I420 picture.
        if (data.chunk->size >= static_cast<std::uint32_t>(stride) * static_cast<std::uint32_t>(setup_.height)) {
            const auto* pixels = static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
            index = setup_.read(pixels, stride).value_or(-1);
        }
    }
    // The pixels must not be touched once the buffer is handed back, so the index is read first.
    pw_stream_queue_buffer(stream_, buffer);
    const Arrival arrival{at, index};
    if (arrivals_.size() < arrivals_.capacity()) {
        arrivals_.push_back(arrival);
    }
    count_.fetch_add(1);
    if (setup_.listener) {
        setup_.listener(arrival);
    }
}

} // namespace orvane::bench

// orvane_pipewire_reader: a camera app reduced to its PipeWire stream. It reads the node
// "orvane-camera" (1280x720 BGRx) and prints "picture N R G B" for every picture it gets, with
// the colour of its centre in decimal, until it is terminated: black from a camera that has no
// picture of the tablet's tells itself from the tablet's own. Unlike GStreamer's pipewiresrc it lets the session
// manager move it: when its target goes away, the stream waits unlinked and is linked again when the target returns,
// which is what a PipeWire camera client that does not ask otherwise sees.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

struct Reader {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    long pictures = 0;
};

void onProcess(void* data) {
    auto* reader = static_cast<Reader*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(reader->stream);
    if (buffer == nullptr) {
        return;
    }
    if (buffer->buffer->n_datas > 0 && buffer->buffer->datas[0].chunk->size > 0) {
        const spa_data& data = buffer->buffer->datas[0];
        const auto stride = static_cast<std::uint32_t>(data.chunk->stride > 0 ? data.chunk->stride : kWidth * 4);
        const std::uint32_t centre = data.chunk->offset + (kHeight / 2) * stride + (kWidth / 2) * 4;
        if (data.data != nullptr && centre + 4 <= data.maxsize) {
            const auto* pixel = static_cast<const std::uint8_t*>(data.data) + centre;
            std::printf("picture %ld %u %u %u\n", ++reader->pictures, pixel[2], pixel[1], pixel[0]);
        } else {
            std::printf("picture %ld\n", ++reader->pictures);
        }
        std::fflush(stdout);
    }
    pw_stream_queue_buffer(reader->stream, buffer);
}

void onStateChanged(void*, pw_stream_state, pw_stream_state state, const char* error) {
    std::printf("state %s%s%s\n", pw_stream_state_as_string(state), error ? " " : "", error ? error : "");
    std::fflush(stdout);
}

void quit(void* data, int) {
    pw_main_loop_quit(static_cast<Reader*>(data)->loop);
}

} // namespace

int main(int argc, char** argv) {
    pw_init(&argc, &argv);
    Reader reader;
    reader.loop = pw_main_loop_new(nullptr);
    pw_loop_add_signal(pw_main_loop_get_loop(reader.loop), SIGINT, quit, &reader);
    pw_loop_add_signal(pw_main_loop_get_loop(reader.loop), SIGTERM, quit, &reader);

    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onStateChanged;
        e.process = onProcess;
        return e;
    }();
    auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                    "Camera", PW_KEY_TARGET_OBJECT, "orvane-camera", nullptr);
    reader.stream =
        pw_stream_new_simple(pw_main_loop_get_loop(reader.loop), "orvane-pipewire-reader", props, &events, &reader);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight);
    const spa_fraction rate = SPA_FRACTION(30, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)));
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(reader.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        std::fprintf(stderr, "orvane_pipewire_reader: cannot connect the stream\n");
        return 1;
    }
    pw_main_loop_run(reader.loop);
    pw_stream_destroy(reader.stream);
    pw_main_loop_destroy(reader.loop);
    pw_deinit();
    return 0;
}

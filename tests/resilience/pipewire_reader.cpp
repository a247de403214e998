// orvane_pipewire_reader: a camera app reduced to its PipeWire stream. It reads the node
// "orvane-camera" (1280x720 BGRx) and prints "picture N R G B" for every picture it gets, with
// the colour of its centre in decimal, until it is terminated: black from a camera that has no
// picture of the tablet's tells itself from the tablet's own. Unlike GStreamer's pipewiresrc it lets the session
// manager move it: when its target goes away, the stream waits unlinked and is linked again when the target returns,
// which is what a PipeWire camera client that does not ask otherwise sees.
//
// With --shape it also tells where things are in the picture, for the tests that stream a flat
// background with a white square in its middle and check that the camera keeps the picture's
// shape: "shape N square X Y W H picture X Y W H outside V", where square is the box of the
// near-white pixels (every channel at least 160), picture the box of those that are not black (a
// channel above 24; the whole frame when the picture fills it, a narrower band with bars beside it),
// and V the brightest channel outside that box, 0 where the bars are true black. A box that holds
// nothing is 0 0 0 0. Every tenth picture is measured, so that a test machine's cores are spared.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

struct Reader {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    long pictures = 0;
    bool shape = false;
};

// Pictures between two measurements in --shape mode.
constexpr long kMeasureEvery = 10;
// Channel levels: near white, and the most that still counts as black.
constexpr std::uint8_t kWhite = 160;
constexpr std::uint8_t kBlack = 24;

struct Box {
    std::uint32_t left = kWidth, top = kHeight, right = 0, bottom = 0; // right and bottom are past the end

    void add(std::uint32_t x, std::uint32_t y) {
        left = x < left ? x : left;
        top = y < top ? y : top;
        right = x + 1 > right ? x + 1 : right;
        bottom = y + 1 > bottom ? y + 1 : bottom;
    }
    [[nodiscard]] bool empty() const { return right <= left; }
    [[nodiscard]] bool holds(std::uint32_t x, std::uint32_t y) const {
        return x >= left && x < right && y >= top && y < bottom;
    }
    void print() const {
        if (empty()) {
            std::printf("0 0 0 0");
        } else {
            std::printf("%u %u %u %u", left, top, right - left, bottom - top);
        }
    }
};

// Measures one BGRx picture of kWidth x kHeight (see --shape).
void printShape(long picture, const std::uint8_t* pixels, std::uint32_t stride) {
    Box square;
    Box shown;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::uint8_t* p = row + x * 4;
            const std::uint8_t low = std::min({p[0], p[1], p[2]});
            const std::uint8_t high = std::max({p[0], p[1], p[2]});
            if (low >= kWhite) {
                square.add(x, y);
            }
            if (high > kBlack) {
                shown.add(x, y);
            }
        }
    }
    unsigned outside = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            if (!shown.holds(x, y)) {
                const std::uint8_t* p = row + x * 4;
                outside = std::max<unsigned>({outside, p[0], p[1], p[2]});
            }
        }
    }
    std::printf("shape %ld square ", picture);
    square.print();
    std::printf(" picture ");
    shown.print();
    std::printf(" outside %u\n", outside);
}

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
            const std::uint32_t end = data.chunk->offset + (kHeight - 1) * stride + kWidth * 4;
            if (reader->shape && reader->pictures % kMeasureEvery == 1 && end <= data.maxsize) {
                printShape(reader->pictures, static_cast<const std::uint8_t*>(data.data) + data.chunk->offset, stride);
            }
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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--shape") == 0) {
            reader.shape = true;
        } else {
            std::fprintf(stderr, "orvane_pipewire_reader: unknown argument %s (usage: orvane_pipewire_reader [--shape])\n",
                         argv[i]);
            return 2;
        }
    }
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

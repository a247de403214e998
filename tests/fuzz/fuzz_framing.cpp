// A sender's picture shape can change with every picture (a phone turning, a hostile SPS): any
// size, sample aspect ratio and layout the decoder may hand over, framed in every mode, must give
// rectangles inside both pictures and convert without touching memory outside them.
// Input: width, height (2 bytes each), sample aspect num and den (2 bytes each), mode, layout,
// then bytes that fill the planes.

#include "platform/surface/surface.h"
#include "platform/video/framing.h"
#include "platform/video/picture_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

constexpr int kMaxSide = 1100;

int side(const std::uint8_t* at) {
    return 1 + (at[0] << 8 | at[1]) % kMaxSide;
}

bool inside(const orvane::video::Rect& r, int width, int height) {
    return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= width && r.y + r.height <= height;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    if (size < 10) {
        return 0;
    }
    const int width = side(data);
    const int height = side(data + 2);
    const int sarNum = data[4] << 8 | data[5];
    const int sarDen = data[6] << 8 | data[7];
    const auto mode = static_cast<video::FramingMode>(data[8] % 3);
    static constexpr AVPixelFormat kLayouts[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                                 AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P10LE};
    const auto layout = kLayouts[data[9] % std::size(kLayouts)];

    const auto framing = video::frameFor(width, height, sarNum, sarDen, mode, surface::kWidth, surface::kHeight);
    if (!inside(framing.source, width, height) || !inside(framing.target, surface::kWidth, surface::kHeight)) {
        __builtin_trap();
    }

    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    frame->width = width;
    frame->height = height;
    frame->format = layout;
    frame->sample_aspect_ratio = {sarNum, sarDen};
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return 0;
    }
    // The planes hold the input's bytes over and over: content matters little, sizes everything.
    const std::uint8_t* fill = data + 10;
    const std::size_t fillSize = size - 10;
    for (int plane = 0; plane < 4 && frame->buf[plane]; ++plane) {
        auto* bytes = frame->buf[plane]->data;
        for (std::size_t i = 0; i < frame->buf[plane]->size; ++i) {
            bytes[i] = fillSize > 0 ? fill[i % fillSize] : 0;
        }
    }
    static auto target = surface::Surface::create();
    static video::PictureConverter converter;
    converter.setFramingMode(mode);
    (void)converter.convert(*frame, *target);
    return 0;
}

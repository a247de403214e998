#pragma once

#include "extension/outputs/frame_output.h"

#include <cstddef>
#include <cstdint>

namespace orvane::outputs {

// The camera's I420 to packed YUYV 4:2:2, same size: the samples as they are, each chroma row
// used for the two luma rows it covers. Both are BT.601 in limited range, what V4L2 consumers
// assume for YUYV, so nothing is computed: libyuv's SIMD rows only repack.
class YuyvConverter {
public:
    YuyvConverter(int width, int height) : width_(width), height_(height) {}

    bool valid() const { return width_ > 0 && height_ > 0 && width_ % 2 == 0 && height_ % 2 == 0; }
    std::size_t outputBytes() const { return static_cast<std::size_t>(width_) * 2 * static_cast<std::size_t>(height_); }

    // `yuyv` receives outputBytes() bytes, rows tightly packed.
    bool convert(const Frame& frame, std::uint8_t* yuyv) const;

private:
    int width_;
    int height_;
};

} // namespace orvane::outputs

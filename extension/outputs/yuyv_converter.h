#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::outputs {

// BGRA to packed YUYV 4:2:2 (BT.601, limited range: what V4L2 consumers assume for YUYV), same
// size; each pixel pair shares the chroma of its average. libyuv's SIMD rows do the work: at
// 1280 x 720 they take a fraction of the plain fixed-point loop's time (bench/yuyv_bench).
class YuyvConverter {
public:
    YuyvConverter(int width, int height) : width_(width), height_(height) {}

    bool valid() const { return width_ > 0 && height_ > 0 && width_ % 2 == 0; }
    std::size_t outputBytes() const { return static_cast<std::size_t>(width_) * 2 * static_cast<std::size_t>(height_); }

    // `yuyv` receives outputBytes() bytes, rows tightly packed.
    bool convert(const std::uint8_t* bgra, std::size_t stride, std::uint8_t* yuyv) const;

private:
    int width_;
    int height_;
};

} // namespace orvane::outputs

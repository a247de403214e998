#pragma once
// The camera's pictures in tests: I420 in one block (luma rows `stride` bytes apart, then the Cb
// and Cr rows at half of it), BT.601 in limited range. The colour at a pixel, and pictures of one
// colour, by the standard's own formulas, so that a test says what an app would see.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::test {

struct YuvSample {
    int y = 16, u = 128, v = 128;
};

struct RgbColour {
    int r = 0, g = 0, b = 0;
};

inline YuvSample yuvOf(int r, int g, int b) {
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    const auto byte = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 0L, 255L)); };
    return {byte(16 + y * 219 / 255), byte(128 + (b - y) / 1.772 * 224 / 255),
            byte(128 + (r - y) / 1.402 * 224 / 255)};
}

inline RgbColour rgbOf(const YuvSample& s) {
    const double y = (s.y - 16) * 255.0 / 219;
    const double u = (s.u - 128) * 255.0 / 224;
    const double v = (s.v - 128) * 255.0 / 224;
    const auto byte = [](double c) { return static_cast<int>(std::clamp(std::lround(c), 0L, 255L)); };
    return {byte(y + 1.402 * v), byte(y - 0.344136 * u - 0.714136 * v), byte(y + 1.772 * u)};
}

inline YuvSample sampleAt(const std::uint8_t* i420, std::size_t stride, int height, int x, int y) {
    const std::uint8_t* cb = i420 + stride * static_cast<std::size_t>(height);
    const std::uint8_t* cr = cb + stride / 2 * static_cast<std::size_t>(height / 2);
    const std::size_t chroma = static_cast<std::size_t>(y / 2) * (stride / 2) + static_cast<std::size_t>(x / 2);
    return {i420[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)], cb[chroma], cr[chroma]};
}

inline RgbColour rgbAt(const std::uint8_t* i420, std::size_t stride, int height, int x, int y) {
    return rgbOf(sampleAt(i420, stride, height, x, y));
}

// A picture of one colour, rows `stride` bytes apart (the padding filled with `padding`).
inline std::vector<std::uint8_t> i420Filled(int width, int height, std::size_t stride, const YuvSample& colour,
                                            std::uint8_t padding = 0) {
    std::vector<std::uint8_t> picture(stride * static_cast<std::size_t>(height) * 3 / 2, padding);
    const std::size_t chromaStride = stride / 2;
    std::uint8_t* cb = picture.data() + stride * static_cast<std::size_t>(height);
    std::uint8_t* cr = cb + chromaStride * static_cast<std::size_t>(height / 2);
    for (int row = 0; row < height; ++row) {
        std::fill_n(picture.data() + static_cast<std::size_t>(row) * stride, width, colour.y);
    }
    for (int row = 0; row < height / 2; ++row) {
        std::fill_n(cb + static_cast<std::size_t>(row) * chromaStride, width / 2, colour.u);
        std::fill_n(cr + static_cast<std::size_t>(row) * chromaStride, width / 2, colour.v);
    }
    return picture;
}

} // namespace orvane::test

#pragma once
// Shrinks an 8-bit plane to exactly two thirds in both directions: 1920 x 1080 to the camera's
// 1280 x 720, the size tablets send most. Output pixels sit where a centred bilinear scaler puts
// them (source position 1.5 x + 0.25), so every one mixes two neighbours 3:1 in each direction,
// byte for byte what libyuv's bilinear filter gives there. libyuv reaches it through a general
// per-pixel column filter; knowing the ratio turns that into a shuffle and a multiply-add per 16
// pixels, about three times faster (bench/video_pipeline_bench). Rows are done in pairs through a
// two-row scratch line, so the vertically mixed rows are still in cache when they are narrowed.

#include <cstdint>
#include <vector>

namespace orvane::video {

class TwoThirdsScaler {
public:
    enum class Instructions {
        best,     // SSSE3 where the processor has it
        portable, // plain C++ only (to test the vector path against)
    };

    explicit TwoThirdsScaler(Instructions instructions = Instructions::best);

    // Whether a `width` x `height` plane shrinks to `targetWidth` x `targetHeight` by exactly two
    // thirds: both source sides divisible by three.
    [[nodiscard]] static bool fits(int width, int height, int targetWidth, int targetHeight);

    // Writes the (2 width / 3) x (2 height / 3) plane; false, and nothing written, where `fits`
    // does not hold for that size.
    bool scalePlane(const std::uint8_t* source, int sourceStride, int width, int height, std::uint8_t* target,
                    int targetStride);

private:
    using NarrowRow = void (*)(const std::uint8_t* source, std::uint8_t* target, int targetWidth);

    NarrowRow narrowRow_;
    std::vector<std::uint8_t> rows_; // two vertically mixed source rows
};

} // namespace orvane::video

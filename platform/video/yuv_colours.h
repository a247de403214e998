#pragma once
// The colours of a decoded picture's YUV (its matrix and range), and the one conversion that
// brings them to what the camera carries: BT.601 in limited range, what every camera app takes
// a webcam's YUV for. Phones and tablets send BT.709 (often) or full range (sometimes); a
// picture passed on as it is would show every colour slightly off, greens and skin tones most.

#include <cstdint>
#include <optional>

namespace orvane::video {

enum class YuvMatrix { bt601, bt709, bt2020, fcc, smpte240m };

struct YuvColours {
    YuvMatrix matrix = YuvMatrix::bt601;
    bool fullRange = false;
    friend bool operator==(const YuvColours&, const YuvColours&) = default;
};

// The camera's own colours.
inline constexpr YuvColours kCameraColours{};

// Rewrites 4:2:0 planes in place from `from` to the camera's colours: per 2 x 2 block of luma
// and its one chroma sample, the same colour the picture meant (up to rounding).
class YuvColourConversion {
public:
    // Nothing to do when `from` already is the camera's.
    [[nodiscard]] static std::optional<YuvColourConversion> to601Limited(const YuvColours& from);

    // `width` and `height` are the luma plane's, both even.
    void apply(std::uint8_t* y, int yStride, std::uint8_t* u, std::uint8_t* v, int chromaStride, int width,
               int height) const;

private:
    YuvColourConversion() = default;

    // In 1/65536: luma out = (yy * Y + yu * (U - 128) + yv * (V - 128) + yOffset) >> 16; chroma
    // out likewise from U - 128 and V - 128 alone (grey stays grey in every matrix).
    std::int32_t yy_ = 0, yu_ = 0, yv_ = 0, yOffset_ = 0;
    std::int32_t uu_ = 0, uv_ = 0, vu_ = 0, vv_ = 0;
};

} // namespace orvane::video

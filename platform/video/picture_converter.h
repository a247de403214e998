#pragma once
// A decoded picture into a 1280 x 720 BGRA surface, its shape kept (see framing.h): by libyuv
// (I420 cropping and scaling, then I420 to BGRA) for the 8-bit 4:2:0 pictures every phone and
// tablet sends when they need scaling, by one libswscale pass for anything else. Apart from the
// decoder so that a hardware decoder that hands back pictures in memory can share it, and so
// that the benchmark can time this step on its own.

#include "platform/surface/surface.h"
#include "platform/video/framing.h"
#include "platform/video/libav_handles.h"
#include "platform/video/two_thirds_scaler.h"

#include <cstdint>
#include <optional>
#include <vector>

struct AVFrame;

namespace orvane::video {

class PictureConverter {
public:
    enum class Scaling {
        // libyuv where the picture needs scaling and libyuv knows its layout and colours, one
        // swscale pass otherwise. At 1080p (exactly two thirds, see TwoThirdsScaler) this costs
        // about a quarter of swscale's pass, at 1440 x 1080 and 2732 x 2048 two thirds to three
        // quarters; unscaled 1280 x 720, swscale's converter is as fast and stays
        // (bench/video_pipeline_bench).
        fastest,
        // One swscale pass (bilinear) for every picture: what the benchmark compares against.
        swscaleOnly,
    };

    explicit PictureConverter(Scaling scaling = Scaling::fastest);

    // How pictures of another shape than the frame's are framed; from the next picture on.
    void setFramingMode(FramingMode mode) { mode_ = mode; }

    // Allocates and touches the scratch memory that pictures of `width` x `height` will need,
    // so that the first of them does not pay for it in page faults.
    void prepare(int width, int height);

    // 0, or a negative libav error code with the surface's contents undefined.
    [[nodiscard]] int convert(const AVFrame& frame, surface::Surface& target);

private:
    [[nodiscard]] int swscaleInto(const AVFrame& frame, const Framing& framing, surface::Surface& target);
    [[nodiscard]] int libyuvInto(const AVFrame& frame, const Framing& framing, surface::Surface& target,
                                 const void* colours);

    Scaling scaling_;
    FramingMode mode_ = FramingMode::automatic;

    // libyuv scales the planes into this 1280 x 720 I420 picture, then converts it to BGRA:
    // scaling before conversion touches a third of the bytes that converting first would.
    std::vector<std::uint8_t> scaled_;
    TwoThirdsScaler twoThirds_;
    // Where the last picture went in `scaled_`, and whether it was full range: the black around
    // it is painted only when that changes, not for every picture.
    struct ScaledArea {
        Rect target;
        bool fullRange = false;
        bool operator==(const ScaledArea&) const = default;
    };
    std::optional<ScaledArea> scaledArea_;

    // The scaler is set up once per source format and framing, not per picture.
    libav::Scaler scaler_;
    struct ScalerKey {
        int width = 0, height = 0, format = -1, colorspace = -1, range = -1;
        Framing framing;
        bool operator==(const ScalerKey&) const = default;
    } scalerKey_;
};

} // namespace orvane::video

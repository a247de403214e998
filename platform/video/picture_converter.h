#pragma once
// A decoded picture into a 1280 x 720 I420 surface, its shape kept (see framing.h) and its
// colours made the camera's (see yuv_colours.h): by libyuv (cropping by plane offsets, then
// scaling, or copying, straight into the surface's planes) for the 8-bit 4:2:0 pictures every
// phone and tablet sends, by one libswscale pass for anything else. Apart from the decoder so
// that a hardware decoder that hands back pictures in memory can share it, and so that the
// benchmark can time this step on its own.

#include "platform/surface/surface.h"
#include "platform/video/framing.h"
#include "platform/video/libav_handles.h"
#include "platform/video/two_thirds_scaler.h"

#include <cstdint>

struct AVFrame;

namespace orvane::video {

class PictureConverter {
public:
    enum class Scaling {
        // libyuv for 8-bit 4:2:0 pictures (1080p shrinks by exactly two thirds, see
        // TwoThirdsScaler), one swscale pass for any other layout.
        fastest,
        // One swscale pass (bilinear) for every picture: what the benchmark compares against.
        swscaleOnly,
    };

    explicit PictureConverter(Scaling scaling = Scaling::fastest);

    // How pictures of another shape than the frame's are framed; from the next picture on.
    void setFramingMode(FramingMode mode) { mode_ = mode; }

    // 0, or a negative libav error code with the surface's contents undefined.
    [[nodiscard]] int convert(const AVFrame& frame, surface::Surface& target);

private:
    [[nodiscard]] int swscaleInto(const AVFrame& frame, const Framing& framing, surface::Surface& target);
    [[nodiscard]] int libyuvInto(const AVFrame& frame, const Framing& framing, surface::Surface& target);

    Scaling scaling_;
    FramingMode mode_ = FramingMode::automatic;
    TwoThirdsScaler twoThirds_;

    // The scaler is set up once per source format and framing, not per picture.
    libav::Scaler scaler_;
    struct ScalerKey {
        int width = 0, height = 0, format = -1, colorspace = -1, range = -1;
        Framing framing;
        bool operator==(const ScalerKey&) const = default;
    } scalerKey_;
};

} // namespace orvane::video

#include "platform/video/framing.h"

#include <algorithm>
#include <cmath>

namespace orvane::video {

namespace {

// Shapes this close to the frame's are shown as they are (see frameFor).
constexpr double kSameShape = 0.005;
// The automatic choice fills from 4:3 on; a camera's 4:3 may come a few pixels short of it.
constexpr double kFillFrom = 4.0 / 3.0 - 0.01;

// The even length nearest `length`, within [2, limit] (`limit` is at least 2).
int evenLength(double length, int limit) {
    const int even = static_cast<int>(std::lround(length / 2)) * 2;
    return std::clamp(even, 2, limit & ~1);
}

// The even start that centres `length` within `extent`.
int centred(int extent, int length) {
    return ((extent - length) / 2) & ~1;
}

} // namespace

std::string_view framingModeName(FramingMode mode) {
    switch (mode) {
    case FramingMode::fill:
        return "fill";
    case FramingMode::whole:
        return "whole";
    case FramingMode::automatic:
        break;
    }
    return "automatic";
}

std::optional<FramingMode> framingModeNamed(std::string_view name) {
    for (const auto mode : {FramingMode::automatic, FramingMode::fill, FramingMode::whole}) {
        if (framingModeName(mode) == name) {
            return mode;
        }
    }
    return std::nullopt;
}

Framing frameFor(int width, int height, int sampleAspectNum, int sampleAspectDen, FramingMode mode, int frameWidth,
                 int frameHeight) {
    Framing framing{{0, 0, width, height}, {0, 0, frameWidth, frameHeight}};
    if (width < 2 || height < 2 || frameWidth < 2 || frameHeight < 2) {
        return framing;
    }
    const double sampleAspect =
        sampleAspectNum > 0 && sampleAspectDen > 0 ? static_cast<double>(sampleAspectNum) / sampleAspectDen : 1.0;
    // The shape the picture is meant to be seen in, and the frame's.
    const double shape = width * sampleAspect / height;
    const double frameShape = static_cast<double>(frameWidth) / frameHeight;
    if (std::abs(shape / frameShape - 1) < kSameShape) {
        return framing;
    }
    const bool fill = mode == FramingMode::fill || (mode == FramingMode::automatic && shape >= kFillFrom);
    if (fill) {
        auto& source = framing.source;
        if (shape > frameShape) {
            source.width = evenLength(height * frameShape / sampleAspect, width);
            source.x = centred(width, source.width);
        } else {
            source.height = evenLength(width * sampleAspect / frameShape, height);
            source.y = centred(height, source.height);
        }
        return framing;
    }
    auto& target = framing.target;
    if (shape < frameShape) {
        target.width = evenLength(frameHeight * shape, frameWidth);
        target.x = centred(frameWidth, target.width);
    } else {
        target.height = evenLength(frameWidth / shape, frameHeight);
        target.y = centred(frameHeight, target.height);
    }
    return framing;
}

} // namespace orvane::video

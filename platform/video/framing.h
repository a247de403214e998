#pragma once
// Where a decoded picture goes in the camera's 1280 x 720 frame without changing its shape.
// Senders send what their camera gives: 16:9 from a tablet, 4:3 from many phones, 9:16 or a
// square from a phone held upright. Scaled to 16:9 as they are, squares reach the meeting as
// rectangles; instead a part of the picture (`source`) is scaled into a part of the frame
// (`target`), and what the target leaves free is black.
//
// Every edge is even, so that both rectangles fall on whole 4:2:0 chroma samples: a crop or a
// bar never shifts the colours by half a pixel against the brightness.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::video {

enum class FramingMode : std::uint8_t {
    // Fill where the picture is about as wide as the frame (4:3 and wider): a little of its top
    // and bottom or sides is lost, and the face fills the call. Whole where it is narrower, as a
    // phone held upright gives: cropping that to 16:9 would leave a band across the middle.
    automatic,
    // Always fill the frame, cropping the picture's centre.
    fill,
    // Always the whole picture, with black bars where its shape differs.
    whole,
};

// The names kept in the user's settings, and back; nothing for a name this version does not know.
std::string_view framingModeName(FramingMode mode);
std::optional<FramingMode> framingModeNamed(std::string_view name);

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Framing {
    Rect source; // the part of the decoded picture that is shown
    Rect target; // where it goes in the frame; outside it the frame is black

    // Whether the target leaves part of the frame to black.
    [[nodiscard]] bool hasBars(int frameWidth, int frameHeight) const {
        return target != Rect{0, 0, frameWidth, frameHeight};
    }
    bool operator==(const Framing&) const = default;
};

// The framing of a `width` x `height` picture whose pixels are `sampleAspect` wide for each unit of
// height (the SPS's sample aspect ratio: num / den, with 0 or a non-positive part meaning square),
// in a `frameWidth` x `frameHeight` frame. Shapes within half a percent of the frame's own are
// scaled whole onto it: such a difference cannot be seen, and bars or a crop one or two pixels wide
// would. A picture too small to crop evenly (under 2 x 2) is shown whole.
[[nodiscard]] Framing frameFor(int width, int height, int sampleAspectNum, int sampleAspectDen, FramingMode mode,
                               int frameWidth, int frameHeight);

} // namespace orvane::video

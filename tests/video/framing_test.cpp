// Where pictures of every shape go in the camera's 16:9 frame: the crop and the bars, their even
// edges, and the names kept in the settings.

#include "platform/video/framing.h"

#include <gtest/gtest.h>

namespace orvane::video {
namespace {

using Mode = FramingMode;

struct FramingCase {
    const char* name;
    int width, height, sarNum, sarDen;
    Mode mode;
    Rect source, target;
};

class Framings : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framings, KeepThePicturesShape) {
    const auto& c = GetParam();
    const auto framing = frameFor(c.width, c.height, c.sarNum, c.sarDen, c.mode, 1280, 720);
    EXPECT_EQ(framing.source, c.source);
    EXPECT_EQ(framing.target, c.target);
    // Every crop and bar edge falls on a whole chroma sample.
    for (const auto& r : {framing.source, framing.target}) {
        if (r.width != c.width || r.height != c.height) {
            EXPECT_EQ(r.x % 2, 0);
            EXPECT_EQ(r.y % 2, 0);
        }
    }
    // What is shown has the shape it is shown in, within a pixel's rounding (but for pictures too
    // small or too strange to crop to it).
    if (framing.source.width <= 2 || framing.source.height <= 2) {
        return;
    }
    const double sar = c.sarNum > 0 && c.sarDen > 0 ? double(c.sarNum) / c.sarDen : 1.0;
    const double shown = framing.source.width * sar / framing.source.height;
    const double into = double(framing.target.width) / framing.target.height;
    EXPECT_NEAR(shown / into, 1.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Video, Framings,
    ::testing::Values(
        // 16:9 fills the frame as it is, in every mode.
        FramingCase{"hd_auto", 1920, 1080, 0, 0, Mode::automatic, {0, 0, 1920, 1080}, {0, 0, 1280, 720}},
        FramingCase{"hd_whole", 1920, 1080, 1, 1, Mode::whole, {0, 0, 1920, 1080}, {0, 0, 1280, 720}},
        // Near enough to 16:9 to scale whole: a bar one pixel wide would be seen, the stretch not.
        FramingCase{"near_16_9", 854, 480, 0, 0, Mode::whole, {0, 0, 854, 480}, {0, 0, 1280, 720}},
        // 4:3 fills by default: the middle 1440 x 810 of 1440 x 1080.
        FramingCase{"four_thirds_auto", 1440, 1080, 0, 0, Mode::automatic, {0, 134, 1440, 810}, {0, 0, 1280, 720}},
        FramingCase{"four_thirds_whole", 1440, 1080, 0, 0, Mode::whole, {0, 0, 1440, 1080}, {160, 0, 960, 720}},
        // Upright phones keep the whole picture by default, between bars.
        FramingCase{"upright_auto", 720, 1280, 0, 0, Mode::automatic, {0, 0, 720, 1280}, {436, 0, 406, 720}},
        FramingCase{"upright_fill", 720, 1280, 0, 0, Mode::fill, {0, 436, 720, 406}, {0, 0, 1280, 720}},
        FramingCase{"square_auto", 720, 720, 0, 0, Mode::automatic, {0, 0, 720, 720}, {280, 0, 720, 720}},
        // Wider than 16:9 fills by cropping the sides, or is letterboxed.
        FramingCase{"cinema_auto", 2400, 1000, 0, 0, Mode::automatic, {310, 0, 1778, 1000}, {0, 0, 1280, 720}},
        FramingCase{"cinema_whole", 2400, 1000, 0, 0, Mode::whole, {0, 0, 2400, 1000}, {0, 92, 1280, 534}},
        // Anamorphic: 1440 x 1080 of pixels 4:3 wide is 16:9 to look at.
        FramingCase{"anamorphic", 1440, 1080, 4, 3, Mode::automatic, {0, 0, 1440, 1080}, {0, 0, 1280, 720}},
        // A picture too small to crop is shown whole.
        FramingCase{"one_pixel", 1, 1, 0, 0, Mode::fill, {0, 0, 1, 1}, {0, 0, 1280, 720}},
        // An absurd aspect ratio from a hostile SPS still gives a rectangle inside both pictures.
        FramingCase{"absurd_sar", 64, 64, 65535, 1, Mode::fill, {30, 0, 2, 64}, {0, 0, 1280, 720}}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST(FramingModeNames, RoundTripAndRefuseTheUnknown) {
    for (const auto mode : {Mode::automatic, Mode::fill, Mode::whole}) {
        EXPECT_EQ(framingModeNamed(framingModeName(mode)), mode);
    }
    EXPECT_EQ(framingModeNamed("stretch"), std::nullopt);
    EXPECT_EQ(framingModeNamed(""), std::nullopt);
}

} // namespace
} // namespace orvane::video

// The one colour conversion of the picture path: whatever matrix and range a stream's YUV is in,
// the camera's samples must show the same colour as BT.601 limited range, as apps read them.

#include "platform/video/yuv_colours.h"
#include "tests/support/i420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace orvane::video {
namespace {

struct Weights {
    double kr, kb;
};

// A colour's YUV samples in the given matrix and range, by the standard's formulas.
test::YuvSample encode(int r, int g, int b, Weights w, bool full) {
    const double y = w.kr * r + (1 - w.kr - w.kb) * g + w.kb * b;
    const double cb = (b - y) / (2 * (1 - w.kb));
    const double cr = (r - y) / (2 * (1 - w.kr));
    const auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
    if (full) {
        return {byte(y), byte(128 + cb), byte(128 + cr)};
    }
    return {byte(16 + y * 219 / 255), byte(128 + cb * 224 / 255), byte(128 + cr * 224 / 255)};
}

TEST(YuvColours, EveryMatrixAndRangeBecomesTheCamerasColours) {
    const struct {
        const char* name;
        YuvColours from;
        Weights weights;
    } sources[] = {
        {"BT.709 limited", {YuvMatrix::bt709, false}, {0.2126, 0.0722}},
        {"BT.709 full", {YuvMatrix::bt709, true}, {0.2126, 0.0722}},
        {"BT.601 full", {YuvMatrix::bt601, true}, {0.299, 0.114}},
        {"BT.2020 limited", {YuvMatrix::bt2020, false}, {0.2627, 0.0593}},
    };
    const test::RgbColour colours[] = {{200, 60, 40}, {40, 180, 70}, {50, 70, 200}, {128, 128, 128},
                                       {0, 0, 0},     {255, 255, 255}, {255, 0, 0},  {0, 255, 0}};
    for (const auto& source : sources) {
        const auto conversion = YuvColourConversion::to601Limited(source.from);
        ASSERT_TRUE(conversion.has_value()) << source.name;
        for (const auto& colour : colours) {
            // A 2 x 2 block of one colour: one chroma sample, four luma samples.
            const auto in = encode(colour.r, colour.g, colour.b, source.weights, source.from.fullRange);
            std::vector<std::uint8_t> y(4, static_cast<std::uint8_t>(in.y));
            std::uint8_t u = static_cast<std::uint8_t>(in.u);
            std::uint8_t v = static_cast<std::uint8_t>(in.v);
            conversion->apply(y.data(), 2, &u, &v, 1, 2, 2);
            const auto want = encode(colour.r, colour.g, colour.b, {0.299, 0.114}, false);
            const auto what = std::string(source.name) + " (" + std::to_string(colour.r) + "," +
                              std::to_string(colour.g) + "," + std::to_string(colour.b) + ")";
            for (const auto luma : y) {
                EXPECT_NEAR(luma, want.y, 2) << what;
            }
            EXPECT_NEAR(u, want.u, 2) << what;
            EXPECT_NEAR(v, want.v, 2) << what;
        }
    }
}

TEST(YuvColours, TheCamerasOwnColoursNeedNoPass) {
    EXPECT_FALSE(YuvColourConversion::to601Limited(kCameraColours).has_value());
}

} // namespace
} // namespace orvane::video

// The two-thirds scaler must give exactly libyuv's bilinear picture, on the vector path and the
// portable one, whatever the width does to the 16-pixel steps and their tail, and with rows that
// are wider in memory than in pixels (as decoded pictures are).

#include "platform/video/two_thirds_scaler.h"

#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <random>
#include <vector>

namespace orvane::video {
namespace {

struct Size {
    int width;
    int height;
};

class TwoThirdsScalerTest : public ::testing::TestWithParam<TwoThirdsScaler::Instructions> {};

TEST_P(TwoThirdsScalerTest, GivesLibyuvsBilinearPictureByteForByte) {
    // 1080p and its chroma; widths just below, at and past a whole vector step (16 outputs read
    // 28 source bytes); a single row pair; a tall narrow plane.
    const std::vector<Size> sizes = {{1920, 1080}, {960, 540}, {1440, 1080}, {24, 3}, {42, 6},
                                     {45, 9},      {48, 6},    {51, 3},      {3, 3},  {6, 300}};
    std::mt19937 random(7);
    for (const auto size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        const int stride = size.width + 37;
        std::vector<std::uint8_t> source(static_cast<std::size_t>(stride) * size.height);
        for (auto& byte : source) {
            byte = static_cast<std::uint8_t>(random());
        }
        const int width = size.width * 2 / 3;
        const int height = size.height * 2 / 3;
        std::vector<std::uint8_t> want(static_cast<std::size_t>(width) * height);
        libyuv::ScalePlane(source.data(), stride, size.width, size.height, want.data(), width, width, height,
                           libyuv::kFilterBilinear);

        // The target's padding past each row stays as it was.
        const int targetStride = width + 5;
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(targetStride) * height, 0xA5);
        TwoThirdsScaler scaler(GetParam());
        ASSERT_TRUE(scaler.scalePlane(source.data(), stride, size.width, size.height, seen.data(), targetStride));
        int differing = 0;
        int firstX = -1;
        int firstY = -1;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < targetStride; ++x) {
                const auto got = seen[static_cast<std::size_t>(y) * targetStride + x];
                const auto expected =
                    x < width ? want[static_cast<std::size_t>(y) * width + x] : static_cast<std::uint8_t>(0xA5);
                if (got != expected && differing++ == 0) {
                    firstX = x;
                    firstY = y;
                }
            }
        }
        EXPECT_EQ(differing, 0) << "first at " << firstX << "," << firstY;
    }
}

INSTANTIATE_TEST_SUITE_P(Video, TwoThirdsScalerTest,
                         ::testing::Values(TwoThirdsScaler::Instructions::best,
                                           TwoThirdsScaler::Instructions::portable),
                         [](const auto& info) {
    return info.param == TwoThirdsScaler::Instructions::best ? "best" : "portable";
});

TEST(TwoThirdsScalerFits, OnlyAnExactTwoThirdsOfSidesDivisibleByThree) {
    struct Case {
        int width, height, targetWidth, targetHeight;
        bool fits;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720, true}, {960, 540, 640, 360, true},     {1440, 1080, 1280, 720, false},
        {1280, 720, 1280, 720, false}, {1921, 1080, 1280, 720, false}, {1920, 1081, 1280, 720, false},
        {0, 0, 0, 0, false},           {2732, 2048, 1280, 720, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TwoThirdsScaler::fits(c.width, c.height, c.targetWidth, c.targetHeight), c.fits)
            << c.width << "x" << c.height << " to " << c.targetWidth << "x" << c.targetHeight;
    }
    // A plane that does not fit is refused and nothing is written.
    std::vector<std::uint8_t> source(1921 * 1080, 1);
    std::vector<std::uint8_t> target(1280 * 720, 9);
    TwoThirdsScaler scaler;
    EXPECT_FALSE(scaler.scalePlane(source.data(), 1921, 1921, 1080, target.data(), 1280));
    EXPECT_EQ(target.front(), 9);
}

} // namespace
} // namespace orvane::video

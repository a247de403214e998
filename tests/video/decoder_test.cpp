// The decoder against real x264 streams: sizes, profiles and chroma formats, colours after the
// conversion to the camera's I420, broken input, and surfaces that are still held.

#include "h264_stream.h"
#include "tests/support/i420.h"
#include "platform/video/ffmpeg_decoder.h"
#include "platform/video/format_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <utility>

namespace orvane {
namespace {

using test::Encoding;
using test::Rgb;

// The colour an app sees at (x, y) of a decoded picture (the camera's I420: BT.601, limited range).
Rgb pixelAt(const surface::Surface& picture, int x, int y) {
    const auto c = test::rgbAt(picture.pixels(), static_cast<std::size_t>(picture.bytesPerRow()), picture.height(), x, y);
    return {c.r, c.g, c.b};
}

// How `encoding` is framed in the camera by default.
video::Framing defaultFraming(const Encoding& encoding) {
    return video::frameFor(encoding.width, encoding.height, 0, 0, video::FramingMode::automatic, surface::kWidth,
                           surface::kHeight);
}

// Where the source position `at` along the bars' axis lands in the frame.
double toFrame(const video::Framing& framing, bool horizontal, double at) {
    const auto& s = framing.source;
    const auto& t = framing.target;
    return horizontal ? t.y + (at - s.y) * t.height / s.height : t.x + (at - s.x) * t.width / s.width;
}

// The centre of each bar that the framing shows must have the bar's colour where the framing puts
// it, and what it leaves of the frame must be black.
void expectBars(const surface::Surface& picture, const Encoding& encoding, const video::Framing& framing,
                int tolerance) {
    const auto& bars = encoding.bars;
    const bool horizontal = encoding.horizontal;
    const int count = static_cast<int>(bars.size());
    const int sourceLength = horizontal ? encoding.height : encoding.width;
    const auto& t = framing.target;
    const int acrossStart = horizontal ? t.x : t.y;
    const int acrossLength = horizontal ? t.width : t.height;
    const int alongEnd = horizontal ? t.y + t.height : t.x + t.width;
    for (int i = 0; i < count; ++i) {
        const double along = toFrame(framing, horizontal, (2 * i + 1) * sourceLength / (2.0 * count));
        if (along < (horizontal ? t.y : t.x) + 2 || along > alongEnd - 3) {
            continue; // cropped away
        }
        for (const int part : {1, 5, 9}) {
            const int across = acrossStart + part * acrossLength / 10;
            const int a = static_cast<int>(along);
            const auto seen = horizontal ? pixelAt(picture, across, a) : pixelAt(picture, a, across);
            const auto& want = bars[static_cast<std::size_t>(i)];
            EXPECT_NEAR(seen.r, want.r, tolerance) << "bar " << i << " at " << across;
            EXPECT_NEAR(seen.g, want.g, tolerance) << "bar " << i << " at " << across;
            EXPECT_NEAR(seen.b, want.b, tolerance) << "bar " << i << " at " << across;
        }
    }
    // The black around the picture, sampled just outside each edge of the target and in the corners.
    const auto black = [&](int x, int y) {
        const auto seen = pixelAt(picture, x, y);
        EXPECT_LE(std::max({seen.r, seen.g, seen.b}), 3) << "not black at " << x << "," << y;
    };
    for (const int y : {0, surface::kHeight / 2, surface::kHeight - 1}) {
        if (t.x > 0) {
            black(0, y);
            black(t.x - 1, y);
        }
        if (t.x + t.width < surface::kWidth) {
            black(t.x + t.width, y);
            black(surface::kWidth - 1, y);
        }
    }
    for (const int x : {0, surface::kWidth / 2, surface::kWidth - 1}) {
        if (t.y > 0) {
            black(x, 0);
            black(x, t.y - 1);
        }
        if (t.y + t.height < surface::kHeight) {
            black(x, t.y + t.height);
            black(x, surface::kHeight - 1);
        }
    }
}

struct StreamCase {
    const char* name;
    Encoding encoding;
};

class RealStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RealStreams, DecodeEveryPictureToScaledI420WithTheSourceColours) {
    const auto& encoding = GetParam().encoding;
    const auto& stream = test::encodeH264(encoding);
    ASSERT_GE(stream.parameterSets.size(), 2U);
    ASSERT_EQ(stream.accessUnits.size(), static_cast<std::size_t>(encoding.frames));

    auto format = video::makeFormatDescription(stream.parameterSets);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->width(), encoding.width);
    EXPECT_EQ(format->height(), encoding.height);

    auto created = video::FfmpegDecoder::create(*format);
    ASSERT_EQ(created.status, 0);
    ASSERT_TRUE(created.decoder);
    for (std::size_t i = 0; i < stream.accessUnits.size(); ++i) {
        auto result = created.decoder->decode(stream.accessUnits[i]);
        ASSERT_EQ(result.status, 0) << "picture " << i;
        ASSERT_TRUE(result.picture) << "picture " << i;
        EXPECT_EQ(result.picture->width(), 1280);
        EXPECT_EQ(result.picture->height(), 720);
        EXPECT_EQ(result.picture->bytesPerRow(), 1280);
        EXPECT_EQ(result.picture->pixelFormat(), 0x49343230U); // 'I420'

        expectBars(*result.picture, encoding, defaultFraming(encoding), 10);
    }
}

Encoding withSize(int width, int height, std::string profile = "high", std::string extra = "") {
    Encoding encoding;
    encoding.width = width;
    encoding.height = height;
    encoding.frames = 3;
    encoding.profile = std::move(profile);
    encoding.extra = std::move(extra);
    return encoding;
}

Encoding withChroma(std::string pixelFormat, std::string profile) {
    auto encoding = withSize(640, 360, std::move(profile));
    encoding.pixelFormat = std::move(pixelFormat);
    return encoding;
}

INSTANTIATE_TEST_SUITE_P(
    Video, RealStreams,
    ::testing::Values(
        // 1080 is coded as 1088 lines and cropped in the SPS.
        StreamCase{"hd1080_high", withSize(1920, 1080)}, StreamCase{"baseline", withSize(640, 480, "baseline")},
        StreamCase{"main", withSize(640, 480, "main")},
        StreamCase{"ipad_4_3", withSize(1366, 1024)}, // 1366 = 85.375 macroblocks: cropped width
        StreamCase{"hd_4_3", withSize(1920, 1440, "main")}, StreamCase{"odd_crop", withSize(642, 362)},
        // BT.709, full range, signalled in the VUI: the colours must still come out right.
        StreamCase{"bt709_full_range",
                   withSize(640, 360, "high",
                            "-vf scale=out_color_matrix=bt709:out_range=full -colorspace bt709 -color_range pc")},
        // Scaling matrices in SPS and PPS, and field coding (frame_mbs_only_flag 0).
        StreamCase{"scaling_lists", withSize(640, 360, "high", "-x264-params cqm=jvt")},
        StreamCase{"interlaced", withSize(640, 480, "high", "-flags +ildct+ilme -x264-params interlaced=1")},
        StreamCase{"chroma_422", withChroma("yuv422p", "high422")},
        StreamCase{"chroma_444", withChroma("yuv444p", "high444")}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// libyuv scales and converts the 4:2:0 pictures that tablets send; one swscale pass handles
// everything else and is the reference here. Both must give the same picture: the same colours
// and the same geometry (edges of bars across and down in the same places), whatever the size,
// cropping and colour signalling.
Encoding manyBars(int width, int height, bool horizontal, std::string extra = "") {
    auto encoding = withSize(width, height, "high", std::move(extra));
    encoding.frames = 1;
    encoding.horizontal = horizontal;
    encoding.bars = {{250, 250, 250}, {10, 10, 10},    {200, 60, 40},  {40, 180, 70}, {50, 70, 200}, {240, 220, 30},
                     {20, 200, 220},  {128, 128, 128}, {230, 40, 180}, {90, 40, 20},  {20, 60, 110}, {160, 200, 140}};
    return encoding;
}

class ScalingPaths : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ScalingPaths, LibyuvGivesThePictureThatSwscaleGives) {
    const auto& stream = test::encodeH264(GetParam().encoding);
    auto format = video::makeFormatDescription(stream.parameterSets);
    ASSERT_TRUE(format);
    auto fast = video::FfmpegDecoder::create(*format, nullptr, video::FfmpegDecoder::Scaling::fastest).decoder;
    auto reference = video::FfmpegDecoder::create(*format, nullptr, video::FfmpegDecoder::Scaling::swscaleOnly).decoder;
    ASSERT_TRUE(fast && reference);
    const auto seen = fast->decode(stream.accessUnits[0]).picture;
    const auto want = reference->decode(stream.accessUnits[0]).picture;
    ASSERT_TRUE(seen && want);
    const auto& encoding = GetParam().encoding;
    const auto framing = defaultFraming(encoding);
    expectBars(*seen, encoding, framing, 10);

    // The filters differ at the edges between bars, so a few pixels either side of each edge
    // are left out; everywhere else the two pictures must agree. A picture shifted, stretched
    // or cropped by more than that band, or with other colours, disagrees right beside it.
    const int count = static_cast<int>(encoding.bars.size());
    const int length = encoding.horizontal ? framing.target.height : framing.target.width;
    const int sourceLength = encoding.horizontal ? framing.source.height : framing.source.width;
    // Four pixels, more where the picture is enlarged (and its chroma twice as much).
    const int band = 4 * std::max(1, (length + sourceLength - 1) / sourceLength);
    auto nearAnEdge = [&](int at) {
        const int full = encoding.horizontal ? encoding.height : encoding.width;
        for (int i = 1; i < count; ++i) {
            const int sourceEdge = (i * full + count - 1) / count; // first column of bar i
            if (std::abs(at - toFrame(framing, encoding.horizontal, sourceEdge)) <= band) {
                return true;
            }
        }
        return false;
    };
    int worst = 0;
    int worstX = 0;
    int worstY = 0;
    for (int y = 0; y < surface::kHeight; ++y) {
        for (int x = 0; x < surface::kWidth; ++x) {
            if (nearAnEdge(encoding.horizontal ? y : x)) {
                continue;
            }
            const auto a = pixelAt(*seen, x, y);
            const auto b = pixelAt(*want, x, y);
            const int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
            if (d > worst) {
                worst = d;
                worstX = x;
                worstY = y;
            }
        }
    }
    EXPECT_LE(worst, 6) << "at " << worstX << "," << worstY;
}

INSTANTIATE_TEST_SUITE_P(
    Video, ScalingPaths,
    ::testing::Values(StreamCase{"hd1080_down", manyBars(1920, 1080, false)},
                      StreamCase{"hd1080_across", manyBars(1920, 1080, true)},
                      StreamCase{"ipad_4_3_down", manyBars(1440, 1080, false)},
                      StreamCase{"ipad_pro_across", manyBars(2732, 2048, true)},
                      StreamCase{"odd_crop_across", manyBars(642, 362, true)},
                      StreamCase{"bt709_full_range_down",
                                 manyBars(640, 360, false,
                                          "-vf scale=out_color_matrix=bt709:out_range=full -colorspace bt709 "
                                          "-color_range pc")}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A square in the middle of the sender's picture stays a square in the camera, whatever the
// picture's shape and the framing chosen, on both scaling paths; what the framing leaves is black.
struct ShapeCase {
    const char* name;
    int width, height;
    video::FramingMode mode;
    const char* pixelFormat = "yuv420p";
    const char* profile = "high";
};

class ShapesKept
    : public ::testing::TestWithParam<std::tuple<ShapeCase, video::FfmpegDecoder::Scaling>> {};

TEST_P(ShapesKept, ASquareStaysASquare) {
    const auto& [shape, scaling] = GetParam();
    auto encoding = withSize(shape.width, shape.height, shape.profile);
    encoding.frames = 1;
    encoding.pixelFormat = shape.pixelFormat;
    encoding.bars = {{40, 40, 140}, {140, 40, 40}};
    encoding.square = Rgb{250, 250, 250};
    const auto& stream = test::encodeH264(encoding);
    auto format = video::makeFormatDescription(stream.parameterSets);
    ASSERT_TRUE(format);
    auto decoder = video::FfmpegDecoder::create(*format, nullptr, scaling).decoder;
    ASSERT_TRUE(decoder);
    decoder->setFramingMode(shape.mode);
    const auto picture = decoder->decode(stream.accessUnits[0]).picture;
    ASSERT_TRUE(picture);

    // The white run through the middle row and the middle column.
    const auto white = [&](int x, int y) {
        const auto p = pixelAt(*picture, x, y);
        return std::min({p.r, p.g, p.b}) > 200;
    };
    int left = surface::kWidth, right = -1, top = surface::kHeight, bottom = -1;
    for (int x = 0; x < surface::kWidth; ++x) {
        if (white(x, surface::kHeight / 2)) {
            left = std::min(left, x);
            right = x;
        }
    }
    for (int y = 0; y < surface::kHeight; ++y) {
        if (white(surface::kWidth / 2, y)) {
            top = std::min(top, y);
            bottom = y;
        }
    }
    const int width = right - left + 1;
    const int height = bottom - top + 1;
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);
    EXPECT_NEAR(double(width) / height, 1.0, 0.03) << width << " x " << height;

    const auto framing = video::frameFor(shape.width, shape.height, 0, 0, shape.mode, surface::kWidth, surface::kHeight);
    const double side = std::min(shape.width, shape.height) / 2 * double(framing.target.height) / framing.source.height;
    EXPECT_NEAR(height, side, 4);
    // The black beside or above and below it, in the middle of each bar there is.
    const auto& t = framing.target;
    const auto expectBlack = [&](int x, int y) {
        const auto p = pixelAt(*picture, x, y);
        EXPECT_LE(std::max({p.r, p.g, p.b}), 3) << "not black at " << x << "," << y;
    };
    if (t.x > 0) {
        expectBlack(t.x / 2, surface::kHeight / 2);
    }
    if (t.x + t.width < surface::kWidth) {
        expectBlack((t.x + t.width + surface::kWidth) / 2, surface::kHeight / 2);
    }
    if (t.y > 0) {
        expectBlack(surface::kWidth / 2, t.y / 2);
    }
    if (t.y + t.height < surface::kHeight) {
        expectBlack(surface::kWidth / 2, (t.y + t.height + surface::kHeight) / 2);
    }
}

using Mode = video::FramingMode;
INSTANTIATE_TEST_SUITE_P(
    Video, ShapesKept,
    ::testing::Combine(
        ::testing::Values(ShapeCase{"widescreen", 1280, 720, Mode::automatic},
                          ShapeCase{"four_thirds_fill", 960, 720, Mode::automatic},
                          ShapeCase{"four_thirds_whole", 960, 720, Mode::whole},
                          ShapeCase{"upright_whole", 720, 1280, Mode::automatic},
                          ShapeCase{"upright_fill", 720, 1280, Mode::fill},
                          ShapeCase{"square_whole", 720, 720, Mode::automatic},
                          ShapeCase{"upright_444", 360, 640, Mode::automatic, "yuv444p", "high444"}),
        ::testing::Values(video::FfmpegDecoder::Scaling::fastest, video::FfmpegDecoder::Scaling::swscaleOnly)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == video::FfmpegDecoder::Scaling::fastest ? "_fastest" : "_swscale");
    });

class DecoderFailures : public ::testing::Test {
protected:
    void SetUp() override {
        format = video::makeFormatDescription(stream.parameterSets);
        ASSERT_TRUE(format);
        auto created = video::FfmpegDecoder::create(*format);
        ASSERT_EQ(created.status, 0);
        decoder = std::move(created.decoder);
    }

    const test::H264Stream& stream = test::encodeH264(withSize(320, 240));
    std::shared_ptr<const video::FormatDescription> format;
    std::unique_ptr<video::Decoder> decoder;
};

TEST_F(DecoderFailures, LengthFieldsThatDoNotFillTheAccessUnitAreRefused) {
    const std::vector<test::Bytes> malformed = {
        {0, 0, 0},                   // a dangling length
        {0, 0, 0, 9, 0x65, 1, 2},    // longer than what is left
        {0, 0, 0, 0},                // only an empty NAL unit
        {0xFF, 0xFF, 0xFF, 0xFF, 1}, // absurd length
    };
    for (const auto& unit : malformed) {
        auto result = decoder->decode(unit);
        EXPECT_EQ(result.status, video::FfmpegDecoder::kStatusMalformedAccessUnit);
        EXPECT_FALSE(result.picture);
    }
    // Nothing of that reached the decoder: the stream still decodes from its first picture.
    for (const auto& unit : stream.accessUnits) {
        auto result = decoder->decode(unit);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.picture);
    }
}

TEST_F(DecoderFailures, GarbageGivesNoPictureAndGoodPicturesDecodeAfterIt) {
    std::srand(7);
    for (int round = 0; round < 20; ++round) {
        test::Bytes nal(200);
        for (auto& byte : nal) {
            byte = static_cast<std::uint8_t>(std::rand());
        }
        nal[0] = static_cast<std::uint8_t>(round % 2 == 0 ? 0x65 : 0x41); // claims to be a slice
        test::Bytes unit;
        test::appendLengthPrefixed(unit, nal);
        auto result = decoder->decode(unit);
        EXPECT_FALSE(result.status == 0 && result.picture) << "garbage round " << round << " gave a picture";
    }
    for (const auto& unit : stream.accessUnits) {
        auto result = decoder->decode(unit);
        EXPECT_EQ(result.status, 0);
        ASSERT_TRUE(result.picture);
        expectBars(*result.picture, withSize(320, 240), defaultFraming(withSize(320, 240)), 10);
    }
}

TEST(DecoderSurfaces, PicturesAreDroppedWhileEverySurfaceIsHeldAndFlowAgainAfterwards) {
    const auto& stream = test::encodeH264(withSize(320, 240));
    auto format = video::makeFormatDescription(stream.parameterSets);
    ASSERT_TRUE(format);
    auto pool = std::make_shared<surface::SurfacePool>(2);
    auto decoder = video::FfmpegDecoder::create(*format, pool).decoder;
    ASSERT_TRUE(decoder);

    auto first = decoder->decode(stream.accessUnits[0]).picture;
    auto second = decoder->decode(stream.accessUnits[1]).picture;
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    auto third = decoder->decode(stream.accessUnits[2]);
    EXPECT_EQ(third.status, video::FfmpegDecoder::kStatusNoSurface);
    EXPECT_TRUE(third.noFreeSurface);
    EXPECT_FALSE(third.picture);

    // The shown picture is untouched by the dropped one; a released surface is written again.
    const auto* kept = first.get();
    second.reset();
    auto fourth = decoder->decode(stream.accessUnits[0]).picture;
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth.get(), kept);
}

TEST(DecoderSurfaces, TheFirstPicturesFindTheirSurfacesMadeWithTheDecoder) {
    const auto& stream = test::encodeH264(withSize(320, 240));
    auto format = video::makeFormatDescription(stream.parameterSets);
    ASSERT_TRUE(format);
    auto pool = std::make_shared<surface::SurfacePool>(8);
    auto decoder = video::FfmpegDecoder::create(*format, pool).decoder;
    ASSERT_TRUE(decoder);
    const auto made = pool->created();
    EXPECT_GE(made, 2U) << "made with the decoder, before any picture";

    // A picture the camera shows and the next one written: neither makes a surface.
    auto shown = decoder->decode(stream.accessUnits[0]).picture;
    auto next = decoder->decode(stream.accessUnits[1]).picture;
    ASSERT_TRUE(shown && next);
    EXPECT_EQ(pool->created(), made);
}

// libavcodec's picture buffers are made with the decoder, from the parameter sets, so that a
// steady stream's first pictures make none: the reference pictures, the one being decoded and
// the one handed over.
class DecoderPictureBuffers : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecoderPictureBuffers, AreAllMadeWithTheDecoder) {
    const auto& encoding = GetParam().encoding;
    const auto& stream = test::encodeH264(encoding);
    auto format = video::makeFormatDescription(stream.parameterSets);
    ASSERT_TRUE(format);
    auto created = video::FfmpegDecoder::create(*format);
    ASSERT_TRUE(created.decoder);
    auto& decoder = static_cast<video::FfmpegDecoder&>(*created.decoder);
    const auto made = decoder.pictureBuffersMade();
    EXPECT_GE(made, 2U) << "made with the decoder, before any picture";

    for (std::size_t i = 0; i < stream.accessUnits.size(); ++i) {
        auto result = decoder.decode(stream.accessUnits[i]);
        ASSERT_EQ(result.status, 0) << "picture " << i;
        ASSERT_TRUE(result.picture) << "picture " << i;
        expectBars(*result.picture, encoding, defaultFraming(encoding), 10);
    }
    EXPECT_EQ(decoder.pictureBuffersMade(), made) << "a picture made a buffer of its own";
}

Encoding longer(Encoding encoding, int frames) {
    encoding.frames = frames;
    return encoding;
}

INSTANTIATE_TEST_SUITE_P(Video, DecoderPictureBuffers,
                         ::testing::Values(StreamCase{"qvga", longer(withSize(320, 240), 24)},
                                           // Coded as 1088 lines, and four reference pictures instead of x264's two.
                                           StreamCase{"hd1080_four_references",
                                                      longer(withSize(1920, 1080, "high", "-x264-params ref=4"), 10)},
                                           StreamCase{"chroma_444", longer(withChroma("yuv444p", "high444"), 12)},
                                           // A key picture every fourth, as a sender that keys often: each drops the
                                           // reference pictures it follows.
                                           StreamCase{
                                               "frequent_key_pictures",
                                               longer(withSize(640, 360, "high", "-g 4 -x264-params ref=1"), 13)}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A sender may change the picture size within a stream, its new parameter sets in front of the
// next key picture (a phone turned upright and back): the decoder's buffers are made again for
// the new size, and every picture of each size comes out framed for its own shape, none of them
// squeezed into the shape of the one before.
TEST(DecoderPictureBuffers, ASizeChangeWithinTheStreamRemakesThem) {
    auto small = withSize(320, 240);
    small.frames = 6;
    auto upright = withSize(360, 640);
    upright.frames = 4;
    upright.bars = {{20, 200, 220}, {230, 40, 180}};
    auto large = withSize(1280, 720);
    large.frames = 6;
    large.bars = {{240, 220, 30}, {10, 10, 10}, {250, 250, 250}};
    const auto& first = test::encodeH264(small);
    const auto& turned = test::encodeH264(upright);
    const auto& second = test::encodeH264(large);
    auto format = video::makeFormatDescription(first.parameterSets);
    ASSERT_TRUE(format);
    auto created = video::FfmpegDecoder::create(*format);
    ASSERT_TRUE(created.decoder);
    auto& decoder = static_cast<video::FfmpegDecoder&>(*created.decoder);

    // The stream's own parameter sets, in-band before its first picture.
    const auto withParameterSets = [](const test::H264Stream& stream) {
        test::Bytes unit;
        for (const auto& set : stream.parameterSets) {
            test::appendLengthPrefixed(unit, set);
        }
        unit.insert(unit.end(), stream.accessUnits[0].begin(), stream.accessUnits[0].end());
        return unit;
    };
    struct Leg {
        const test::H264Stream& stream;
        const Encoding& encoding;
        bool inBand;
    };
    const auto madeAtStart = decoder.pictureBuffersMade();
    std::size_t legIndex = 0;
    for (const Leg& leg : {Leg{first, small, false}, Leg{turned, upright, true}, Leg{second, large, true},
                           Leg{first, small, true}}) {
        for (std::size_t i = 0; i < leg.stream.accessUnits.size(); ++i) {
            const auto unit = i == 0 && leg.inBand ? withParameterSets(leg.stream) : leg.stream.accessUnits[i];
            auto result = decoder.decode(unit);
            ASSERT_EQ(result.status, 0) << "leg " << legIndex << " picture " << i;
            ASSERT_TRUE(result.picture) << "leg " << legIndex << " picture " << i;
            expectBars(*result.picture, leg.encoding, defaultFraming(leg.encoding), 10);
        }
        ++legIndex;
    }
    EXPECT_GT(decoder.pictureBuffersMade(), madeAtStart) << "each size has buffers of its own";
}

TEST(DecoderCreation, AnyFormatThatParsesGetsADecoder) {
    const auto& stream = test::encodeH264(withSize(320, 240, "baseline"));
    auto format = video::makeFormatDescription(stream.parameterSets);
    ASSERT_TRUE(format);
    auto created = video::FfmpegDecoder::create(*format);
    EXPECT_EQ(created.status, 0);
    EXPECT_TRUE(created.decoder);
}

} // namespace
} // namespace orvane

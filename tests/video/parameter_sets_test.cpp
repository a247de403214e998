// The SPS/PPS reader on hand-made parameter sets (every branch of the syntax that changes the
// size or the layout), and the format description's acceptance and equality rules.

#include "platform/video/format_description.h"
#include "platform/video/parameter_sets.h"
#include "platform/video/stream_limits.h"
#include "tests/support/bit_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvane::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::BitWriter;

struct SpsFields {
    int profile = 66;
    int id = 0;
    int chromaFormat = 1;
    bool separatePlanes = false;
    bool scalingLists = false;
    int pocType = 0;
    int widthMbs = 20;
    int heightMapUnits = 15;
    bool frameMbsOnly = true;
    int crop[4] = {0, 0, 0, 0};
    bool vui = false;
    int refFrames = 3;
};

Bytes makeSps(const SpsFields& f) {
    BitWriter w;
    w.u(8, static_cast<std::uint32_t>(f.profile)).u(8, 0).u(8, 40).ue(static_cast<std::uint32_t>(f.id));
    if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244) {
        w.ue(static_cast<std::uint32_t>(f.chromaFormat));
        if (f.chromaFormat == 3) {
            w.u(1, f.separatePlanes ? 1 : 0);
        }
        w.ue(0).ue(0).u(1, 0).u(1, f.scalingLists ? 1 : 0);
        if (f.scalingLists) {
            const int lists = f.chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                const bool present = i % 2 == 0;
                w.u(1, present ? 1 : 0);
                if (present) {
                    // A delta then an early end (nextScale 0), and a long list for the 8x8 ones.
                    const int size = i < 6 ? 16 : 64;
                    for (int j = 0; j < size; ++j) {
                        w.se(j == size / 2 ? -(8 + size / 2) : 1); // lands on 0: the list ends early
                        if (j == size / 2) {
                            break;
                        }
                    }
                }
            }
        }
    }
    w.ue(0).ue(static_cast<std::uint32_t>(f.pocType)); // log2_max_frame_num_minus4, poc type
    if (f.pocType == 0) {
        w.ue(2);
    } else if (f.pocType == 1) {
        w.u(1, 0).se(-1).se(2).ue(3).se(1).se(-2).se(3);
    }
    w.ue(static_cast<std::uint32_t>(f.refFrames)).u(1, 0).ue(static_cast<std::uint32_t>(f.widthMbs - 1)).ue(static_cast<std::uint32_t>(f.heightMapUnits - 1));
    w.u(1, f.frameMbsOnly ? 1 : 0);
    if (!f.frameMbsOnly) {
        w.u(1, 1);
    }
    w.u(1, 1);
    const bool cropping = f.crop[0] || f.crop[1] || f.crop[2] || f.crop[3];
    w.u(1, cropping ? 1 : 0);
    if (cropping) {
        for (const int c : f.crop) {
            w.ue(static_cast<std::uint32_t>(c));
        }
    }
    w.u(1, f.vui ? 1 : 0);
    if (f.vui) {
        w.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 1).u(32, 1).u(32, 60).u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0);
    }
    return w.nal(0x67);
}

Bytes makePps(int id = 0, int spsId = 0, bool extended = false, bool scalingLists = false) {
    BitWriter w;
    w.ue(static_cast<std::uint32_t>(id)).ue(static_cast<std::uint32_t>(spsId)).u(1, 1).u(1, 0).ue(0);
    w.ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(-2).u(1, 1).u(1, 0).u(1, 0);
    if (extended) {
        w.u(1, 1).u(1, scalingLists ? 1 : 0);
        if (scalingLists) {
            for (int i = 0; i < 8; ++i) {
                w.u(1, 0);
            }
        }
        w.se(3);
    }
    return w.nal(0x68);
}

struct SizeCase {
    const char* name;
    SpsFields fields;
    int width;
    int height;
};

class SpsSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SpsSizes, GiveThePictureSizeAfterCropping) {
    const auto& c = GetParam();
    auto sps = parseSequenceParameterSet(makeSps(c.fields));
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->width, c.width);
    EXPECT_EQ(sps->height, c.height);
    auto format = makeFormatDescription({makeSps(c.fields), makePps()});
    ASSERT_TRUE(format);
    EXPECT_EQ(format->width(), c.width);
    EXPECT_EQ(format->height(), c.height);
}

SpsFields fields(int profile, int widthMbs, int heightMapUnits, std::initializer_list<int> crop = {0, 0, 0, 0}) {
    SpsFields f;
    f.profile = profile;
    f.widthMbs = widthMbs;
    f.heightMapUnits = heightMapUnits;
    std::copy(crop.begin(), crop.end(), f.crop);
    return f;
}

SpsFields with(SpsFields f, void (*change)(SpsFields&)) {
    change(f);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Video, SpsSizes,
    ::testing::Values(
        SizeCase{"baseline_vga", fields(66, 40, 30), 640, 480},
        SizeCase{"hd1080_cropped_4_lines", fields(100, 120, 68, {0, 0, 0, 4}), 1920, 1080},
        SizeCase{"ipad_crop_right", fields(100, 86, 64, {0, 5, 0, 0}), 1366, 1024},
        SizeCase{"field_coding_doubles_height_and_crop_unit",
                 with(fields(100, 120, 34, {0, 0, 0, 2}), [](SpsFields& f) { f.frameMbsOnly = false; }), 1920, 1080},
        SizeCase{"chroma_422_crops_lines_singly",
                 with(fields(122, 40, 30, {1, 1, 3, 1}), [](SpsFields& f) { f.chromaFormat = 2; }), 636, 476},
        SizeCase{"chroma_444_crops_singly",
                 with(fields(244, 40, 30, {1, 2, 3, 4}), [](SpsFields& f) { f.chromaFormat = 3; }), 637, 473},
        SizeCase{"monochrome", with(fields(100, 40, 30, {1, 1, 1, 1}), [](SpsFields& f) { f.chromaFormat = 0; }), 638,
                 478},
        SizeCase{"separate_planes", with(fields(244, 40, 30, {2, 0, 2, 0}), [](SpsFields& f) {
                     f.chromaFormat = 3;
                     f.separatePlanes = true;
                 }), 638, 478},
        SizeCase{"scaling_lists_420", with(fields(100, 40, 30), [](SpsFields& f) { f.scalingLists = true; }), 640, 480},
        SizeCase{"scaling_lists_444", with(fields(244, 40, 30), [](SpsFields& f) {
                     f.chromaFormat = 3;
                     f.scalingLists = true;
                 }), 640, 480},
        SizeCase{"poc_type_1_cycle", with(fields(77, 40, 30), [](SpsFields& f) { f.pocType = 1; }), 640, 480},
        SizeCase{"with_vui", with(fields(100, 80, 45), [](SpsFields& f) { f.vui = true; }), 1280, 720}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(SpsRejection, SetsThatDoNotParseAreRefused) {
    const Bytes good = makeSps(fields(100, 120, 68, {0, 0, 0, 4}));
    struct Case {
        const char* name;
        Bytes nal;
    };
    std::vector<Case> cases =
        {
            {"empty", {}},
            {"header only", {0x67}},
            {"not an sps", Bytes{0x68}},
            {"forbidden bit",
             [&] {
        auto b = good;
        b[0] |= 0x80;
        return b;
             }()},
            {"truncated", Bytes(good.begin(), good.begin() + 6)},
            {"no stop bit",
             [&] {
        auto b = good;
        while (b.back() != 0 && b.size() > 1)
            b.back() = 0;
        return b;
             }()},
                      {"id above 31",
                       [] {
        SpsFields f;
        f.id = 32;
        return makeSps(f);
                       }()},
        {"crop eats the picture", makeSps(fields(66, 2, 2, {16, 0, 0, 0}))},
        {"bigger than any level", makeSps(fields(66, 1000, 1000))},
        {"chroma format 4",
         [] {
        auto f = fields(100, 40, 30);
        f.chromaFormat = 4;
        return makeSps(f);
         }()},
        };
    for (const auto& c : cases) {
        EXPECT_FALSE(parseSequenceParameterSet(c.nal)) << c.name;
        EXPECT_FALSE(makeFormatDescription({c.nal, makePps()})) << c.name;
    }
}

TEST(PpsReading, ExtendedPictureSetsParseAgainstTheirSequenceSet) {
    const std::vector<SequenceParameterSet> known = {*parseSequenceParameterSet(makeSps(fields(100, 40, 30)))};
    EXPECT_TRUE(parsePictureParameterSet(makePps(), known));
    EXPECT_TRUE(parsePictureParameterSet(makePps(1, 0, true), known));
    EXPECT_TRUE(parsePictureParameterSet(makePps(2, 0, true, true), known));
    EXPECT_FALSE(parsePictureParameterSet(makePps(0, 3), known)) << "names an unknown SPS";
    auto cut = makePps(0, 0, true, true);
    cut.resize(3);
    EXPECT_FALSE(parsePictureParameterSet(cut, known));
}

TEST(FormatDescriptions, NeedASequenceAndAPictureSetAndNothingElse) {
    const auto sps = makeSps(fields(66, 40, 30));
    const auto pps = makePps();
    EXPECT_TRUE(makeFormatDescription({sps, pps}));
    EXPECT_TRUE(makeFormatDescription({pps, sps})) << "order does not matter for parsing";
    EXPECT_TRUE(makeFormatDescription({sps, pps, makePps(1)}));
    EXPECT_FALSE(makeFormatDescription({sps, sps}));
    EXPECT_FALSE(makeFormatDescription({pps, pps}));
    EXPECT_FALSE(makeFormatDescription({sps, pps, {}})) << "an empty set";
    EXPECT_FALSE(makeFormatDescription({sps, pps, {0x06, 0x05, 0x80}})) << "an SEI is no parameter set";
    EXPECT_FALSE(makeFormatDescription({sps, makePps(0, 1)})) << "PPS names an SPS that is not there";
}

TEST(FormatDescriptions, AreEqualExactlyForTheSameSetsInTheSameOrder) {
    const auto sps = makeSps(fields(66, 40, 30));
    const auto pps0 = makePps(0);
    const auto pps1 = makePps(1);
    const auto a = makeFormatDescription({sps, pps0, pps1});
    const auto b = makeFormatDescription({sps, pps0, pps1});
    const auto swapped = makeFormatDescription({sps, pps1, pps0});
    const auto fewer = makeFormatDescription({sps, pps0});
    const auto larger = makeFormatDescription({makeSps(fields(66, 80, 45)), pps0, pps1});
    ASSERT_TRUE(a && b && swapped && fewer && larger);
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *swapped);
    EXPECT_FALSE(*a == *fewer);
    EXPECT_FALSE(*a == *larger);
    EXPECT_EQ(larger->width(), 1280);
    EXPECT_EQ(larger->height(), 720);
    EXPECT_EQ(a->nalUnitHeaderLength(), 4);
}

// What one params message may make the host take on: repeats cost nothing, more distinct sets
// than H.264 has ids are refused, and so are pictures larger than any phone or tablet sends and
// decoders whose buffers alone would take more than a quarter gigabyte.
TEST(StreamLimits, RepeatsAreDroppedAndOversizedStreamsRefused) {
    const auto sized = [](int profile, int chroma, int widthMbs, int heightMbs, int refs) {
        SpsFields f;
        f.profile = profile;
        f.chromaFormat = chroma;
        f.widthMbs = widthMbs;
        f.heightMapUnits = heightMbs;
        f.refFrames = refs;
        return makeSps(f);
    };
    const Bytes sps = sized(66, 1, 80, 45, 3); // 1280 x 720
    const Bytes pps = makePps();
    const auto manyPps = [&](int count) {
        std::vector<Bytes> sets = {sps};
        for (int i = 0; i < count; ++i) {
            sets.push_back(makePps(i % 256, 0, i >= 256)); // the extended form makes ids 0.. distinct again
        }
        return sets;
    };
    const auto manySps = [&](int count) {
        std::vector<Bytes> sets;
        for (int i = 0; i < count; ++i) {
            SpsFields f;
            f.id = i % 32;
            f.widthMbs = 20 + i / 32; // the same id again, another size: distinct
            sets.push_back(makeSps(f));
        }
        sets.push_back(pps);
        return sets;
    };
    struct Case {
        const char* name;
        std::vector<Bytes> sets;
        std::size_t kept; // distinct sets passed on, when not refused
        std::string refusal;
    };
    const Case cases[] = {
        {"one of each", {sps, pps}, 2, ""},
        {"repeats dropped, order kept", {sps, pps, sps, pps, pps}, 2, ""},
        {"256 picture sets", manyPps(256), 257, ""},
        {"257 picture sets", manyPps(257), 0, "パラメータセットが多すぎます（PPS 256 個を超える）"},
        {"32 sequence sets", manySps(32), 33, ""},
        {"33 sequence sets", manySps(33), 0, "パラメータセットが多すぎます（SPS 32 個を超える）"},
        {"another kind of NAL unit", {sps, pps, {0x65, 0x88}}, 0,
         "パラメータセットでないものが入っています（NALユニットの種類 5）"},
        {"4096 x 2304, 16 references", {sized(100, 1, 256, 144, 16), pps}, 2, ""},
        {"upright 2304 x 4096", {sized(100, 1, 144, 256, 4), pps}, 2, ""},
        {"8192 x 4352", {sized(100, 1, 512, 272, 4), pps}, 0, "映像が大きすぎます（8192x4352、上限 4096x2304）"},
        {"4096 x 4096", {sized(100, 1, 256, 256, 1), pps}, 0, "映像が大きすぎます（4096x4096、上限 4096x2304）"},
        {"4:4:4 with 16 references", {sized(244, 3, 256, 144, 16), pps}, 0,
         "復号に要るメモリが大きすぎます（486 MB、上限 256 MB）"},
        {"an oversized set after a good one", {sps, pps, sized(100, 1, 512, 272, 4)}, 0,
         "映像が大きすぎます（8192x4352、上限 4096x2304）"},
    };
    for (const auto& c : cases) {
        std::vector<video::NalView> views(c.sets.begin(), c.sets.end());
        const auto checked = video::checkParameterSets(views);
        EXPECT_EQ(checked.refusal, c.refusal) << c.name;
        EXPECT_EQ(checked.sets.size(), c.kept) << c.name;
    }
    const std::vector<video::NalView> repeated = {sps, pps, sps};
    const auto checked = video::checkParameterSets(repeated);
    ASSERT_EQ(checked.sets.size(), 2u);
    EXPECT_EQ(checked.sets[0].data(), repeated[0].data()); // views of the message, the first of each
    EXPECT_EQ(checked.sets[1].data(), repeated[1].data());
}

TEST(Rbsp, EmulationPreventionBytesAreRemoved) {
    const Bytes nal = {0x67, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x03};
    EXPECT_EQ(rbspOf(nal), (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03}));
}

} // namespace
} // namespace orvane::video

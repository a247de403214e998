#include "tools/send/annexb.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvane::tools {
namespace {

std::vector<std::uint8_t> encodeWithX264(int frames, const std::string& extra = "") {
    const auto dir = test::makeTempDir("orvane-annexb-");
    const auto file = dir / "stream.h264";
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=320x240:rate=30 "
        "-frames:v " +
        std::to_string(frames) + " -c:v libx264 -bf 0 -g 10 " + extra + " -pix_fmt yuv420p -f h264 " + file.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    const auto content = test::readFile(file);
    std::filesystem::remove_all(dir);
    return std::vector<std::uint8_t>(content.begin(), content.end());
}

std::vector<AccessUnit> split(const std::vector<std::uint8_t>& stream, std::size_t chunk) {
    AnnexBSplitter splitter;
    std::vector<AccessUnit> units;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        splitter.feed(stream.data() + at, std::min(chunk, stream.size() - at));
        while (auto unit = splitter.next())
            units.push_back(std::move(*unit));
    }
    splitter.finish();
    while (auto unit = splitter.next())
        units.push_back(std::move(*unit));
    return units;
}

TEST(AnnexBSplitterTest, OneAccessUnitPerPictureWhateverTheChunking) {
    const auto stream = encodeWithX264(25);
    for (std::size_t chunk : {stream.size(), std::size_t{4096}, std::size_t{7}, std::size_t{1}}) {
        const auto units = split(stream, chunk);
        ASSERT_EQ(units.size(), 25u) << "chunk " << chunk;
        for (const auto& unit : units) {
            EXPECT_TRUE(unit.hasSlice());
        }
        // Parameter sets lead the first picture and every keyframe (every 10 pictures).
        EXPECT_EQ(nalType(units[0].nalUnits[0]), 7);
        EXPECT_EQ(nalType(units[10].nalUnits[0]), 7);
    }
}

TEST(AnnexBSplitterTest, PicturesOfSeveralSlicesStayTogether) {
    const auto units = split(encodeWithX264(5, "-x264-params slices=4"), 1000);
    ASSERT_EQ(units.size(), 5u);
    for (const auto& unit : units) {
        int slices = 0;
        for (const auto& nal : unit.nalUnits)
            slices += (nalType(nal) == 1 || nalType(nal) == 5);
        EXPECT_EQ(slices, 4);
    }
}

TEST(AnnexBSplitterTest, LengthPrefixedFormHasBigEndianSizes) {
    AccessUnit unit{{{0x65, 0x88}, {0x06}}};
    EXPECT_EQ(unit.lengthPrefixed(), (std::vector<std::uint8_t>{0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06}));
}

} // namespace
} // namespace orvane::tools

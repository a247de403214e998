// Snapshot mode of the real orvane program: one PNG of twice the window's size per page, exit
// status 0 in every case, nothing printed, nothing logged, the receiver never started.

#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace orvane {
namespace {

const std::string kOrvane = ORVANE_PATH;

struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::optional<PngSize> pngSize(const std::filesystem::path& file) {
    const auto bytes = test::readFile(file);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    return PngSize{be32(16), be32(20)};
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override { root = test::makeTempDir("orvane-snapshot-"); }

    // Runs orvane in a private home with the given snapshot variables; its exit status.
    int run(const std::optional<std::string>& snapshot, const std::optional<std::string>& page) {
        std::string command = "cd '" + root.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";
        for (const auto* dir : {"home", "state", "config", "data", "run"}) {
            std::filesystem::create_directories(root / dir);
        }
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        command += " HOME='" + (root / "home").string() + "' XDG_STATE_HOME='" + (root / "state").string() +
                   "' XDG_CONFIG_HOME='" + (root / "config").string() + "' XDG_DATA_HOME='" + (root / "data").string() +
                   "' XDG_RUNTIME_DIR='" + (root / "run").string() + "'";
        if (snapshot) {
            command += " ORVAN_SNAPSHOT='" + *snapshot + "'";
        }
        if (page) {
            command += " ORVAN_PAGE='" + *page + "'";
        }
        command += " timeout 60 '" + kOrvane + "' >out.txt 2>err.txt";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void expectQuiet() {
        EXPECT_EQ(test::readFile(root / "out.txt"), "");
        EXPECT_EQ(test::readFile(root / "err.txt"), "");
        // The activation of a started receiver would have logged.
        EXPECT_FALSE(std::filesystem::exists(root / "state/orvane/Library/Logs/Pellix.log"));
        EXPECT_FALSE(std::filesystem::exists(root / "run/orvane-instance"));
    }

    std::filesystem::path root;
};

TEST_F(SnapshotTest, EachPageRendersAtTwiceTheWindowSize) {
    for (const std::string page : {"ホーム", "セットアップ", "記録"}) {
        const auto file = root / (page + ".png");
        ASSERT_EQ(run(file.string(), page), 0) << page;
        const auto size = pngSize(file);
        ASSERT_TRUE(size) << page;
        EXPECT_EQ(size->width, 1440u);
        EXPECT_EQ(size->height, 1400u);
        expectQuiet();
    }
}

TEST_F(SnapshotTest, UnknownOrMissingPageGivesHome) {
    ASSERT_EQ(run("home.png", "ホーム"), 0);
    ASSERT_EQ(run("latin.png", "setup"), 0);
    ASSERT_EQ(run("none.png", std::nullopt), 0);
    const auto home = test::readFile(root / "home.png");
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(test::readFile(root / "latin.png"), home);
    EXPECT_EQ(test::readFile(root / "none.png"), home);
}

TEST_F(SnapshotTest, UnwritablePathsStillExitWithZero) {
    EXPECT_EQ(run((root / "missing" / "dir" / "x.png").string(), std::nullopt), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "missing"));
    expectQuiet();
    EXPECT_EQ(run("", "記録"), 0);
    expectQuiet();
}

} // namespace
} // namespace orvane

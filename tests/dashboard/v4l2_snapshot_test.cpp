// The Setup page pictured by the real orvane's snapshot mode with the V4L2 step in each of its
// four states. The pictures stay in the build folder (snapshots/setup-v4l2-<state>.png) for a
// look by eye; the test checks that they differ and carry the step's icon: a green check only
// when the module is ready, and never the orange mark: the step is optional, and in the snapshot
// no output reports a problem, so the PipeWire camera counts as running (every other step of a
// receiver that was never started waits, in grey).

#include "host/dashboard/theme.h"
#include "tests/support/temp_env.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace orvane::dashboard {
namespace {

namespace fs = std::filesystem;

fs::path snapshotFolder() {
    const char* build = std::getenv("ORVANE_BINARY_DIR");
    const auto folder =
        (build != nullptr ? fs::path(build) : test::makeTempDir("orvane-v4l2-snapshots-")) / "snapshots";
    fs::create_directories(folder);
    return folder;
}

// Pixels within a small distance of `colour`, which the filled icons are painted in.
int pixelsOf(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (std::abs(qRed(line[x]) - colour.red()) <= 3 && std::abs(qGreen(line[x]) - colour.green()) <= 3 &&
                std::abs(qBlue(line[x]) - colour.blue()) <= 3) {
                ++count;
            }
        }
    }
    return count;
}

TEST(V4L2Snapshots, EachStateOfTheStepIsPicturedOnTheSetupPage) {
    const auto folder = snapshotFolder();
    const struct {
        const char* state;
        bool done;
    } states[] = {{"notInstalled", false}, {"notLoaded", false}, {"withoutExclusiveCaps", false}, {"ready", true}};
    std::map<std::string, QImage> pictures;
    for (const auto& s : states) {
        const auto file = folder / ("setup-v4l2-" + std::string(s.state) + ".png");
        fs::remove(file);
        QProcess orvane;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.insert("ORVAN_SNAPSHOT", QString::fromStdString(file.string()));
        environment.insert("ORVAN_PAGE", "セットアップ");
        environment.insert("ORVANE_SNAPSHOT_V4L2", s.state);
        orvane.setProcessEnvironment(environment);
        orvane.start(ORVANE_PATH, {});
        ASSERT_TRUE(orvane.waitForFinished(60'000)) << s.state;
        EXPECT_EQ(orvane.exitCode(), 0);
        QImage picture(QString::fromStdString(file.string()));
        ASSERT_FALSE(picture.isNull()) << s.state;
        EXPECT_EQ(picture.size(), QSize(1440, 1400));
        picture = picture.convertToFormat(QImage::Format_ARGB32);

        // A filled 20-point icon at twice the size is well over a hundred pixels.
        EXPECT_EQ(pixelsOf(picture, colors::green()) > 100, s.done) << s.state;
        EXPECT_LE(pixelsOf(picture, colors::orange()), 100) << s.state;
        for (const auto& [other, seen] : pictures) {
            EXPECT_NE(picture, seen) << s.state << " looks like " << other;
        }
        pictures[s.state] = picture;
    }
}

} // namespace
} // namespace orvane::dashboard

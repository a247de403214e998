// End to end through a real PipeWire session: the host writes pictures into orvane-camera's sink,
// a real PipeWire camera consumer (GStreamer's pipewiresrc) opens the camera node, and the host
// sees the camera in use while the consumer streams.

#include "host/camera/host_camera_system.h"
#include "outputs/process_fixture.h"
#include "platform/camdev/system.h"
#include "platform/surface/surface.h"

#include "tests/support/i420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The node appears once the extension's PipeWire output has registered it (slow under a
// sanitizer).
bool waitForCameraNode(testing::PipeWireSession& session, const std::filesystem::path& listingFile) {
    for (int attempt = 0; attempt < 60; ++attempt) {
        session.run({"pw-cli", "ls", "Node"}, listingFile, 10s);
        std::ifstream listing(listingFile);
        if (std::string(std::istreambuf_iterator<char>(listing), {}).find("orvane-camera") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

// The camera process's sink, once it has published its device (slow under a sanitizer); null
// with `failure` saying why after 20 s.
std::shared_ptr<camera::PictureSink> waitForWriter(camera::HostCameraSystem& host, std::string& failure) {
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        auto made = host.makeSinkWriter(camera::kDeviceUID);
        if (made) {
            return std::move(made).value();
        }
        failure = made.failure();
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string cameraBinary() {
    return std::string(std::getenv("ORVANE_BINARY_DIR")) + "/bin/orvane-camera";
}

TEST(PipeWireBridge, AConsumerOfTheCameraNodeGetsTheHostsPicturesAndMarksTheCameraInUse) {
    testing::TempDir dir;
    testing::PipeWireSession session(dir.path() / "session");
    ASSERT_TRUE(session.start()) << session.logs();

    testing::ChildProcess extension;
    const auto extensionOutput = dir.path() / "orvane-camera.out";
    ASSERT_TRUE(extension.spawn({cameraBinary()}, session.env(), extensionOutput.string()));

    const std::string camdevDir = (session.runtimeDir() / "orvane-camdev").string();
    auto host = std::make_shared<camera::HostCameraSystem>(std::make_shared<camdev::System>(camdevDir));
    std::string failure;
    const auto writer = waitForWriter(*host, failure);
    ASSERT_NE(writer, nullptr) << failure;
    EXPECT_EQ(host->readCameraInUse(camera::kDeviceUID), false) << "nobody streams yet";

    // The host feeds a steady blue picture, as the decoder would.
    const auto blue = test::i420Filled(1280, 720, 1280, test::yuvOf(0x10, 0x20, 0xC0));
    const auto green = test::i420Filled(1280, 720, 1280, test::yuvOf(0x20, 0xC0, 0x10));
    std::vector<std::shared_ptr<surface::Surface>> surfaces;
    for (int i = 0; i < 3; ++i) {
        surfaces.push_back(surface::Surface::create());
        std::memcpy(surfaces.back()->writablePixels(), blue.data(), blue.size());
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> sawInUse{false};
    // Memory the camera process lends once a consumer reads gets green, as the decoder would
    // write into it; the host's own surfaces stay blue.
    std::atomic<int> writtenIntoLent{0};
    std::thread feeder([&] {
        std::set<std::uint64_t> painted;
        for (std::size_t n = 0; !stop; ++n) {
            if (auto lent = writer->lentSurface()) {
                if (painted.insert(lent->id()).second) {
                    std::memcpy(lent->writablePixels(), green.data(), green.size());
                }
                writer->write(lent);
                ++writtenIntoLent;
            } else {
                writer->write(surfaces[n % surfaces.size()]);
            }
            std::this_thread::sleep_for(33ms);
        }
    });
    std::thread watcher([&] {
        auto monitor = std::make_shared<camera::HostCameraSystem>(std::make_shared<camdev::System>(camdevDir));
        while (!stop) {
            if (monitor->readCameraInUse(camera::kDeviceUID) == true) {
                sawInUse = true;
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    // A consumer started before the node is registered would find no target, and one started
    // before the host's pictures reach the camera process may take all its pictures black (on a
    // loaded machine the first ones can take seconds).
    ASSERT_TRUE(waitForCameraNode(session, dir.path() / "nodes.txt")) << session.logs();
    const auto held = [&] {
        return std::any_of(surfaces.begin(), surfaces.end(), [](const auto& s) { return s->externalUses() > 0; });
    };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !held() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(held()) << "the camera process never took a picture from the host";

    const auto raw = dir.path() / "consumed.raw";
    const auto status =
        session.run({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=orvane-camera", "num-buffers=20", "!",
                     "video/x-raw,format=I420,width=1280,height=720", "!", "filesink", "location=" + raw.string()},
                    dir.path() / "gst.out", 60s);
    stop = true;
    feeder.join();
    watcher.join();
    ASSERT_TRUE(status.has_value() && *status == 0) << session.logs();

    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const std::size_t frame = blue.size();
    ASSERT_GE(bytes.size(), frame * 2);
    // The consumer came after the host's pictures: from its first picture on it takes the
    // host's, never black, the very bytes it wrote: I420 all the way.
    const auto isPicture = [&](const std::uint8_t* at, const std::vector<std::uint8_t>& picture) {
        return std::equal(picture.begin(), picture.end(), at);
    };
    for (const std::uint8_t* at : {bytes.data(), bytes.data() + bytes.size() - frame}) {
        EXPECT_TRUE(isPicture(at, blue) || isPicture(at, green))
            << "picture " << (at - bytes.data()) / frame << ": " << int(at[0]) << "," << int(at[frame - 1]);
    }
    // The camera lent the host its memory over the camera-device socket, and what the host wrote
    // there reached the consumer.
    EXPECT_GT(writtenIntoLent.load(), 0) << "the camera process lent the host nothing";
    std::size_t greenPictures = 0;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) {
        greenPictures += isPicture(bytes.data() + at, green) ? 1 : 0;
    }
    EXPECT_GT(greenPictures, 0u) << "no picture written into lent memory reached the consumer";
    EXPECT_TRUE(sawInUse) << "the consumer started the source stream through the bridge";
    EXPECT_TRUE(std::filesystem::file_size(extensionOutput) == 0) << "the extension prints nothing";
}

// The pictures a consumer scales down to keep many of them: I420, 16 x 8.
constexpr std::size_t kSmallLuma = 16 * 8;
constexpr std::size_t kSmall = kSmallLuma * 3 / 2;

// Whether the small picture at `from` shows only `colour` (to within the scaler's rounding).
bool showsOnly(const std::vector<std::uint8_t>& bytes, std::size_t from, const test::YuvSample& colour) {
    for (std::size_t i = 0; i < kSmall; ++i) {
        const int expected = i < kSmallLuma ? colour.y : i < kSmallLuma * 5 / 4 ? colour.u : colour.v;
        if (std::abs(int(bytes[from + i]) - expected) > 1) {
            return false;
        }
    }
    return true;
}

// What a consumer gets is the pump's choice: black before the host's first picture, then the
// host's picture, and black again once it is a second old with nothing newer, however the
// PipeWire node is paced. The consumer scales each picture down, so that a few seconds of them
// are small enough to keep.
TEST(PipeWireBridge, AConsumerGetsBlackThenTheHostsPictureThenBlackOnceItIsTooOld) {
    testing::TempDir dir;
    testing::PipeWireSession session(dir.path() / "session");
    ASSERT_TRUE(session.start()) << session.logs();
    testing::ChildProcess extension;
    const auto extensionOutput = dir.path() / "orvane-camera.out";
    ASSERT_TRUE(extension.spawn({cameraBinary()}, session.env(), extensionOutput.string()));
    const std::string camdevDir = (session.runtimeDir() / "orvane-camdev").string();
    auto host = std::make_shared<camera::HostCameraSystem>(std::make_shared<camdev::System>(camdevDir));
    std::string failure;
    auto writer = waitForWriter(*host, failure);
    ASSERT_NE(writer, nullptr) << failure;
    ASSERT_TRUE(waitForCameraNode(session, dir.path() / "nodes.txt")) << session.logs();

    const auto raw = dir.path() / "consumed.raw";
    testing::ChildProcess consumer(
        {"timeout", "-k", "5", "120", "gst-launch-1.0", "-q", "pipewiresrc", "target-object=orvane-camera", "!",
         "video/x-raw,format=I420,width=1280,height=720,colorimetry=bt601", "!", "videoscale", "!",
         "video/x-raw,width=16,height=8,colorimetry=bt601",
         "!", "filesink", "buffer-mode=unbuffered", "location=" + raw.string()},
        session.env(), (dir.path() / "gst.out").string());
    const test::YuvSample black{16, 128, 128};
    const test::YuvSample blueColour = test::yuvOf(0x10, 0x20, 0xC0);
    std::vector<std::uint8_t> bytes;
    const auto pictures = [&] {
        bytes = readFile(raw);
        return bytes.size() / kSmall;
    };
    // Waits (bounded) until `done` holds for what the consumer has taken so far.
    const auto consumed = [&](const std::function<bool(std::size_t count)>& done) {
        for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(20ms)) {
            if (done(pictures())) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(consumed([](std::size_t count) { return count > 0; })) << session.logs();
    EXPECT_TRUE(showsOnly(bytes, 0, black)) << "before any picture from the host: black at once";

    // One picture, and nothing after it.
    const auto blue = test::i420Filled(1280, 720, 1280, blueColour);
    std::shared_ptr<surface::Surface> surface = surface::Surface::create();
    std::memcpy(surface->writablePixels(), blue.data(), blue.size());
    writer->write(surface);
    const auto blackAfterBlue = [&](std::size_t count) {
        bool blueSeen = false;
        for (std::size_t n = 0; n < count; ++n) {
            blueSeen = blueSeen || showsOnly(bytes, n * kSmall, blueColour);
            if (blueSeen && showsOnly(bytes, n * kSmall, black)) {
                return true;
            }
        }
        return false;
    };
    // For a failure: where the pictures change, by the samples of their first pixel.
    const auto runs = [&] {
        std::string text;
        std::string previous;
        const std::size_t count = pictures();
        for (std::size_t n = 0; n < count; ++n) {
            const std::size_t at = n * kSmall;
            const std::string sample = std::to_string(bytes[at]) + "/" + std::to_string(bytes[at + kSmallLuma]) +
                                       "/" + std::to_string(bytes[at + kSmallLuma * 5 / 4]);
            if (sample != previous) {
                text += " from " + std::to_string(n) + ": " + sample;
                previous = sample;
            }
        }
        return text;
    };
    ASSERT_TRUE(consumed(blackAfterBlue)) << pictures() << " pictures," << runs() << "\n" << session.logs();
    consumer.kill();
    writer.reset();

    // black ... blue ... black: nothing else, the picture for at most a second's worth of ticks.
    std::size_t n = 0;
    const std::size_t count = pictures();
    const auto run = [&](const test::YuvSample& colour) {
        const std::size_t start = n;
        while (n < count && showsOnly(bytes, n * kSmall, colour)) {
            ++n;
        }
        return n - start;
    };
    EXPECT_GE(run(black), 1u);
    const std::size_t shown = run(blueColour);
    EXPECT_GE(shown, 1u);
    EXPECT_LE(shown, 31u) << "the pump gives at most 30 pictures a second";
    EXPECT_GE(run(black), 1u);
    EXPECT_EQ(n, count) << "picture " << n << " of " << count << " is neither black nor the host's:" << runs();
    EXPECT_TRUE(std::filesystem::file_size(extensionOutput) == 0) << "the extension prints nothing";
}

// At login the camera process may start before the desktop's PipeWire, and PipeWire restarts
// on upgrades: either way the camera node must come (back) without restarting orvane-camera.
TEST(PipeWireBridge, TheCameraNodeFollowsTheDaemonWhenItStartsLateAndRestarts) {
    testing::TempDir dir;
    testing::PipeWireSession session(dir.path() / "session");
    testing::ChildProcess extension;
    const auto extensionOutput = dir.path() / "orvane-camera.out";
    ASSERT_TRUE(extension.spawn({cameraBinary()}, session.env(), extensionOutput.string()));
    std::this_thread::sleep_for(500ms); // the first attempt finds no daemon

    ASSERT_TRUE(session.start()) << session.logs();
    ASSERT_TRUE(waitForCameraNode(session, dir.path() / "nodes.txt")) << "late daemon\n" << session.logs();

    session.stop();
    ASSERT_TRUE(session.start()) << session.logs();
    ASSERT_TRUE(waitForCameraNode(session, dir.path() / "nodes.txt")) << "restarted daemon\n" << session.logs();

    // The revived node streams: a consumer gets the pump's pictures (black, no host feeds them).
    const auto raw = dir.path() / "consumed.raw";
    const auto status =
        session.run({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=orvane-camera", "num-buffers=5", "!",
                     "video/x-raw,format=I420,width=1280,height=720", "!", "filesink", "location=" + raw.string()},
                    dir.path() / "gst.out", 60s);
    ASSERT_TRUE(status.has_value() && *status == 0) << session.logs();
    EXPECT_EQ(std::filesystem::file_size(raw), std::uintmax_t{5} * 1280 * 720 * 3 / 2);
    EXPECT_TRUE(extension.running());
    EXPECT_TRUE(std::filesystem::file_size(extensionOutput) == 0) << "the extension prints nothing";
}

} // namespace
} // namespace orvane

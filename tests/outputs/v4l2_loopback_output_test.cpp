// The V4L2 loopback writer's parts that run without the kernel module: the probe, the colour
// conversion (once per picture) and the reader watch. Writing into a real v4l2loopback device
// needs the module loaded, which the test machines cannot do.

#include "extension/outputs/v4l2_loopback_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "extension/outputs/v4l2_readers.h"
#include "extension/outputs/yuyv_converter.h"
#include "tests/outputs/process_fixture.h"

namespace orvane::outputs {
namespace {

using orvane::testing::TempDir;

// The two reasons, in Japanese like the log line and the dashboard note they stand in: no
// device in the folder at all, or none that accepts a writer.
bool saysNoDevice(const std::string& reason, const std::string& folder) {
    // Either text passes, so a caller need not know which of the two a folder's contents lead to.
    // The first must name exactly the folder that was searched.
    return reason == folder + " に仮想ビデオデバイス（v4l2loopback）がありません" ||
           reason == "空いている v4l2loopback の出力デバイスがありません";
}

// Runs the probe and then the whole writer over the same folder, so a refusal by the probe must
// also come out of start() with a reason the user can read.
TEST(V4L2LoopbackProbe, ReportsNotAvailableWithoutALoopbackDevice) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because none of these lambdas captures anything; the
        // folder comes in as the argument.
        void (*prepare)(const std::filesystem::path& dir);
    };
    const Case cases[] =
        {
            {"empty folder", [](const std::filesystem::path&) {}},
            {"regular file", [](const std::filesystem::path& dir) { std::ofstream(dir / "video0") << "x"; }},
            {"character device that is no V4L2 device",
             [](const std::filesystem::path& dir) { std::filesystem::create_symlink("/dev/null", dir / "video3"); }},
            {"names that only look like video devices",
             [](const std::filesystem::path& dir) {
        // Neither name is "video" followed by digits alone: the first has no digit, the second has
        // a letter before it.
        std::filesystem::create_symlink("/dev/null", dir / "video");
        std::filesystem::create_symlink("/dev/null", dir / "videoX1");
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir.path());
        V4L2LoopbackOptions options;
        options.deviceDir = dir.path().string();
        options.virtualDir.clear();

        const LoopbackProbe probe = findLoopbackDevice(options);
        EXPECT_TRUE(probe.devicePath.empty());
        EXPECT_TRUE(saysNoDevice(probe.reason, dir.path().string())) << probe.reason;

        V4L2LoopbackOutput output(options);
        const StartResult started = output.start();
        EXPECT_FALSE(started);
        EXPECT_TRUE(saysNoDevice(started.reason, dir.path().string())) << started.reason;
        // The buffer has the full I420 size, so even a push that did read the picture would stay
        // inside it.
        const std::vector<std::uint8_t> picture(kI420FrameBytes, 0);
        output.push(picture.data(), kLumaRowBytes); // ignored
        EXPECT_FALSE(output.isStreaming());
        // stop() has to cope with a writer that never got a device.
        output.stop();
    }
}

// The probe repeats while no loopback device exists; it must never open a real camera.
TEST(V4L2LoopbackProbe, OpensOnlyVirtualDevices) {
    TempDir dir;
    const auto devices = dir.path() / "dev";
    const auto virtualDevices = dir.path() / "virtual";
    std::filesystem::create_directories(devices);
    // Only video2 has an entry in the virtual folder. video0 exists in the device folder alone,
    // which makes it the real camera here.
    std::filesystem::create_directories(virtualDevices / "video2");
    for (const char* name : {"video0", "video2"})
        std::ofstream(devices / name) << "x";

    // IN_NONBLOCK lets the read loop below end once the queue is empty, instead of waiting for
    // another event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch goes on after the files are written and before the probe runs; added earlier, it
    // would also report the opens made by the ofstreams above.
    ASSERT_GE(::inotify_add_watch(watch, devices.c_str(), IN_OPEN), 0);
    V4L2LoopbackOptions options;
    options.deviceDir = devices.string();
    options.virtualDir = virtualDevices.string();
    // video2 may be opened, but it is a regular file, so the probe still comes back without a
    // device.
    EXPECT_TRUE(findLoopbackDevice(options).devicePath.empty());

    std::vector<std::string> opened;
    // The events are read in place through a cast, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[4096];
    // One read can return several events, so the inner loop walks through all the bytes it
    // delivered.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // An event on the watched folder itself, such as opening it to list its names, has a
            // len of 0. Only events with a name concern a file in it.
            if (event->len > 0)
                opened.emplace_back(event->name);
            // The name takes len bytes, padding included, so the next event starts right behind
            // them.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    // inotify merges identical events that follow each other unread, so this list tells which
    // files were opened, not how often.
    EXPECT_EQ(opened, std::vector<std::string>{"video2"}) << "video0 is a real camera";
}

TEST(V4L2LoopbackProbe, AMissingFolderOrExplicitDeviceIsNotAvailable) {
    V4L2LoopbackOptions missing;
    missing.deviceDir = "/nonexistent/orvane";
    EXPECT_EQ(V4L2LoopbackOutput(missing).start().reason,
              "/nonexistent/orvane に仮想ビデオデバイス（v4l2loopback）がありません");

    V4L2LoopbackOptions notV4l2;
    // /dev/null exists and can be opened, so it must be turned down for what it is, not for being
    // absent.
    notV4l2.devicePath = "/dev/null";
    EXPECT_EQ(findLoopbackDevice(notV4l2).reason, "空いている v4l2loopback の出力デバイスがありません");
}

// The camera's I420 and YUYV are both BT.601 in limited range: the samples go over as they are,
// whatever the source's row padding holds.
TEST(YuyvConverter, CarriesTheSamplesOver) {
    // Red and blue have different u and v, so swapped chroma would show; black and white both sit
    // at the neutral 128.
    const struct {
        const char* name;
        std::uint8_t y, u, v;
    } cases[] = {{"black", 16, 128, 128}, {"white", 235, 128, 128}, {"red", 81, 90, 240}, {"blue", 41, 240, 110}};
    YuyvConverter converter(kFrameWidth, kFrameHeight);
    ASSERT_TRUE(converter.valid());
    // The 48 extra bytes leave padding behind each row, so a converter that took the rows as
    // tightly packed would shear the picture.
    constexpr std::size_t kStride = kLumaRowBytes + 48;
    std::vector<std::uint8_t> out(converter.outputBytes());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xC3 is 195, a value none of the cases uses, so padding read as picture is noticed. The
        // size is one full luma plane plus half as much for the two chroma planes.
        std::vector<std::uint8_t> in(kStride * kFrameHeight * 3 / 2, 0xC3);
        const Frame frame{in.data(), kStride, nullptr, {}};
        for (int y = 0; y < kFrameHeight; ++y) {
            std::fill_n(in.begin() + static_cast<std::ptrdiff_t>(y * kStride), kFrameWidth, c.y);
        }
        for (int y = 0; y < kFrameHeight / 2; ++y) {
            // cb() and cr() give const pointers, but the vector behind them is not const, so
            // writing through the cast is allowed.
            std::fill_n(const_cast<std::uint8_t*>(frame.cb()) + y * frame.chromaStride(), kFrameWidth / 2, c.u);
            std::fill_n(const_cast<std::uint8_t*>(frame.cr()) + y * frame.chromaStride(), kFrameWidth / 2, c.v);
        }
        ASSERT_TRUE(converter.convert(frame, out.data()));
        // YUYV packs two pixels into four bytes: luma, U, luma, V. For red, each group must read
        // 81, 90, 81, 240.
        for (std::size_t i = 0; i < out.size(); i += 4) {
            ASSERT_EQ(out[i], c.y);
            ASSERT_EQ(out[i + 1], c.u);
            ASSERT_EQ(out[i + 2], c.y);
            ASSERT_EQ(out[i + 3], c.v);
        }
    }
}

// A flat colour cannot show a sample that landed in the wrong place, so this picture has a pattern
// that can be worked out for any x and y.
TEST(YuyvConverter, KeepsLumaPerPixelAndChromaPerRowPair) {
    // Luma alternates dark and light by column, and is light in the whole lower half; the chroma
    // of each row pair is that pair's number: every pixel and every row must land where it was.
    YuyvConverter converter(kFrameWidth, kFrameHeight);
    std::vector<std::uint8_t> in(kI420FrameBytes);
    const Frame frame{in.data(), kLumaRowBytes, nullptr, {}};
    for (int y = 0; y < kFrameHeight; ++y) {
        for (int x = 0; x < kFrameWidth; ++x) {
            in[y * kLumaRowBytes + x] = (y >= kFrameHeight / 2 || x % 2 == 1) ? 235 : 16;
        }
    }
    for (int y = 0; y < kFrameHeight / 2; ++y) {
        // Row pair 3 gets 3 here and 252 in the other plane. The two add up to 255, an odd number,
        // so they are never equal and a swap shows in every pair.
        std::fill_n(const_cast<std::uint8_t*>(frame.cb()) + y * frame.chromaStride(), kFrameWidth / 2, y % 200);
        std::fill_n(const_cast<std::uint8_t*>(frame.cr()) + y * frame.chromaStride(), kFrameWidth / 2, 255 - y % 200);
    }
    std::vector<std::uint8_t> out(converter.outputBytes());
    ASSERT_TRUE(converter.convert(frame, out.data()));
    const std::size_t rowBytes = kFrameWidth * 2;
    // Rows 0 and 1 share one chroma row and row 2 starts the next; the two middle rows lie on
    // either side of the change in luma. The columns take in both edges and both halves of a pixel
    // pair.
    for (int y : {0, 1, 2, kFrameHeight / 2 - 1, kFrameHeight / 2, kFrameHeight - 1}) {
        for (int x : {0, 1, 2, 3, 640, 641, kFrameWidth - 2, kFrameWidth - 1}) {
            const auto* pixel = out.data() + y * rowBytes + x * 2;
            EXPECT_EQ(pixel[0], (y >= kFrameHeight / 2 || x % 2 == 1) ? 235 : 16) << "x " << x << " y " << y;
            // The second byte of a pixel is U at an even x and V at an odd one: pixel 3 of row 2
            // must hold 255 - 1 = 254.
            EXPECT_EQ(pixel[1], x % 2 == 0 ? (y / 2) % 200 : 255 - (y / 2) % 200) << "x " << x << " y " << y;
        }
    }
}

// The pump gives the V4L2 writer the same picture on every tick while the sender is quiet (black,
// while nobody sends): the writer converts it once and writes it as it is after that. A new
// picture, or one without a serial, is converted.
TEST(YuyvPicture, ConvertsAPictureOnceHoweverOftenItIsShown) {
    const auto frameOf = [](std::uint8_t luma, std::uint64_t serial) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(kI420FrameBytes, 128);
        std::fill_n(bytes->begin(), kLumaRowBytes * kFrameHeight, luma);
        // The frame takes the shared pointer along with the raw one, so the pixels outlive this
        // lambda.
        return Frame{bytes->data(), kLumaRowBytes, bytes, {}, serial};
    };
    const Frame black = frameOf(16, 1);
    const Frame picture = frameOf(81, 2);
    // Serial 0 stands for no serial: two showings cannot be known to be the same picture, so each
    // one is converted.
    const Frame unnamed = frameOf(235, 0);
    struct Case {
        const char* name;
        std::vector<const Frame*> shown;
        std::uint64_t conversions;
    };
    // Only the latest picture is kept: black, picture, black costs three conversions, although
    // black was converted before.
    const Case cases[] = {
        {"black on every tick", {&black, &black, &black, &black}, 1},
        {"a picture, then black again and again", {&picture, &picture, &black, &black}, 2},
        {"back to a picture shown before", {&black, &picture, &black}, 3},
        {"pictures without a serial", {&unnamed, &unnamed, &unnamed}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YuyvPicture yuyv(kFrameWidth, kFrameHeight);
        EXPECT_FALSE(yuyv.holdsPicture());
        for (const Frame* frame : c.shown) {
            ASSERT_TRUE(yuyv.show(*frame));
            ASSERT_TRUE(yuyv.holdsPicture());
            const auto bytes = yuyv.bytes();
            ASSERT_EQ(bytes.size(), std::size_t{kFrameWidth} * 2 * kFrameHeight);
            // The first byte and the last but one are the luma of the first and the last pixel.
            // The three frames differ in luma alone, so these bytes tell them apart.
            EXPECT_EQ(bytes[0], frame->i420[0]) << "shows the picture given last";
            EXPECT_EQ(bytes[bytes.size() - 2], frame->i420[0]);
        }
        EXPECT_EQ(yuyv.conversions(), c.conversions);
    }

    // A writer that starts again has lost what its device showed: the same picture is converted
    // again for it.
    YuyvPicture yuyv(kFrameWidth, kFrameHeight);
    ASSERT_TRUE(yuyv.show(black));
    // forget() drops the picture but not the count, which therefore reaches 2 below.
    yuyv.forget();
    EXPECT_FALSE(yuyv.holdsPicture());
    ASSERT_TRUE(yuyv.show(black));
    EXPECT_EQ(yuyv.conversions(), 2u);
}

// A process that holds `path` open on descriptor 3 until it is killed.
class Holder {
public:
    explicit Holder(const std::string& path) {
        // With -c the path arrives as $0, so it needs no escaping inside the script. The last exec
        // replaces the shell, so pid_ is the very process that has descriptor 3 open and killing
        // it closes the file.
        const std::string script = "exec 3<\"$0\"; exec sleep 60";
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), path.c_str(), nullptr};
        // After a failed spawn the content of pid_ is unspecified, so it goes back to -1 and end()
        // leaves it alone.
        if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            pid_ = -1;
    }
    ~Holder() { end(); }
    void end() {
        // Makes a second call harmless, as when a test ends the reader and the destructor follows.
        // It also keeps -1 away from kill(), where it would address every process this user may
        // signal.
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The child has been reaped, so its number may soon belong to another process.
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Polls every 5 ms for about ten seconds. The condition is tested before the deadline, so one that
// already holds returns without a sleep.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(V4L2Readers, FindsOtherProcessesHoldingTheDeviceButNeverTheWriter) {
    TempDir dir;
    const std::string device = (dir.path() / "video1").string();
    // This path begins with the whole path of video1, so a match by prefix would take its holder
    // for a reader.
    const std::string lookalike = (dir.path() / "video10").string();
    std::ofstream(device) << "x";
    std::ofstream(lookalike) << "x";
    const HolderQuery query{device, ::getpid(), ::getuid(), "/proc"};

    // The writer itself holds the device: it is no reader.
    const int own = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    EXPECT_TRUE(findDeviceHolders(query).empty());

    Holder other(lookalike);
    Holder reader(device);
    ASSERT_GT(reader.pid(), 0);
    // The shell opens the file some time after the spawn returns, so the scan is repeated until
    // the reader shows up.
    ASSERT_TRUE(eventually([&] { return findDeviceHolders(query) == std::vector<pid_t>{reader.pid()}; }));

    // The list mixes the reader with the lookalike's holder and this process, to show that the
    // recheck applies the same rules as the full scan.
    const std::vector<pid_t> known{other.pid(), reader.pid(), ::getpid()};
    EXPECT_EQ(findDeviceHolders(query, known), std::vector<pid_t>{reader.pid()}) << "the quick recheck agrees";

    HolderQuery otherUser = query;
    otherUser.uid = ::getuid() + 1;
    EXPECT_TRUE(findDeviceHolders(otherUser).empty()) << "only the user's own processes are readers";

    // end() waits until the process is gone, so its descriptor is closed and the next scan needs
    // no polling.
    reader.end();
    EXPECT_TRUE(findDeviceHolders(query).empty());
    EXPECT_TRUE(findDeviceHolders(query, known).empty());
    ::close(own);

    HolderQuery noProc = query;
    noProc.procDir = (dir.path() / "missing").string();
    EXPECT_TRUE(findDeviceHolders(noProc).empty());
}

TEST(V4L2Readers, ABriefOpenNeverCountsAndAClosedReaderIsLetGoAtOnce) {
    using Clock = ReaderDebounce::Clock;
    using std::chrono::milliseconds;
    // holders is the complete list seen at that moment, not a change to the one before; reading is
    // what update() must answer.
    struct Scan {
        int atMs;
        std::vector<pid_t> holders;
        bool reading;
    };
    struct Case {
        const char* name;
        std::vector<Scan> scans;
    };
    // A pid counts once it has been held for 1000 ms: 999 is too early, 1000 is enough. In the
    // takeover, 9 appears at 1500, so the answer drops when 7 leaves at 1600 and returns at 2500.
    // Each pid has its own clock, so 7, 8 and 9 in turn never add up.
    const Case cases[] = {
        {"a device list: open for 300 ms", {{0, {}, false}, {100, {7}, false}, {400, {}, false}, {2000, {}, false}}},
        {"a reader that stays", {{0, {7}, false}, {999, {7}, false}, {1000, {7}, true}, {5000, {7}, true}}},
        {"a reader closes", {{0, {7}, false}, {1200, {7}, true}, {1250, {}, false}}},
        {"a second reader takes over before it counts",
         {{0, {7}, false}, {1000, {7}, true}, {1500, {7, 9}, true}, {1600, {9}, false}, {2500, {9}, true}}},
        {"enumerations back to back do not add up",
         {{0, {7}, false}, {500, {}, false}, {600, {8}, false}, {1100, {}, false}, {1200, {9}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderDebounce debounce(milliseconds(1000));
        // The times are computed from one starting point and handed in, so the test never sleeps.
        const auto start = Clock::now();
        for (const Scan& scan : c.scans) {
            EXPECT_EQ(debounce.update(start + milliseconds(scan.atMs), scan.holders), scan.reading)
                << "at " << scan.atMs;
            // anyHolder() follows the latest list at once, without the delay that update()
            // applies.
            EXPECT_EQ(debounce.anyHolder(), !scan.holders.empty());
        }
    }

    ReaderDebounce debounce(milliseconds(1000));
    const auto start = Clock::now();
    // time_point::max() means that no holder is waiting to count.
    EXPECT_EQ(debounce.nextPromotion(), Clock::time_point::max());
    debounce.update(start, {4});
    debounce.update(start + milliseconds(300), {4, 5});
    // 4 is due at 1000 ms and 5 at 1300 ms, so the earlier time is reported.
    EXPECT_EQ(debounce.nextPromotion(), start + milliseconds(1000)) << "the oldest holder counts first";
}

} // namespace
} // namespace orvane::outputs

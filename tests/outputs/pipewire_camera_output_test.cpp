// The PipeWire camera node against a real daemon and a real consumer (GStreamer's pipewiresrc).

#include "extension/outputs/pipewire_camera_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "tests/outputs/process_fixture.h"
#include "tests/support/i420.h"

namespace orvane::outputs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::PipeWireSession;
using orvane::testing::TempDir;

using Colour = test::YuvSample;

// The bytes of one picture in a consumer's format.
std::size_t frameBytes(const std::string& format) {
    return format == "I420" || format == "NV12" ? kI420FrameBytes : kBgraFrameBytes;
}

// Whether a picture in `format` shows `colour` everywhere: the camera's samples exactly in the YUV
// formats, the colour an app computes from them (to within rounding) in RGB.
bool showsOnly(const std::uint8_t* frame, const std::string& format, const Colour& colour) {
    const std::size_t luma = kLumaRowBytes * kFrameHeight;
    if (format == "I420" || format == "NV12") {
        if (std::count(frame, frame + luma, colour.y) != static_cast<std::ptrdiff_t>(luma))
            return false;
        for (std::size_t i = 0; i < luma / 2; ++i) {
            const int expected = format == "NV12" ? (i % 2 == 0 ? colour.u : colour.v)
                                                  : (i < luma / 4 ? colour.u : colour.v);
            if (frame[luma + i] != expected)
                return false;
        }
        return true;
    }
    const auto rgb = test::rgbOf(colour);
    for (std::size_t i = 0; i < kBgraFrameBytes; i += 4) {
        if (std::abs(frame[i] - rgb.b) > 2 || std::abs(frame[i + 1] - rgb.g) > 2 || std::abs(frame[i + 2] - rgb.r) > 2 ||
            (format == "BGRA" && frame[i + 3] != 0xFF))
            return false;
    }
    return true;
}

// Streaming reports, recorded in order, with a bounded wait for the next expected value.
class StreamingLog {
public:
    FrameOutput::StreamingHandler handler() {
        return [this](bool streaming) {
            std::lock_guard lock(mutex_);
            values_.push_back(streaming);
            changed_.notify_all();
        };
    }
    bool waitFor(bool value, std::chrono::seconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !values_.empty() && values_.back() == value; });
    }
    std::vector<bool> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> values_;
};

// A picture of one colour as the pump gives it: `serial` names it, and the pump gives the same
// picture with the same serial on every tick until a new one comes. Zero: a new picture each time
// it is pushed.
FrameRef pictureOf(const Colour& colour, std::uint64_t serial = 0) {
    const auto picture = test::i420Filled(kFrameWidth, kFrameHeight, kLumaRowBytes, colour);
    const FrameRef copy = copyFrame(picture.data(), kLumaRowBytes);
    return std::make_shared<const Frame>(Frame{copy->i420, copy->stride, copy, {}, serial});
}

// Pushes pictures at the pump's rate from its own thread, like the extension's timer does: the
// pixels of `colours` (rows padded, the padding filled with junk, so a stride mistake shows in
// the pixels), or the very frames given, in turn. The first is pushed before the constructor
// returns, while no consumer reads yet: it is not shown.
class Pusher {
public:
    Pusher(FrameOutput& output, const std::vector<Colour>& colours) : output_(output) {
        for (const Colour& colour : colours) {
            pictures_.push_back(test::i420Filled(kFrameWidth, kFrameHeight, kStride, colour, 0x5A));
        }
        pushOne(0);
        thread_ = std::thread([this] { run(); });
    }
    Pusher(FrameOutput& output, std::vector<FrameRef> frames) : output_(output), frames_(std::move(frames)) {
        pushOne(0);
        thread_ = std::thread([this] { run(); });
    }
    ~Pusher() {
        stop_ = true;
        thread_.join();
    }

private:
    static constexpr std::size_t kStride = kLumaRowBytes + 64;

    void pushOne(std::size_t n) {
        if (frames_.empty()) {
            output_.push(pictures_[n % pictures_.size()].data(), kStride);
        } else {
            output_.push(frames_[n % frames_.size()]);
        }
    }
    void run() {
        for (std::size_t n = 1; !stop_; ++n) {
            std::this_thread::sleep_for(33ms);
            pushOne(n);
        }
    }

    FrameOutput& output_;
    std::vector<std::vector<std::uint8_t>> pictures_;
    std::vector<FrameRef> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return {};
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

PipeWireCameraOptions optionsFor(const PipeWireSession& session, const std::string& nodeName) {
    PipeWireCameraOptions options;
    options.nodeName = nodeName;
    options.remote = session.socketPath();
    return options;
}

class PipeWireCameraOutputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        session_ = new PipeWireSession(dir_->path() / "session");
        sessionUp_ = session_->start();
    }
    static void TearDownTestSuite() {
        delete session_; // kills the daemon, WirePlumber and the bus
        delete dir_;
        session_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(sessionUp_) << "no PipeWire session:\n" << session_->logs(); }

    // Runs gst-launch as a camera consumer that takes `buffers` pictures of `format` into a file.
    std::vector<std::uint8_t> consume(const std::string& target, const std::string& format, int buffers) {
        const auto raw = dir_->path() / ("consumed-" + format + ".raw");
        const auto status = session_->run({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + target,
                                           "num-buffers=" + std::to_string(buffers), "!",
                                           "video/x-raw,format=" + format + ",width=1280,height=720", "!", "filesink",
                                           "location=" + raw.string()},
                                          dir_->path() / "gst.out", 60s);
        EXPECT_TRUE(status.has_value()) << "the consumer did not finish";
        if (status) {
            EXPECT_EQ(*status, 0) << "gst-launch failed";
        }
        return readFile(raw);
    }

    static TempDir* dir_;
    static PipeWireSession* session_;
    static bool sessionUp_;
};

TempDir* PipeWireCameraOutputTest::dir_ = nullptr;
PipeWireSession* PipeWireCameraOutputTest::session_ = nullptr;
bool PipeWireCameraOutputTest::sessionUp_ = false;

TEST_F(PipeWireCameraOutputTest, PublishesTheCameraNodeWithItsIdentity) {
    PipeWireCameraOutput output(optionsFor(*session_, "orvane-camera-identity"));
    const StartResult started = output.start();
    ASSERT_TRUE(started) << started.reason;
    EXPECT_TRUE(output.isConnected());
    EXPECT_FALSE(output.isStreaming()) << "no consumer yet";

    const auto dump = dir_->path() / "pw-dump.json";
    ASSERT_EQ(session_->run({"pw-dump"}, dump, 30s), 0);
    const auto objects = nlohmann::json::parse(readFile(dump));
    const nlohmann::json* node = nullptr;
    for (const auto& object : objects) {
        if (object.value("id", 0u) == output.nodeId())
            node = &object;
    }
    ASSERT_NE(node, nullptr) << "node " << output.nodeId() << " not in pw-dump";
    const auto& props = (*node)["info"]["props"];
    EXPECT_EQ(props.value("media.class", ""), "Video/Source");
    EXPECT_EQ(props.value("media.role", ""), "Camera");
    EXPECT_EQ(props.value("node.description", ""), "Orvane (iPad)");
    EXPECT_EQ(props.value("node.name", ""), "orvane-camera-identity");

    // One plain format per param, the camera's own YUV first: browsers skip a camera whose format
    // is a choice list, and rank I420 first.
    const auto& formats = (*node)["info"]["params"]["EnumFormat"];
    ASSERT_EQ(formats.size(), 4u) << formats.dump();
    const char* expected[] = {"I420", "NV12", "BGRA", "BGRx"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(formats[i].dump());
        ASSERT_TRUE(formats[i]["format"].is_string());
        EXPECT_EQ(formats[i]["format"], expected[i]);
        EXPECT_EQ(formats[i]["size"], (nlohmann::json{{"width", 1280}, {"height", 720}}));
        EXPECT_EQ(formats[i]["framerate"], (nlohmann::json{{"num", 30}, {"denom", 1}}));
    }

    output.stop();
    EXPECT_FALSE(output.isConnected());
}

// A consumer gets whole 1280 x 720 pictures in whichever offered format it asks for: the pushed
// samples themselves in I420, rearranged in NV12, and converted (BT.601, limited range) in BGRA
// and BGRx; the node reports streaming only while the consumer reads.
TEST_F(PipeWireCameraOutputTest, ConsumerReceivesThePushedPicturesWhileStreaming) {
    struct Case {
        std::string format;
        std::vector<Colour> colours;
    };
    const Case cases[] = {
        {"I420", {test::yuvOf(240, 128, 16)}},
        {"NV12", {test::yuvOf(51, 102, 153)}},
        {"BGRA", {test::yuvOf(200, 60, 40)}},
        {"BGRx", {test::yuvOf(40, 180, 70)}},
        // Alternating colours: a picture torn between two pushes would mix them.
        {"I420", {test::yuvOf(0, 0, 255), test::yuvOf(255, 0, 0)}},
        {"BGRA", {test::yuvOf(0, 0, 255), test::yuvOf(255, 0, 0)}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index) + " " + c.format);
        const std::string name = "orvane-camera-consume-" + std::to_string(index++);
        PipeWireCameraOutput output(optionsFor(*session_, name));
        StreamingLog log;
        output.setStreamingHandler(log.handler());
        const StartResult started = output.start();
        ASSERT_TRUE(started) << started.reason;

        std::vector<std::uint8_t> bytes;
        {
            Pusher pusher(output, c.colours);
            bytes = consume(name, c.format, 6);
        }
        EXPECT_TRUE(log.waitFor(false)) << "streaming did not end after the consumer left";
        const auto values = log.values();
        ASSERT_FALSE(values.empty());
        EXPECT_TRUE(values.front()) << "first report must be streaming";
        EXPECT_FALSE(output.isStreaming());
        EXPECT_GE(output.framesSent(), 6u);

        const std::size_t size = frameBytes(c.format);
        ASSERT_EQ(bytes.size(), 6 * size) << session_->logs();
        for (std::size_t frame = 0; frame < 6; ++frame) {
            const std::uint8_t* base = bytes.data() + frame * size;
            const bool known = std::any_of(c.colours.begin(), c.colours.end(),
                                           [&](const Colour& colour) { return showsOnly(base, c.format, colour); });
            EXPECT_TRUE(known) << "frame " << frame << " has pixels of another picture or junk; first bytes "
                               << int(base[0]) << " " << int(base[1]) << " " << int(base[2]);
        }
    }
}

TEST_F(PipeWireCameraOutputTest, ConsumerCanComeBackAfterLeaving) {
    const std::string name = "orvane-camera-again";
    PipeWireCameraOutput output(optionsFor(*session_, name));
    StreamingLog log;
    output.setStreamingHandler(log.handler());
    ASSERT_TRUE(output.start());
    Pusher pusher(output, {test::yuvOf(1, 2, 3)});
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(consume(name, round == 0 ? "I420" : "BGRA", 3).size(), 3 * frameBytes(round == 0 ? "I420" : "BGRA"))
            << "round " << round;
        EXPECT_TRUE(log.waitFor(false)) << "round " << round;
    }
    EXPECT_EQ(log.values(), (std::vector<bool>{true, false, true, false}));
}

// The node has no picture of its own: a consumer gets what is pushed while it reads, never one
// pushed before it came (the pump gives a consumer its own choice from its first tick on).
TEST_F(PipeWireCameraOutputTest, AConsumerGetsOnlyWhatIsPushedWhileItReads) {
    const std::string name = "orvane-camera-only-pushed";
    PipeWireCameraOutput output(optionsFor(*session_, name));
    StreamingLog log;
    output.setStreamingHandler(log.handler());
    ASSERT_TRUE(output.start());

    const Colour first = test::yuvOf(0x60, 0x40, 0x20);
    const Colour second = test::yuvOf(0x33, 0x66, 0xCC);
    const Colour newest = test::yuvOf(0x77, 0xEE, 0x11);
    struct Round {
        std::vector<Colour> pushedBefore; // while no consumer reads
        std::string format;
        Colour pushedWhileReading;
    };
    const Round rounds[] = {
        {{first}, "I420", second},
        {{}, "BGRx", newest}, // what the previous consumer got is gone with it
        {{second, first}, "NV12", newest},
    };
    int index = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE("round " + std::to_string(index++));
        for (const Colour& colour : round.pushedBefore) {
            output.push(pictureOf(colour));
        }
        std::vector<std::uint8_t> bytes;
        {
            Pusher pusher(output, std::vector<FrameRef>{pictureOf(round.pushedWhileReading)});
            bytes = consume(name, round.format, 3);
        }
        const std::size_t size = frameBytes(round.format);
        ASSERT_EQ(bytes.size(), 3 * size) << session_->logs();
        for (std::size_t frame = 0; frame < 3; ++frame) {
            EXPECT_TRUE(showsOnly(bytes.data() + frame * size, round.format, round.pushedWhileReading))
                << "frame " << frame << ": first bytes " << int(bytes[frame * size]) << ","
                << int(bytes[frame * size + 1]) << "," << int(bytes[frame * size + 2]);
        }
        ASSERT_TRUE(log.waitFor(false)) << "streaming did not end after the consumer left";
    }
}

// While the sender is quiet the pump gives the same picture on every tick, black included while
// nobody sends: a buffer of ours that holds it already goes to the consumer as it is, so it is
// written once per buffer (a consumer has at most 8), not once per cycle. A picture that is new
// each time is written each time.
TEST_F(PipeWireCameraOutputTest, APictureGivenAgainIsWrittenOncePerBufferNotOncePerCycle) {
    constexpr int kPictures = 45;
    constexpr std::uint64_t kMostBuffers = 8;
    struct Case {
        std::string format;
        bool givenAgain;
    };
    const Case cases[] = {{"I420", true}, {"NV12", true}, {"BGRA", true}, {"I420", false}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + (c.givenAgain ? ", the same picture" : ", new pictures"));
        const std::string name = "orvane-camera-again-" + std::to_string(index++);
        PipeWireCameraOutput output(optionsFor(*session_, name));
        StreamingLog log;
        output.setStreamingHandler(log.handler());
        ASSERT_TRUE(output.start());
        const Colour black{16, 128, 128};
        std::vector<std::uint8_t> bytes;
        {
            Pusher pusher(output, std::vector<FrameRef>{pictureOf(black, c.givenAgain ? 7 : 0)});
            bytes = consume(name, c.format, kPictures);
        }
        ASSERT_TRUE(log.waitFor(false));
        const std::size_t size = frameBytes(c.format);
        ASSERT_EQ(bytes.size(), kPictures * size) << session_->logs();
        for (int frame = 0; frame < kPictures; ++frame) {
            EXPECT_TRUE(showsOnly(bytes.data() + frame * size, c.format, black)) << "frame " << frame;
        }
        const auto sent = output.framesSent();
        const auto copied = output.framesCopied();
        EXPECT_GE(sent, std::uint64_t{kPictures});
        if (c.givenAgain) {
            EXPECT_LE(copied, kMostBuffers) << sent << " pictures sent";
        } else {
            EXPECT_EQ(copied, sent);
        }
    }
}

// What the host does with the buffers the output lends: it writes a picture into one whose last
// frame the output no longer holds, and pushes a frame of that memory. Each picture has its own
// colour; a buffer written while a consumer still read it would show as a torn picture.
class LendingWriter {
public:
    explicit LendingWriter(PipeWireCameraOutput& output) : output_(output) {
        output_.setLendingHandler([this](LendableMemory memory) {
            std::lock_guard lock(mutex_);
            lent_ = std::move(memory);
            ++reports_;
            changed_.notify_all();
        });
    }
    ~LendingWriter() { stop(); }

    bool waitForLent(bool some, std::chrono::seconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return reports_ > 0 && lent_.empty() != some; });
    }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t pushed() const { return pushed_; }
    int reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    static Colour colourOf(std::uint64_t n) {
        return {static_cast<int>(16 + n * 37 % 200), static_cast<int>(255 - n * 11 % 200), 0x80};
    }

private:
    // A lent buffer as the writer maps it; a frame of it keeps the mapping.
    struct Mapped {
        MemoryIdentity identity;
        std::uint8_t* pixels = nullptr;
        std::atomic<bool> held{false};
        ~Mapped() {
            if (pixels)
                ::munmap(pixels, kI420FrameBytes);
        }
    };

    // Maps what was lent since the last look: the output lends its buffers one by one as the
    // consumer's arrive.
    void mapNewlyLent(std::map<std::uint64_t, std::shared_ptr<Mapped>>& mapped) {
        std::lock_guard lock(mutex_);
        for (const auto& [key, memory] : lent_) {
            if (mapped.count(key) != 0)
                continue;
            auto m = std::make_shared<Mapped>();
            m->identity = identifyMemory(memory->fd());
            void* p = ::mmap(nullptr, kI420FrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory->fd(), 0);
            ASSERT_NE(p, MAP_FAILED);
            m->pixels = static_cast<std::uint8_t*>(p);
            mapped.emplace(key, std::move(m));
        }
    }

    void run() {
        std::map<std::uint64_t, std::shared_ptr<Mapped>> mapped;
        for (std::uint64_t n = 1; !stop_; ++n) {
            std::this_thread::sleep_for(33ms);
            mapNewlyLent(mapped);
            const auto free = std::find_if(mapped.begin(), mapped.end(), [](const auto& m) { return !m.second->held; });
            if (free == mapped.end())
                continue;
            const auto& target = free->second;
            const auto picture = test::i420Filled(kFrameWidth, kFrameHeight, kLumaRowBytes, colourOf(n));
            std::memcpy(target->pixels, picture.data(), kI420FrameBytes);
            target->held = true;
            std::shared_ptr<const void> keepAlive(nullptr, [m = target](const void*) { m->held = false; });
            output_.push(std::make_shared<const Frame>(
                Frame{target->pixels, kLumaRowBytes, std::move(keepAlive), target->identity}));
            ++pushed_;
        }
    }

    PipeWireCameraOutput& output_;
    std::mutex mutex_;
    std::condition_variable changed_;
    LendableMemory lent_;
    int reports_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> pushed_{0};
    std::thread thread_;
};

// The buffers an I420 consumer reads are memory the output lends; a picture written there
// reaches the consumer as it is, with no copy in between, whole, and the memory is taken back
// when the consumer leaves. A consumer of RGB gets pictures made for it alone: nothing is lent.
TEST_F(PipeWireCameraOutputTest, PicturesInLentBuffersReachTheConsumerWithoutACopy) {
    const std::string name = "orvane-camera-lent";
    PipeWireCameraOutput output(optionsFor(*session_, name));
    StreamingLog log;
    output.setStreamingHandler(log.handler());
    LendingWriter writer(output);
    ASSERT_TRUE(output.start());

    {
        Pusher pusher(output, {test::yuvOf(10, 20, 30)});
        EXPECT_EQ(consume(name, "BGRA", 3).size(), 3 * kBgraFrameBytes);
    }
    EXPECT_TRUE(log.waitFor(false));
    EXPECT_EQ(writer.reports(), 0) << "buffers of RGB were lent for YUV pictures";

    std::vector<std::uint8_t> bytes;
    const auto copiedBefore = output.framesCopied();
    std::thread consumer([&] { bytes = consume(name, "I420", 20); });
    ASSERT_TRUE(writer.waitForLent(true)) << "nothing lent once a consumer came";
    writer.start();
    consumer.join();
    EXPECT_TRUE(log.waitFor(false));
    writer.stop();
    EXPECT_TRUE(writer.waitForLent(false)) << "the buffers were not taken back when the consumer left";

    EXPECT_GE(writer.pushed(), 19u);
    EXPECT_EQ(output.framesCopied() - copiedBefore, 0u) << "a picture in a lent buffer was copied";
    ASSERT_EQ(bytes.size(), 20 * kI420FrameBytes) << session_->logs();
    std::size_t torn = 0;
    for (std::size_t frame = 0; frame < 20; ++frame) {
        const std::uint8_t* base = bytes.data() + frame * kI420FrameBytes;
        const Colour first{base[0], base[kLumaRowBytes * kFrameHeight], base[kI420FrameBytes - 1]};
        if (!showsOnly(base, "I420", first)) {
            ++torn;
        }
    }
    EXPECT_EQ(torn, 0u) << "pictures mixed from two writes: a lent buffer was written while a consumer read it";
}

TEST(PipeWireCameraOutputAlone, StartFailsCleanlyWithoutDaemon) {
    TempDir dir;
    PipeWireCameraOptions options;
    options.remote = (dir.path() / "pipewire-0").string();
    PipeWireCameraOutput output(options);
    StreamingLog log;
    output.setStreamingHandler(log.handler());

    const StartResult started = output.start();
    EXPECT_FALSE(started);
    EXPECT_EQ(started.reason.rfind("PipeWireのデーモンにつながりません（", 0), 0u) << started.reason;
    EXPECT_FALSE(output.isConnected());

    const std::vector<std::uint8_t> picture(kI420FrameBytes, 0x80);
    output.push(picture.data(), kLumaRowBytes); // ignored, no crash
    output.stop();
    EXPECT_FALSE(output.start()) << "a second attempt fails the same way";
    EXPECT_TRUE(log.values().empty());
}

// The daemon dies under a streaming node: the output says so once, keeps the process alive,
// accepts pushes, and reconnects with stop() and start() when a daemon is back.
TEST(PipeWireCameraOutputAlone, SurvivesTheDaemonGoingAway) {
    TempDir dir;
    auto session = std::make_unique<PipeWireSession>(dir.path() / "session");
    ASSERT_TRUE(session->start()) << session->logs();

    PipeWireCameraOutput output(optionsFor(*session, "orvane-camera-gone"));
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> reasons;
    output.setDisconnectedHandler([&](const std::string& reason) {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
        cv.notify_all();
    });
    ASSERT_TRUE(output.start());

    session->stop();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 15s, [&] { return !reasons.empty(); })) << "no disconnect report";
    }
    EXPECT_FALSE(output.isConnected());
    EXPECT_FALSE(output.isStreaming());
    const std::vector<std::uint8_t> picture(kI420FrameBytes, 0x40);
    output.push(picture.data(), kLumaRowBytes);

    output.stop();
    EXPECT_FALSE(output.start()) << "no daemon yet";
    session = std::make_unique<PipeWireSession>(dir.path() / "session");
    ASSERT_TRUE(session->start()) << session->logs();
    const StartResult again = output.start();
    EXPECT_TRUE(again) << again.reason;
    EXPECT_TRUE(output.isConnected());
    output.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(reasons.size(), 1u);
}

} // namespace
} // namespace orvane::outputs

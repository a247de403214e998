// The receiver's side of the decoder seam, with a scripted decoder behind the factory: outcomes
// that FFmpeg cannot be made to give on demand (a decoder that cannot be created for a valid
// format, success without a picture, chosen failure statuses) and what the receiver makes of
// them in its log and its routing. The real decoder's behaviour is tested with x264 streams in
// tests/video.

#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/surface/surface.h"
#include "platform/video/format_description.h"
#include "support/fake_camera.h"
#include "support/memory_log.h"
#include "support/receiver_probe.h"
#include "support/temp_dir.h"
#include "platform/defaults/json_file_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 64 x 64 high-profile stream's sets; a second picture set makes a different format.
const Bytes kSps = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xb6, 0x21, 0x36, 0x02, 0x20, 0x00,
                    0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x07, 0x81, 0xe2, 0x44, 0xdc};
const Bytes kPps = {0x68, 0xea, 0xc3, 0xcb, 0x22, 0xc0};

struct Outcome {
    int status;
    bool picture;
    bool noFreeSurface = false;
};

// What the scripted decoders are told to do, and what they were given.
struct Script {
    std::deque<int> creations;    // status of each creation, in turn; 0 when the list is empty
    std::deque<Outcome> outcomes; // result of each decode, in turn; a picture when the list is empty
    std::vector<Bytes> decoded;   // every access unit handed to any decoder
    int created = 0;
    std::optional<video::FramingMode> framing; // the last mode any decoder was given
    surface::SurfacePool pool{4};
};

class ScriptedDecoder final : public video::Decoder {
public:
    explicit ScriptedDecoder(Script& script) : script_(script) {}

    Result decode(std::span<const std::uint8_t> accessUnit, const TargetSource& preferred = {}) override {
        script_.decoded.emplace_back(accessUnit.begin(), accessUnit.end());
        Outcome outcome{0, true};
        if (!script_.outcomes.empty()) {
            outcome = script_.outcomes.front();
            script_.outcomes.pop_front();
        }
        std::shared_ptr<surface::Surface> target;
        if (outcome.picture) {
            target = preferred ? preferred() : nullptr;
            if (!target) {
                target = script_.pool.acquire();
            }
        }
        Result result{outcome.status, std::move(target)};
        result.noFreeSurface = outcome.noFreeSurface;
        return result;
    }

    void setFramingMode(video::FramingMode mode) override { script_.framing = mode; }

private:
    Script& script_;
};

using test::RecordingSink;

class ReceiverDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        ReceiverServices services;
        services.main = main;
        services.queue = queue;
        services.absoluteTime = [] { return 1000.0; };
        services.log = log.sink();
        services.decoderFactory = [this](const video::FormatDescription&) -> video::Decoder::Creation {
            ++script.created;
            int status = 0;
            if (!script.creations.empty()) {
                status = script.creations.front();
                script.creations.pop_front();
            }
            if (status != 0) {
                return {status, nullptr};
            }
            return {0, std::make_unique<ScriptedDecoder>(script)};
        };
        receiver = std::make_shared<Receiver>(std::move(services));
        // A sink that already exists: routing needs no camera system and logs nothing.
        queue->run([&] { test::ReceiverProbe::queueState(*receiver).sink = sink; });
        log.mark();
    }

    void TearDown() override {
        queue->drain();
        main->drain();
    }

    void sendParams(const std::vector<Bytes>& sets) {
        queue->run([&] { test::ReceiverProbe::parameterSets(*receiver, sets); });
    }

    void sendFrame(const Bytes& unit) {
        queue->run([&] { test::ReceiverProbe::picture(*receiver, unit, true); });
    }

    std::shared_ptr<dispatch::ManualExecutor> main = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::ManualExecutor> queue = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    Script script;
    std::shared_ptr<Receiver> receiver;
    test::MemoryLog log;
};

TEST_F(ReceiverDecoder, AFailedCreationIsLoggedWithItsStatusAndPicturesWaitForAnotherFormat) {
    script.creations = {-12};
    sendParams({kSps, kPps});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"復号の準備 64x64 status=-12"});
    queue->run([&] { EXPECT_FALSE(test::ReceiverProbe::queueState(*receiver).stream->decoder()); });

    // Without a decoder pictures are dropped silently, and the same sets do not try again.
    sendFrame({0, 0, 0, 1, 0x65});
    sendParams({kSps, kPps});
    EXPECT_EQ(script.created, 1);
    EXPECT_TRUE(script.decoded.empty());
    EXPECT_EQ(log.messages().size(), 1U);

    // Different sets do, and pictures flow again.
    sendParams({kSps, kPps, kPps});
    EXPECT_EQ(script.created, 2);
    sendFrame({0, 0, 0, 1, 0x65});
    EXPECT_EQ(sink->pictures.size(), 1U);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"復号の準備 64x64 status=-12", "復号の準備 64x64 status=0"}));
}

TEST_F(ReceiverDecoder, OnlyTheFirstFailureOfTheRunIsLoggedWithItsStatusAsItIs) {
    const struct {
        const char* name;
        std::vector<Outcome> outcomes;
        std::vector<std::string> lines;
        std::size_t routed;
    } cases[] = {
        {"pictures only", {{0, true}, {0, true}}, {}, 2},
        {"a failure among pictures",
         {{0, true}, {-1094995529, false}, {0, true}, {-5, false}},
         {"復号に失敗 status=-1094995529"},
         2},
        // The decoder took the access unit and has nothing to show yet: no failure, and the
        // run's one failure line is still there for a real one.
        {"success without a picture", {{0, false}, {-5, false}}, {"復号に失敗 status=-5"}, 0},
        // A positive status with a picture is no success: the picture is not routed.
        {"picture with a non-zero status", {{7, true}}, {"復号に失敗 status=7"}, 0},
        // Consumers hold every surface: the pictures are lost, but that is no decode failure and
        // does not use up the run's one failure line.
        {"no free surface",
         {{-105, false, true}, {-105, false, true}, {0, true}, {-5, false}},
         {"復号に失敗 status=-5"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        script.outcomes.clear();
        script.decoded.clear();
        sink->pictures.clear();
        SetUp();
        sendParams({kSps, kPps});
        log.mark();
        script.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        std::vector<Bytes> units;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            units.push_back({0, 0, 0, 2, 0x65, static_cast<std::uint8_t>(i)});
            sendFrame(units.back());
        }
        EXPECT_EQ(script.decoded, units) << "every payload reaches the decoder as it came";
        EXPECT_EQ(log.messages(), c.lines);
        EXPECT_EQ(sink->pictures.size(), c.routed);
        const auto withoutSurface =
            std::count_if(c.outcomes.begin(), c.outcomes.end(), [](const Outcome& o) { return o.noFreeSurface; });
        queue->run([&] {
            EXPECT_EQ(test::ReceiverProbe::queueState(*receiver).stream->picturesWithoutSurface(), withoutSurface);
        });
        // Not worth a line while it happens; the count is told once, at stop.
        log.mark();
        queue->run([&] { receiver->stopOnQueue(); });
        const auto atStop = log.messages();
        const auto told = std::count(atStop.begin(), atStop.end(),
                                     "復号先の空きが無く捨てた映像：" + std::to_string(withoutSurface) + "枚");
        EXPECT_EQ(told, withoutSurface > 0 ? 1 : 0);
    }
}

TEST_F(ReceiverDecoder, ANewFormatOrConnectionDoesNotLogAFailureAgain) {
    script.outcomes = {{-5, false}, {-6, false}, {-7, false}};
    sendParams({kSps, kPps});
    sendFrame({0, 0, 0, 1, 0x65});
    sendParams({kSps, kPps, kPps});
    sendFrame({0, 0, 0, 1, 0x65});
    queue->run([&] { test::ReceiverProbe::queueState(*receiver).stream->drop(); });
    sendParams({kSps, kPps});
    sendFrame({0, 0, 0, 1, 0x65});
    EXPECT_EQ(script.created, 3);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"復号の準備 64x64 status=0", "復号に失敗 status=-5",
                                                        "復号の準備 64x64 status=0", "復号の準備 64x64 status=0"}));
}

// The framing the user chose on the dashboard reaches the decoder that runs and every one made
// after it, and is kept for the next start; a stored name this version does not know is no
// setting at all.
TEST_F(ReceiverDecoder, TheFramingChoiceReachesEveryDecoderAndIsKept) {
    test::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    const auto started = [&](std::shared_ptr<defaults::Store> store) {
        TearDown();
        SetUp();
        ReceiverServices services;
        services.main = main;
        services.queue = queue;
        services.defaults = std::move(store);
        services.decoderFactory = [this](const video::FormatDescription&) -> video::Decoder::Creation {
            return {0, std::make_unique<ScriptedDecoder>(script)};
        };
        receiver = std::make_shared<Receiver>(std::move(services));
        script.framing.reset();
        sendParams({kSps, kPps});
    };

    started(std::make_shared<defaults::JsonFileStore>(file));
    EXPECT_EQ(script.framing, video::FramingMode::automatic) << "the default, given at creation";
    main->run([&] { receiver->model()->chooseFramingMode(video::FramingMode::whole); });
    queue->drain();
    EXPECT_EQ(script.framing, video::FramingMode::whole) << "the running decoder";
    script.framing.reset();
    sendParams({kSps, kPps, kPps});
    EXPECT_EQ(script.framing, video::FramingMode::whole) << "a decoder made afterwards";

    started(std::make_shared<defaults::JsonFileStore>(file));
    EXPECT_EQ(script.framing, video::FramingMode::whole) << "kept across a restart";
    main->run([&] { EXPECT_EQ(receiver->model()->framingMode.get(), video::FramingMode::whole); });

    auto unknown = std::make_shared<defaults::JsonFileStore>(file);
    unknown->setValue(std::string(kFramingModeKey), "stretch");
    started(unknown);
    EXPECT_EQ(script.framing, video::FramingMode::automatic);
}

} // namespace
} // namespace orvane

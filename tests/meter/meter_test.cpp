// The once-a-second meter driven tick by tick: both contexts are hand-pumped executors whose
// clock the test moves, and the timer is the one the receiver's start step creates, so its
// first tick and its interval are production's. The camera system and the iPad connection are
// small fakes, usage goes into a real defaults file in a private folder, log lines into memory.

#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "host/usage/usage.h"
#include "platform/defaults/json_file_store.h"
#include "platform/dispatch/manual_executor.h"
#include "support/fake_camera.h"
#include "support/memory_log.h"
#include "support/memory_sender.h"
#include "support/receiver_probe.h"
#include "usage/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace orvane {
namespace {

using namespace std::chrono_literals;

using test::localTime;

class Meter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }

    void SetUp() override {
        defaultsFile_ = folder_.path() / "config" / "orvane" / "defaults.json";
        store_ = std::make_shared<defaults::JsonFileStore>(defaultsFile_);
        makeReceiver();
    }

    // Made and started as the application does; the start step is what creates the meter's
    // timer (a listener that cannot open changes nothing for the meter).
    void makeReceiver() {
        ReceiverServices services;
        services.main = main_;
        services.queue = queue_;
        services.absoluteTime = [this] { return std::chrono::duration<double>(queue_->now()).count(); };
        services.currentDate = [this] { return date_; };
        services.defaults = store_;
        services.camera = camera_;
        // Camera calls in place, on the queue the test pumps.
        services.cameraQueue = queue_;
        services.sidecarDisplayPresent = [this] { return sidecar_; };
        services.log = log_.sink();
        services.loadOrCreatePairingKey = [] { return std::optional(std::vector<std::uint8_t>(32, 7)); };
        services.localHostName = [] { return std::optional<std::string>("desk"); };
        services.nameQueue = queue_;
        services.makeListener = [](const std::vector<std::uint8_t>&, std::uint16_t) {
            return net::ListenerResult{nullptr, "no network in this test"};
        };
        receiver_ = std::make_shared<Receiver>(std::move(services));
        main_->run([this] { receiver_->start(); });
        queue_->drain();
        main_->drain();
        log_.mark();
    }

    // One second passes: the pipeline counted `frames` decoded pictures, `meetingFrames` of
    // them handed to the sink writer; then the meter ticks and the main thread runs its half.
    void second(std::int64_t frames, std::int64_t meetingFrames = 0) {
        queue_->run([&] {
            auto& q = test::ReceiverProbe::queueState(*receiver_);
            q.framesThisSecond += frames;
            q.meetingFramesThisSecond += meetingFrames;
        });
        queue_->advance(1s);
        main_->drain();
        date_ += 1s;
    }

    // A tablet becomes the current sender, with its last status text if one is given.
    void connect(const std::string& note = {}) {
        sender_ = std::make_shared<test::MemorySender>(Sender::Kind::tablet, queue_, receiver_->senderInput());
        queue_->run([&] {
            sender_->ready();
            if (!note.empty()) {
                sender_->deliver(Wire::Kind::status, std::vector<std::uint8_t>(note.begin(), note.end()));
            }
        });
    }
    void disconnect() {
        queue_->run([&] { sender_->end(); });
        queue_->drain();
    }
    void attachSink() {
        queue_->run(
            [&] { test::ReceiverProbe::queueState(*receiver_).sink = std::make_shared<test::RecordingSink>(); });
    }

    // What the dashboard reads; on the main thread only, as there.
    ReceiverModel& model() { return *receiver_->model(); }
    template <class F>
    auto onMain(F&& read) {
        std::remove_cvref_t<decltype(read())> value{};
        main_->run([&] { value = read(); });
        return value;
    }

    [[nodiscard]] std::vector<std::string> fpsLines() const {
        std::vector<std::string> lines;
        for (const auto& message : log_.messages()) {
            if (message.starts_with("カメラ映像")) {
                lines.push_back(message);
            }
        }
        return lines;
    }

    test::TempDir folder_;
    std::shared_ptr<dispatch::ManualExecutor> main_ = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::ManualExecutor> queue_ = std::make_shared<dispatch::ManualExecutor>();
    // In use, as the meter's live seconds need; its name is set by the tests that read it.
    std::shared_ptr<test::FakeCamera> camera_ = [] {
        auto camera = std::make_shared<test::FakeCamera>();
        camera->inUse = true;
        return camera;
    }();
    std::shared_ptr<test::MemorySender> sender_;
    std::filesystem::path defaultsFile_;
    std::shared_ptr<defaults::JsonFileStore> store_;
    std::chrono::system_clock::time_point date_ = localTime(2024, 5, 1, 12, 0, 0);
    bool sidecar_ = false;
    test::MemoryLog log_;
    std::shared_ptr<Receiver> receiver_;
};

TEST_F(Meter, TheFirstTickComesOneSecondAfterTheStartAndThenEverySecond) {
    std::size_t notices = 0;
    auto changes = model().objectWillChange.subscribe([&] { ++notices; });
    const struct {
        std::chrono::milliseconds step;
        bool ticks;
    } steps[] = {{999ms, false}, {1ms, true}, {999ms, false}, {1ms, true}, {1000ms, true}};
    for (const auto& step : steps) {
        notices = 0;
        queue_->advance(step.step);
        main_->drain();
        EXPECT_EQ(notices > 0, step.ticks) << "at " << queue_->now().count() / 1000000 << " ms";
    }
}

TEST_F(Meter, TenConnectedSecondsGiveOneFrameRateLine) {
    connect();
    const std::int64_t counts[] = {30, 30, 29, 30, 30, 30, 30, 30, 30, 30};
    for (int i = 0; i < 9; ++i) {
        second(counts[i]);
    }
    EXPECT_TRUE(fpsLines().empty());
    second(counts[9]);
    EXPECT_EQ(fpsLines(),
              (std::vector<std::string>{"カメラ映像 30 30 29 30 30 30 30 30 30 30fps（アプリ・Sidecar なし）"}));

    // Seconds without a connection add nothing, and a new connection starts its own ten: the
    // next line covers ten seconds of the newest one.
    sidecar_ = true;
    for (int i = 0; i < 4; ++i) {
        second(i + 20);
    }
    disconnect();
    second(0);
    second(0);
    connect();
    for (int i = 0; i < 10; ++i) {
        second(i);
    }
    ASSERT_EQ(fpsLines().size(), 2u);
    EXPECT_EQ(fpsLines()[1], "カメラ映像 0 1 2 3 4 5 6 7 8 9fps（アプリ・Sidecar あり）");
}

TEST_F(Meter, DisconnectionBeforeTheTenthSecondWritesNoLine) {
    connect();
    for (int i = 0; i < 9; ++i) {
        second(30);
    }
    disconnect();
    for (int i = 0; i < 15; ++i) {
        second(0);
    }
    EXPECT_TRUE(fpsLines().empty());
}

TEST_F(Meter, WithoutAnIPadEveryTickShowsWaitingAndWithdrawsThePreview) {
    std::size_t withdrawn = 0;
    auto subscription = onMain([&] {
        return std::make_shared<dispatch::Subject<std::optional<surface::SurfaceRef>>::Subscription>(
            model().previewFrames.subscribe(
                [&](const std::optional<surface::SurfaceRef>& picture) { withdrawn += picture ? 0 : 1; }));
    });
    std::size_t notices = 0;
    auto changes = onMain([&] {
        return std::make_shared<dispatch::Subject<>::Subscription>(
            model().objectWillChange.subscribe([&] { ++notices; }));
    });
    for (int tick = 1; tick <= 3; ++tick) {
        main_->run([&] { model().previewAvailable.set(true); });
        notices = 0;
        second(25, 0); // decoded pictures without a connection do not keep the preview
        EXPECT_FALSE(onMain([&] { return model().previewAvailable.get(); })) << tick;
        EXPECT_EQ(withdrawn, static_cast<std::size_t>(tick));
        EXPECT_FALSE(onMain([&] { return model().iPadConnected.get(); }));
        EXPECT_EQ(onMain([&] { return model().iPadDetail.get(); }), waitingDetail());
        // The fields of the tick are written each time even when unchanged.
        EXPECT_GE(notices, 4u);
    }
}

TEST_F(Meter, ConnectedDetailCarriesRateAndNote) {
    struct Case {
        const char* name;
        std::string note;
        std::int64_t frames;
        std::string detail;
        bool previewKept;
    };
    const Case cases[] = {
        {"with note", "バッテリー残量 12%", 30,
         "つながっています（アプリ）。カメラ映像 30fps・最新：バッテリー残量 12%", true},
        {"no note ends in fps", "", 24, "つながっています（アプリ）。カメラ映像 24fps", true},
        {"silent second", "", 0, "つながっています（アプリ）。カメラ映像 0fps", false},
    };
    for (const auto& c : cases) {
        connect(c.note);
        main_->run([&] { model().previewAvailable.set(true); });
        second(c.frames);
        EXPECT_TRUE(onMain([&] { return model().iPadConnected.get(); })) << c.name;
        EXPECT_EQ(onMain([&] { return model().iPadDetail.get(); }), c.detail) << c.name;
        EXPECT_EQ(onMain([&] { return model().previewAvailable.get(); }), c.previewKept) << c.name;
    }
}

TEST_F(Meter, CameraNameFollowsTheDeviceAndSurvivesItsAbsence) {
    second(0);
    EXPECT_EQ(onMain([&] { return model().cameraName.get(); }), "Orvane (iPad)");
    camera_->name = "Orvane (iPad) #2";
    second(0);
    EXPECT_EQ(onMain([&] { return model().cameraName.get(); }), "Orvane (iPad) #2");
    camera_->name.reset();
    second(0);
    EXPECT_EQ(onMain([&] { return model().cameraName.get(); }), "Orvane (iPad) #2");
    EXPECT_EQ(onMain([&] { return model().cameraDetail.get(); }),
              "Meet・Zoomのカメラで「Orvane (iPad) #2」を選びます。一覧に無いときはブラウザを終了して開き直します");
}

TEST_F(Meter, NoCameraSystemMeansNoNameAndNotInUse) {
    camera_ = nullptr;
    receiver_.reset();
    makeReceiver();
    second(0);
    EXPECT_EQ(onMain([&] { return model().cameraName.get(); }), "Orvane (iPad)");
    EXPECT_FALSE(onMain([&] { return model().cameraInUse.get(); }));
}

// Live seconds (`1`) and quiet ones (`0`): how many uses and seconds they make.
TEST_F(Meter, UsesBeginAfterFiveQuietSeconds) {
    struct Case {
        const char* name;
        std::string pattern;
        std::int64_t starts;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"first live second after launch", "1", 1, 1},
        {"4 s pause continues the use", "1110000111", 1, 6},
        {"5 s pause begins another", "11100000111", 2, 6},
        {"quiet start, long gaps", "000000001000000000001", 2, 2},
    };
    for (const auto& c : cases) {
        receiver_.reset();
        std::filesystem::remove(defaultsFile_);
        store_ = std::make_shared<defaults::JsonFileStore>(defaultsFile_);
        makeReceiver();
        connect();
        attachSink();
        for (const char mark : c.pattern) {
            second(30, mark == '1' ? 30 : 0);
        }
        const auto usage = onMain([&] { return model().usage.get(); });
        EXPECT_EQ(usage.starts, (usage::DayMap{{"2024-05-01", c.starts}})) << c.name;
        EXPECT_EQ(usage.seconds, (usage::DayMap{{"2024-05-01", c.seconds}})) << c.name;
        // What the next launch would read.
        EXPECT_EQ(usage::loadUsage(defaults::JsonFileStore(defaultsFile_)), usage) << c.name;
    }
}

TEST_F(Meter, PicturesWithoutASinkWriterAreNotLive) {
    connect();
    second(30, 30);
    second(30, 30);
    EXPECT_FALSE(onMain([&] { return model().cameraLive.get(); }));
    EXPECT_TRUE(onMain([&] { return model().usage.get(); }).seconds.empty());
    EXPECT_FALSE(std::filesystem::exists(defaultsFile_));
}

TEST_F(Meter, MidnightSplitsTheSecondsButNotTheUse) {
    date_ = localTime(2024, 10, 26, 23, 59, 58);
    connect();
    attachSink();
    second(30, 30); // 23:59:58
    second(30, 30); // 23:59:59
    second(30, 30); // 00:00:00
    const auto usage = onMain([&] { return model().usage.get(); });
    EXPECT_EQ(usage.seconds, (usage::DayMap{{"2024-10-26", 2}, {"2024-10-27", 1}}));
    EXPECT_EQ(usage.starts, (usage::DayMap{{"2024-10-26", 1}}));
}

TEST_F(Meter, StatusTextsUseTheSecondsCountAndSidecar) {
    sidecar_ = true;
    main_->run([&] {
        model().extensionState.set(status::StepState::done);
        model().pairingURL.set("pellix://pair?host=desk.local&key=00");
    });
    second(0);
    EXPECT_EQ(onMain([&] { return model().headline.get(); }), "iPadを待っています");
    EXPECT_TRUE(onMain([&] { return model().sidecarConnected.get(); }));

    connect();
    attachSink();
    second(28, 28);
    EXPECT_TRUE(onMain([&] { return model().cameraLive.get(); }));
    EXPECT_TRUE(onMain([&] { return model().cameraInUse.get(); }));
    EXPECT_EQ(onMain([&] { return model().headline.get(); }), "カメラを送っています");
    EXPECT_EQ(onMain([&] { return model().summary.get(); }), "カメラ 28fps・Sidecarと一緒に使っています");
    EXPECT_EQ(onMain([&] { return model().cameraDetail.get(); }), "会議アプリに映像を渡しています");

    // A refresh from elsewhere (no count) shows 0 until the next tick.
    main_->run([&] { receiver_->refreshStatus(); });
    EXPECT_EQ(onMain([&] { return model().summary.get(); }), "カメラ 0fps・Sidecarと一緒に使っています");

    // Nobody uses the camera any more: the writer is dropped and the camera stops being live.
    camera_->inUse = false;
    second(30, 30);
    EXPECT_FALSE(onMain([&] { return model().cameraInUse.get(); }));
    EXPECT_EQ(onMain([&] { return model().headline.get(); }), "iPadに接続中");
    second(30, 0);
    EXPECT_FALSE(onMain([&] { return model().cameraLive.get(); }));
}

} // namespace
} // namespace orvane

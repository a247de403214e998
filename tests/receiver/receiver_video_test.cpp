// The receiver's video steps with real x264 streams: parameter sets to format and decoder, the
// decode failure line, sink-writer creation and retry, and the throttled preview hand-off. The
// camera system is the one faked seam (no virtual camera device exists in a unit test).

#include "video/h264_stream.h"
#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/surface/surface.h"
#include "platform/video/ffmpeg_decoder.h"
#include "support/fake_camera.h"
#include "support/memory_log.h"
#include "support/receiver_probe.h"

#include "tests/support/i420.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::Bytes;

using test::FakeCamera;
using test::RecordingSink;

// A camera in use, named, whose sink writer exists only when the test says so.
std::shared_ptr<FakeCamera> cameraInUse() {
    auto camera = std::make_shared<FakeCamera>();
    camera->inUse = true;
    camera->name = "Orvane (iPad)";
    camera->failure = "カメラ一覧に無い（2台中）";
    return camera;
}

test::Encoding encoding(int width, int height, int frames = 3) {
    test::Encoding s;
    s.width = width;
    s.height = height;
    s.frames = frames;
    return s;
}

class ReceiverVideo : public ::testing::Test {
protected:
    void SetUp() override {
        ReceiverServices services;
        services.main = main;
        services.queue = queue;
        services.camera = camera;
        // Camera calls in place, on the queue the test pumps.
        services.cameraQueue = queue;
        services.absoluteTime = [this] { return clock; };
        services.log = log.sink();
        // The real decoder, counted on its way to the receiver.
        services.decoderFactory = [this](const video::FormatDescription& format) {
            ++decodersMade;
            return video::FfmpegDecoder::create(format);
        };
        receiver = std::make_shared<Receiver>(std::move(services));
        log.mark();
    }

    // Work left on an executor holds the receiver, which holds the executor.
    void TearDown() override {
        queue->drain();
        main->drain();
    }

    void onQueue(const std::function<void()>& work) { queue->run(work); }

    void sendParams(const std::vector<Bytes>& sets) {
        onQueue([&] { test::ReceiverProbe::parameterSets(*receiver, sets); });
    }

    void sendFrame(const Bytes& unit) {
        onQueue([&] { test::ReceiverProbe::picture(*receiver, unit, true); });
    }

    void sendPreviewFrame(const Bytes& unit) {
        onQueue([&] { test::ReceiverProbe::picture(*receiver, unit, false); });
    }

    void showPreview(const void* view, bool visible) {
        main->run([&] { receiver->setPreviewWindow(visible, view); });
        queue->drain();
    }

    const video::Decoder* currentDecoder() {
        const video::Decoder* result = nullptr;
        onQueue([&] { result = test::ReceiverProbe::queueState(*receiver).stream->decoder(); });
        return result;
    }

    std::shared_ptr<dispatch::ManualExecutor> main = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::ManualExecutor> queue = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<FakeCamera> camera = cameraInUse();
    double clock = 1000.0;
    int decodersMade = 0;
    std::shared_ptr<Receiver> receiver;
    test::MemoryLog log;
};

TEST_F(ReceiverVideo, HdStreamPreparesItsDecoderAndDeliversScaledPicturesToTheCamera) {
    const auto& stream = test::encodeH264(encoding(1920, 1080, 4));
    camera->writer = std::make_shared<RecordingSink>();
    sendParams(stream.parameterSets);
    for (const auto& unit : stream.accessUnits) {
        sendFrame(unit);
        clock += 1.0 / 30;
    }
    main->drain();

    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"復号の準備 1920x1080 status=0", "仮想カメラ：映像を渡しています"}));
    ASSERT_EQ(camera->writer->pictures.size(), 4U);
    EXPECT_EQ(camera->requestedUIDs, std::vector<std::string>{"7E42B9D0-3A6C-4F15-8B27-C90D1E5F6A01"});
    for (const auto& picture : camera->writer->pictures) {
        EXPECT_EQ(picture->width(), 1280);
        EXPECT_EQ(picture->height(), 720);
        const auto centre = test::rgbAt(picture->pixels(), 1280, 720, 160, 360); // first bar: (200, 60, 40)
        EXPECT_NEAR(centre.r, 200, 10);
        EXPECT_NEAR(centre.g, 60, 10);
        EXPECT_NEAR(centre.b, 40, 10);
    }
    onQueue([&] {
        EXPECT_EQ(test::ReceiverProbe::queueState(*receiver).framesThisSecond, 4);
        EXPECT_EQ(test::ReceiverProbe::queueState(*receiver).meetingFramesThisSecond, 4);
        EXPECT_FALSE(test::ReceiverProbe::queueState(*receiver).stream->failureLogged());
    });
    main->run([&] { EXPECT_EQ(receiver->model()->sinkProblem(), ""); });
}

TEST_F(ReceiverVideo, ParameterSetsReplaceTheDecoderOnlyWhenTheFormatChanges) {
    const auto& hd = test::encodeH264(encoding(1920, 1080, 2));
    const auto& vga = test::encodeH264(encoding(640, 480, 2));
    camera->writer = std::make_shared<RecordingSink>();

    sendParams(hd.parameterSets);
    const auto* first = currentDecoder();
    ASSERT_TRUE(first);
    EXPECT_EQ(decodersMade, 1);
    sendParams(hd.parameterSets);
    EXPECT_EQ(currentDecoder(), first) << "the same sets keep the running decoder";
    EXPECT_EQ(decodersMade, 1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"復号の準備 1920x1080 status=0"});

    // (A replaced decoder may come back at the same address, so new ones are counted instead.)
    log.mark();
    sendParams(vga.parameterSets);
    const auto* second = currentDecoder();
    ASSERT_TRUE(second);
    EXPECT_EQ(decodersMade, 2);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"復号の準備 640x480 status=0"});

    // A corrupt SPS (cut short) changes nothing: the VGA pictures still decode.
    log.mark();
    auto corrupt = hd.parameterSets;
    corrupt[0].resize(5);
    sendParams(corrupt);
    EXPECT_EQ(currentDecoder(), second);
    EXPECT_EQ(decodersMade, 2);
    onQueue([&] { EXPECT_EQ(test::ReceiverProbe::queueState(*receiver).stream->format()->width(), 640); });
    sendFrame(vga.accessUnits[0]);
    EXPECT_EQ(camera->writer->pictures.size(), 1U);

    // A new connection drops the stream: the very same sets build a new decoder.
    onQueue([&] { test::ReceiverProbe::queueState(*receiver).stream->drop(); });
    sendParams(vga.parameterSets);
    EXPECT_TRUE(currentDecoder());
    EXPECT_EQ(decodersMade, 3);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"仮想カメラ：映像を渡しています", "復号の準備 640x480 status=0"}));
}

TEST_F(ReceiverVideo, FirstDecodeFailureOfTheRunIsLoggedOnceAndGoodPicturesFollow) {
    const auto& stream = test::encodeH264(encoding(320, 240, 3));
    camera->writer = std::make_shared<RecordingSink>();

    // Pictures before any params, and empty ones, are dropped without a trace.
    sendFrame(stream.accessUnits[0]);
    sendParams(stream.parameterSets);
    sendFrame({});
    log.mark();

    Bytes garbage;
    test::appendLengthPrefixed(garbage, Bytes(64, 0xA5));
    sendFrame(garbage);
    sendFrame(Bytes{0, 0, 0, 9, 1});
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1U);
    ASSERT_TRUE(lines[0].starts_with("復号に失敗 status=")) << lines[0];
    const auto status = std::stoi(lines[0].substr(std::string("復号に失敗 status=").size()));
    EXPECT_LT(status, 0);
    EXPECT_EQ(lines[0], "復号に失敗 status=" + std::to_string(status));

    log.mark();
    for (const auto& unit : stream.accessUnits) {
        sendFrame(unit);
    }
    sendFrame(garbage);
    EXPECT_EQ(camera->writer->pictures.size(), 3U);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"仮想カメラ：映像を渡しています"});
    onQueue([&] {
        EXPECT_TRUE(test::ReceiverProbe::queueState(*receiver).stream->failureLogged());
        EXPECT_EQ(test::ReceiverProbe::queueState(*receiver).framesThisSecond, 3);
    });
}

TEST_F(ReceiverVideo, SinkWriterIsRetriedStrictlyAfterOneSecondAndRecreatedAtOnceAfterADrop) {
    const auto& stream = test::encodeH264(encoding(320, 240, 1));
    const auto& unit = stream.accessUnits[0];
    sendParams(stream.parameterSets);
    showPreview(this, true);
    std::size_t previews = 0;
    auto subscription =
        receiver->model()->previewFrames.subscribe([&](const auto& value) { previews += value ? 1 : 0; });
    log.mark();
    const std::string refused = "仮想カメラ：渡せません（カメラ一覧に無い（2台中））";

    struct Step {
        double at;
        bool writerExists;
        std::vector<std::string> lines;
        std::size_t attempts; // creation attempts so far
    };
    const std::vector<Step> steps = {
        {1000.0, false, {refused}, 1},    {1000.5, false, {}, 1}, {1001.0, false, {}, 1}, // exactly one second: not yet
        {1001.0001, false, {refused}, 2}, {1001.5, true, {}, 2}, // a writer could be made now, but the last try is too
                                                                 // recent
    };
    for (const auto& step : steps) {
        clock = step.at;
        camera->writer = step.writerExists ? std::make_shared<RecordingSink>() : nullptr;
        log.mark();
        sendFrame(unit);
        EXPECT_EQ(log.messages(), step.lines) << "at " << step.at;
        EXPECT_EQ(camera->requestedUIDs.size(), step.attempts) << "at " << step.at;
    }
    main->drain();
    main->run([&] { EXPECT_EQ(receiver->model()->sinkProblem(), "カメラ一覧に無い（2台中）"); });

    // More than a second after the last attempt, a writer appears and gets the picture.
    clock = 1002.01;
    camera->writer = std::make_shared<RecordingSink>();
    log.mark();
    sendFrame(unit);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"仮想カメラ：映像を渡しています"});
    EXPECT_EQ(camera->writer->pictures.size(), 1U);
    sendFrame(unit);
    EXPECT_EQ(camera->writer->pictures.size(), 2U);
    EXPECT_EQ(camera->requestedUIDs.size(), 3U);
    main->drain();
    main->run([&] { EXPECT_EQ(receiver->model()->sinkProblem(), ""); });
    onQueue([&] { EXPECT_EQ(test::ReceiverProbe::queueState(*receiver).meetingFramesThisSecond, 2); });

    // The demand policy dropped the writer: the next camera picture makes one at once.
    onQueue([&] {
        test::ReceiverProbe::queueState(*receiver).sink.reset();
        test::ReceiverProbe::queueState(*receiver).lastSinkTry = 0;
    });
    clock = 1002.2;
    sendFrame(unit);
    EXPECT_EQ(camera->requestedUIDs.size(), 4U);

    // Pictures that failed to reach the camera were still offered to the visible preview; the
    // main thread did not run meanwhile, so only the newest of them waited for it.
    main->drain();
    EXPECT_EQ(previews, 1U);
}

TEST_F(ReceiverVideo, WithoutAnyCameraSystemTheReasonIsThatNoDeviceExists) {
    ReceiverServices services;
    services.main = main;
    services.queue = queue;
    services.absoluteTime = [this] { return clock; };
    services.log = log.sink();
    receiver = std::make_shared<Receiver>(std::move(services));
    const auto& stream = test::encodeH264(encoding(320, 240, 1));
    sendParams(stream.parameterSets);
    log.mark();
    sendFrame(stream.accessUnits[0]);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"仮想カメラ：渡せません（カメラ一覧に無い（0台中））"});
    main->drain();
    main->run([&] { EXPECT_EQ(receiver->model()->sinkProblem(), "カメラ一覧に無い（0台中）"); });
}

TEST_F(ReceiverVideo, PreviewIsThrottledStrictlyAndOnlyWhileAViewIsVisible) {
    const auto& stream = test::encodeH264(encoding(320, 240, 1));
    const auto& unit = stream.accessUnits[0];
    camera->writer = std::make_shared<RecordingSink>();
    sendParams(stream.parameterSets);
    std::vector<bool> sent; // true: a picture, false: the empty value
    auto subscription =
        receiver->model()->previewFrames.subscribe([&](const auto& value) { sent.push_back(value.has_value()); });

    // No view: camera pictures are not offered, preview pictures are not even decoded. (At 0.1 s
    // no sink writer is tried yet, so nothing at all goes to the main thread.)
    clock = 0.1;
    sendFrame(unit);
    sendPreviewFrame(unit);
    EXPECT_EQ(main->pending(), 0U);
    main->drain();
    EXPECT_TRUE(sent.empty());
    onQueue([&] { EXPECT_EQ(test::ReceiverProbe::queueState(*receiver).framesThisSecond, 1); });

    int viewA = 0;
    int viewB = 0;
    showPreview(&viewA, true);
    showPreview(&viewB, true);
    struct Step {
        double at;
        bool published;
    };
    // 0.19 - 0.1 is exactly 0.09 in doubles: strictly greater is required.
    const std::vector<Step> steps = {{0.1, true},    {0.15, false}, {0.19, false},
                                     {0.1901, true}, {0.25, false}, {0.2802, true}};
    for (const auto& step : steps) {
        clock = step.at;
        sent.clear();
        sendPreviewFrame(unit);
        main->drain();
        queue->drain(); // the queue hears that the picture was taken
        EXPECT_EQ(sent, step.published ? std::vector<bool>{true} : std::vector<bool>{}) << "at " << step.at;
    }
    main->run([&] { EXPECT_TRUE(receiver->model()->previewAvailable()); });

    // One view of two goes away: the preview stays.
    sent.clear();
    showPreview(&viewA, false);
    main->drain();
    EXPECT_TRUE(sent.empty());

    // A picture is on its way when the last view goes away: it is dropped, one empty value is sent.
    clock = 1.0;
    sendPreviewFrame(unit);
    EXPECT_EQ(main->pending(), 1U);
    showPreview(&viewB, false);
    main->drain();
    EXPECT_EQ(sent, std::vector<bool>{false});
    main->run([&] {
        EXPECT_FALSE(receiver->model()->previewAvailable());
        EXPECT_TRUE(test::ReceiverProbe::mainState(*receiver).previewWindows.empty());
    });
    onQueue([&] { EXPECT_FALSE(test::ReceiverProbe::queueState(*receiver).dashboardVisible); });

    // clearPreview twice in a row sends one empty value.
    showPreview(&viewA, true);
    clock = 2.0;
    sendPreviewFrame(unit);
    main->drain();
    sent.clear();
    main->run([&] {
        receiver->clearPreview();
        receiver->clearPreview();
    });
    EXPECT_EQ(sent, std::vector<bool>{false});
}

} // namespace
} // namespace orvane

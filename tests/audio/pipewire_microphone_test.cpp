// The microphone's PipeWire node against a real daemon and real recording apps (pw-record, and
// GStreamer's pipewiresrc as GStreamer-based apps record), fed in real time as the receiver would
// feed it. The private session has no sound card: PipeWire's dummy driver runs the graph, as on a
// headless machine or a desktop whose card is suspended.

#include "host/audio/microphone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/audio/audio_signal.h"
#include "tests/outputs/process_fixture.h"

namespace orvane::audio {
namespace {

using namespace std::chrono_literals;
using namespace orvane::audio::testing;
using orvane::testing::PipeWireSession;
using orvane::testing::TempDir;

// Demand reports, in order, with a bounded wait for the next expected one.
class DemandLog {
public:
    Microphone::DemandHandler handler() {
        return [this](bool recording) {
            std::lock_guard lock(mutex_);
            values_.push_back(recording);
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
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

// The phone's page as the receiver hands it on: 10 ms packets of a 1 kHz tone at the pace of
// real time, from the receiver's queue thread.
class Pusher {
public:
    Pusher(Microphone& microphone, AudioPacket::Codec codec) : microphone_(microphone), codec_(codec) {
        thread_ = std::thread([this] { run(); });
    }
    ~Pusher() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        OpusEncoderForTest encoder;
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t n = 0; !stop_; ++n) {
            const auto samples = tone(1000, 0.5, n * 480, 480);
            AudioPacket packet;
            packet.codec = codec_;
            packet.captureMicros = n * 10'000;
            packet.data = codec_ == AudioPacket::Codec::opus ? encoder.encode(samples) : pcm16(samples);
            microphone_.push(packet);
            std::this_thread::sleep_until(start + (n + 1) * 10ms);
        }
    }

    Microphone& microphone_;
    const AudioPacket::Codec codec_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Polls a condition of the microphone that the other threads bring about; bounded.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

OutputFactory nodeIn(const PipeWireSession& session, const std::string& name) {
    PipeWireMicrophoneOptions options;
    options.nodeName = name;
    options.remote = session.socketPath();
    return pipeWireMicrophone(options);
}

class PipeWireMicrophoneTest : public ::testing::Test {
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

    // A recording app: how it is started against a node and where its samples end up.
    struct App {
        std::string name;
        std::function<std::vector<std::string>(const std::string& target, const std::filesystem::path& file)> command;
        std::function<std::vector<float>(const std::vector<std::uint8_t>& file)> samples;
    };

    static std::vector<App> apps() {
        return {
            // S16 mono at 48 kHz into a WAV file, which it completes on SIGTERM.
            {"pw-record",
             [](const std::string& target, const std::filesystem::path& file) {
            return std::vector<std::string>{"pw-record",  "--target", target,     "--rate", "48000",
                                            "--channels", "1",        "--format", "s16",    file.string()};
             },
             &wavSamples},
            // As GStreamer-based apps record. The caps after pipewiresrc are what make its stream an
            // audio one: without them WirePlumber cannot link it to an audio node and, since
            // pipewiresrc never lets a stream move, destroys it, and the pipeline waits at PAUSED for
            // ever. filesink writes each buffer at once: by default it keeps them until it has 64 KiB,
            // while pipewiresrc lends out only its 8 buffers of one quantum (5 ms here), so a
            // pipeline that converts nothing would stall. The file holds plain S16 samples, which
            // SIGTERM leaves whole.
            {"gst-launch-1.0 pipewiresrc",
             [](const std::string& target, const std::filesystem::path& file) {
            return std::vector<std::string>{"gst-launch-1.0",
                                            "-q",
                                            "pipewiresrc",
                                            "target-object=" + target,
                                            "!",
                                            "audioconvert",
                                            "!",
                                            "audio/x-raw,format=S16LE,rate=48000,channels=1",
                                            "!",
                                            "filesink",
                                            "location=" + file.string(),
                                            "buffer-mode=unbuffered"};
             },
             [](const std::vector<std::uint8_t>& bytes) { return s16Samples(bytes, 0, bytes.size()); }},
            };
    }

    // An app recording from the node until stop() ends it the way a user would (SIGTERM).
    class Recording {
    public:
        Recording(PipeWireSession& session, const App& app, const std::filesystem::path& file,
                  const std::string& target)
            : app_(app),
              file_(file),
              process_(app.command(target, file), session.env(), (session.runtimeDir() / "tools.log").string()) {}
        std::vector<float> stop() {
            process_.kill();
            return app_.samples(readFile(file_));
        }

    private:
        const App& app_;
        std::filesystem::path file_;
        orvane::testing::ChildProcess process_;
    };

    static std::vector<float> s16Samples(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t end) {
        std::vector<float> samples;
        for (std::size_t i = from; i + 1 < end; i += 2) {
            const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
            samples.push_back(static_cast<float>(v) / 32768.0f);
        }
        return samples;
    }

    // The samples of a 16-bit WAV file: whatever the chunks before, those of its "data" chunk.
    static std::vector<float> wavSamples(const std::vector<std::uint8_t>& bytes) {
        const auto le32 = [&](std::size_t at) {
            return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
                   std::uint32_t{bytes[at + 3]} << 24;
        };
        for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + le32(at + 4)) {
            if (std::memcmp(&bytes[at], "data", 4) == 0)
                return s16Samples(bytes, at + 8, std::min<std::size_t>(bytes.size(), at + 8 + le32(at + 4)));
        }
        return {};
    }

    static TempDir* dir_;
    static PipeWireSession* session_;
    static bool sessionUp_;
};

TempDir* PipeWireMicrophoneTest::dir_ = nullptr;
PipeWireSession* PipeWireMicrophoneTest::session_ = nullptr;
bool PipeWireMicrophoneTest::sessionUp_ = false;

TEST_F(PipeWireMicrophoneTest, PublishesTheMicrophoneNodeWithItsIdentity) {
    Microphone microphone(nullptr, nodeIn(*session_, "orvane.microphone"));
    ASSERT_TRUE(microphone.hasOutput()) << microphone.outputFailure();
    EXPECT_FALSE(microphone.recording()) << "nobody records yet";

    const auto dump = dir_->path() / "pw-dump.json";
    ASSERT_EQ(session_->run({"pw-dump"}, dump, 30s), 0);
    const auto objects = nlohmann::json::parse(readFile(dump));
    const nlohmann::json* props = nullptr;
    for (const auto& object : objects) {
        if (object.value("type", "") == "PipeWire:Interface:Node" &&
            object["info"]["props"].value("node.name", "") == "orvane.microphone")
            props = &object["info"]["props"];
    }
    ASSERT_NE(props, nullptr) << "no node orvane.microphone in pw-dump";
    EXPECT_EQ(props->value("media.class", ""), "Audio/Source");
    EXPECT_EQ(props->value("media.role", ""), "Communication");
    EXPECT_EQ(props->value("node.description", ""), "Orvane マイク（スマートフォン）");
}

// An app that records turns demand on, gets the pushed tone, and turns demand off when it stops;
// later apps do the same. Each app records PCM once and Opus once.
TEST_F(PipeWireMicrophoneTest, RecordingAppGetsTheToneAndDrivesDemand) {
    const std::string name = "orvane.microphone-tone";
    DemandLog demand;
    Microphone microphone(demand.handler(), nodeIn(*session_, name));
    ASSERT_TRUE(microphone.hasOutput()) << microphone.outputFailure();

    std::size_t reports = 0;
    std::vector<bool> expected;
    for (const App& recorder : apps()) {
        for (const auto codec : {AudioPacket::Codec::pcm16, AudioPacket::Codec::opus}) {
            const std::string what = recorder.name + (codec == AudioPacket::Codec::opus ? ", opus" : ", pcm");
            SCOPED_TRACE(what);
            std::vector<float> recorded;
            const auto before = microphone.stats();
            {
                Recording app(*session_, recorder, dir_->path() / ("recorded-" + std::to_string(reports)), name);
                ASSERT_TRUE(demand.waitFor(reports + 1)) << "recording did not turn demand on\n" << session_->logs();
                EXPECT_TRUE(microphone.recording());
                // The page captures once asked; the app records until 2 s of sound have been taken.
                Pusher pusher(microphone, codec);
                ASSERT_TRUE(waitUntil([&] { return microphone.stats().packets >= before.packets + 200; }))
                    << "the microphone took no sound";
                recorded = app.stop();
                EXPECT_TRUE(demand.waitFor(reports + 2)) << "demand did not end with the recording";
            }
            reports += 2;
            expected.insert(expected.end(), {true, false});
            EXPECT_FALSE(microphone.recording());

            // 10 ms blocks: ten periods of the tone each. Besides the first and the last, a block
            // may hold a fade (the buffer ran dry, or dropped a burst) or a cut (the graph missed a
            // cycle: on a loaded machine the dummy driver's cycles run late and some are lost to the
            // recording), and the tone may be up to 1 % off while the buffer's speed corrects a
            // level that such a machine has upset. So what is counted is the clean tone: its level,
            // its pitch, and no step that it does not take itself. Whether the path ever clicks is
            // the simulated tests' business.
            std::size_t toneBlocks = 0;
            std::size_t otherBlocks = 0;
            for (std::size_t at = 0; at + 480 <= recorded.size(); at += 480) {
                const auto block = std::span<const float>(recorded).subspan(at, 480);
                const double level = rms(block) * std::sqrt(2.0);
                if (level < 0.05)
                    continue;
                if (std::abs(level - 0.5) < 0.05 && std::abs(frequencyOf(block) - 1000) < 30 &&
                    maxStep(block, block[0]) < naturalStep(1010, 0.5) * 1.1)
                    ++toneBlocks;
                else
                    ++otherBlocks;
            }
            const auto stats = microphone.stats();
            const auto breaks = stats.playout.underruns - before.playout.underruns + stats.concealed -
                                before.concealed + stats.playout.skips - before.playout.skips + stats.late -
                                before.late;
            EXPECT_GE(toneBlocks, 50u) << "the tone is missing from the recording";
            RecordProperty("level " + what,
                           std::to_string(stats.playout.averageLevelMs) + " ms average, " + std::to_string(breaks) +
                               " underruns, skips, late or concealed packets, " + std::to_string(toneBlocks) +
                               " blocks of the tone, " + std::to_string(otherBlocks) + " others");
        }
    }
    EXPECT_EQ(demand.values(), expected);
}

// Without a sound card, a node that only wants a driver gets whichever driver runs when an app
// links to it; while an app has a camera open that is the camera's, which wakes the graph 30
// times a second, and the microphone would play a sixth of real time and drop the rest. The node
// keeps a clock of its own instead: what is pushed is recorded, not skipped.
TEST_F(PipeWireMicrophoneTest, KeepsItsOwnClockWhileACameraRuns) {
    const std::string camera = "orvane-test-camera";
    const std::string log = (session_->runtimeDir() / "tools.log").string();
    orvane::testing::ChildProcess source({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                                          "video/x-raw,width=320,height=240,framerate=30/1", "!", "pipewiresink",
                                          "mode=provide",
                                          "stream-properties=props,node.name=" + camera + ",media.class=Video/Source"},
                                         session_->env(), log);
    const auto dump = dir_->path() / "pw-dump-camera.json";
    // The camera node's state, or nothing while it does not exist yet.
    const auto cameraState = [&]() -> std::optional<std::string> {
        if (session_->run({"pw-dump"}, dump, 30s) != 0)
            return std::nullopt;
        const auto objects = nlohmann::json::parse(readFile(dump), nullptr, false);
        for (const auto& object : objects.is_array() ? objects : nlohmann::json::array()) {
            if (object.value("type", "") == "PipeWire:Interface:Node" &&
                object["info"]["props"].value("node.name", "") == camera)
                return object["info"].value("state", "");
        }
        return std::nullopt;
    };
    // pipewiresrc gives up at once on a target that does not exist yet, so the app opens the
    // camera only once it is there.
    ASSERT_TRUE(waitUntil([&] { return cameraState().has_value(); }, 60s))
        << "the camera did not appear\n" << session_->logs();
    orvane::testing::ChildProcess viewer(
        {"gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + camera, "!", "video/x-raw", "!", "fakesink"},
        session_->env(), log);
    const auto cameraRuns = [&] { return cameraState() == std::optional<std::string>("running"); };
    ASSERT_TRUE(waitUntil(cameraRuns, 60s)) << "the camera app did not start\n" << session_->logs();

    const std::string name = "orvane.microphone-beside-camera";
    DemandLog demand;
    Microphone microphone(demand.handler(), nodeIn(*session_, name));
    ASSERT_TRUE(microphone.hasOutput()) << microphone.outputFailure();
    std::vector<float> recorded;
    std::int64_t pushed = 0;
    std::uint64_t skipped = 0;
    {
        // Kept for as long as the recording refers to it.
        const auto recorders = apps();
        Recording app(*session_, recorders.front(), dir_->path() / "beside-camera.wav", name);
        ASSERT_TRUE(demand.waitFor(1)) << "recording did not turn demand on\n" << session_->logs();
        const auto before = microphone.stats();
        {
            Pusher pusher(microphone, AudioPacket::Codec::pcm16);
            ASSERT_TRUE(waitUntil([&] { return microphone.stats().packets >= before.packets + 200; }))
                << "the microphone took no sound";
        }
        const auto after = microphone.stats();
        pushed = static_cast<std::int64_t>(after.packets - before.packets) * 480;
        skipped = after.playout.skippedSamples - before.playout.skippedSamples;
        recorded = app.stop();
    }
    EXPECT_LT(skipped, static_cast<std::uint64_t>(pushed / 4)) << "the graph read far slower than real time";
    EXPECT_GE(static_cast<std::int64_t>(recorded.size()), pushed / 2) << "the recording got a fraction of the sound";
    RecordProperty("beside_camera", std::to_string(pushed) + " samples pushed, " + std::to_string(skipped) +
                                        " skipped, " + std::to_string(recorded.size()) + " recorded");
}

TEST(PipeWireMicrophoneAlone, FailsCleanlyWithoutDaemon) {
    TempDir dir;
    PipeWireMicrophoneOptions options;
    options.remote = (dir.path() / "pipewire-0").string();
    DemandLog demand;
    Microphone microphone(demand.handler(), pipeWireMicrophone(options));
    EXPECT_FALSE(microphone.hasOutput());
    EXPECT_EQ(microphone.outputFailure().rfind("PipeWireのデーモンにつながりません（", 0), 0u)
        << microphone.outputFailure();
    AudioPacket packet;
    packet.codec = AudioPacket::Codec::pcm16;
    packet.data = pcm16(tone(1000, 0.5, 0, 480));
    EXPECT_EQ(microphone.push(packet).outcome, PushOutcome::unheard);
    EXPECT_TRUE(demand.values().empty());
}

} // namespace
} // namespace orvane::audio

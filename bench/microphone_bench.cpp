#include "bench/microphone_bench.h"

#include "bench/page_sender.h"
#include "host/audio/microphone.h"
#include "host/web/page_protocol.h"
#include "tests/audio/audio_signal.h"
#include "tests/audio/playout_simulation.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>

namespace orvane::bench {
namespace {

// The click: 3 ms of 2 kHz at 0.7, ending in a short fade. The detector takes a sample at 0.25 or
// more, 50 ms after the last one that loud, as a click's first; Opus' pre-echo before a click
// stays far below that.
constexpr std::int64_t kClickSamples = kAudioRate * 3 / 1000;
constexpr std::int64_t kClickFade = kAudioRate / 2000;
constexpr double kClickFrequency = 2000;
constexpr double kClickAmplitude = 0.7;
constexpr float kOnsetLevel = 0.25f;
constexpr std::int64_t kOnsetGap = kAudioRate / 20;
// The page's encoder bit rate (host/web/page/microphone.js).
constexpr int kPageBitrate = 48000;
// The clicks of the first seconds are left out: the stream's start (the playout buffer filling to
// its target) is not the steady delay.
constexpr double kWarmupSeconds = 3;

template <class Condition>
bool waitUntil(double seconds, Condition condition) {
    const auto deadline =
        BenchClock::now() + std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(seconds));
    while (!condition()) {
        if (BenchClock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

double msBetween(BenchClock::time_point from, BenchClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

BenchClock::duration seconds(double s) {
    return std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(s));
}

} // namespace

ClickTrack makeClickTrack(std::int64_t samples, std::int64_t firstClick, std::int64_t every) {
    ClickTrack track;
    const std::int64_t packets = (samples + kPacketSamples - 1) / kPacketSamples;
    const std::int64_t total = packets * kPacketSamples;
    std::vector<float> sound(static_cast<std::size_t>(total), 0.0f);
    for (std::int64_t at = firstClick; at + kClickSamples <= total; at += every) {
        track.clicks.push_back(at);
        for (std::int64_t i = 0; i < kClickSamples; ++i) {
            const double fade = std::min(1.0, static_cast<double>(kClickSamples - i) / kClickFade);
            sound[static_cast<std::size_t>(at + i)] = static_cast<float>(
                kClickAmplitude * fade *
                std::sin(2 * std::numbers::pi * kClickFrequency * static_cast<double>(i) / kAudioRate));
        }
    }
    audio::testing::OpusEncoderForTest encoder(OPUS_APPLICATION_AUDIO, kPageBitrate);
    track.lookahead = encoder.lookahead();
    track.packets.reserve(static_cast<std::size_t>(packets));
    for (std::int64_t k = 0; k < packets; ++k) {
        track.packets.push_back(encoder.encode(std::span<const float>(sound).subspan(
            static_cast<std::size_t>(k * kPacketSamples), static_cast<std::size_t>(kPacketSamples))));
    }
    return track;
}

// ---- The recording app -------------------------------------------------------------------------

class AudioRecorder::Impl {
public:
    explicit Impl(std::string target) : target_(std::move(target)) {
        pw_init(nullptr, nullptr);
        onsets_.reserve(1 << 16);
        lags_.reserve(1 << 19);
        loop_ = pw_thread_loop_new("bench.recorder", nullptr);
        auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                        "Communication", PW_KEY_TARGET_OBJECT, target_.c_str(),
                                        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* self) { static_cast<Impl*>(self)->process(); };
            e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state, const char*) {
                auto* impl = static_cast<Impl*>(self);
                // Unlinked by the session manager (no such target), or refused.
                if (state == PW_STREAM_STATE_ERROR ||
                    (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED && impl->started_)) {
                    impl->failed_ = true;
                }
            };
            return e;
        }();
        stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "orvane-bench-recorder", props, &events, this);
    }

    ~Impl() {
        stop();
        pw_stream_destroy(stream_);
        pw_thread_loop_destroy(loop_);
    }

    bool start() {
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = static_cast<std::uint32_t>(kAudioRate);
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        started_ = true;
        pw_thread_loop_lock(loop_);
        const int status =
            pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                           PW_STREAM_FLAG_RT_PROCESS),
                              params, 1);
        pw_thread_loop_unlock(loop_);
        if (status < 0 || pw_thread_loop_start(loop_) < 0) {
            started_ = false;
            return false;
        }
        running_ = true;
        return true;
    }

    void stop() {
        if (running_) {
            started_ = false; // leaving is no failure
            pw_thread_loop_lock(loop_);
            pw_stream_disconnect(stream_);
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
            running_ = false;
        }
    }

    std::atomic<bool> failed_{false};
    std::atomic<std::int64_t> position_{0};
    std::atomic<int> quantum_{0};
    std::vector<Onset> onsets_;
    std::vector<double> lags_;

private:
    // PipeWire's real-time thread: nothing here allocates (the vectors have their room).
    void process() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (buffer == nullptr) {
            return;
        }
        const auto at = BenchClock::now();
        pw_time time{};
        if (pw_stream_get_time_n(stream_, &time, sizeof time) == 0 && time.now > 0 && lags_.size() < lags_.capacity()) {
            const auto atNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
            lags_.push_back(static_cast<double>(atNanos - time.now) / 1e6);
        }
        const spa_data& data = buffer->buffer->datas[0];
        std::int64_t position = position_.load(std::memory_order_relaxed);
        if (data.data != nullptr && data.chunk != nullptr) {
            const auto* samples =
                reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) + data.chunk->offset);
            const std::size_t count = data.chunk->size / sizeof(float);
            for (std::size_t i = 0; i < count; ++i, ++position) {
                if (std::abs(samples[i]) < kOnsetLevel) {
                    continue;
                }
                if (position - lastLoud_ >= kOnsetGap && onsets_.size() < onsets_.capacity()) {
                    onsets_.push_back({at, position});
                }
                lastLoud_ = position;
            }
            quantum_.store(static_cast<int>(count), std::memory_order_relaxed);
        }
        position_.store(position, std::memory_order_relaxed);
        pw_stream_queue_buffer(stream_, buffer);
    }

    std::string target_;
    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::atomic<bool> started_{false};
    bool running_ = false;
    std::int64_t lastLoud_ = -kOnsetGap;
};

AudioRecorder::AudioRecorder(std::string target) : impl_(std::make_unique<Impl>(std::move(target))) {}
AudioRecorder::~AudioRecorder() = default;
bool AudioRecorder::start() {
    return impl_->start();
}
void AudioRecorder::stop() {
    impl_->stop();
}
bool AudioRecorder::failed() const {
    return impl_->failed_;
}
std::int64_t AudioRecorder::samples() const {
    return impl_->position_;
}
const std::vector<Onset>& AudioRecorder::onsets() const {
    return impl_->onsets_;
}
const std::vector<double>& AudioRecorder::cycleLags() const {
    return impl_->lags_;
}
int AudioRecorder::quantum() const {
    return impl_->quantum_;
}

// ---- Figures -----------------------------------------------------------------------------------

ClickMatch matchClicks(const std::vector<BenchClock::time_point>& capturedAt, const std::vector<Onset>& onsets,
                       BenchClock::duration window) {
    ClickMatch match;
    match.heard.resize(capturedAt.size());
    std::size_t next = 0;
    std::size_t used = 0;
    for (std::size_t j = 0; j < capturedAt.size(); ++j) {
        while (next < onsets.size() && onsets[next].at < capturedAt[j]) {
            ++next; // answers no click: before this one was even captured
        }
        if (next < onsets.size() && onsets[next].at < capturedAt[j] + window) {
            match.heard[j] = onsets[next].at;
            ++next;
            ++used;
        } else {
            ++match.missed;
        }
    }
    match.extra = static_cast<int>(onsets.size() - used);
    return match;
}

std::unique_ptr<audio::Microphone> makeReferencePlayout(std::string& failure) {
    audio::PipeWireMicrophoneOptions options;
    options.nodeName = kReferenceNode;
    options.description = "Orvane bench reference";
    auto reference = std::make_unique<audio::Microphone>(nullptr, audio::pipeWireMicrophone(options));
    if (!reference->hasOutput()) {
        failure = reference->outputFailure();
        return nullptr;
    }
    return reference;
}

double percentileOf(std::vector<double> values, double p) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::string loadAverageNow() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- The audio-only cases ----------------------------------------------------------------------

namespace {

struct LevelSeen {
    double minAverage = INFINITY, maxAverage = 0, minLevel = INFINITY, maxLevel = 0;
    void add(const audio::PlayoutStats& stats) {
        minAverage = std::min(minAverage, stats.averageLevelMs);
        maxAverage = std::max(maxAverage, stats.averageLevelMs);
        minLevel = std::min(minLevel, stats.levelMs);
        maxLevel = std::max(maxLevel, stats.levelMs);
    }
    [[nodiscard]] bool within(double low, double high) const { return minAverage >= low && maxAverage <= high; }
};

const char* metOrMissed(bool met) {
    return met ? "met" : "missed";
}

std::string describeDrift(double percent) {
    char text[64];
    if (percent == 0) {
        std::snprintf(text, sizeof text, "a sender on the computer's clock");
    } else {
        std::snprintf(text, sizeof text, "a sender whose clock runs %.2f %% %s", std::abs(percent),
                      percent > 0 ? "fast" : "slow");
    }
    return text;
}

bool runCase(const MicrophoneCases& cases, double driftPercent, audio::Microphone& reference) {
    const double speed = 1 + driftPercent / 100;
    PageSender page(cases.host, cases.pagePort, cases.token);
    page.connect();
    if (!waitUntil(15, [&] { return page.ready() || page.lost(); }) || !page.ready()) {
        std::fprintf(stderr, "orvane_bench_latency: no page connection for the microphone\n");
        return false;
    }
    // A new sender, a new stream for the reference too.
    reference.senderGone();
    AudioRecorder hostApp("orvane.microphone");
    AudioRecorder referenceApp(kReferenceNode);
    if (!hostApp.start() || !referenceApp.start()) {
        std::fprintf(stderr, "orvane_bench_latency: the recording apps did not start\n");
        return false;
    }
    if (!waitUntil(20, [&] { return page.microphoneDemand() == 1 && reference.recording(); })) {
        std::fprintf(stderr,
                     "orvane_bench_latency: the host never asked the page for its microphone (asked %d, recorder %s, "
                     "reference %s)\n",
                     page.microphoneDemand(), hostApp.failed() ? "unlinked" : "linked",
                     reference.recording() ? "recording" : "not recording");
        return false;
    }

    // The sender's clock counts its own samples: sample n is captured at n / 48000 s of it, which
    // is n / (48000 * speed) s of the computer's.
    const auto senderSamples = static_cast<std::int64_t>(std::llround(cases.seconds * kAudioRate * speed));
    const ClickTrack track = makeClickTrack(senderSamples, kClickEvery, kClickEvery);
    const std::int64_t origin = 7'000'000'000; // the page's performance.now() at sample 0, in µs
    const std::string loadAtStart = loadAverageNow();
    const auto start = BenchClock::now() + std::chrono::milliseconds(300);
    const auto realAt = [&](double senderSeconds) { return start + seconds(senderSeconds / speed); };
    LevelSeen level;
    const auto before = reference.stats();
    for (std::size_t k = 0; k < track.packets.size(); ++k) {
        // A packet leaves once its last sample is captured, as the page's does.
        const auto sendAt = realAt(static_cast<double>((k + 1) * kPacketSamples) / kAudioRate);
        std::this_thread::sleep_until(sendAt);
        audio::AudioPacket packet;
        packet.codec = audio::AudioPacket::Codec::opus;
        packet.captureMicros = origin + static_cast<std::int64_t>(k) * kPacketSamples * 1'000'000 / kAudioRate;
        packet.data = track.packets[k];
        page.send(web::encodeAudioMessage(packet));
        reference.push(packet);
        const auto stats = reference.stats();
        if (msBetween(start, sendAt) >= kWarmupSeconds * 1000) {
            level.add(stats.playout);
        }
    }
    const auto after = reference.stats();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // stragglers
    const std::string loadAtEnd = loadAverageNow();
    hostApp.stop();
    referenceApp.stop();

    std::vector<BenchClock::time_point> capturedAt;
    for (const auto click : track.clicks) {
        capturedAt.push_back(realAt(static_cast<double>(click) / kAudioRate));
    }
    const auto window = seconds(0.9 * static_cast<double>(kClickEvery) / kAudioRate / speed);
    const auto heardHost = matchClicks(capturedAt, hostApp.onsets(), window);
    const auto heardReference = matchClicks(capturedAt, referenceApp.onsets(), window);
    std::vector<double> latencies;
    std::vector<double> referenceLatencies;
    std::vector<std::pair<double, double>> timeline; // (capture seconds, latency)
    int counted = 0;
    int missed = 0;
    for (std::size_t j = 0; j < capturedAt.size(); ++j) {
        const double when = msBetween(start, capturedAt[j]) / 1000;
        if (when < kWarmupSeconds) {
            continue;
        }
        ++counted;
        if (const auto& at = heardHost.heard[j]) {
            latencies.push_back(msBetween(capturedAt[j], *at));
            timeline.emplace_back(when, latencies.back());
        } else {
            ++missed;
        }
        if (const auto& at = heardReference.heard[j]) {
            referenceLatencies.push_back(msBetween(capturedAt[j], *at));
        }
    }
    // The delay over the run in 10 s stretches: a playout that did not follow the sender's clock
    // would move it by the drift (0.5 % is 50 ms in 10 s).
    std::vector<double> stretchMedians;
    for (double from = kWarmupSeconds; from < cases.seconds; from += 10) {
        std::vector<double> in;
        for (const auto& [when, latency] : timeline) {
            if (when >= from && when < from + 10) {
                in.push_back(latency);
            }
        }
        if (in.size() >= 10) {
            stretchMedians.push_back(percentileOf(in, 50));
        }
    }
    if (!cases.latencies.empty()) {
        std::ofstream out(cases.latencies + ".mic", std::ios::app);
        for (const double latency : latencies) {
            out << latency << "\n";
        }
    }

    const double p50 = percentileOf(latencies, 50);
    const double p99 = percentileOf(latencies, 99);
    std::printf("%s, microphone, %s: %.0f s real time of 20 ms Opus packets (48 kbit/s), %d clicks after %.0f s of "
                "warm-up (load %s at start, %s at end)\n",
                cases.label.c_str(), describeDrift(driftPercent).c_str(), cases.seconds, counted, kWarmupSeconds,
                loadAtStart.c_str(), loadAtEnd.c_str());
    std::printf("  latency capture -> app  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f ms; heard %d of %d, %d stray "
                "(goal p50 <= 40, p99 <= 80: %s)\n",
                p50, percentileOf(latencies, 90), p99, percentileOf(latencies, 100), counted - missed, counted,
                heardHost.extra,
                metOrMissed(latencies.size() == static_cast<std::size_t>(counted) && p50 <= 40 && p99 <= 80));
    std::printf("  reference              p50 %.1f  p99 %.1f ms: the same packets into the host's playout in this "
                "process (no WebSocket, no receiver)\n",
                percentileOf(referenceLatencies, 50), percentileOf(referenceLatencies, 99));
    std::printf("  of which fixed         %.1f ms Opus look-ahead, %.1f ms on average waiting for the packet's end; "
                "graph quantum %d samples, cycle start -> app p50 %.1f  p99 %.1f ms\n",
                1000.0 * track.lookahead / kAudioRate, 1000.0 * kPacketSamples / kAudioRate / 2, hostApp.quantum(),
                percentileOf(hostApp.cycleLags(), 50), percentileOf(hostApp.cycleLags(), 99));
    if (!stretchMedians.empty()) {
        const auto [low, high] = std::minmax_element(stretchMedians.begin(), stretchMedians.end());
        std::printf("  delay over the run     10 s medians %.1f first, %.1f last, %.1f..%.1f ms\n",
                    stretchMedians.front(), stretchMedians.back(), *low, *high);
    }
    std::printf("  playout level          average %.1f..%.1f ms, at reads %.1f..%.1f ms (the reference's, after "
                "warm-up; goal 20..60 ms: %s); underruns %llu, skips %llu, late %llu, concealed %llu\n",
                level.minAverage, level.maxAverage, level.minLevel, level.maxLevel, metOrMissed(level.within(20, 60)),
                static_cast<unsigned long long>(after.playout.underruns - before.playout.underruns),
                static_cast<unsigned long long>(after.playout.skips - before.playout.skips),
                static_cast<unsigned long long>(after.late - before.late),
                static_cast<unsigned long long>(after.concealed - before.concealed));
    std::printf("  reader speed           %.5f at the end (the sender's clock against the graph's: %.5f)\n",
                after.playout.ratio, speed);
    std::fflush(stdout);
    if (page.lost() || hostApp.failed()) {
        std::fprintf(stderr, "orvane_bench_latency: the page or the recording app was cut off during the case\n");
        return false;
    }
    return true;
}

// The playout on simulated clocks (tests/audio/playout_simulation.h) for the same senders, as long
// as a real run cannot well be.
void printSimulated(const MicrophoneCases& cases) {
    using namespace audio::testing;
    std::printf("simulated playout, %.0f min per clock (the host's decoder and playout buffer; 20 ms Opus packets "
                "arriving 5..9 ms after they leave; the graph reads 10 ms every 10 ms):\n",
                cases.simulatedMinutes);
    for (const double drift : cases.driftPercent) {
        Phone phone;
        phone.codec = Codec::opus;
        phone.packetMs = 20;
        phone.drift = drift / 100;
        Rig rig;
        rig.record(true);
        const auto begun = BenchClock::now();
        const Observed seen = simulate(rig, phone, cases.simulatedMinutes * 60, steadyNetwork(), 1.0);
        const auto stats = rig.microphone().stats();
        std::printf("  %-40s average %.1f..%.1f ms, at reads %.1f..%.1f ms (goal 20..60 ms: %s); underruns %llu, "
                    "skipped %.1f ms once settled; speed %.5f..%.5f (%.1f s to simulate)\n",
                    describeDrift(drift).c_str(), seen.minAverageMs, seen.maxAverageMs, seen.minLevelMs,
                    seen.maxLevelMs, metOrMissed(seen.minAverageMs >= 20 && seen.maxAverageMs <= 60),
                    static_cast<unsigned long long>(stats.playout.underruns),
                    static_cast<double>(stats.playout.skippedSamples - seen.skippedWhenSettled) * 1000 / kAudioRate,
                    seen.minRatio, seen.maxRatio, msBetween(begun, BenchClock::now()) / 1000);
    }
    std::fflush(stdout);
}

} // namespace

bool runMicrophoneCases(const MicrophoneCases& cases) {
    std::string failure;
    const auto reference = makeReferencePlayout(failure);
    if (!reference) {
        std::fprintf(stderr, "orvane_bench_latency: no reference playout node: %s\n", failure.c_str());
        return false;
    }
    bool ok = true;
    for (const double drift : cases.driftPercent) {
        ok = runCase(cases, drift, *reference) && ok;
    }
    printSimulated(cases);
    return ok;
}

} // namespace orvane::bench

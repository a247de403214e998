#pragma once
// The microphone's playout on simulated clocks: a phone that sends packets of a tone on a clock of
// its own, a network that delays or loses them, and the PipeWire graph reading every 10 ms of a
// simulated computer clock, all through the real decoder, timeline and playout buffer. Minutes of
// sound take a second and every run is the same. Shared by the playout tests and the microphone
// bench (which prints the ten-minute drift figures from it).

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "host/audio/microphone.h"
#include "tests/audio/audio_signal.h"

namespace orvane::audio::testing {

using Codec = AudioPacket::Codec;

// The output as the test drives it: it only hands the feed to the test.
class ManualOutput final : public MicrophoneOutput {
public:
    bool isRecording() const override { return false; }
};

class Rig {
public:
    explicit Rig(PlayoutOptions options = {})
        : microphone_([this](bool recording) { demand.push_back(recording); },
                      [this](MicrophoneFeed& feed) {
        feed_ = &feed;
        return OutputResult{std::make_unique<ManualOutput>(), {}};
          },
                      options) {}

    Microphone& microphone() { return microphone_; }
    void record(bool on) { feed_->recordingChanged(on); }
    void read(std::span<float> out) { feed_->fill(out); }
    std::vector<bool> demand;

private:
    MicrophoneFeed* feed_ = nullptr;
    Microphone microphone_;
};

// The phone: a 1 kHz tone cut into packets of its own clock, which runs `drift` faster than the
// computer's (0.005: 0.5 % fast).
struct Phone {
    Codec codec = Codec::pcm16;
    std::uint32_t rate = 48000; // for PCM
    int packetMs = 20;
    double drift = 0;
    std::int64_t clockStartMicros = 1'000'000'000;
    double amplitude = 0.5;

    std::size_t packetSamples() const {
        return static_cast<std::size_t>(codec == Codec::opus ? 48 * packetMs
                                                             : rate * static_cast<std::uint32_t>(packetMs) / 1000);
    }
    // Packets are made in order (Opus' encoder has state), also those that will be lost.
    AudioPacket make(std::int64_t index) {
        const std::size_t n = packetSamples();
        const double toneRate = codec == Codec::opus ? 48000.0 : rate;
        const auto samples = tone(1000, amplitude, index * static_cast<std::int64_t>(n), n, toneRate);
        AudioPacket packet;
        packet.codec = codec;
        packet.captureMicros = clockStartMicros + index * packetMs * 1000;
        packet.sampleRate = codec == Codec::opus ? 48000 : rate;
        packet.data = codec == Codec::opus ? encoder.encode(samples) : pcm16(samples);
        return packet;
    }
    // When packet `index` leaves the phone, in seconds of the computer's clock.
    double sentAt(std::int64_t index) const { return index * packetMs / 1000.0 / (1 + drift); }

    OpusEncoderForTest encoder;
};

// What happens to each packet on the way: its arrival in seconds of the computer, or lost.
using Network = std::function<std::optional<double>(std::int64_t index, double sentAt)>;

inline Network steadyNetwork(double jitterMs = 4) {
    auto random = std::make_shared<std::minstd_rand>(7);
    return [random, jitterMs](std::int64_t, double sentAt) -> std::optional<double> {
        std::uniform_real_distribution<double> jitter(0, jitterMs / 1000);
        return sentAt + 0.005 + jitter(*random);
    };
}

struct Observed {
    std::vector<float> lastSecond;
    float maxStep = 0;
    double minAverageMs = 1e9;
    double maxAverageMs = 0;
    double minLevelMs = 1e9;
    double maxLevelMs = 0;
    std::uint64_t underrunsWhenSettled = 0;
    std::uint64_t skippedWhenSettled = 0;
    double minBlockRms = 1; // the quietest 10 ms read once settled
    // The reader's speed over the last quarter of the run.
    double minRatio = 2;
    double maxRatio = 0;
    double meanRatio = 0;
    std::int64_t ratioReads = 0;
};

// Runs `seconds` of the computer's clock: packets arrive as the network says, and the graph reads
// 10 ms every 10 ms. Levels are observed once playing has settled (after `settle` seconds).
inline Observed simulate(Rig& rig, Phone& phone, double seconds, const Network& network, double settle = 1.0,
                         const std::function<void(double now)>& atRead = {}) {
    constexpr std::size_t kQuantum = 480;
    std::multimap<double, AudioPacket> inFlight;
    std::int64_t nextPacket = 0;
    std::vector<float> out(kQuantum);
    Observed observed;
    float previous = 0;
    const auto reads = static_cast<std::int64_t>(seconds * kRate / kQuantum);
    for (std::int64_t r = 0; r < reads; ++r) {
        const double now = static_cast<double>(r * static_cast<std::int64_t>(kQuantum)) / kRate;
        while (phone.sentAt(nextPacket) <= now) {
            AudioPacket packet = phone.make(nextPacket);
            if (const auto arrival = network(nextPacket, phone.sentAt(nextPacket)))
                inFlight.emplace(*arrival, std::move(packet));
            ++nextPacket;
        }
        while (!inFlight.empty() && inFlight.begin()->first <= now) {
            rig.microphone().push(inFlight.begin()->second);
            inFlight.erase(inFlight.begin());
        }
        if (atRead)
            atRead(now);
        rig.read(out);
        observed.maxStep = std::max(observed.maxStep, maxStep(out, previous));
        previous = out.back();
        const auto stats = rig.microphone().stats();
        if (now >= settle) {
            if (observed.underrunsWhenSettled == 0 && observed.skippedWhenSettled == 0 && observed.maxLevelMs == 0) {
                observed.underrunsWhenSettled = stats.playout.underruns;
                observed.skippedWhenSettled = stats.playout.skippedSamples;
            }
            observed.minBlockRms = std::min(observed.minBlockRms, rms(out));
            observed.minAverageMs = std::min(observed.minAverageMs, stats.playout.averageLevelMs);
            observed.maxAverageMs = std::max(observed.maxAverageMs, stats.playout.averageLevelMs);
            observed.minLevelMs = std::min(observed.minLevelMs, stats.playout.levelMs);
            observed.maxLevelMs = std::max(observed.maxLevelMs, stats.playout.levelMs);
        }
        if (now >= seconds - 1.0)
            observed.lastSecond.insert(observed.lastSecond.end(), out.begin(), out.end());
        if (now >= seconds * 0.75) {
            observed.minRatio = std::min(observed.minRatio, stats.playout.ratio);
            observed.maxRatio = std::max(observed.maxRatio, stats.playout.ratio);
            observed.meanRatio += stats.playout.ratio;
            ++observed.ratioReads;
        }
    }
    observed.meanRatio /= static_cast<double>(std::max<std::int64_t>(observed.ratioReads, 1));
    return observed;
}

} // namespace orvane::audio::testing

// The microphone's playout: packets from a simulated phone go through the real decoder, timeline
// and playout buffer, and the test reads the output as the PipeWire graph would, every 10 ms of a
// simulated computer clock (tests/audio/playout_simulation.h). Both clocks are simulated, so
// minutes of sound take a second and every run is the same.

#include "host/audio/microphone.h"

#include <gtest/gtest.h>

#include "tests/audio/audio_signal.h"
#include "tests/audio/playout_simulation.h"

namespace orvane::audio {
namespace {

using namespace orvane::audio::testing;

std::string describe(const Phone& phone) {
    return std::string(phone.codec == Codec::opus ? "opus" : "pcm " + std::to_string(phone.rate)) + " " +
           std::to_string(phone.packetMs) + " ms";
}

// How much larger than the tone's own steps a step may be: fades add up to 1/120 of the
// amplitude; Opus' coding noise adds its own.
double stepAllowance(const Phone& phone) {
    return phone.codec == Codec::opus ? 1.5 : 1.1;
}

TEST(Playout, SteadyStreamHoldsTheTargetLevel) {
    struct Case {
        Codec codec;
        std::uint32_t rate;
        int packetMs;
        double targetMs; // what the level settles at
    };
    const Case cases[] = {
        {Codec::pcm16, 48000, 10, 30}, {Codec::pcm16, 44100, 10, 30},  {Codec::pcm16, 16000, 20, 37.5},
        {Codec::opus, 48000, 10, 30},  {Codec::opus, 48000, 20, 37.5},
    };
    for (const Case& c : cases) {
        Phone phone;
        phone.codec = c.codec;
        phone.rate = c.rate;
        phone.packetMs = c.packetMs;
        SCOPED_TRACE(describe(phone));
        Rig rig;
        rig.record(true);
        const Observed seen = simulate(rig, phone, 20, steadyNetwork());
        const auto stats = rig.microphone().stats();

        EXPECT_EQ(stats.playout.underruns, 0u);
        EXPECT_EQ(stats.playout.skippedSamples, seen.skippedWhenSettled) << "dropped sound while steady";
        EXPECT_EQ(stats.concealed, 0u);
        EXPECT_EQ(stats.late + stats.repeats + stats.malformed + stats.unheard + stats.full, 0u);
        EXPECT_GE(seen.minAverageMs, c.targetMs - 5);
        EXPECT_LE(seen.maxAverageMs, c.targetMs + 5);
        EXPECT_GE(seen.minLevelMs, 10.0) << "a quantum must always be there";
        EXPECT_LE(seen.maxLevelMs, c.targetMs + c.packetMs + 10);
        EXPECT_NEAR(seen.meanRatio, 1.0, 0.0002);
        RecordProperty("level_" + describe(phone),
                       std::to_string(seen.minAverageMs) + ".." + std::to_string(seen.maxAverageMs) + " ms average, " +
                           std::to_string(seen.minLevelMs) + ".." + std::to_string(seen.maxLevelMs) + " ms at reads");

        EXPECT_NEAR(frequencyOf(seen.lastSecond), 1000.0, 2.0);
        EXPECT_NEAR(blockAmplitude(seen.lastSecond, 1000), 0.5, 0.05);
        EXPECT_LE(seen.maxStep, naturalStep(1000, 0.5) * stepAllowance(phone)) << "a click";
    }
}

// Lost packets are filled (Opus' own concealment, else a fade out and in) and the stream goes on
// without a step larger than the tone's own. One lost packet is bridged by the level; more run
// the buffer dry for a moment, which fades out and in again.
TEST(Playout, LostPacketsAreConcealedWithoutAClick) {
    struct Case {
        Codec codec;
        int packetMs;
        int lost;
        bool runsDry;
    };
    const Case cases[] = {
        {Codec::pcm16, 10, 1, false}, {Codec::pcm16, 20, 1, false}, {Codec::pcm16, 10, 3, true},
        {Codec::pcm16, 20, 5, true},  {Codec::opus, 10, 1, false},  {Codec::opus, 20, 1, false},
        {Codec::opus, 10, 3, true},   {Codec::opus, 20, 5, true},
    };
    for (const Case& c : cases) {
        Phone phone;
        phone.codec = c.codec;
        phone.packetMs = c.packetMs;
        SCOPED_TRACE(describe(phone) + ", " + std::to_string(c.lost) + " lost");
        Rig rig;
        rig.record(true);
        const std::int64_t firstLost = 3000 / c.packetMs; // at 3 s
        const Network network = [&, steady = steadyNetwork()](std::int64_t index, double sentAt) {
            return index >= firstLost && index < firstLost + c.lost ? std::nullopt : steady(index, sentAt);
        };
        const Observed seen = simulate(rig, phone, 6, network);
        const auto stats = rig.microphone().stats();

        EXPECT_EQ(stats.concealed, 1u);
        EXPECT_NEAR(stats.concealedMs, c.lost * c.packetMs, 2.5);
        EXPECT_EQ(stats.playout.underruns, c.runsDry ? 1u : 0u);
        EXPECT_LE(seen.maxStep, naturalStep(1000, 0.5) * stepAllowance(phone)) << "a click at the loss";
        RecordProperty("max_step_" + describe(phone) + "_lost_" + std::to_string(c.lost),
                       std::to_string(seen.maxStep / naturalStep(1000, 0.5)) +
                           " of the tone's, quietest 10 ms at rms " + std::to_string(seen.minBlockRms));
        if (c.codec == Codec::opus && !c.runsDry) {
            EXPECT_GT(seen.minBlockRms, 0.2) << "Opus' concealment should carry the tone on, not fade it out";
        }
        EXPECT_NEAR(blockAmplitude(seen.lastSecond, 1000), 0.5, 0.05) << "did not come back";
    }
}

// The network holds packets back and then hands them over at once. Packets whose time has been
// played while the buffer ran dry are dropped, so the delay stays what it was; a hold so long that
// the reader starts afresh drops what is too old for the target instead.
TEST(Playout, LatePacketsAreDroppedAndTheDelayStays) {
    struct Case {
        double holdMs;
        bool late;
    };
    for (const Case c : {Case{80, true}, Case{400, false}}) {
        SCOPED_TRACE(c.holdMs);
        Phone phone;
        phone.packetMs = 10;
        Rig rig;
        rig.record(true);
        const Network network = [&, steady = steadyNetwork()](std::int64_t index, double sentAt) {
            const auto arrival = steady(index, sentAt);
            // Everything sent in the hold arrives together at its end.
            return sentAt >= 3.0 && sentAt < 3.0 + c.holdMs / 1000 ? 3.0 + c.holdMs / 1000 + 0.005 : *arrival;
        };
        const Observed seen = simulate(rig, phone, 8, network, 5.0);
        const auto stats = rig.microphone().stats();

        EXPECT_EQ(stats.playout.underruns, 1u);
        if (c.late) {
            EXPECT_GT(stats.late, 0u);
            EXPECT_GT(stats.playout.lateSamples, 0u);
        } else {
            EXPECT_GT(stats.playout.skippedSamples, 0u);
        }
        EXPECT_GE(seen.minAverageMs, 25.0) << "the delay did not come back to the target";
        EXPECT_LE(seen.maxAverageMs, 35.0) << "the delay did not come back to the target";
        EXPECT_LE(seen.maxStep, naturalStep(1000, 0.5) * 1.1);
    }
}

TEST(Playout, RepeatedAndBrokenPacketsChangeNothing) {
    Phone phone;
    phone.packetMs = 10;
    Rig rig;
    rig.record(true);
    AudioPacket kept;
    const Network steady = steadyNetwork();
    std::vector<std::pair<PushResult, std::string>> results;
    const Observed seen = simulate(rig, phone, 4, steady, 1.0, [&](double now) {
        if (now < 2.0 || !results.empty())
            return;
        struct Bad {
            std::string name;
            AudioPacket packet;
        };
        AudioPacket repeat = phone.make(static_cast<std::int64_t>(now * 100) - 3);
        std::vector<Bad> bad = {
            {"empty opus", {Codec::opus, 0, 48000, {}}},
            {"garbage opus", {Codec::opus, 0, 48000, {0x0B, 0xFF, 0x00}}},
            {"odd pcm", {Codec::pcm16, 0, 48000, {0x01, 0x02, 0x03}}},
            {"empty pcm", {Codec::pcm16, 0, 48000, {}}},
            {"slow pcm", {Codec::pcm16, 0, 7999, {0x01, 0x02}}},
            {"fast pcm", {Codec::pcm16, 0, 96001, {0x01, 0x02}}},
            {"long pcm", {Codec::pcm16, 0, 8000, std::vector<std::uint8_t>(2 * 12'000, 0)}},
            {"unknown codec", {static_cast<Codec>(9), 0, 48000, {0x01, 0x02}}},
        };
        const auto before = rig.microphone().stats();
        for (Bad& b : bad) {
            b.packet.captureMicros = repeat.captureMicros + 5000;
            results.emplace_back(rig.microphone().push(b.packet), b.name);
        }
        results.emplace_back(rig.microphone().push(repeat), "repeat");
        const auto after = rig.microphone().stats();
        EXPECT_EQ(after.malformed, before.malformed + bad.size());
        EXPECT_EQ(after.repeats, before.repeats + 1);
        EXPECT_EQ(after.packets, before.packets);
    });
    ASSERT_EQ(results.size(), 9u);
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        EXPECT_EQ(results[i].first.outcome, PushOutcome::malformed) << results[i].second;
        EXPECT_FALSE(results[i].first.problem.empty()) << results[i].second;
    }
    EXPECT_EQ(results.back().first.outcome, PushOutcome::repeat);
    const auto stats = rig.microphone().stats();
    EXPECT_EQ(stats.playout.underruns, 0u);
    EXPECT_EQ(stats.concealed, 0u);
    EXPECT_LE(seen.maxStep, naturalStep(1000, 0.5) * 1.1);
}

// Ten minutes with the phone's clock 0.5 % fast or slow: the reader's speed follows it, the level
// stays between 20 and 60 ms, and nothing jumps: the tone's steps stay its own.
TEST(Playout, ClockDriftIsFollowedSlowlyForTenMinutes) {
    for (const double drift : {0.005, -0.005}) {
        SCOPED_TRACE(drift);
        Phone phone;
        phone.packetMs = 10;
        phone.drift = drift;
        Rig rig;
        rig.record(true);
        const Observed seen = simulate(rig, phone, 600, steadyNetwork(), 0.1);
        const auto stats = rig.microphone().stats();

        EXPECT_GE(seen.minAverageMs, 20.0);
        EXPECT_LE(seen.maxAverageMs, 60.0);
        EXPECT_GE(seen.minLevelMs, 10.0);
        EXPECT_LE(seen.maxLevelMs, 60.0);
        EXPECT_EQ(stats.playout.underruns, 0u);
        EXPECT_EQ(stats.playout.skippedSamples, seen.skippedWhenSettled) << "dropped sound to catch up";
        EXPECT_NEAR(seen.meanRatio, 1 + drift, 0.0002);
        EXPECT_LT(seen.maxRatio - seen.minRatio, 0.002) << "the speed wobbles";
        EXPECT_LE(seen.maxStep, naturalStep(1000 * (1 + std::abs(drift)), 0.5) * 1.1) << "a jump";
        RecordProperty("level_drift_" + std::to_string(drift),
                       std::to_string(seen.minAverageMs) + ".." + std::to_string(seen.maxAverageMs) + " ms average, " +
                           std::to_string(seen.minLevelMs) + ".." + std::to_string(seen.maxLevelMs) +
                           " ms at reads, speed " + std::to_string(seen.minRatio) + ".." +
                           std::to_string(seen.maxRatio));
    }
}

// When the sender leaves, or just stops sending, the output fades to silence and stays silent;
// the next sender, with a clock of its own, is heard again at the target level.
TEST(Playout, SilenceWithoutASender) {
    for (const bool gone : {true, false}) {
        SCOPED_TRACE(gone ? "sender gone" : "sender stopped sending");
        Rig rig;
        rig.record(true);
        Phone first;
        first.packetMs = 10;
        const Network steady = steadyNetwork();
        simulate(rig, first, 2, steady);
        if (gone)
            rig.microphone().senderGone();

        std::vector<float> out(48000);
        rig.read(out);
        const std::size_t fade = gone ? PlayoutBuffer::kFadeSamples : 60 * 48; // the rest of the level
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(fade), out.end(), [](float s) {
            return s == 0.0f;
        })) << "not silent";
        EXPECT_LE(maxStep(out, out[0]), naturalStep(1000, 0.5) * 1.1);
        EXPECT_FALSE(rig.microphone().stats().playout.playing);

        Phone second;
        second.packetMs = 10;
        second.clockStartMicros = 42;
        const Observed seen = simulate(rig, second, 3, steady);
        EXPECT_GE(seen.minAverageMs, 25.0);
        EXPECT_LE(seen.maxAverageMs, 35.0);
        EXPECT_NEAR(blockAmplitude(seen.lastSecond, 1000), 0.5, 0.05);
    }
}

// While nobody records, packets are not even decoded; when recording starts again, nothing that
// was buffered before is played.
TEST(Playout, OnlyRecordingConsumersHearAnything) {
    Rig rig;
    Phone phone;
    phone.packetMs = 10;
    EXPECT_EQ(rig.microphone().push(phone.make(0)).outcome, PushOutcome::unheard);
    EXPECT_EQ(rig.microphone().stats().unheard, 1u);
    EXPECT_FALSE(rig.microphone().recording());

    rig.record(true);
    EXPECT_TRUE(rig.microphone().recording());
    for (std::int64_t i = 1; i < 50; ++i)
        EXPECT_EQ(rig.microphone().push(phone.make(i)).outcome, PushOutcome::taken);
    // The graph paused before reading any of it, and starts again.
    rig.record(false);
    rig.record(true);
    std::vector<float> out(4800);
    rig.read(out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; })) << "stale sound played";
    EXPECT_EQ(rig.demand, (std::vector<bool>{true, false, true}));
}

TEST(Playout, WithoutAnOutputPacketsAreTakenAndNobodyHearsThem) {
    Microphone microphone(nullptr, [](MicrophoneFeed&) {
        return OutputResult{nullptr, "PipeWireのデーモンにつながりません"};
    });
    EXPECT_FALSE(microphone.hasOutput());
    EXPECT_EQ(microphone.outputFailure(), "PipeWireのデーモンにつながりません");
    Phone phone;
    EXPECT_EQ(microphone.push(phone.make(0)).outcome, PushOutcome::unheard);
    microphone.senderGone();
}

} // namespace
} // namespace orvane::audio

// The placement of packets on the page's capture timeline.

#include "host/audio/packet_timeline.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orvane::audio {
namespace {

TEST(SamplesFromMicros, IsExactAndNeverOverflows) {
    struct Case {
        std::int64_t micros;
        std::int64_t samples;
    };
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {0, 0},
        {20'000, 960},
        {125, 6},
        {1, 0},   // 0.048 of a sample
        {-1, -1}, // rounded down, also below zero
        {-20'000, -960},
        {1'000'000, 48'000},
        {kMax, kMax / 125 * 6 + (kMax % 125) * 6 / 125},
        {kMin, (kMin / 125 - 1) * 6 + (kMin % 125 + 125) * 6 / 125},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(samplesFromMicros(c.micros), c.samples) << c.micros;
    }
}

TEST(PacketTimeline, TellsContinuationGapRepeatAndRestartApart) {
    using Kind = PacketTimeline::Kind;
    struct Step {
        std::int64_t micros;
        std::int64_t samples;
        Kind kind;
        std::int64_t gap = 0;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"steady 20 ms", {{0, 960, Kind::first}, {20'000, 960, Kind::contiguous}, {40'000, 960, Kind::contiguous}}},
        // Stamps read from the page's clock wander by a few milliseconds either way.
        {"jittered stamps",
         {{0, 960, Kind::first},
          {24'000, 960, Kind::contiguous},
          {40'000, 960, Kind::contiguous},
          {56'000, 960, Kind::contiguous}}},
        {"one lost", {{0, 960, Kind::first}, {40'000, 960, Kind::gap, 960}}},
        {"two lost of 10 ms", {{0, 480, Kind::first}, {30'000, 480, Kind::gap, 960}}},
        {"longest gap concealed", {{0, 960, Kind::first}, {140'000, 960, Kind::gap, 5760}}},
        {"longer is a new start", {{0, 960, Kind::first}, {140'021, 960, Kind::restart}}},
        {"repeat dropped, timeline kept",
         {{0, 960, Kind::first},
          {20'000, 960, Kind::contiguous},
          {20'000, 960, Kind::repeat},
          {40'000, 960, Kind::contiguous}}},
        {"older packet is a repeat", {{100'000, 960, Kind::first}, {60'000, 960, Kind::repeat}}},
        // Overlapping less than half of it: a late stamp, not a repeat.
        {"small overlap kept", {{0, 960, Kind::first}, {12'000, 960, Kind::contiguous}}},
        {"clock went back", {{5'000'000, 960, Kind::first}, {0, 960, Kind::restart}, {20'000, 960, Kind::contiguous}}},
        {"clock wrapped",
         {{std::numeric_limits<std::int64_t>::max() - 10'000, 960, Kind::first},
          {std::numeric_limits<std::int64_t>::min(), 960, Kind::restart}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketTimeline timeline;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const auto placement = timeline.place(step.micros, step.samples);
            EXPECT_EQ(placement.kind, step.kind) << "packet " << i;
            EXPECT_EQ(placement.gapSamples, step.gap) << "packet " << i;
        }
    }
}

TEST(PacketTimeline, ResetStartsAfresh) {
    PacketTimeline timeline;
    EXPECT_EQ(timeline.place(0, 960).kind, PacketTimeline::Kind::first);
    timeline.reset();
    EXPECT_EQ(timeline.place(0, 960).kind, PacketTimeline::Kind::first) << "after reset no repeat";
}

} // namespace
} // namespace orvane::audio

#include "host/audio/packet_timeline.h"

namespace orvane::audio {

std::int64_t samplesFromMicros(std::int64_t micros) {
    // 48 kHz is 6 samples per 125 µs; splitting the product keeps it in range.
    constexpr std::int64_t kMicros = 125;
    constexpr std::int64_t kSamples = 6;
    std::int64_t whole = micros / kMicros;
    std::int64_t rest = micros % kMicros;
    if (rest < 0) {
        rest += kMicros;
        --whole;
    }
    return whole * kSamples + rest * kSamples / kMicros;
}

PacketTimeline::Placement PacketTimeline::place(std::int64_t captureMicros, std::int64_t samples) {
    const std::int64_t start = samplesFromMicros(captureMicros);
    Placement placement;
    if (expected_) {
        const std::int64_t delta = start - *expected_;
        const std::int64_t overlap = -delta;
        if (delta > kMaxGap || overlap > kMaxRepeat) {
            placement.kind = Kind::restart;
        } else if (delta > kTolerance) {
            placement = {Kind::gap, delta};
        } else if (overlap > kTolerance && overlap * 2 > samples) {
            return {Kind::repeat, 0};
        } else {
            placement.kind = Kind::contiguous;
        }
    }
    // From the packet's own capture time on: the page's clock and its sample count may drift
    // apart, and following the clock keeps that from adding up to a false gap or repeat.
    expected_ = start + samples;
    return placement;
}

} // namespace orvane::audio

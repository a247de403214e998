#include "host/audio/pcm_resampler.h"

#include <cmath>

#include "host/audio/interpolate.h"
#include "host/audio/packet_timeline.h"

namespace orvane::audio {
namespace {

float sampleAt(std::span<const std::uint8_t> s16le, std::size_t index) {
    const auto lo = static_cast<std::uint16_t>(s16le[2 * index]);
    const auto hi = static_cast<std::uint16_t>(s16le[2 * index + 1]);
    return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)))) / 32768.0f;
}

} // namespace

std::int64_t PcmResampler::outputLength(std::size_t inputSamples, std::uint32_t rate) {
    if (rate == 0)
        return 0;
    return static_cast<std::int64_t>(std::llround(static_cast<double>(inputSamples) * kSampleRate / rate));
}

void PcmResampler::convert(std::span<const std::uint8_t> s16le, std::uint32_t rate, std::vector<float>& out) {
    if (rate < kMinRate || rate > kMaxRate || s16le.size() % 2 != 0 || s16le.empty())
        return;
    const std::size_t count = s16le.size() / 2;
    if (rate == static_cast<std::uint32_t>(kSampleRate)) {
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(sampleAt(s16le, i));
        rate_ = rate;
        return;
    }
    if (rate != rate_) {
        // A fresh start: the first sample stands in for the ones before it.
        rate_ = rate;
        position_ = 0;
        const float first = sampleAt(s16le, 0);
        history_[0] = history_[1] = history_[2] = first;
    }
    // Index -3..-1: the packet before; 0..count-1: this one.
    const auto at = [&](std::int64_t i) {
        return i < 0 ? history_[3 + i] : sampleAt(s16le, static_cast<std::size_t>(i));
    };
    const double step = static_cast<double>(rate) / kSampleRate;
    const auto last = static_cast<std::int64_t>(count) - 1;
    double position = position_;
    for (;;) {
        const auto index = static_cast<std::int64_t>(std::floor(position));
        if (index + 2 > last)
            break;
        const auto fraction = static_cast<float>(position - static_cast<double>(index));
        out.push_back(interpolate(at(index - 1), at(index), at(index + 1), at(index + 2), fraction));
        position += step;
    }
    position_ = position - static_cast<double>(count);
    const float kept[3] = {at(last - 2), at(last - 1), at(last)};
    history_[0] = kept[0];
    history_[1] = kept[1];
    history_[2] = kept[2];
}

} // namespace orvane::audio

#pragma once
// The page's plain samples (s16le mono at the rate of its audio context, 8 to 96 kHz) as floats at
// 48 kHz. The position between samples and the last input samples carry over from one packet to
// the next, so a stream cut into packets converts exactly as it would in one piece. Cubic
// interpolation, no filter: voice has next to nothing above the 24 kHz that a 96 kHz page could
// fold back, and every rate that pages use in practice (44.1 and 48 kHz, now and then 16 kHz) is
// an upsampling or none.

#include <cstdint>
#include <span>
#include <vector>

namespace orvane::audio {

class PcmResampler {
public:
    static constexpr std::uint32_t kMinRate = 8000;
    static constexpr std::uint32_t kMaxRate = 96000;

    // About how many samples at 48 kHz `inputSamples` at `rate` become.
    static std::int64_t outputLength(std::size_t inputSamples, std::uint32_t rate);

    // Appends the packet's samples at 48 kHz to `out`. A rate outside kMinRate..kMaxRate or an odd
    // byte count is the caller's to refuse; here it appends nothing. A rate that changes starts
    // afresh.
    void convert(std::span<const std::uint8_t> s16le, std::uint32_t rate, std::vector<float>& out);
    // The next packet does not continue the last one.
    void reset() { rate_ = 0; }

private:
    std::uint32_t rate_ = 0;
    // Where the next output sample falls, in input samples counted from the next packet's first
    // (so from -2 on: the last two of the packet before are still needed).
    double position_ = 0;
    // The last three input samples of the packet before.
    float history_[3] = {};
};

} // namespace orvane::audio

#pragma once
// The description of an H.264 stream that the decoder and every compressed picture need: the
// parameter sets in the order the sender gave them, the picture size read from the first sequence
// parameter set, and the 4-byte big-endian NAL length fields that every access unit carries.

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane::video {

class FormatDescription {
public:
    using ParameterSets = std::vector<std::vector<std::uint8_t>>;

    FormatDescription(ParameterSets parameterSets, int width, int height)
        : parameterSets_(std::move(parameterSets)),
          width_(width),
          height_(height) {}

    [[nodiscard]] const ParameterSets& parameterSets() const { return parameterSets_; }
    // The displayed size (after cropping) of the stream, not of the decoder's output.
    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }
    [[nodiscard]] static constexpr int nalUnitHeaderLength() { return 4; }

    // Equal exactly when built from the same parameter sets in the same order.
    friend bool operator==(const FormatDescription& a, const FormatDescription& b) {
        return a.parameterSets_ == b.parameterSets_;
    }

private:
    ParameterSets parameterSets_;
    int width_;
    int height_;
};

// A description, or nothing when the sets do not make a usable stream: at least one sequence and
// one picture parameter set, every set an SPS or PPS that parses, every PPS naming a known SPS.
[[nodiscard]] std::shared_ptr<const FormatDescription>
makeFormatDescription(const FormatDescription::ParameterSets& parameterSets);

} // namespace orvane::video

#pragma once
// Our own reader of H.264 sequence and picture parameter sets: just enough of the syntax to know
// the picture size and to refuse sets that do not parse, before a decoder is built from them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane::video {

enum class NalType : std::uint8_t { slice = 1, idr = 5, sei = 6, sps = 7, pps = 8, aud = 9 };

// The type field of a NAL unit's first byte.
[[nodiscard]] inline int nalUnitType(std::span<const std::uint8_t> nal) {
    return nal.empty() ? -1 : nal[0] & 0x1F;
}

// The NAL unit's payload without its header byte and with emulation prevention bytes removed.
[[nodiscard]] std::vector<std::uint8_t> rbspOf(std::span<const std::uint8_t> nal);

struct SequenceParameterSet {
    int id = 0;
    int profileIdc = 0;
    int levelIdc = 0;
    int chromaFormatIdc = 1; // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool separateColourPlane = false;
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
    bool frameMbsOnly = true;
    int maxRefFrames = 0; // pictures the decoder keeps for reference
    int codedWidth = 0;   // in pixels, before cropping
    int codedHeight = 0;  // in pixels, before cropping (frame height, also for field coding)
    int width = 0;        // after cropping
    int height = 0;       // after cropping
};

struct PictureParameterSet {
    int id = 0;
    int spsId = 0;
};

// A whole NAL unit (header byte included). Nothing when it is not an SPS or does not parse.
[[nodiscard]] std::optional<SequenceParameterSet> parseSequenceParameterSet(std::span<const std::uint8_t> nal);

// A whole NAL unit. The PPS syntax depends on the SPS it names, which must be among `known`.
[[nodiscard]] std::optional<PictureParameterSet> parsePictureParameterSet(std::span<const std::uint8_t> nal,
                                                                          std::span<const SequenceParameterSet> known);

} // namespace orvane::video

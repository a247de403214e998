#pragma once
// What the host takes on from any sender, at most. Every one of these is far above what a phone
// or a tablet sends, and each one bounds memory that a single message could otherwise make the
// host take: the decoder's picture buffers are all made as soon as the parameter sets arrive,
// and libavcodec keeps a few kilobytes for every NAL unit of the largest access unit it has seen
// until the decoder is closed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::video {

// The largest picture a phone or tablet sends (4K with a 16:9 sensor crop), either way up.
inline constexpr int kMaxLongSide = 4096;
inline constexpr int kMaxShortSide = 2304;
// The id ranges H.264 gives sets: more distinct sets than ids cannot all be meant.
inline constexpr std::size_t kMaxSequenceParameterSets = 32;
inline constexpr std::size_t kMaxPictureParameterSets = 256;
// The decoder's picture buffers: every reference picture, the one being decoded and the one
// handed over. 4096 x 2304 4:2:0 with 16 reference pictures just fits.
inline constexpr std::uint64_t kMaxDecoderBufferBytes = std::uint64_t{256} << 20;
// NAL units in one access unit. Encoders cut a picture into at most a few hundred slices (one
// per network packet at the most); H.264 itself allows one per macroblock.
inline constexpr std::size_t kMaxNalUnitsPerAccessUnit = 4096;

using NalView = std::span<const std::uint8_t>;

struct CheckedParameterSets {
    // The distinct sets, each where it first came; empty when the stream is refused.
    std::vector<NalView> sets;
    // Why the stream is refused, as the log and the dashboard say it; empty when it is not.
    std::string refusal;
};

// The sets of one params message, repeats dropped, checked against the limits above; anything
// but sequence and picture sets is refused too. A set that does not parse is no refusal here:
// the format description leaves out the whole message then.
// Linear in the number of sets: the count stops at the first set over a limit.
[[nodiscard]] CheckedParameterSets checkParameterSets(std::span<const NalView> sets);

// The bytes of the picture buffers a decoder of pictures this shape keeps at most.
[[nodiscard]] std::uint64_t decoderBufferBytes(int codedWidth, int codedHeight, int chromaFormatIdc, int bitDepth,
                                               int maxRefFrames);

} // namespace orvane::video

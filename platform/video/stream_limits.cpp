#include "platform/video/stream_limits.h"

#include "platform/video/parameter_sets.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace orvane::video {

namespace {

std::string_view bytesOf(NalView set) {
    return {reinterpret_cast<const char*>(set.data()), set.size()};
}

std::string tooMany(const char* kind, std::size_t limit) {
    return std::string("パラメータセットが多すぎます（") + kind + " " + std::to_string(limit) + " 個を超える）";
}

// Why a stream of this sequence set is refused, or nothing.
std::string refusalOf(const SequenceParameterSet& sps) {
    const int longSide = std::max(sps.width, sps.height);
    const int shortSide = std::min(sps.width, sps.height);
    if (longSide > kMaxLongSide || shortSide > kMaxShortSide) {
        return "映像が大きすぎます（" + std::to_string(sps.width) + "x" + std::to_string(sps.height) + "、上限 " +
               std::to_string(kMaxLongSide) + "x" + std::to_string(kMaxShortSide) + "）";
    }
    const auto bytes = decoderBufferBytes(sps.codedWidth, sps.codedHeight,
                                          sps.separateColourPlane ? 3 : sps.chromaFormatIdc,
                                          std::max(sps.bitDepthLuma, sps.bitDepthChroma), sps.maxRefFrames);
    if (bytes > kMaxDecoderBufferBytes) {
        return "復号に要るメモリが大きすぎます（" + std::to_string(bytes >> 20) + " MB、上限 " +
               std::to_string(kMaxDecoderBufferBytes >> 20) + " MB）";
    }
    return {};
}

} // namespace

std::uint64_t decoderBufferBytes(int codedWidth, int codedHeight, int chromaFormatIdc, int bitDepth,
                                 int maxRefFrames) {
    const std::uint64_t luma = std::uint64_t(std::max(codedWidth, 0)) * std::uint64_t(std::max(codedHeight, 0));
    // Both chroma planes together, in quarters of the luma plane.
    const std::uint64_t chromaQuarters = chromaFormatIdc == 0 ? 0 : chromaFormatIdc == 1 ? 2 : chromaFormatIdc == 2 ? 4 : 8;
    const std::uint64_t sampleBytes = bitDepth > 8 ? 2 : 1;
    const std::uint64_t picture = (luma * 4 + luma * chromaQuarters) / 4 * sampleBytes;
    return picture * (std::uint64_t(std::max(maxRefFrames, 0)) + 2);
}

CheckedParameterSets checkParameterSets(std::span<const NalView> sets) {
    CheckedParameterSets checked;
    std::unordered_set<std::string_view> seen;
    std::size_t sequences = 0;
    std::size_t pictures = 0;
    for (const auto set : sets) {
        if (!seen.insert(bytesOf(set)).second) {
            continue;
        }
        const int type = nalUnitType(set);
        if (type != static_cast<int>(NalType::sps) && type != static_cast<int>(NalType::pps)) {
            return {{}, "パラメータセットでないものが入っています（NALユニットの種類 " + std::to_string(type) + "）"};
        }
        if (type == static_cast<int>(NalType::sps) && ++sequences > kMaxSequenceParameterSets) {
            return {{}, tooMany("SPS", kMaxSequenceParameterSets)};
        }
        if (type == static_cast<int>(NalType::pps) && ++pictures > kMaxPictureParameterSets) {
            return {{}, tooMany("PPS", kMaxPictureParameterSets)};
        }
        checked.sets.push_back(set);
    }
    // Any sequence set may be the one a picture names, so each must be within bounds.
    for (const auto set : checked.sets) {
        if (nalUnitType(set) != static_cast<int>(NalType::sps)) {
            continue;
        }
        if (const auto sps = parseSequenceParameterSet(set)) {
            if (auto why = refusalOf(*sps); !why.empty()) {
                return {{}, std::move(why)};
            }
        }
    }
    return checked;
}

} // namespace orvane::video

#pragma once
// Cuts an Annex B H.264 byte stream (what the ffmpeg CLI writes) into what the iPad sends: the
// parameter sets of a `params` message and one length-prefixed access unit per picture message.
// Used by the video tests and by the pipeline benchmark.

#include "tools/send/annexb.h"

#include <cstdint>
#include <vector>

namespace orvane::test {

using Bytes = std::vector<std::uint8_t>;

struct H264Stream {
    std::vector<Bytes> parameterSets; // SPS and PPS, in stream order
    std::vector<Bytes> accessUnits;   // 4-byte big-endian length before each NAL unit
};

inline void appendLengthPrefixed(Bytes& out, const Bytes& nal) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), nal.begin(), nal.end());
}

inline H264Stream cutIntoMessages(const Bytes& annexB) {
    tools::AnnexBSplitter splitter;
    splitter.feed(annexB.data(), annexB.size());
    splitter.finish();
    H264Stream out;
    while (auto unit = splitter.next()) {
        tools::AccessUnit picture;
        for (auto& nal : unit->nalUnits) {
            const int type = tools::nalType(nal);
            if (type == 7 || type == 8) {
                if (out.accessUnits.empty()) {
                    out.parameterSets.push_back(nal); // the params message carries them, not the pictures
                }
            } else {
                picture.nalUnits.push_back(std::move(nal));
            }
        }
        if (picture.hasSlice()) {
            out.accessUnits.push_back(picture.lengthPrefixed());
        }
    }
    return out;
}

} // namespace orvane::test

#pragma once
// Cuts an Annex B H.264 byte stream (what the ffmpeg CLI writes) into what the iPad sends: the
// parameter sets of a `params` message and one length-prefixed access unit per picture message.
// Used by the video tests and by the pipeline benchmark.

#include "platform/video/parameter_sets.h"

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

// The NAL units of an Annex B byte stream, without start codes.
inline std::vector<Bytes> splitAnnexB(const Bytes& stream) {
    std::vector<std::size_t> starts; // first byte after each start code
    for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> nals;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        while (end > starts[k] && stream[end - 1] == 0) {
            --end; // zero_byte of the next start code, trailing zeros
        }
        nals.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                          stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return nals;
}

// first_mb_in_slice == 0: the slice starts a new picture.
inline bool startsPicture(const Bytes& nal) {
    const auto rbsp = video::rbspOf(nal);
    return !rbsp.empty() && (rbsp[0] & 0x80) != 0;
}

inline H264Stream cutIntoMessages(const Bytes& annexB) {
    H264Stream out;
    Bytes current;
    bool currentHasPicture = false;
    auto flush = [&] {
        if (currentHasPicture) {
            out.accessUnits.push_back(current);
        }
        current.clear();
        currentHasPicture = false;
    };
    for (const auto& nal : splitAnnexB(annexB)) {
        const int type = video::nalUnitType(nal);
        const bool vcl = type == 1 || type == 5;
        if (type == 7 || type == 8) {
            if (currentHasPicture) {
                flush();
            }
            if (out.accessUnits.empty()) {
                out.parameterSets.push_back(nal); // the params message carries them, not the pictures
            }
            continue;
        }
        if ((vcl && startsPicture(nal) && currentHasPicture) || (!vcl && currentHasPicture && (type == 6 || type == 9))) {
            flush();
        }
        appendLengthPrefixed(current, nal);
        currentHasPicture = currentHasPicture || vcl;
    }
    flush();
    return out;
}

// The payload of a `params` message carrying these sets.
inline Bytes paramsPayload(const std::vector<Bytes>& sets) {
    Bytes out;
    for (const auto& set : sets) {
        appendLengthPrefixed(out, set);
    }
    return out;
}

} // namespace orvane::test

#pragma once
// Cuts an H.264 Annex B byte stream (start-code delimited, as x264 writes it) into access
// units, incrementally: bytes may arrive in any chunking, as from a pipe.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace orvane::tools {

using NalUnit = std::vector<std::uint8_t>;

struct AccessUnit {
    std::vector<NalUnit> nalUnits; // without start codes
    [[nodiscard]] bool hasSlice() const;
    // The access unit in the wire's length-prefixed form (4-byte big-endian sizes).
    [[nodiscard]] std::vector<std::uint8_t> lengthPrefixed() const;
};

class AnnexBSplitter {
public:
    // Appends bytes; complete access units become available through next().
    void feed(const std::uint8_t* data, std::size_t size);
    // The stream ended: the last NAL unit and access unit are complete.
    void finish();
    std::optional<AccessUnit> next();

private:
    void nalComplete(NalUnit nal);

    std::vector<std::uint8_t> buffer_;
    bool inNal_ = false;
    AccessUnit current_;
    std::deque<AccessUnit> ready_;
};

[[nodiscard]] inline int nalType(const NalUnit& nal) {
    return nal.empty() ? -1 : (nal[0] & 0x1F);
}

} // namespace orvane::tools

#include "tools/send/annexb.h"

namespace orvane::tools {

namespace {

bool isSlice(const NalUnit& nal) {
    const int type = nalType(nal);
    return type == 1 || type == 5;
}

// first_mb_in_slice is the first ue(v) after the header: it is 0 exactly when its first bit is 1.
bool startsPicture(const NalUnit& nal) {
    return isSlice(nal) && nal.size() > 1 && (nal[1] & 0x80) != 0;
}

} // namespace

bool AccessUnit::hasSlice() const {
    for (const auto& nal : nalUnits) {
        if (isSlice(nal))
            return true;
    }
    return false;
}

std::vector<std::uint8_t> AccessUnit::lengthPrefixed() const {
    std::vector<std::uint8_t> out;
    for (const auto& nal : nalUnits) {
        const auto n = static_cast<std::uint32_t>(nal.size());
        out.push_back(static_cast<std::uint8_t>(n >> 24));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

void AnnexBSplitter::feed(const std::uint8_t* data, std::size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    // Find start codes (00 00 01); a zero before one belongs to the 4-byte form and is dropped.
    std::size_t scanFrom = 0;
    std::size_t nalStart = 0;
    bool found = false;
    for (std::size_t i = 0; i + 2 < buffer_.size(); ++i) {
        if (buffer_[i] == 0 && buffer_[i + 1] == 0 && buffer_[i + 2] == 1) {
            if (inNal_ || found) {
                std::size_t end = i;
                while (end > nalStart && buffer_[end - 1] == 0)
                    --end;
                nalComplete(NalUnit(buffer_.begin() + static_cast<std::ptrdiff_t>(nalStart),
                                    buffer_.begin() + static_cast<std::ptrdiff_t>(end)));
            }
            found = true;
            inNal_ = true;
            nalStart = i + 3;
            scanFrom = nalStart;
            i += 2;
        }
    }
    if (found) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(scanFrom));
    }
}

void AnnexBSplitter::finish() {
    if (inNal_ && !buffer_.empty()) {
        nalComplete(std::move(buffer_));
    }
    buffer_.clear();
    inNal_ = false;
    if (!current_.nalUnits.empty()) {
        ready_.push_back(std::move(current_));
        current_ = {};
    }
}

void AnnexBSplitter::nalComplete(NalUnit nal) {
    if (nal.empty())
        return;
    const int type = nalType(nal);
    // A new access unit starts at an AUD, SEI, SPS or PPS, or at the first slice of a picture,
    // once the current one holds a slice.
    const bool boundary = type == 9 || type == 6 || type == 7 || type == 8 || startsPicture(nal);
    if (boundary && current_.hasSlice()) {
        ready_.push_back(std::move(current_));
        current_ = {};
    }
    current_.nalUnits.push_back(std::move(nal));
}

std::optional<AccessUnit> AnnexBSplitter::next() {
    if (ready_.empty())
        return std::nullopt;
    auto unit = std::move(ready_.front());
    ready_.pop_front();
    return unit;
}

} // namespace orvane::tools

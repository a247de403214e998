#include "extension/outputs/latest_frame.h"

#include <cstring>
#include <vector>

namespace orvane::outputs {

FrameRef copyFrame(const std::uint8_t* bgra, std::size_t stride) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(kBgraFrameBytes);
    for (std::size_t row = 0; row < static_cast<std::size_t>(kFrameHeight); ++row) {
        std::memcpy(bytes->data() + row * kBgraRowBytes, bgra + row * stride, kBgraRowBytes);
    }
    return std::make_shared<const Frame>(Frame{bytes->data(), kBgraRowBytes, bytes, {}});
}

void LatestFrame::put(FrameRef frame) {
    FrameRef replaced; // released outside the lock: its last reference may unmap memory
    std::lock_guard lock(mutex_);
    if (pending_)
        ++dropped_;
    replaced = std::exchange(pending_, std::move(frame));
}

FrameRef LatestFrame::takeNewest() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, nullptr);
}

std::uint64_t LatestFrame::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LatestFrame::reset() {
    FrameRef forgotten;
    std::lock_guard lock(mutex_);
    forgotten = std::exchange(pending_, nullptr);
}

} // namespace orvane::outputs

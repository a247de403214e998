#include "extension/outputs/latest_frame.h"

#include <cstring>
#include <vector>

namespace orvane::outputs {

FrameRef copyFrame(const std::uint8_t* i420, std::size_t stride) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(kI420FrameBytes);
    const Frame from{i420, stride, nullptr, {}};
    auto* y = bytes->data();
    auto* u = y + kLumaRowBytes * kFrameHeight;
    auto* v = u + kLumaRowBytes / 2 * (kFrameHeight / 2);
    for (std::size_t row = 0; row < static_cast<std::size_t>(kFrameHeight); ++row) {
        std::memcpy(y + row * kLumaRowBytes, i420 + row * stride, kLumaRowBytes);
    }
    for (std::size_t row = 0; row < static_cast<std::size_t>(kFrameHeight / 2); ++row) {
        std::memcpy(u + row * kLumaRowBytes / 2, from.cb() + row * from.chromaStride(), kLumaRowBytes / 2);
        std::memcpy(v + row * kLumaRowBytes / 2, from.cr() + row * from.chromaStride(), kLumaRowBytes / 2);
    }
    return std::make_shared<const Frame>(Frame{bytes->data(), kLumaRowBytes, bytes, {}});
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

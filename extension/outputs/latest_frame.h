#pragma once

#include <cstdint>
#include <mutex>

#include "extension/outputs/frame_output.h"

namespace orvane::outputs {

// Latest-picture hand-over between producers and one consumer thread. Only references change
// hands, so the lock is held for a pointer swap and never while pixels are read: a new picture
// replaces one the consumer has not taken yet (counted as dropped), so latency never builds up
// behind a slow consumer.
class LatestFrame {
public:
    // Producer: `frame` becomes the newest picture.
    void put(FrameRef frame);
    // Consumer: the picture put since the last take, or null when none came.
    FrameRef takeNewest();

    std::uint64_t dropped() const;
    // Forgets an untaken picture (its memory is released at once).
    void reset();

private:
    mutable std::mutex mutex_;
    FrameRef pending_;
    std::uint64_t dropped_ = 0;
};

} // namespace orvane::outputs

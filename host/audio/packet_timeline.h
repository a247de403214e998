#pragma once
// Where each packet of the page's microphone sits on the page's capture timeline, judged from its
// capture time and the end of the packet before it. Only the order of arrival matters here: the
// page sends over one WebSocket, so packets come in order, and what this tells apart is a packet
// that continues the stream, one after a gap (a packet the page lost or skipped, to be concealed),
// a repeat, and a break in the page's clock (a new recording) that starts the timeline afresh.

#include <cstdint>
#include <optional>

namespace orvane::audio {

// The rate of everything after decoding: Opus decodes to it and PCM is converted to it.
inline constexpr std::int64_t kSampleRate = 48000;

// Microseconds of the page's clock as samples at 48 kHz (rounded down), for any value without
// overflow: the capture time is whatever the page sends.
std::int64_t samplesFromMicros(std::int64_t micros);

class PacketTimeline {
public:
    enum class Kind {
        first,      // no packet before it (start, or after reset())
        contiguous, // starts where the one before ended, give or take the jitter of capture times
        gap,        // starts later, by gapSamples (up to kMaxGap): that stretch is missing
        restart,    // so far from the one before that it is a new timeline
        repeat,     // mostly covers what came already: a repeat, dropped
    };
    struct Placement {
        Kind kind = Kind::first;
        std::int64_t gapSamples = 0; // only for Kind::gap
    };

    // Capture times jitter on the page (they are read from its clock, not counted in samples);
    // less than half the shortest packet (10 ms) is no gap. An overlap counts as a repeat only
    // when it covers more than half the packet as well: a stamp taken a little late must not
    // cost a whole packet.
    static constexpr std::int64_t kTolerance = kSampleRate / 200; // 5 ms
    // Longer gaps are not concealed: 120 ms is as far as Opus' concealment carries, and a buffer
    // of 30 ms has long run dry by then, so the reader starts afresh anyway.
    static constexpr std::int64_t kMaxGap = kSampleRate * 120 / 1000;
    // A packet this far before the expected start is no repeat but a clock that went back.
    static constexpr std::int64_t kMaxRepeat = kSampleRate;

    // `samples`: the packet's length at 48 kHz. A repeat leaves the timeline as it was.
    Placement place(std::int64_t captureMicros, std::int64_t samples);
    void reset() { expected_.reset(); }

private:
    // Where the next packet should start, in samples of the page's clock.
    std::optional<std::int64_t> expected_;
};

} // namespace orvane::audio

#pragma once
// The playout (jitter) buffer between the page's packets and the PipeWire graph: one writer thread
// appends decoded 48 kHz samples, one reader thread (PipeWire's real-time thread) takes them in
// quanta. The reader keeps a level of about `target` ahead of it:
//
//   - it starts (and starts again after running dry for a while, or after the sender changed)
//     only once `target` is buffered, dropping older audio beyond that;
//   - the level is held at the target by reading a little faster or slower than 48 kHz (cubic
//     interpolation at a ratio near 1), steered slowly by the averaged level: this is what absorbs
//     the difference between the phone's clock and the graph's;
//   - running dry fades to silence; while dry the read point moves on with time, so sound that
//     comes after its time is dropped by the writer instead of delaying all that follows;
//   - every start fades in and every stop fades out from the last value played, so no transition
//     clicks.
//
// The two sides share a ring of samples and a handful of atomics, and no lock: the reader never
// waits for the writer, allocates nothing and takes no lock. The writer writes only from the
// reader's published position on and less than the ring's capacity beyond it, and publishes its
// end after the samples; positions are 64-bit sample counts that only ever grow, so each side only
// ever moves its own and reads the other's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace orvane::audio {

struct PlayoutOptions {
    // Audio kept buffered ahead of the reader, on average. Raised when the packets and the
    // graph's quantum need more to bridge one lost packet: 1.5 packets + 0.5 quanta + 2.5 ms (so
    // 30 ms holds for 10 ms packets and quanta, 20 ms packets make it 37.5 ms).
    std::chrono::milliseconds target{30};
};

struct PlayoutStats {
    double levelMs = 0;               // buffered ahead of the reader when it last read
    double averageLevelMs = 0;        // the average that the drift correction steers
    double ratio = 1;                 // the reader's speed in samples of the sender per sample it plays
    bool playing = false;             // the reader plays sound (neither waiting nor run dry)
    std::uint64_t underruns = 0;      // times the reader ran dry and faded out
    std::uint64_t skips = 0;          // times the reader dropped sound to come back to the target
    std::uint64_t lateSamples = 0;    // written after the reader had passed them: dropped
    std::uint64_t skippedSamples = 0; // dropped by the reader to come back to the target
    std::uint64_t fullSamples = 0;    // refused by the writer: no room (nobody read for a long time)
};

class PlayoutBuffer {
public:
    // Fades are this long: 2.5 ms, long enough not to click, short enough not to be heard as one.
    static constexpr std::int64_t kFadeSamples = 120;
    // Samples the ring holds: 2.7 s, more than any packet and any quantum.
    static constexpr std::int64_t kCapacity = std::int64_t{1} << 17;
    // Run dry this long, the reader stops moving on and starts afresh with what comes next.
    static constexpr std::int64_t kDryRestart = 4800; // 100 ms
    // An average level this far above the target is not drift but a burst: dropped at once.
    static constexpr std::int64_t kExcess = 2400; // 50 ms

    enum class Written { whole, partlyLate, late, full };

    explicit PlayoutBuffer(PlayoutOptions options = {});
    ~PlayoutBuffer();
    PlayoutBuffer(const PlayoutBuffer&) = delete;
    PlayoutBuffer& operator=(const PlayoutBuffer&) = delete;

    // --- The writer's thread.

    // Appends samples that continue the stream (sound or its concealment).
    Written write(std::span<const float> samples);
    // A stretch of `samples` with nothing to conceal it: the last sample written fades to silence,
    // the rest is silence, and the next write fades in.
    Written fadeGap(std::int64_t samples);
    // The sender is gone: the reader fades out and waits for a new stream, whose clock it does not
    // know yet (the drift correction starts over).
    void reset();

    // --- The reader's thread.

    // Fills `out` with the next samples at 48 kHz: sound, fades, or silence.
    void read(std::span<float> out) noexcept;

    // --- Any thread.

    // Reading starts (again) after a pause: whatever was written meanwhile is stale.
    void restartReading() noexcept;
    PlayoutStats stats() const;

private:
    struct Shared;
    struct Writer;
    struct Reader;
    std::unique_ptr<Shared> shared_;
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<Reader> reader_;

    std::int64_t target_ = 0; // in samples

    Written append(const float* samples, std::int64_t count);
    void fill(float* out, std::int64_t count) noexcept;
};

} // namespace orvane::audio

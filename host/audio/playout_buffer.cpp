#include "host/audio/playout_buffer.h"

#include <algorithm>

#include "host/audio/interpolate.h"
#include "host/audio/packet_timeline.h"

namespace orvane::audio {
namespace {

constexpr std::int64_t kMask = PlayoutBuffer::kCapacity - 1;
constexpr float kFade = static_cast<float>(PlayoutBuffer::kFadeSamples);
// Beyond the rhythm of packets and quanta, this much is kept for their arrival times' jitter.
constexpr std::int64_t kJitterMargin = kSampleRate / 400; // 2.5 ms
// Quanta larger than this are read in pieces, so that the level can always hold one.
constexpr std::size_t kMaxPiece = static_cast<std::size_t>(PlayoutBuffer::kCapacity / 4);

// The drift correction: the reader's speed is 1 + kProportional * e + integral, with e the averaged
// level's distance from the target in seconds and the integral growing by kIntegral * e per
// second: a critically damped loop with a time constant of 3 s. A clock 0.5 % off moves the level
// by about 6 ms before the integral has learnt the difference. The speed follows the averaged
// level, so it glides over seconds and never steps; averaged over a second, the rhythm of packets
// against quanta (a slow beat when the clocks differ) moves it by less than 0.1 %. It stays within
// 1 % of the sender's (a sixth of a semitone): clocks differ by far less, and more sound than that
// takes away in a few seconds is a burst, dropped at once (kExcess).
constexpr double kAverageSeconds = 1.0;
constexpr double kProportional = 2.0 / 3.0;
constexpr double kIntegral = 1.0 / 9.0;
constexpr double kMaxIntegral = 0.008;
constexpr double kMaxCorrection = 0.01;

double toMs(double samples) {
    return samples * 1000.0 / static_cast<double>(kSampleRate);
}

// The least average level at which one lost packet is concealed before the reader runs dry. Just
// before a packet comes the level is at its lowest, half a packet less half a quantum below the
// average; a lost packet takes one more packet's length, and the read at that moment still needs a
// whole quantum: 1.5 packets + 0.5 quanta, and a margin. For 10 ms packets and quanta that is
// 22.5 ms, within the default target; 20 ms packets make it 37.5 ms. Never more than half the ring.
std::int64_t effectiveTarget(std::int64_t quantum, std::int64_t packet) {
    return std::min((3 * packet + quantum) / 2 + kJitterMargin, PlayoutBuffer::kCapacity / 2);
}

} // namespace

struct PlayoutBuffer::Shared {
    std::unique_ptr<float[]> ring = std::make_unique<float[]>(static_cast<std::size_t>(kCapacity));
    // The end of what the writer has written (release after the samples).
    alignas(64) std::atomic<std::int64_t> writeEnd{0};
    // The lowest position the reader may still read; the writer writes neither below it (that
    // would be late) nor a capacity beyond it.
    alignas(64) std::atomic<std::int64_t> readHead{-1};
    // The reader waits for the level to build up: sound behind its position is not late but the
    // start of a new stretch, and the writer moves the stream up to it.
    std::atomic<bool> waiting{true};
    // reset(): the new sender's stream starts at resetAt.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::int64_t> resetAt{0};
    std::atomic<bool> restart{false};
    // The length of the writer's last packet: the level must bridge the wait for the next one.
    std::atomic<std::int64_t> packet{0};

    std::atomic<double> level{0};
    std::atomic<double> average{0};
    std::atomic<double> ratio{1};
    std::atomic<bool> playing{false};
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> skips{0};
    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::uint64_t> full{0};
};

struct PlayoutBuffer::Writer {
    std::int64_t position = 0;
    float last = 0;
    std::int64_t fadeInLeft = 0;
};

struct PlayoutBuffer::Reader {
    enum class Mode { waiting, playing, dry };
    Mode mode = Mode::waiting;
    std::int64_t position = 0;
    double fraction = 0;
    // Sound starts here; interpolation looks at no sample before it.
    std::int64_t validFrom = 0;
    float gain = 0; // fade-in
    float last = 0; // the last value put out
    float releaseFrom = 0;
    std::int64_t releaseLeft = 0;
    std::int64_t drySamples = 0;
    std::uint64_t generation = 0;
    double average = 0;
    double integral = 0;
    double ratio = 1;

    // A fade-out from the last value put out, added to whatever comes next.
    void release() {
        releaseFrom = last;
        releaseLeft = kFadeSamples;
    }
    float releaseStep() {
        if (releaseLeft == 0)
            return 0.0f;
        --releaseLeft;
        return releaseFrom * static_cast<float>(releaseLeft) / kFade;
    }
    void advance(double step) {
        fraction += step;
        const auto whole = static_cast<std::int64_t>(fraction);
        position += whole;
        fraction -= static_cast<double>(whole);
    }
    void startPlaying() {
        mode = Mode::playing;
        validFrom = position;
        gain = 0;
        drySamples = 0;
    }
};

PlayoutBuffer::PlayoutBuffer(PlayoutOptions options)
    : shared_(std::make_unique<Shared>()),
      writer_(std::make_unique<Writer>()),
      reader_(std::make_unique<Reader>()) {
    target_ = std::max<std::int64_t>(kSampleRate * options.target.count() / 1000, kFadeSamples);
}

PlayoutBuffer::~PlayoutBuffer() = default;

PlayoutBuffer::Written PlayoutBuffer::write(std::span<const float> samples) {
    shared_->packet.store(static_cast<std::int64_t>(samples.size()), std::memory_order_relaxed);
    return append(samples.data(), static_cast<std::int64_t>(samples.size()));
}

PlayoutBuffer::Written PlayoutBuffer::fadeGap(std::int64_t samples) {
    Writer& w = *writer_;
    w.fadeInLeft = 0;
    float piece[256];
    Written worst = Written::whole;
    const float from = w.last;
    for (std::int64_t done = 0; done < samples;) {
        const std::int64_t n = std::min<std::int64_t>(samples - done, std::size(piece));
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t k = done + i;
            piece[i] = k < kFadeSamples ? from * static_cast<float>(kFadeSamples - 1 - k) / kFade : 0.0f;
        }
        worst = std::max(worst, append(piece, n));
        done += n;
    }
    w.fadeInLeft = kFadeSamples;
    return worst;
}

PlayoutBuffer::Written PlayoutBuffer::append(const float* samples, std::int64_t count) {
    Shared& s = *shared_;
    Writer& w = *writer_;
    if (count <= 0)
        return Written::whole;
    // `waiting` before `readHead`: a reader that waits published its position first.
    const bool waiting = s.waiting.load(std::memory_order_acquire);
    const std::int64_t head = s.readHead.load(std::memory_order_acquire);
    if (waiting && w.position < head)
        w.position = head;
    const std::int64_t end = w.position + count;
    if (end - head > kCapacity) {
        s.full.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
        return Written::full;
    }
    w.last = samples[count - 1];
    if (end <= head) {
        // The reader ran dry and moved on past all of it.
        w.position = end;
        w.fadeInLeft = 0;
        s.late.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
        s.writeEnd.store(end, std::memory_order_release);
        return Written::late;
    }
    const std::int64_t skip = std::max<std::int64_t>(head - w.position, 0);
    float* ring = s.ring.get();
    for (std::int64_t i = skip; i < count; ++i) {
        float value = samples[i];
        if (w.fadeInLeft > 0) {
            value *= static_cast<float>(kFadeSamples - w.fadeInLeft + 1) / (kFade + 1.0f);
            --w.fadeInLeft;
        }
        ring[(w.position + i) & kMask] = value;
    }
    if (skip > 0)
        s.late.fetch_add(static_cast<std::uint64_t>(skip), std::memory_order_relaxed);
    w.position = end;
    s.writeEnd.store(end, std::memory_order_release);
    return skip > 0 ? Written::partlyLate : Written::whole;
}

void PlayoutBuffer::reset() {
    Writer& w = *writer_;
    shared_->resetAt.store(w.position, std::memory_order_relaxed);
    shared_->generation.fetch_add(1, std::memory_order_release);
    w.last = 0;
    w.fadeInLeft = 0;
}

void PlayoutBuffer::restartReading() noexcept {
    shared_->restart.store(true, std::memory_order_release);
}

void PlayoutBuffer::read(std::span<float> out) noexcept {
    while (!out.empty()) {
        const std::size_t n = std::min(out.size(), kMaxPiece);
        fill(out.data(), static_cast<std::int64_t>(n));
        out = out.subspan(n);
    }
}

void PlayoutBuffer::fill(float* out, std::int64_t count) noexcept {
    Shared& s = *shared_;
    Reader& r = *reader_;
    using Mode = Reader::Mode;

    if (s.restart.exchange(false, std::memory_order_acq_rel)) {
        // The graph paused us: what was written meanwhile is old, and nothing played since.
        r.position = std::max(r.position, s.writeEnd.load(std::memory_order_acquire));
        r.fraction = 0;
        r.mode = Mode::waiting;
        r.last = 0;
        r.releaseLeft = 0;
    }
    if (const std::uint64_t generation = s.generation.load(std::memory_order_acquire); generation != r.generation) {
        // A new sender: the old one's rest goes, and so does what was learnt of its clock.
        r.generation = generation;
        r.position = std::max(r.position, s.resetAt.load(std::memory_order_relaxed));
        r.fraction = 0;
        if (r.mode != Mode::waiting)
            r.release();
        r.mode = Mode::waiting;
        r.integral = 0;
        r.ratio = 1;
    }

    const std::int64_t end = s.writeEnd.load(std::memory_order_acquire);
    const std::int64_t target = std::max(target_, effectiveTarget(count, s.packet.load(std::memory_order_relaxed)));
    switch (r.mode) {
    case Mode::waiting:
        if (end - r.position > target) {
            s.skips.fetch_add(1, std::memory_order_relaxed);
            s.skipped.fetch_add(static_cast<std::uint64_t>(end - target - r.position), std::memory_order_relaxed);
            r.position = end - target;
            r.fraction = 0;
        }
        if (end - r.position >= target) {
            r.startPlaying();
            r.average = static_cast<double>(target);
        }
        break;
    case Mode::dry:
        if (end > r.position + 2)
            r.startPlaying();
        break;
    case Mode::playing:
        if (r.average > static_cast<double>(target + kExcess)) {
            // Far more than drift could bring: come back to the target at once, faded.
            r.release();
            s.skips.fetch_add(1, std::memory_order_relaxed);
            s.skipped.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(end - target - r.position, 0)),
                                std::memory_order_relaxed);
            r.position = std::max(r.position, end - target);
            r.fraction = 0;
            r.startPlaying();
            r.average = static_cast<double>(target);
        }
        break;
    }
    const bool steady = r.mode == Mode::playing;
    const double level = static_cast<double>(end - r.position) - r.fraction;

    const float* ring = s.ring.get();
    const auto at = [&](std::int64_t i) { return ring[std::max(i, r.validFrom) & kMask]; };
    for (std::int64_t k = 0; k < count; ++k) {
        if (r.mode == Mode::playing && r.position + 2 >= end) {
            r.mode = Mode::dry;
            r.drySamples = 0;
            r.release();
            s.underruns.fetch_add(1, std::memory_order_relaxed);
        }
        float value = r.releaseStep();
        if (r.mode == Mode::playing) {
            const std::int64_t i = r.position;
            float sound = interpolate(at(i - 1), at(i), at(i + 1), at(i + 2), static_cast<float>(r.fraction));
            if (r.gain < 1.0f) {
                r.gain = std::min(1.0f, r.gain + 1.0f / kFade);
                sound *= r.gain;
            }
            value += sound;
            r.advance(r.ratio);
        } else if (r.mode == Mode::dry) {
            // Time goes on while nothing comes; what comes for this time is late.
            r.advance(r.ratio);
            ++r.drySamples;
        }
        out[k] = value;
        r.last = value;
    }
    if (r.mode == Mode::dry && r.drySamples >= kDryRestart) {
        r.mode = Mode::waiting;
    }

    if (steady && r.mode == Mode::playing) {
        const double seconds = static_cast<double>(count) / static_cast<double>(kSampleRate);
        r.average += std::min(1.0, seconds / kAverageSeconds) * (level - r.average);
        const double error = (r.average - static_cast<double>(target)) / static_cast<double>(kSampleRate);
        r.integral = std::clamp(r.integral + kIntegral * error * seconds, -kMaxIntegral, kMaxIntegral);
        r.ratio = 1.0 + std::clamp(kProportional * error + r.integral, -kMaxCorrection, kMaxCorrection);
    }

    s.readHead.store(r.position - 1, std::memory_order_release);
    s.waiting.store(r.mode == Mode::waiting, std::memory_order_release);
    s.level.store(toMs(std::max(level, 0.0)), std::memory_order_relaxed);
    s.average.store(toMs(r.average), std::memory_order_relaxed);
    s.ratio.store(r.ratio, std::memory_order_relaxed);
    s.playing.store(r.mode == Mode::playing, std::memory_order_relaxed);
}

PlayoutStats PlayoutBuffer::stats() const {
    const Shared& s = *shared_;
    PlayoutStats stats;
    stats.levelMs = s.level.load(std::memory_order_relaxed);
    stats.averageLevelMs = s.average.load(std::memory_order_relaxed);
    stats.ratio = s.ratio.load(std::memory_order_relaxed);
    stats.playing = s.playing.load(std::memory_order_relaxed);
    stats.underruns = s.underruns.load(std::memory_order_relaxed);
    stats.skips = s.skips.load(std::memory_order_relaxed);
    stats.lateSamples = s.late.load(std::memory_order_relaxed);
    stats.skippedSamples = s.skipped.load(std::memory_order_relaxed);
    stats.fullSamples = s.full.load(std::memory_order_relaxed);
    return stats;
}

} // namespace orvane::audio

#pragma once
// The phone's microphone in the latency bench: the sound the sender page stand-in sends (clicks on
// silence, cut into the page's 20 ms Opus packets), an app that records from a PipeWire audio
// node (a pw_stream capture stream that notes when each click reaches it), and the audio-only
// cases of the bench: a sender whose clock runs fast or slow against the computer's.
//
// Every time here is steady_clock, which is CLOCK_MONOTONIC, the clock PipeWire's graph times are
// read on, and the clock the video consumer of latency_bench.cpp reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::audio {
class Microphone;
}

namespace orvane::bench {

using BenchClock = std::chrono::steady_clock;

inline constexpr std::int64_t kAudioRate = 48000;
// The page's Opus frames: 20 ms (host/web/page/microphone.js).
inline constexpr std::int64_t kPacketSamples = kAudioRate / 50;
// A click every 200 ms: far more than any latency that still counts as heard, so a click is never
// taken for the one before it.
inline constexpr std::int64_t kClickEvery = kAudioRate / 5;

// Clicks on silence, encoded as the page encodes its microphone (libopus, 48 kHz mono, 48 kbit/s).
struct ClickTrack {
    std::vector<std::vector<std::uint8_t>> packets; // kPacketSamples each
    std::vector<std::int64_t> clicks;               // the first sample of each click
    int lookahead = 0;                              // the encoder's delay in samples
};
// `samples` rounded up to whole packets; clicks at firstClick + k * every.
ClickTrack makeClickTrack(std::int64_t samples, std::int64_t firstClick, std::int64_t every);

// A click as the recording app sees it.
struct Onset {
    BenchClock::time_point at; // when the buffer that holds it reached process()
    std::int64_t position = 0; // samples recorded before it
};

// An app recording from an audio node, found by its node.name: F32 mono at 48 kHz, the click
// detector run on PipeWire's real-time thread as each buffer comes.
class AudioRecorder {
public:
    explicit AudioRecorder(std::string target);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    bool start();
    void stop();
    // The session refused to link it (no such node, or the node went away).
    [[nodiscard]] bool failed() const;
    [[nodiscard]] std::int64_t samples() const;
    // Valid once stopped.
    [[nodiscard]] const std::vector<Onset>& onsets() const;
    // Per buffer, from the graph cycle's start (pw_stream_get_time_n) to process(), in ms.
    [[nodiscard]] const std::vector<double>& cycleLags() const;
    // Samples in a buffer: the graph's quantum.
    [[nodiscard]] int quantum() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Which onset answers which click: the first within `window` after the click's capture time.
struct ClickMatch {
    std::vector<std::optional<BenchClock::time_point>> heard; // per click
    int missed = 0;
    int extra = 0; // onsets that answer no click
};
ClickMatch matchClicks(const std::vector<BenchClock::time_point>& capturedAt, const std::vector<Onset>& onsets,
                       BenchClock::duration window);

// The reference: the host's own playout code (host/audio) in the bench's process, with a node of
// its own in the same graph, fed the same packets the moment they are sent. Null, and why, when
// its node cannot be made.
inline constexpr const char* kReferenceNode = "orvane-bench.reference";
std::unique_ptr<audio::Microphone> makeReferencePlayout(std::string& failure);

double percentileOf(std::vector<double> values, double p);
std::string loadAverageNow();

struct MicrophoneCases {
    std::string host;
    std::uint16_t pagePort = 0;
    std::string token;
    std::vector<double> driftPercent; // the sender's clock against the computer's: +0.5 runs 0.5 % fast
    double seconds = 60;              // real time per case
    double simulatedMinutes = 10;
    std::string label;
    std::string latencies; // appends each click's latency in ms to FILE.mic, when given
};

// The audio-only cases, one after the other, each with a new page stand-in; then the simulated
// playout for the same clocks. False when a case could not run.
bool runMicrophoneCases(const MicrophoneCases& cases);

} // namespace orvane::bench

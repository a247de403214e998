#pragma once
// Where the phone's microphone leaves the host: an output that apps record from (the PipeWire
// node in the program, something the test drives in unit tests). The output pulls samples from a
// feed when a consumer wants them and tells the feed when recording starts and stops.

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace orvane::audio {

// What an output pulls from.
class MicrophoneFeed {
public:
    virtual ~MicrophoneFeed() = default;
    // The next out.size() samples, mono at 48 kHz. Called on the output's real-time thread: never
    // blocks, allocates or throws.
    virtual void fill(std::span<float> out) noexcept = 0;
    // Some consumer started (true) or the last one stopped (false) recording. Called on the
    // output's own thread, never on the real-time one; each change once, in order.
    virtual void recordingChanged(bool recording) = 0;
};

class MicrophoneOutput {
public:
    virtual ~MicrophoneOutput() = default;
    virtual bool isRecording() const = 0;
};

struct OutputResult {
    std::unique_ptr<MicrophoneOutput> output; // null on failure
    std::string failure;                      // why, for the log (Japanese, user-visible)
};

// Makes an output that pulls from the feed. The feed outlives the output.
using OutputFactory = std::function<OutputResult(MicrophoneFeed&)>;

} // namespace orvane::audio

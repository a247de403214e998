#pragma once
// The phone's microphone on the host, wired in one place:
//
//   push(packet) -> Opus decoder / PCM rate conversion -> placement on the page's timeline
//   (a gap is concealed, a repeat dropped) -> playout buffer -> output (the PipeWire node)
//
// Threads: push() and senderGone() on one thread, the receiver's queue; the output reads on its
// real-time thread and reports recording on its own thread, where the demand handler runs;
// stats() and recording() from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/audio/audio_packet.h"
#include "host/audio/microphone_output.h"
#include "host/audio/opus_decoder.h"
#include "host/audio/packet_timeline.h"
#include "host/audio/pcm_resampler.h"
#include "host/audio/pipewire_microphone.h"
#include "host/audio/playout_buffer.h"

namespace orvane::audio {

enum class PushOutcome {
    taken,     // in the buffer (maybe after concealing a gap before it)
    late,      // came after its time had been played: dropped
    repeat,    // covers what came already: dropped
    unheard,   // nobody records: dropped, and so is the stream's continuity
    full,      // no room: the output has not read for a long time
    malformed, // not decodable: `problem` says why
};

struct PushResult {
    PushOutcome outcome = PushOutcome::taken;
    std::string problem; // for malformed, in the words of the log
};

struct MicrophoneStats {
    PlayoutStats playout;
    std::uint64_t packets = 0;   // taken
    std::uint64_t concealed = 0; // gaps concealed before a packet
    double concealedMs = 0;
    std::uint64_t late = 0;
    std::uint64_t repeats = 0;
    std::uint64_t unheard = 0;
    std::uint64_t full = 0;
    std::uint64_t malformed = 0;
};

class Microphone final : private MicrophoneFeed {
public:
    // Packets this long or longer (at 48 kHz) are refused: far beyond any the page sends, and
    // half the buffer.
    static constexpr std::int64_t kMaxPacketSamples = PlayoutBuffer::kCapacity / 2;

    using DemandHandler = std::function<void(bool recording)>;

    // Makes the output at once, so that apps can pick the microphone before any call; it plays
    // silence until sound comes. An output that cannot be made leaves outputFailure() for the
    // owner to log; the microphone then takes packets and nobody hears them. `onDemand` runs on the
    // output's thread whenever recording starts or stops, maybe before the constructor returns.
    explicit Microphone(DemandHandler onDemand, OutputFactory output = pipeWireMicrophone(),
                        PlayoutOptions playout = {});
    ~Microphone() override;
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    PushResult push(const AudioPacket& packet);
    // The sender left: the output fades to silence, and the next packet starts a new stream.
    void senderGone();

    bool hasOutput() const { return output_ != nullptr; }
    const std::string& outputFailure() const { return outputFailure_; }
    // Some app records from the output.
    bool recording() const { return recording_; }
    MicrophoneStats stats() const;

private:
    void fill(std::span<float> out) noexcept override;
    void recordingChanged(bool recording) override;

    // Decodes or converts the packet into scratch_; false (and `problem`) if it cannot.
    bool decodeInto(const AudioPacket& packet, std::size_t expected, std::string& problem);
    void conceal(AudioPacket::Codec codec, std::int64_t samples);

    const DemandHandler onDemand_;
    PlayoutBuffer buffer_;
    std::atomic<bool> recording_{false};

    // The push thread's own.
    OpusPacketDecoder decoder_;
    PcmResampler resampler_;
    PacketTimeline timeline_;
    std::vector<float> scratch_;
    bool newStream_ = true;

    std::atomic<std::uint64_t> packets_{0};
    std::atomic<std::uint64_t> concealed_{0};
    std::atomic<std::uint64_t> concealedSamples_{0};
    std::atomic<std::uint64_t> late_{0};
    std::atomic<std::uint64_t> repeats_{0};
    std::atomic<std::uint64_t> unheard_{0};
    std::atomic<std::uint64_t> full_{0};
    std::atomic<std::uint64_t> malformed_{0};

    // Last: it reads from everything above until it is gone.
    std::string outputFailure_;
    std::unique_ptr<MicrophoneOutput> output_;
};

} // namespace orvane::audio

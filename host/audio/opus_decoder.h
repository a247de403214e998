#pragma once
// libopus' decoder for the page's microphone: mono at 48 kHz. A packet that libopus cannot read
// gives an error result and leaves the decoder as it was; a missing stretch is filled by libopus'
// own loss concealment, which continues the sound and fades it out rather than breaking off.
// Decoded floats are not bounded (a broken packet can decode to several times full scale), so
// they are soft-clipped to full scale as libopus' 16-bit API does. One thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct OpusDecoder;

namespace orvane::audio {

class OpusPacketDecoder {
public:
    // The longest packet Opus has (120 ms).
    static constexpr std::size_t kMaxPacketSamples = 5760;
    // Concealment comes in steps of 2.5 ms.
    static constexpr std::size_t kConcealStep = 120;

    struct Result {
        std::size_t samples = 0;
        std::string error; // empty on success; why libopus refused the packet otherwise
        explicit operator bool() const { return error.empty(); }
    };

    OpusPacketDecoder();
    ~OpusPacketDecoder();
    OpusPacketDecoder(const OpusPacketDecoder&) = delete;
    OpusPacketDecoder& operator=(const OpusPacketDecoder&) = delete;

    // False if libopus could not make a decoder (out of memory); every call then fails.
    bool valid() const { return state_ != nullptr; }

    // The packet's length in samples at 48 kHz without decoding it, or an error when its header
    // makes no sense.
    static Result measure(std::span<const std::uint8_t> packet);

    // Decodes one packet into the start of `out` (room for kMaxPacketSamples is always enough).
    Result decode(std::span<const std::uint8_t> packet, std::span<float> out);

    // Fills all of `out` with the concealment of lost sound, continuing from the last packet.
    // out.size() is rounded down to a multiple of kConcealStep; that many samples are written.
    Result conceal(std::span<float> out);

    // Forgets the stream: the next packet starts a new one.
    void reset();

private:
    struct Deleter {
        void operator()(::OpusDecoder* state) const;
    };
    std::unique_ptr<::OpusDecoder, Deleter> state_;
    float softClip_ = 0;
};

} // namespace orvane::audio

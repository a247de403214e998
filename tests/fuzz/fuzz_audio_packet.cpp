// The phone's microphone from packet to output: arbitrary bytes become a script of Opus and PCM
// packets with arbitrary capture times, reads of the output in quanta of any size, senders that
// leave and recording that stops and starts, all run through the real decoder, timeline and
// playout buffer. A crash, a hang, a sanitizer report or a sample beyond full scale (give or take
// interpolation) is a finding; refusing a packet is the expected outcome of bad input.
//
// Each step: one byte of operation, then its arguments.
//   op & 3 == 0, 1: a packet (Opus, PCM). op & 4: an absolute capture time of 8 bytes follows,
//                   else 2 bytes that step on from the last one in 125 µs units (so that streams
//                   that continue, leave gaps or repeat are common). PCM: 4 bytes of rate.
//                   Then 2 bytes of length and the packet's bytes.
//   op & 3 == 2:    a read of (next byte * 16 + 1) samples.
//   op & 3 == 3:    op & 4: the sender leaves; else recording toggles.

#include "host/audio/microphone.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace orvane;

namespace {

class ScriptOutput final : public audio::MicrophoneOutput {
public:
    bool isRecording() const override { return false; }
};

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint64_t take(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
        return value;
    }
    std::vector<std::uint8_t> bytes(std::size_t count) {
        count = std::min(count, size_ - std::min(at_, size_));
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + count);
        at_ += count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    audio::MicrophoneFeed* feed = nullptr;
    audio::Microphone microphone(nullptr, [&](audio::MicrophoneFeed& f) {
        feed = &f;
        return audio::OutputResult{std::make_unique<ScriptOutput>(), {}};
    });
    feed->recordingChanged(true);
    bool recording = true;
    std::int64_t micros = 0;
    std::vector<float> out;
    Script script(data, size);
    while (!script.done()) {
        const auto op = static_cast<std::uint8_t>(script.take(1));
        switch (op & 3) {
        case 0:
        case 1: {
            audio::AudioPacket packet;
            packet.codec = (op & 3) == 0 ? audio::AudioPacket::Codec::opus : audio::AudioPacket::Codec::pcm16;
            if (op & 4)
                micros = static_cast<std::int64_t>(script.take(8));
            else
                micros = static_cast<std::int64_t>(static_cast<std::uint64_t>(micros) + script.take(2) * 125);
            packet.captureMicros = micros;
            packet.sampleRate =
                packet.codec == audio::AudioPacket::Codec::opus ? 48000 : static_cast<std::uint32_t>(script.take(4));
            packet.data = script.bytes(static_cast<std::size_t>(script.take(2)));
            const auto result = microphone.push(packet);
            if ((result.outcome == audio::PushOutcome::malformed) == result.problem.empty())
                std::abort(); // a refusal always says why, and only a refusal does
            break;
        }
        case 2: {
            out.assign(static_cast<std::size_t>(script.take(1)) * 16 + 1, 0.0f);
            feed->fill(out);
            for (const float sample : out) {
                // Decoded sound is within full scale; cubic interpolation overshoots it by a
                // quarter at most, and fades only ever lower it.
                if (!std::isfinite(sample) || std::abs(sample) > 1.26f)
                    std::abort();
            }
            break;
        }
        default:
            if (op & 4) {
                microphone.senderGone();
            } else {
                recording = !recording;
                feed->recordingChanged(recording);
            }
            break;
        }
    }
    const auto stats = microphone.stats();
    if (!std::isfinite(stats.playout.levelMs) || !std::isfinite(stats.playout.ratio) || stats.playout.ratio < 0.9 ||
        stats.playout.ratio > 1.1)
        std::abort();
    return 0;
}

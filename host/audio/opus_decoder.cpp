#include "host/audio/opus_decoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <limits>

#include "host/audio/packet_timeline.h"

namespace orvane::audio {
namespace {

std::string opusError(const char* what, int code) {
    return std::string(what) + "（" + opus_strerror(code) + "）";
}

} // namespace

void OpusPacketDecoder::Deleter::operator()(::OpusDecoder* state) const {
    opus_decoder_destroy(state);
}

OpusPacketDecoder::OpusPacketDecoder() {
    int error = OPUS_OK;
    state_.reset(opus_decoder_create(static_cast<opus_int32>(kSampleRate), 1, &error));
    if (error != OPUS_OK)
        state_.reset();
}

OpusPacketDecoder::~OpusPacketDecoder() = default;

OpusPacketDecoder::Result OpusPacketDecoder::measure(std::span<const std::uint8_t> packet) {
    // libopus takes an empty packet as a lost one; from the page it is a broken message.
    if (packet.empty())
        return {0, "Opusのパケットが空です"};
    if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max()))
        return {0, "Opusのパケットが大きすぎます"};
    const int samples = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()),
                                                   static_cast<opus_int32>(kSampleRate));
    if (samples < 0)
        return {0, opusError("Opusのパケットが読めません", samples)};
    if (samples == 0 || static_cast<std::size_t>(samples) > kMaxPacketSamples)
        return {0, "Opusのパケットの長さがおかしいです"};
    return {static_cast<std::size_t>(samples), {}};
}

OpusPacketDecoder::Result OpusPacketDecoder::decode(std::span<const std::uint8_t> packet, std::span<float> out) {
    if (!state_)
        return {0, "Opusのデコーダーがありません"};
    Result measured = measure(packet);
    if (!measured)
        return measured;
    if (out.size() < measured.samples)
        return {0, "Opusのパケットが長すぎます"};
    const int samples = opus_decode_float(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                          out.data(), static_cast<int>(measured.samples), 0);
    if (samples < 0)
        return {0, opusError("Opusのパケットが読めません", samples)};
    opus_pcm_soft_clip(out.data(), samples, 1, &softClip_);
    return {static_cast<std::size_t>(samples), {}};
}

OpusPacketDecoder::Result OpusPacketDecoder::conceal(std::span<float> out) {
    if (!state_)
        return {0, "Opusのデコーダーがありません"};
    const std::size_t wanted = out.size() / kConcealStep * kConcealStep;
    std::size_t done = 0;
    // libopus conceals at most one packet's length per call; asked for more it returns less.
    while (done < wanted) {
        const int chunk = static_cast<int>(std::min(wanted - done, kMaxPacketSamples));
        const int samples = opus_decode_float(state_.get(), nullptr, 0, out.data() + done, chunk, 0);
        if (samples < 0)
            return {done, opusError("Opusの欠落補間に失敗しました", samples)};
        if (samples == 0)
            break;
        opus_pcm_soft_clip(out.data() + done, samples, 1, &softClip_);
        done += static_cast<std::size_t>(samples);
    }
    return {done, {}};
}

void OpusPacketDecoder::reset() {
    if (state_)
        opus_decoder_ctl(state_.get(), OPUS_RESET_STATE);
    softClip_ = 0;
}

} // namespace orvane::audio

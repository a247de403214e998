#include "host/audio/microphone.h"

#include <algorithm>

namespace orvane::audio {

Microphone::Microphone(DemandHandler onDemand, OutputFactory output, PlayoutOptions playout)
    : onDemand_(std::move(onDemand)),
      buffer_(playout) {
    scratch_.reserve(static_cast<std::size_t>(kMaxPacketSamples) + 16);
    if (output) {
        OutputResult made = output(*this);
        outputFailure_ = std::move(made.failure);
        output_ = std::move(made.output);
    } else {
        outputFailure_ = "マイクの出力がありません";
    }
}

Microphone::~Microphone() {
    // The output first: it reads the buffer and calls back until it is gone.
    output_.reset();
}

namespace {

// The packet's length at 48 kHz, checked without decoding; 0 and why, if it cannot be played.
std::int64_t lengthOf(const AudioPacket& packet, std::string& problem) {
    using Codec = AudioPacket::Codec;
    if (packet.codec == Codec::opus) {
        const auto measured = OpusPacketDecoder::measure(packet.data);
        problem = measured.error;
        return static_cast<std::int64_t>(measured.samples);
    }
    if (packet.codec != Codec::pcm16) {
        problem = "音声の形式が不明です";
        return 0;
    }
    if (packet.data.empty() || packet.data.size() % 2 != 0) {
        problem = "PCMの音声のバイト数がおかしいです（" + std::to_string(packet.data.size()) + "）";
        return 0;
    }
    if (packet.sampleRate < PcmResampler::kMinRate || packet.sampleRate > PcmResampler::kMaxRate) {
        problem = "PCMの音声のサンプリングレートが範囲外です（" + std::to_string(packet.sampleRate) + " Hz）";
        return 0;
    }
    const std::int64_t length = PcmResampler::outputLength(packet.data.size() / 2, packet.sampleRate);
    if (length >= Microphone::kMaxPacketSamples) {
        problem = "PCMの音声のパケットが長すぎます";
        return 0;
    }
    return length;
}

} // namespace

PushResult Microphone::push(const AudioPacket& packet) {
    std::string problem;
    const std::int64_t length = lengthOf(packet, problem);
    if (!problem.empty()) {
        ++malformed_;
        return {PushOutcome::malformed, std::move(problem)};
    }

    if (!recording_) {
        // The page captures only while someone records; what still comes is of no use, and
        // when recording starts again it is a new stream.
        ++unheard_;
        newStream_ = true;
        return {PushOutcome::unheard, {}};
    }
    if (newStream_) {
        timeline_.reset();
        decoder_.reset();
        resampler_.reset();
        newStream_ = false;
    }

    const auto placement = timeline_.place(packet.captureMicros, length);
    switch (placement.kind) {
    case PacketTimeline::Kind::repeat:
        ++repeats_;
        return {PushOutcome::repeat, {}};
    case PacketTimeline::Kind::gap:
        conceal(packet.codec, placement.gapSamples);
        break;
    case PacketTimeline::Kind::restart:
        // The page's clock jumped: a new stretch of sound that does not join the last one.
        decoder_.reset();
        resampler_.reset();
        buffer_.fadeGap(PlayoutBuffer::kFadeSamples);
        break;
    case PacketTimeline::Kind::first:
    case PacketTimeline::Kind::contiguous:
        break;
    }

    if (!decodeInto(packet, static_cast<std::size_t>(length), problem)) {
        // Its time is taken, so it is concealed like a lost one.
        conceal(packet.codec, length);
        ++malformed_;
        return {PushOutcome::malformed, std::move(problem)};
    }
    switch (buffer_.write(scratch_)) {
    case PlayoutBuffer::Written::whole:
    case PlayoutBuffer::Written::partlyLate:
        ++packets_;
        return {PushOutcome::taken, {}};
    case PlayoutBuffer::Written::late:
        ++late_;
        return {PushOutcome::late, {}};
    case PlayoutBuffer::Written::full:
        break;
    }
    ++full_;
    return {PushOutcome::full, {}};
}

bool Microphone::decodeInto(const AudioPacket& packet, std::size_t expected, std::string& problem) {
    scratch_.clear();
    if (packet.codec == AudioPacket::Codec::opus) {
        scratch_.resize(std::max(expected, OpusPacketDecoder::kMaxPacketSamples));
        const auto decoded = decoder_.decode(packet.data, scratch_);
        scratch_.resize(decoded.samples);
        problem = decoded.error;
        return static_cast<bool>(decoded);
    }
    resampler_.convert(packet.data, packet.sampleRate, scratch_);
    return true;
}

// Fills a gap of `samples` before the packet at hand: Opus continues the sound with its own
// concealment (in steps of 2.5 ms, the nearest to the gap); PCM has nothing to continue with, so
// the sound fades out and the packet fades in.
void Microphone::conceal(AudioPacket::Codec codec, std::int64_t samples) {
    if (samples <= 0)
        return;
    ++concealed_;
    concealedSamples_ += static_cast<std::uint64_t>(samples);
    if (codec == AudioPacket::Codec::opus) {
        constexpr auto kStep = static_cast<std::int64_t>(OpusPacketDecoder::kConcealStep);
        const std::int64_t steps = std::max<std::int64_t>((samples + kStep / 2) / kStep, 1);
        scratch_.resize(static_cast<std::size_t>(steps * kStep));
        const auto concealed = decoder_.conceal(scratch_);
        if (concealed && concealed.samples == scratch_.size()) {
            buffer_.write(scratch_);
            return;
        }
    } else {
        resampler_.reset();
    }
    buffer_.fadeGap(samples);
}

void Microphone::senderGone() {
    buffer_.reset();
    newStream_ = true;
}

void Microphone::fill(std::span<float> out) noexcept {
    buffer_.read(out);
}

void Microphone::recordingChanged(bool recording) {
    if (recording)
        buffer_.restartReading();
    recording_ = recording;
    if (onDemand_)
        onDemand_(recording);
}

MicrophoneStats Microphone::stats() const {
    MicrophoneStats stats;
    stats.playout = buffer_.stats();
    stats.packets = packets_;
    stats.concealed = concealed_;
    stats.concealedMs = static_cast<double>(concealedSamples_.load()) * 1000.0 / static_cast<double>(kSampleRate);
    stats.late = late_;
    stats.repeats = repeats_;
    stats.unheard = unheard_;
    stats.full = full_;
    stats.malformed = malformed_;
    return stats;
}

} // namespace orvane::audio

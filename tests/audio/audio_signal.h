#pragma once

// Test signals and what the tests measure of the sound: tones, PCM and Opus packets of them, the
// level of a tone at its frequency, its frequency from zero crossings, and the largest step
// between two samples (a click is a step that the tone alone never takes).

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

namespace orvane::audio::testing {

inline constexpr double kRate = 48000;

// amplitude * sin(2 pi f n / rate) for n = first .. first + count - 1.
inline std::vector<float> tone(double frequency, double amplitude, std::int64_t first, std::size_t count,
                               double rate = kRate) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(first + static_cast<std::int64_t>(i)) / rate;
        samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
    }
    return samples;
}

inline std::vector<std::uint8_t> pcm16(std::span<const float> samples) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(samples.size() * 2);
    for (float s : samples) {
        const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    }
    return bytes;
}

// The amplitude of the component at `frequency` (a single-bin Fourier transform).
inline double amplitudeAt(std::span<const float> samples, double frequency, double rate = kRate) {
    double re = 0;
    double im = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        re += samples[n] * std::cos(phase);
        im += samples[n] * std::sin(phase);
    }
    return samples.empty() ? 0 : 2 * std::hypot(re, im) / static_cast<double>(samples.size());
}

// The tone's amplitude in blocks of 10 ms, averaged: unlike one transform over a long stretch, it
// does not mind the tone's frequency moving by a fraction of a percent (the drift correction).
inline double blockAmplitude(std::span<const float> samples, double frequency, double rate = kRate) {
    const auto block = static_cast<std::size_t>(rate / 100);
    double sum = 0;
    std::size_t blocks = 0;
    for (std::size_t at = 0; at + block <= samples.size(); at += block, ++blocks)
        sum += amplitudeAt(samples.subspan(at, block), frequency, rate);
    return blocks == 0 ? 0 : sum / static_cast<double>(blocks);
}

inline double rms(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples)
        sum += double{s} * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// From the rising zero crossings, between the first and the last.
inline double frequencyOf(std::span<const float> samples, double rate = kRate) {
    std::int64_t first = -1;
    std::int64_t last = -1;
    int crossings = 0;
    for (std::size_t n = 1; n < samples.size(); ++n) {
        if (samples[n - 1] < 0 && samples[n] >= 0) {
            if (first < 0)
                first = static_cast<std::int64_t>(n);
            last = static_cast<std::int64_t>(n);
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return (crossings - 1) * rate / static_cast<double>(last - first);
}

// The largest step between neighbours; `previous` is the sample before the first, if any.
inline float maxStep(std::span<const float> samples, float previous) {
    float step = 0;
    for (float s : samples) {
        step = std::max(step, std::abs(s - previous));
        previous = s;
    }
    return step;
}

// The largest step a sine of this frequency and amplitude takes between two samples.
inline double naturalStep(double frequency, double amplitude, double rate = kRate) {
    return 2 * amplitude * std::sin(std::numbers::pi * frequency / rate);
}

// libopus' encoder, as the page's WebCodecs encoder would produce packets: mono, 48 kHz.
class OpusEncoderForTest {
public:
    explicit OpusEncoderForTest(int application = OPUS_APPLICATION_AUDIO, int bitrate = 64000) {
        int error = OPUS_OK;
        encoder_.reset(opus_encoder_create(48000, 1, application, &error));
        if (encoder_)
            opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(bitrate));
    }
    // Samples by which the decoded sound lags what went in (the encoder's look-ahead).
    int lookahead() const {
        opus_int32 samples = 0;
        opus_encoder_ctl(encoder_.get(), OPUS_GET_LOOKAHEAD(&samples));
        return static_cast<int>(samples);
    }
    // One packet of exactly one frame (120, 240, 480, 960, 1920 or 2880 samples).
    std::vector<std::uint8_t> encode(std::span<const float> frame) {
        std::vector<std::uint8_t> packet(4000);
        const int bytes = opus_encode_float(encoder_.get(), frame.data(), static_cast<int>(frame.size()), packet.data(),
                                            static_cast<opus_int32>(packet.size()));
        packet.resize(bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
        return packet;
    }

private:
    struct Deleter {
        void operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }
    };
    std::unique_ptr<::OpusEncoder, Deleter> encoder_;
};

} // namespace orvane::audio::testing

// libopus' decoder as the microphone uses it, against packets of libopus' own encoder.

#include "host/audio/opus_decoder.h"

#include <gtest/gtest.h>

#include "tests/audio/audio_signal.h"

namespace orvane::audio {
namespace {

using namespace orvane::audio::testing;

std::vector<float> decodeTone(OpusPacketDecoder& decoder, OpusEncoderForTest& encoder, std::int64_t first,
                              std::size_t frames, std::size_t frameSamples) {
    std::vector<float> out;
    std::vector<float> pcm(OpusPacketDecoder::kMaxPacketSamples);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto input = tone(1000, 0.5, first + static_cast<std::int64_t>(f * frameSamples), frameSamples);
        const auto packet = encoder.encode(input);
        EXPECT_EQ(OpusPacketDecoder::measure(packet).samples, frameSamples);
        const auto decoded = decoder.decode(packet, pcm);
        EXPECT_TRUE(decoded) << decoded.error;
        EXPECT_EQ(decoded.samples, frameSamples);
        out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(decoded.samples));
    }
    return out;
}

TEST(OpusPacketDecoder, DecodesTheEncodedTone) {
    for (const std::size_t frameSamples : {480u, 960u}) {
        SCOPED_TRACE(frameSamples);
        OpusEncoderForTest encoder;
        OpusPacketDecoder decoder;
        ASSERT_TRUE(decoder.valid());
        const auto out = decodeTone(decoder, encoder, 0, 48000 / frameSamples, frameSamples);
        ASSERT_EQ(out.size(), 48000u);
        // After the codec's start-up.
        const auto steady = std::span<const float>(out).subspan(4800);
        EXPECT_NEAR(frequencyOf(steady), 1000.0, 2.0);
        EXPECT_NEAR(amplitudeAt(steady, 1000), 0.5, 0.05);
        EXPECT_LT(rms(steady), 0.5 / std::sqrt(2.0) * 1.1) << "energy beyond the tone";
    }
}

// What libopus cannot read is an error that names it; the decoder carries on with the next
// good packet.
TEST(OpusPacketDecoder, RefusesMalformedPackets) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
    };
    const Case cases[] = {
        {"empty", {}},
        {"code 3 without its frame count", {0x03}},
        {"63 frames of 20 ms", {0x0B, 0xFF}},
        {"code 2 with a length past the end", {0x02, 0xFB}},
        {"code 1 with an odd payload", {0x01, 0x00, 0x00, 0x00}},
    };
    OpusEncoderForTest encoder;
    OpusPacketDecoder decoder;
    std::vector<float> pcm(OpusPacketDecoder::kMaxPacketSamples);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decoder.decode(c.packet, pcm);
        EXPECT_FALSE(decoded);
        EXPECT_EQ(decoded.samples, 0u);
        EXPECT_NE(decoded.error.find("Opus"), std::string::npos) << decoded.error;
        const auto good = decodeTone(decoder, encoder, 0, 1, 960);
        EXPECT_EQ(good.size(), 960u);
    }
}

// A lost packet's stretch continues the tone instead of breaking off, and the next packet joins
// without a click.
TEST(OpusPacketDecoder, ConcealsALostPacketSmoothly) {
    OpusEncoderForTest encoder;
    OpusPacketDecoder decoder;
    auto out = decodeTone(decoder, encoder, 0, 25, 960);
    std::vector<float> concealed(970);
    const auto filled = decoder.conceal(concealed);
    ASSERT_TRUE(filled) << filled.error;
    EXPECT_EQ(filled.samples, 960u) << "rounded down to steps of 2.5 ms";
    concealed.resize(960);
    EXPECT_GT(rms(concealed), 0.1) << "concealment fell silent at once";
    out.insert(out.end(), concealed.begin(), concealed.end());
    encoder.encode(tone(1000, 0.5, 25 * 960, 960)); // the lost packet
    const auto after = decodeTone(decoder, encoder, 26 * 960, 5, 960);
    out.insert(out.end(), after.begin(), after.end());

    const auto tail = std::span<const float>(out).subspan(24 * 960);
    const float step = maxStep(tail, tail[0]);
    RecordProperty("max_step_around_loss", std::to_string(step));
    EXPECT_LE(step, naturalStep(1000, 0.5) * 1.5) << "a click at the loss";
}

TEST(OpusPacketDecoder, ResetForgetsTheStream) {
    OpusEncoderForTest encoder;
    OpusPacketDecoder decoder;
    decodeTone(decoder, encoder, 0, 10, 960);
    decoder.reset();
    std::vector<float> concealed(960);
    ASSERT_TRUE(decoder.conceal(concealed));
    EXPECT_EQ(rms(concealed), 0.0) << "nothing to continue after a reset";
}

} // namespace
} // namespace orvane::audio

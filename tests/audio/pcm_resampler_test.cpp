// The page's PCM at its own rate, converted to 48 kHz.

#include "host/audio/pcm_resampler.h"

#include <gtest/gtest.h>

#include "tests/audio/audio_signal.h"

namespace orvane::audio {
namespace {

using namespace orvane::audio::testing;

TEST(PcmResampler, PassesFortyEightKilohertzThroughUnchanged) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF};
    PcmResampler resampler;
    std::vector<float> out;
    resampler.convert(bytes, 48000, out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 32767 / 32768.0f, -1.0f, 1 / 32768.0f, -1 / 32768.0f}));
}

// A tone at each rate a page may have, sent in packets of 10 ms: at 48 kHz it is the same tone,
// as long as it should be, and converted in packets exactly as in one piece (no seam at the
// packet boundaries).
TEST(PcmResampler, ConvertsEveryRateInPacketsAsInOnePiece) {
    for (const std::uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        const std::size_t second = rate;
        const auto bytes = pcm16(tone(1000, 0.5, 0, second, rate));
        PcmResampler inPackets;
        std::vector<float> packets;
        const std::size_t packetBytes = 2 * (rate / 100);
        for (std::size_t at = 0; at < bytes.size(); at += packetBytes) {
            const std::size_t n = std::min(packetBytes, bytes.size() - at);
            inPackets.convert(std::span(bytes).subspan(at, n), rate, packets);
        }
        PcmResampler whole;
        std::vector<float> onePiece;
        whole.convert(bytes, rate, onePiece);

        ASSERT_EQ(packets.size(), onePiece.size());
        float worst = 0;
        for (std::size_t i = 0; i < packets.size(); ++i)
            worst = std::max(worst, std::abs(packets[i] - onePiece[i]));
        EXPECT_LT(worst, 1e-5f) << "a seam between packets";

        // The last two input samples wait for the next packet: interpolation needs the one after.
        EXPECT_GE(packets.size(), 48000u - 2 * 48000 / rate - 1);
        EXPECT_LE(packets.size(), 48001u);
        EXPECT_NEAR(PcmResampler::outputLength(second, rate), 48000, 1);
        const auto steady = std::span<const float>(packets).subspan(100);
        EXPECT_NEAR(frequencyOf(steady), 1000.0, 1.0);
        EXPECT_NEAR(amplitudeAt(steady.first(47'000), 1000), 0.5, 0.01);
        EXPECT_LE(maxStep(steady, steady[0]), naturalStep(1000, 0.5) * 1.02);
    }
}

TEST(PcmResampler, RefusesWhatIsNotPcm) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint32_t rate;
    };
    const Case cases[] = {{{}, 48000}, {{0x01, 0x02, 0x03}, 48000}, {{0x01, 0x02}, 7999}, {{0x01, 0x02}, 96001}};
    for (const Case& c : cases) {
        PcmResampler resampler;
        std::vector<float> out;
        resampler.convert(c.bytes, c.rate, out);
        EXPECT_TRUE(out.empty()) << c.rate;
    }
}

} // namespace
} // namespace orvane::audio

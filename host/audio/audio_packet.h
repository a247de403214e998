#pragma once
// One piece of the phone's microphone as the page sends it: a capture time on the page's own
// clock, then either one Opus packet or plain 16-bit samples.

#include <cstdint>
#include <vector>

namespace orvane::audio {

struct AudioPacket {
    enum class Codec : std::uint8_t { opus, pcm16 };
    Codec codec = Codec::opus;
    // The page's capture time of the first sample, on its own clock (microseconds).
    std::int64_t captureMicros = 0;
    // pcm16: the page's rate (8000 to 96000); opus: always 48000.
    std::uint32_t sampleRate = 48000;
    // opus: one Opus packet (mono, 48 kHz); pcm16: little-endian mono samples.
    std::vector<std::uint8_t> data;
};

} // namespace orvane::audio

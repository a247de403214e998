// Access units from the network: arbitrary bytes decoded after valid parameter sets (a 64 x 64
// high-profile x264 stream), through the length-field rewrite, the decoder and the scaler.
// Input: access unit payloads as `frame` messages carry them, separated by the marker below, all
// decoded in turn by one decoder (so references between pictures are exercised too). An access
// unit of more NAL units than the host takes is refused before libavcodec sees it: libavcodec
// would keep kilobytes for each unit as long as the decoder lives.

#include "platform/video/ffmpeg_decoder.h"
#include "platform/video/format_description.h"
#include "platform/video/stream_limits.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace {

const orvane::video::FormatDescription::ParameterSets& parameterSets() {
    static const orvane::video::FormatDescription::ParameterSets sets = {
        {0x67, 0x64, 0x00, 0x0a, 0xac, 0xb6, 0x21, 0x36, 0x02, 0x20, 0x00,
         0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x07, 0x81, 0xe2, 0x44, 0xdc},
        {0x68, 0xea, 0xc3, 0xcb, 0x22, 0xc0},
    };
    return sets;
}

// The non-empty NAL units of an access unit whose length fields fill it exactly, else nothing.
std::optional<std::size_t> unitsOf(std::span<const std::uint8_t> unit) {
    std::size_t units = 0;
    std::size_t at = 0;
    while (at < unit.size()) {
        if (unit.size() - at < 4) {
            return std::nullopt;
        }
        const std::size_t length = (std::size_t{unit[at]} << 24) | (std::size_t{unit[at + 1]} << 16) |
                                   (std::size_t{unit[at + 2]} << 8) | unit[at + 3];
        at += 4;
        if (length > unit.size() - at) {
            return std::nullopt;
        }
        units += length > 0 ? 1 : 0;
        at += length;
    }
    return units;
}

orvane::video::Decoder::Result decodeChecked(orvane::video::Decoder& decoder, std::span<const std::uint8_t> unit) {
    auto result = decoder.decode(unit);
    const auto units = unitsOf(unit);
    if (units && *units > orvane::video::kMaxNalUnitsPerAccessUnit &&
        result.status != orvane::video::FfmpegDecoder::kStatusTooManyNalUnits) {
        __builtin_trap();
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::video;
    static const auto format = makeFormatDescription(parameterSets());
    if (!format) {
        __builtin_trap();
    }
    // Surfaces are shared across inputs: making a fresh memfd per input would dominate the run.
    static const auto pool = std::make_shared<orvane::surface::SurfacePool>(2);
    auto created = FfmpegDecoder::create(*format, pool);
    if (!created.decoder) {
        __builtin_trap();
    }
    // Split at the marker "\xFF\x00\xFF\x00" so one input can drive several pictures in a row.
    static constexpr std::uint8_t kMarker[4] = {0xFF, 0x00, 0xFF, 0x00};
    std::size_t start = 0;
    for (std::size_t i = 0; i + 4 <= size; ++i) {
        if (std::equal(kMarker, kMarker + 4, data + i)) {
            (void)decodeChecked(*created.decoder, std::span(data + start, i - start));
            start = i + 4;
            i += 3;
        }
    }
    auto result = decodeChecked(*created.decoder, std::span(data + start, size - start));
    if (result.picture) {
        // The whole surface must be readable (ASan checks the mapping).
        volatile std::uint8_t last = result.picture->pixels()[result.picture->byteSize() - 1];
        (void)last;
    }
    return 0;
}

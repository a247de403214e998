// Parameter sets from the network: the SPS/PPS reader, the format description built from a list
// of sets, and a decoder opened on whatever the reader accepts.
// Input: records of one length byte followed by that many bytes (the last record takes the rest).

#include "platform/video/ffmpeg_decoder.h"
#include "platform/video/format_description.h"
#include "platform/video/parameter_sets.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::video;
    const std::span<const std::uint8_t> input(data, size);
    (void)parseSequenceParameterSet(input);

    FormatDescription::ParameterSets sets;
    std::size_t at = 0;
    while (at < size && sets.size() < 8) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        sets.emplace_back(data + at + 1, data + at + 1 + length);
        at += 1 + length;
    }
    std::vector<SequenceParameterSet> known;
    for (const auto& set : sets) {
        if (auto sps = parseSequenceParameterSet(set)) {
            known.push_back(*sps);
        }
    }
    for (const auto& set : sets) {
        (void)parsePictureParameterSet(set, known);
    }
    if (auto format = makeFormatDescription(sets)) {
        // Whatever our reader lets through must be safe to hand to the decoder.
        (void)FfmpegDecoder::create(*format);
    }
    return 0;
}

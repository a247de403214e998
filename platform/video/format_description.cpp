#include "platform/video/format_description.h"

#include "platform/video/parameter_sets.h"

namespace orvane::video {

std::shared_ptr<const FormatDescription> makeFormatDescription(const FormatDescription::ParameterSets& parameterSets) {
    // Sequence sets first: a picture set is read against the sequence set it names, wherever
    // that stands in the list.
    std::vector<SequenceParameterSet> sequences;
    std::size_t pictures = 0;
    for (const auto& set : parameterSets) {
        const int type = nalUnitType(set);
        if (type == static_cast<int>(NalType::sps)) {
            auto sps = parseSequenceParameterSet(set);
            if (!sps) {
                return nullptr;
            }
            sequences.push_back(*sps);
        } else if (type == static_cast<int>(NalType::pps)) {
            ++pictures;
        } else {
            return nullptr; // empty sets and any other NAL type
        }
    }
    if (sequences.empty() || pictures == 0) {
        return nullptr;
    }
    for (const auto& set : parameterSets) {
        if (nalUnitType(set) == static_cast<int>(NalType::pps) && !parsePictureParameterSet(set, sequences)) {
            return nullptr;
        }
    }
    // Copies: the description must not depend on the message it came from.
    return std::make_shared<const FormatDescription>(parameterSets, sequences.front().width, sequences.front().height);
}

} // namespace orvane::video

// A params payload straight from the network: parseParameterSets must either return records that
// exactly fill the payload, or nothing; what checkParameterSets lets through of them is bounded
// by H.264's id ranges (so a message of a hundred thousand sets costs no more than one of a few),
// distinct, and never both refused and passed.

#include "host/wire/wire.h"
#include "platform/video/stream_limits.h"

#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto sets = orvane::parseParameterSets(payload);
    if (sets) {
        std::size_t total = 0;
        for (const auto& set : *sets) {
            total += 4 + set.size();
        }
        if (total != size) {
            std::abort();
        }
        const auto checked = orvane::video::checkParameterSets(*sets);
        if (!checked.refusal.empty() && !checked.sets.empty()) {
            std::abort();
        }
        if (checked.sets.size() >
            orvane::video::kMaxSequenceParameterSets + orvane::video::kMaxPictureParameterSets) {
            std::abort();
        }
        std::set<std::string> distinct;
        for (const auto set : checked.sets) {
            if (!distinct.emplace(set.begin(), set.end()).second) {
                std::abort();
            }
        }
    }
    (void)orvane::decodeStatusText(payload);
    return 0;
}

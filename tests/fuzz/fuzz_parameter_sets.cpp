// parseParameterSets takes a params payload straight from the network: it must either return
// records that exactly fill the payload, or nothing.

#include "host/wire/wire.h"

#include <cstdlib>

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
    }
    (void)orvane::decodeStatusText(payload);
    return 0;
}

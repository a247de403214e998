#include "host/status/sidecar.h"

#include <algorithm>

namespace orvane::status {

DisplayList systemDisplayList() {
    // No display server on Linux lists Sidecar displays; answering empty keeps the check honest.
    return [] { return std::vector<std::uint32_t>{}; };
}

bool sidecarDisplayPresent(std::span<const std::uint32_t> vendorNumbers) {
    const auto examined = vendorNumbers.first(std::min(vendorNumbers.size(), kMaxExaminedDisplays));
    return std::ranges::find(examined, kSidecarVendorNumber) != examined.end();
}

bool sidecarDisplayPresent(const DisplayList& displays) {
    if (!displays) {
        return false;
    }
    const auto vendors = displays();
    return sidecarDisplayPresent(std::span<const std::uint32_t>(vendors));
}

bool sidecarDisplayPresent() {
    return sidecarDisplayPresent(systemDisplayList());
}

} // namespace orvane::status

#pragma once
// Whether a Sidecar display is attached, decided from the vendor numbers of the online displays.
// The display list is a seam: Linux has no Sidecar displays, so the system list is empty.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace orvane::status {

// "aapl" read as a big-endian 32-bit number.
inline constexpr std::uint32_t kSidecarVendorNumber = 0x6161706C;
// The display query has room for this many displays; any beyond are never looked at.
inline constexpr std::size_t kMaxExaminedDisplays = 16;

// Vendor numbers of the online displays, in the order the window system lists them. An empty
// list stands for "no displays" and for "the query failed" alike.
using DisplayList = std::function<std::vector<std::uint32_t>()>;

// The platform's list: always empty on Linux.
[[nodiscard]] DisplayList systemDisplayList();

// True at the first of at most kMaxExaminedDisplays displays whose vendor is Sidecar's.
[[nodiscard]] bool sidecarDisplayPresent(std::span<const std::uint32_t> vendorNumbers);
[[nodiscard]] bool sidecarDisplayPresent(const DisplayList& displays);
// Over systemDisplayList().
[[nodiscard]] bool sidecarDisplayPresent();

} // namespace orvane::status

#pragma once
// Per-day usage: live seconds and the number of uses, keyed by the local day "yyyy-MM-dd".

#include <cstdint>
#include <map>
#include <string>

namespace orvane::defaults { class Store; }

namespace orvane::usage {

struct Usage {
    std::map<std::string, std::int64_t> seconds;
    std::map<std::string, std::int64_t> starts;
    bool operator==(const Usage&) const = default;
};

// Reads both maps from the defaults store; a missing or malformed map reads as empty.
Usage loadUsage(const defaults::Store& store);

} // namespace orvane::usage

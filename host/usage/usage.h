#pragma once
// Per-day usage: live seconds and the number of uses, keyed by the local day "yyyy-MM-dd".
// Stored in the user defaults under "usageSeconds" and "usageStarts", both written whole.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace orvane::defaults {
class Store;
}

namespace orvane::usage {

using Date = std::chrono::system_clock::time_point;
// From day key to count; a day without an entry counts as 0.
using DayMap = std::map<std::string, std::int64_t>;

struct Usage {
    DayMap seconds;
    DayMap starts;
    bool operator==(const Usage&) const = default;
};

inline constexpr const char* kSecondsKey = "usageSeconds";
inline constexpr const char* kStartsKey = "usageStarts";

// "yyyy-MM-dd" of the Gregorian day that contains `date` in the current local time zone.
[[nodiscard]] std::string dayKey(Date date);

// Reads both maps; each one that is missing, not an object, or has a value that is not an
// integer reads as empty, independently of the other.
[[nodiscard]] Usage loadUsage(const defaults::Store& store);

// Adds one second (and, with isStart, one use) to the day of `date`, then writes both maps
// whole. A null store records in memory only.
void recordUsageSecond(Usage& usage, bool isStart, Date date, defaults::Store* store);

} // namespace orvane::usage

#pragma once
// The figures that the dashboard shows from a Usage value. Pure functions: the caller passes the
// current moment. Day arithmetic is on calendar days in the local time zone, never multiples of
// 86,400 seconds, so it stays right across daylight-saving changes.

#include "host/usage/usage.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::usage {

struct SeriesEntry {
    Date day;             // the first moment of the local calendar day
    std::int64_t seconds; // 0 when the map has no entry
    bool operator==(const SeriesEntry&) const = default;
};

// `count` entries, oldest first, ending with the day that contains `now`.
[[nodiscard]] std::vector<SeriesEntry> dailySeries(std::size_t count, Date now, const DayMap& seconds);

// The sum of all values (saturating, so hand-edited data cannot overflow it).
[[nodiscard]] std::int64_t mapTotal(const DayMap& map);

// Consecutive used days ending at the day that contains `day`.
[[nodiscard]] std::int64_t runLength(Date day, const std::set<std::string>& usedDays);

struct Streaks {
    std::int64_t current = 0;
    std::int64_t longest = 0;
    bool operator==(const Streaks&) const = default;
};
// The current run stays alive through a today without use; keys that are not valid day keys
// are ignored.
[[nodiscard]] Streaks streaks(Date now, const DayMap& seconds);

struct DurationPart {
    std::string value; // ASCII digits
    std::string unit;  // "時間", "分" or "秒"
    bool operator==(const DurationPart&) const = default;
};
// One or two parts; remaining seconds are dropped. Negative totals read as 0.
[[nodiscard]] std::vector<DurationPart> durationParts(std::int64_t seconds);
// The parts joined: "0分", "45秒", "12分", "2時間5分".
[[nodiscard]] std::string durationText(std::int64_t seconds);

// The first moment of the local calendar day that contains `date`.
[[nodiscard]] Date startOfDay(Date date);
// The date that a day key names (its first moment), or none when the key is not a real
// "yyyy-MM-dd" date.
[[nodiscard]] std::optional<Date> dateFromDayKey(const std::string& key);

} // namespace orvane::usage

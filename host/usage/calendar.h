#pragma once
// Local calendar days: the Gregorian day that a moment falls on in the local time zone, the
// first moment of a day, and day keys. Day steps are taken on the civil date, so a 23- or
// 25-hour day is still exactly one day.

#include "host/usage/usage.h"

#include <chrono>
#include <optional>
#include <string>

namespace orvane::usage::calendar {

using Day = std::chrono::year_month_day;

[[nodiscard]] Day localDay(Date date);
[[nodiscard]] Day addDays(Day day, int count);
// The first local moment of the day (01:00 where a clock change skips midnight).
[[nodiscard]] Date firstMoment(Day day);
[[nodiscard]] std::string keyOf(Day day);
// Only the exact form "yyyy-MM-dd" with a real month and day is a key.
[[nodiscard]] std::optional<Day> parseKey(const std::string& key);

} // namespace orvane::usage::calendar

/*
 * Converts between moments and civil days in the process's local time zone, and between days and
 * their text keys. localDay goes through time_t and localtime_r; firstMoment goes the other way
 * with mktime and checks the answer with the same dayOfTime, so the two directions agree on where
 * a day begins.
 */
#include "host/usage/calendar.h"

#include <cstdio>
#include <ctime>

namespace orvane::usage::calendar {

namespace {

std::time_t toTime(Date date) {
    // Rounds down rather than toward zero: half a second before the epoch becomes -1, not 0, and
    // so stays in the day before.
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count());
}

Date fromTime(std::time_t seconds) {
    return Date(std::chrono::seconds(seconds));
}

Day dayOfTime(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    return Day{std::chrono::year(local.tm_year + 1900), std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
               std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

} // namespace

Day localDay(Date date) {
    return dayOfTime(toTime(date));
}

Day addDays(Day day, int count) {
    // Counting in sys_days carries over months and leap days: 2024-02-28 plus 2 is 2024-03-01. A
    // negative count steps back.
    return Day{std::chrono::sys_days(day) + std::chrono::days(count)};
}

Date firstMoment(Day day) {
    std::tm midnight{};
    midnight.tm_year = static_cast<int>(day.year()) - 1900;
    midnight.tm_mon = static_cast<int>(static_cast<unsigned>(day.month())) - 1;
    midnight.tm_mday = static_cast<int>(static_cast<unsigned>(day.day()));
    // -1 lets mktime work out whether summer time applies on that day.
    midnight.tm_isdst = -1;
    std::time_t guess = std::mktime(&midnight);
    // Where midnight does not exist, mktime may land in the evening before; the day then starts
    // at the first second that belongs to it, found by halving the gap (at most a few hours).
    const auto target = std::chrono::sys_days(day);
    if (std::chrono::sys_days(dayOfTime(guess)) < target) {
        std::time_t before = guess;
        std::time_t after = guess + 6 * 3600;
        // `before` stays on an earlier day and `after` on the target day, so the loop ends with
        // `after` as the day's first second. With a guess of 23:00 and clocks jumping from 00:00
        // to 01:00, that is guess + 3600.
        while (after - before > 1) {
            const std::time_t middle = before + (after - before) / 2;
            if (std::chrono::sys_days(dayOfTime(middle)) < target) {
                before = middle;
            } else {
                after = middle;
            }
        }
        guess = after;
    }
    return fromTime(guess);
}

std::string keyOf(Day day) {
    char text[32];
    // Zero padding makes keys of years 0 to 9999 ten characters long, so they sort as text in date
    // order and parseKey accepts them.
    const int size = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                                   static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return std::string(text, static_cast<std::size_t>(size));
}

std::optional<Day> parseKey(const std::string& key) {
    // The length is tested first, which keeps every index below inside the string.
    if (key.size() != 10 || key[4] != '-' || key[7] != '-') {
        return std::nullopt;
    }
    int fields[3] = {0, 0, 0};
    const int starts[3] = {0, 5, 8};
    const int lengths[3] = {4, 2, 2};
    for (int field = 0; field < 3; ++field) {
        for (int i = 0; i < lengths[field]; ++i) {
            const char c = key[static_cast<std::size_t>(starts[field] + i)];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            fields[field] = fields[field] * 10 + (c - '0');
        }
    }
    const Day day{std::chrono::year(fields[0]), std::chrono::month(static_cast<unsigned>(fields[1])),
                  std::chrono::day(static_cast<unsigned>(fields[2]))};
    // Digits alone are not enough: "2024-02-30" parses to 2024, 2 and 30 and is refused here.
    if (!day.ok()) {
        return std::nullopt;
    }
    return day;
}

} // namespace orvane::usage::calendar

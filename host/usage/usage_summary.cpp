/*
 * Derives the dashboard's figures from the per-day maps. Moments become calendar days and days
 * become key strings, so a lookup is a match on text, and stepping a day goes through
 * calendar::addDays rather than through seconds. The streaks first reduce the map to the set of
 * days with a positive count, then walk back through that set; the duration functions split a
 * total into numbers and units, then join them.
 */
#include "host/usage/usage_summary.h"

#include "host/usage/calendar.h"

#include <algorithm>
#include <limits>

namespace orvane::usage {

namespace {

std::int64_t runEndingAt(calendar::Day day, const std::set<std::string>& usedDays) {
    std::int64_t run = 0;
    // Each step consumes a different used key, so this ends after at most usedDays.size() steps.
    while (usedDays.contains(calendar::keyOf(day))) {
        ++run;
        day = calendar::addDays(day, -1);
    }
    return run;
}

} // namespace

Date startOfDay(Date date) {
    return calendar::firstMoment(calendar::localDay(date));
}

std::optional<Date> dateFromDayKey(const std::string& key) {
    const auto day = calendar::parseKey(key);
    if (!day) {
        return std::nullopt;
    }
    return calendar::firstMoment(*day);
}

std::vector<SeriesEntry> dailySeries(std::size_t count, Date now, const DayMap& seconds) {
    std::vector<SeriesEntry> series;
    series.reserve(count);
    const auto today = calendar::localDay(now);
    // The test reads back before lowering it, so the body sees count - 1 down to 0 and a count of
    // 0 never enters. With 3 the offsets are -2, -1 and 0.
    for (std::size_t back = count; back-- > 0;) {
        const auto day = calendar::addDays(today, -static_cast<int>(back));
        const auto found = seconds.find(calendar::keyOf(day));
        series.push_back(SeriesEntry{calendar::firstMoment(day), found == seconds.end() ? 0 : found->second});
    }
    return series;
}

std::int64_t mapTotal(const DayMap& map) {
    std::int64_t total = 0;
    for (const auto& [day, count] : map) {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(total, count, &sum)) {
            // The total is held at the limit that count pushed it past; a later entry of the other
            // sign moves it on from there.
            sum = count > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        }
        total = sum;
    }
    return total;
}

std::int64_t runLength(Date day, const std::set<std::string>& usedDays) {
    return runEndingAt(calendar::localDay(day), usedDays);
}

Streaks streaks(Date now, const DayMap& seconds) {
    std::set<std::string> used;
    for (const auto& [day, count] : seconds) {
        if (count > 0) {
            used.insert(day);
        }
    }
    Streaks result;
    const auto today = calendar::localDay(now);
    // Before today's first use the walk starts from yesterday; if that day is unused too, the run
    // is 0.
    result.current = used.contains(calendar::keyOf(today)) ? runEndingAt(today, used)
                                                           : runEndingAt(calendar::addDays(today, -1), used);
    for (const auto& key : used) {
        const auto day = calendar::parseKey(key);
        // Only the last day of a run can end the longest one; starting anywhere else only
        // recounts a shorter part of the same run.
        if (day && !used.contains(calendar::keyOf(calendar::addDays(*day, 1)))) {
            result.longest = std::max(result.longest, runEndingAt(*day, used));
        }
    }
    return result;
}

std::vector<DurationPart> durationParts(std::int64_t seconds) {
    if (seconds <= 0) {
        return {{"0", "分"}};
    }
    if (seconds < 60) {
        return {{std::to_string(seconds), "秒"}};
    }
    if (seconds < 3600) {
        return {{std::to_string(seconds / 60), "分"}};
    }
    // 7500 seconds give 7500 / 3600 = 2 hours and 300 / 60 = 5 minutes; the minutes part stays
    // even when it is 0.
    return {{std::to_string(seconds / 3600), "時間"}, {std::to_string((seconds % 3600) / 60), "分"}};
}

std::string durationText(std::int64_t seconds) {
    std::string text;
    for (const auto& part : durationParts(seconds)) {
        text += part.value;
        text += part.unit;
    }
    return text;
}

} // namespace orvane::usage

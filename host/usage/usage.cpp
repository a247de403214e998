/*
 * Keeps per-day counts in memory and mirrors them to the user defaults. Loading turns each stored
 * JSON object into a DayMap; recording raises the counts under the local day key, then writes both
 * maps from memory. Load before recording with a store, since the write replaces what was stored.
 */
#include "host/usage/usage.h"

#include "host/usage/calendar.h"
#include "platform/defaults/store.h"

#include <limits>

namespace orvane::usage {

namespace {

DayMap loadMap(const defaults::Store& store, const char* key) {
    const auto stored = store.value(key);
    if (!stored || !stored->is_object()) {
        return {};
    }
    DayMap map;
    for (const auto& [day, count] : stored->items()) {
        if (!count.is_number_integer()) {
            return {};
        }
        // A value above 2^63 - 1 would turn negative in the conversion below; one such value
        // empties the whole map, not just its day.
        if (count.is_number_unsigned() &&
            count.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return {};
        }
        map[day] = count.get<std::int64_t>();
    }
    return map;
}

void increment(DayMap& map, const std::string& key) {
    // A missing day starts at 0 here, so its first increment gives 1.
    auto& count = map[key];
    if (count < std::numeric_limits<std::int64_t>::max()) {
        ++count;
    }
}

} // namespace

std::string dayKey(Date date) {
    return calendar::keyOf(calendar::localDay(date));
}

Usage loadUsage(const defaults::Store& store) {
    return Usage{.seconds = loadMap(store, kSecondsKey), .starts = loadMap(store, kStartsKey)};
}

void recordUsageSecond(Usage& usage, bool isStart, Date date, defaults::Store* store) {
    const auto key = dayKey(date);
    increment(usage.seconds, key);
    if (isStart) {
        increment(usage.starts, key);
    }
    if (store != nullptr) {
        // Both maps in one rewrite: a second costs one file write, and the two never disagree.
        store->setValues({{kSecondsKey, nlohmann::json(usage.seconds)}, {kStartsKey, nlohmann::json(usage.starts)}});
    }
}

} // namespace orvane::usage

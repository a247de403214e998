// Test helper: records generation after generation of a large usage history into the store at
// argv[1], forever. Every value of one generation is the generation number, so a reader can tell
// a whole document from a mix or a torn one.
//
// With argv[2], an interval in milliseconds, it writes through the write-behind store instead:
// generation 1 is flushed, then a new generation is set every 5 ms and reaches the file only
// when the store's thread writes it.

#include "host/usage/usage.h"
#include "platform/defaults/json_file_store.h"
#include "platform/defaults/write_behind_store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

void record(orvane::defaults::Store& store, std::int64_t generation) {
    orvane::usage::DayMap map;
    for (int day = 0; day < 2000; ++day) {
        char key[16];
        std::snprintf(key, sizeof key, "%04d-%02d-%02d", 2000 + day / 336, 1 + (day / 28) % 12, 1 + day % 28);
        map[key] = generation;
    }
    store.setValues(
        {{orvane::usage::kSecondsKey, nlohmann::json(map)}, {orvane::usage::kStartsKey, nlohmann::json(map)}});
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        return 2;
    }
    if (argc == 2) {
        orvane::defaults::JsonFileStore store(argv[1]);
        for (std::int64_t generation = 1;; ++generation) {
            record(store, generation);
        }
    }
    orvane::defaults::WriteBehindStore store(std::make_unique<orvane::defaults::JsonFileStore>(argv[1]),
                                             std::chrono::milliseconds(std::atol(argv[2])));
    record(store, 1);
    store.flush();
    for (std::int64_t generation = 2;; ++generation) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        record(store, generation);
    }
}

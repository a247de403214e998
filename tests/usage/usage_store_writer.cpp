// Test helper: records generation after generation of a large usage history into the store at
// argv[1], forever. Every value of one generation is the generation number, so a reader can tell
// a whole document from a mix or a torn one.

#include "host/usage/usage.h"
#include "platform/defaults/json_file_store.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    orvane::defaults::JsonFileStore store(argv[1]);
    for (std::int64_t generation = 1;; ++generation) {
        orvane::usage::DayMap map;
        for (int day = 0; day < 2000; ++day) {
            char key[16];
            std::snprintf(key, sizeof key, "%04d-%02d-%02d", 2000 + day / 336, 1 + (day / 28) % 12, 1 + day % 28);
            map[key] = generation;
        }
        store.setValues(
            {{orvane::usage::kSecondsKey, nlohmann::json(map)}, {orvane::usage::kStartsKey, nlohmann::json(map)}});
    }
}

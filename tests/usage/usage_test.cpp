#include "host/usage/usage.h"
#include "platform/defaults/json_file_store.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

namespace orvane::usage {
namespace {

using test::localTime;

class UsageStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::useBerlinTime(); }

    [[nodiscard]] std::filesystem::path file() const { return folder_.path() / "orvane" / "defaults.json"; }
    [[nodiscard]] nlohmann::json stored() const { return nlohmann::json::parse(test::readText(file())); }

    test::TempDir folder_;
};

TEST_F(UsageStore, DayKeyIsTheLocalGregorianDay) {
    EXPECT_EQ(dayKey(localTime(2024, 3, 5, 0, 30)), "2024-03-05");
    EXPECT_EQ(dayKey(localTime(2024, 3, 4, 23, 59, 59)), "2024-03-04");
    // 00:30 in Berlin is still the previous day in UTC: the key follows the local zone.
    EXPECT_EQ(dayKey(localTime(2024, 7, 1, 0, 30)), "2024-07-01");
    EXPECT_EQ(dayKey(localTime(2024, 3, 31, 3, 0)), "2024-03-31"); // first hour after the clock jump
}

TEST_F(UsageStore, FirstRecordedSecondWritesBothMaps) {
    defaults::JsonFileStore store(file());
    Usage usage = loadUsage(store);
    EXPECT_EQ(usage, Usage{});
    recordUsageSecond(usage, true, localTime(2024, 5, 1), &store);
    EXPECT_EQ(usage, (Usage{{{"2024-05-01", 1}}, {{"2024-05-01", 1}}}));
    EXPECT_EQ(stored(), (nlohmann::json{{"usageSeconds", {{"2024-05-01", 1}}}, {"usageStarts", {{"2024-05-01", 1}}}}));

    // Without a start the unchanged starts map is written again all the same.
    std::filesystem::remove(file());
    recordUsageSecond(usage, false, localTime(2024, 5, 1), &store);
    EXPECT_EQ(stored(), (nlohmann::json{{"usageSeconds", {{"2024-05-01", 2}}}, {"usageStarts", {{"2024-05-01", 1}}}}));

    // What was written is what the next launch reads.
    EXPECT_EQ(loadUsage(defaults::JsonFileStore(file())), usage);
}

TEST_F(UsageStore, TickBeforeAndAfterMidnightCountsOnEachDay) {
    defaults::JsonFileStore store(file());
    Usage usage;
    recordUsageSecond(usage, true, localTime(2024, 10, 26, 23, 59, 59), &store);
    recordUsageSecond(usage, false, localTime(2024, 10, 27, 0, 0, 0), &store);
    EXPECT_EQ(usage.seconds, (DayMap{{"2024-10-26", 1}, {"2024-10-27", 1}}));
    // The use began before midnight: the new day has seconds but no start.
    EXPECT_EQ(usage.starts, (DayMap{{"2024-10-26", 1}}));
    EXPECT_EQ(loadUsage(defaults::JsonFileStore(file())), usage);
}

TEST_F(UsageStore, AWrongValueEmptiesOnlyItsOwnMap) {
    struct Case {
        const char* name;
        const char* document;
        DayMap seconds;
        DayMap starts;
    };
    const Case cases[] = {
        {"text value in seconds",
         R"({"usageSeconds": {"2024-01-01": 60, "2024-01-02": "90"}, "usageStarts": {"2024-01-01": 2}})",
         {},
         {{"2024-01-01", 2}}},
        {"starts not a dictionary",
         R"({"usageSeconds": {"2024-01-01": 60}, "usageStarts": [1, 2]})",
         {{"2024-01-01", 60}},
         {}},
        {"fraction",
         R"({"usageSeconds": {"2024-01-01": 1.5}, "usageStarts": {"2024-01-01": 1}})",
         {},
         {{"2024-01-01", 1}}},
        {"boolean", R"({"usageSeconds": {"2024-01-01": true}, "usageStarts": {}})", {}, {}},
        {"too large for 64 bits",
         R"({"usageSeconds": {"2024-01-01": 18446744073709551615}, "usageStarts": {"a": -3}})",
         {},
         {{"a", -3}}},
        {"missing keys", R"({"other": 1})", {}, {}},
        {"largest count",
         R"({"usageSeconds": {"2024-01-01": 9223372036854775807}})",
         {{"2024-01-01", 9223372036854775807}},
         {}},
    };
    for (const auto& c : cases) {
        test::writeText(file(), c.document);
        const Usage usage = loadUsage(defaults::JsonFileStore(file()));
        EXPECT_EQ(usage.seconds, c.seconds) << c.name;
        EXPECT_EQ(usage.starts, c.starts) << c.name;
    }
}

TEST_F(UsageStore, ACountAtTheLimitStaysThere) {
    Usage usage{{{"2024-01-01", INT64_MAX}}, {}};
    recordUsageSecond(usage, true, localTime(2024, 1, 1), nullptr);
    EXPECT_EQ(usage.seconds.at("2024-01-01"), INT64_MAX);
    EXPECT_EQ(usage.starts.at("2024-01-01"), 1);
}

TEST_F(UsageStore, StoredEntriesAreNeverReKeyed) {
    test::writeText(file(), R"({"usageSeconds": {"2024-01-01": 7, "hand-edited": 3}, "usageStarts": {}})");
    defaults::JsonFileStore store(file());
    Usage usage = loadUsage(store);
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    recordUsageSecond(usage, true, localTime(2024, 1, 2), &store);
    test::useBerlinTime();
    EXPECT_EQ(usage.seconds, (DayMap{{"2024-01-01", 7}, {"2024-01-02", 1}, {"hand-edited", 3}}));
    EXPECT_EQ(loadUsage(defaults::JsonFileStore(file())), usage);
}

} // namespace
} // namespace orvane::usage

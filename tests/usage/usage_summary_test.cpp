/*
 * Checks the calendar arithmetic behind usage figures: daily series, streaks, totals, duration
 * texts and day keys. Most tests run a table of cases through one function and attach the case
 * name or input to each expectation, so a failure identifies its row. Results depend on the
 * process-wide time zone, which the fixture sets to Berlin before its first test; the last test
 * switches to Havana and has to switch back. Times are built from local wall-clock fields, so the
 * expected days hold whatever zone the machine uses.
 */
#include "host/usage/usage_summary.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

namespace orvane::usage {
namespace {

using test::localTime;

// The zone is set once for the suite, not before each test, so a test that changes TZ must restore
// it. Case tables calling localTime are built inside test bodies, after this setup has run.
class UsageSummary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::useBerlinTime(); }
};

// Breaks a time into local fields using whichever zone was last set with tzset, so it follows a
// switch of TZ within a test.
std::tm localFields(Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

TEST_F(UsageSummary, SeriesHasOneMidnightPerCalendarDayAcrossClockChanges) {
    struct Case {
        const char* name;
        Date now;
        std::vector<std::string> days;
    };
    // The clock times sit where stepping by 24 hours goes wrong. From 2024-04-02 00:30, going back
    // 48 hours gives 2024-03-30 23:30, missing the 31st; from 2024-10-29 23:59, 72 hours back is
    // still the 27th, at 00:59.
    const Case cases[] = {
        {"spring forward (23-hour day)",
         localTime(2024, 4, 2, 0, 30),
         {"2024-03-29", "2024-03-30", "2024-03-31", "2024-04-01", "2024-04-02"}},
        {"fall back (25-hour day)",
         localTime(2024, 10, 29, 23, 59),
         {"2024-10-25", "2024-10-26", "2024-10-27", "2024-10-28", "2024-10-29"}},
        {"across a year",
         localTime(2025, 1, 2, 12, 0),
         {"2024-12-29", "2024-12-30", "2024-12-31", "2025-01-01", "2025-01-02"}},
    };
    for (const auto& c : cases) {
        // One map serves all three cases: each window contains exactly one of the real dates, and
        // the junk key must not disturb any series.
        const DayMap seconds{{"2024-03-31", 40}, {"2024-10-27", 25}, {"2025-01-01", 9}, {"junk", 5}};
        const auto series = dailySeries(5, c.now, seconds);
        // Stops here on a wrong size, because the loop below uses the series index to read the
        // five expected days.
        ASSERT_EQ(series.size(), 5u) << c.name;
        for (std::size_t i = 0; i < series.size(); ++i) {
            EXPECT_EQ(dayKey(series[i].day), c.days[i]) << c.name << " #" << i;
            const auto fields = localFields(series[i].day);
            EXPECT_EQ(fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec, 0) << c.name << " #" << i;
            const auto found = seconds.find(c.days[i]);
            EXPECT_EQ(series[i].seconds, found == seconds.end() ? 0 : found->second) << c.name << " #" << i;
        }
    }
}

TEST_F(UsageSummary, ThirtyEmptyDaysEndingToday) {
    const auto now = localTime(2024, 6, 15, 9, 0);
    const auto series = dailySeries(30, now, {});
    ASSERT_EQ(series.size(), 30u);
    EXPECT_EQ(series.back().day, startOfDay(now));
    // Today counts as one of the 30: 15 days from May 17 to 31 plus 15 in June.
    EXPECT_EQ(dayKey(series.front().day), "2024-05-17");
    for (const auto& entry : series) {
        EXPECT_EQ(entry.seconds, 0);
    }
    EXPECT_TRUE(dailySeries(0, now, {}).empty());
}

TEST_F(UsageSummary, StreaksTable) {
    const auto now = localTime(2024, 6, 15, 8, 0);
    struct Case {
        const char* name;
        Date now;
        DayMap seconds;
        Streaks expected;
    };
    // Expected values are the current run, then the longest. A current run may end yesterday, so
    // three days up to June 14 still give 3 on June 15, while a run ending on June 13 gives 0 and
    // survives only as the longest.
    const Case cases[] = {
        {"empty", now, {}, {0, 0}},
        {"today and the day before yesterday", now, {{"2024-06-15", 5}, {"2024-06-13", 5}}, {1, 1}},
        {"three days up to yesterday", now, {{"2024-06-14", 5}, {"2024-06-13", 5}, {"2024-06-12", 5}}, {3, 3}},
        {"zero seconds are not used days", now, {{"2024-06-15", 0}, {"2024-06-14", 0}}, {0, 0}},
        {"negative values are not used days", now, {{"2024-06-15", -4}, {"2024-06-14", 9}}, {1, 1}},
        {"two days ago ends the current run", now, {{"2024-06-13", 5}, {"2024-06-12", 5}}, {0, 2}},
        {"longest run in the past",
         now,
         {{"2024-06-15", 1}, {"2024-05-01", 1}, {"2024-05-02", 1}, {"2024-05-03", 1}, {"2024-05-04", 1}},
         {1, 4}},
        {"invalid keys change nothing",
         now,
         {{"2024-06-15", 1},
          {"2024-06-14", 1},
          {"2024-02-30", 9},
          {"garbage", 9},
          {"2024-6-13", 9},
          {"2024-06-13 ", 9}},
         {2, 2}},
        {"run through the 23-hour day",
         localTime(2024, 4, 1, 0, 30),
         {{"2024-03-30", 1}, {"2024-03-31", 1}, {"2024-04-01", 1}},
         {3, 3}},
        {"yesterday across the 23-hour day",
         localTime(2024, 4, 1, 0, 30),
         {{"2024-03-30", 1}, {"2024-03-31", 1}},
         {2, 2}},
        {"run through the 25-hour day",
         localTime(2024, 10, 28, 23, 30),
         {{"2024-10-26", 1}, {"2024-10-27", 1}, {"2024-10-28", 1}},
         {3, 3}},
        {"leap day", localTime(2024, 3, 1, 12), {{"2024-02-28", 1}, {"2024-02-29", 1}, {"2024-03-01", 1}}, {3, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(streaks(c.now, c.seconds), c.expected) << c.name;
    }
}

TEST_F(UsageSummary, RunLengthStepsCalendarDays) {
    const std::set<std::string> used{"2024-10-26", "2024-10-27", "2024-10-28", "2024-03-30", "2024-03-31"};
    // From the first moment of the day after a 25-hour day and from late on a 23-hour day.
    EXPECT_EQ(runLength(localTime(2024, 10, 28, 0, 0), used), 3);
    EXPECT_EQ(runLength(localTime(2024, 3, 31, 23, 59, 59), used), 2);
    // The count starts at the given day itself: the 29th is not in the set, so the result is 0
    // although the 28th is. The allowance for yesterday seen in the streaks table does not apply
    // here.
    EXPECT_EQ(runLength(localTime(2024, 10, 29, 0, 0), used), 0);
}

TEST_F(UsageSummary, TotalsSumEverythingWithoutOverflow) {
    EXPECT_EQ(mapTotal({}), 0);
    // Totals include values under invalid keys, unlike streaks: 60 + 30 + 10 = 100.
    EXPECT_EQ(mapTotal({{"2024-01-01", 60}, {"2024-01-02", 30}, {"junk", 10}}), 100);
    // The sum stays at INT64_MAX once it is reached; plain signed addition would overflow, which
    // is undefined behaviour.
    EXPECT_EQ(mapTotal({{"a", INT64_MAX}, {"b", 1}, {"c", 5}}), INT64_MAX);
}

TEST_F(UsageSummary, DurationTable) {
    struct Case {
        std::int64_t seconds;
        std::vector<DurationPart> parts;
        std::string text;
    };
    // Seconds appear only below one minute; above that the remainder is dropped, not rounded, so
    // 119 gives 1 minute and 3659 gives 1 hour 0 minutes. Zero and negative input both give 0
    // minutes.
    const Case cases[] = {
        {0, {{"0", "分"}}, "0分"},
        {1, {{"1", "秒"}}, "1秒"},
        {45, {{"45", "秒"}}, "45秒"},
        {59, {{"59", "秒"}}, "59秒"},
        {60, {{"1", "分"}}, "1分"},
        {119, {{"1", "分"}}, "1分"},
        {720, {{"12", "分"}}, "12分"},
        {3599, {{"59", "分"}}, "59分"},
        {3600, {{"1", "時間"}, {"0", "分"}}, "1時間0分"},
        {3659, {{"1", "時間"}, {"0", "分"}}, "1時間0分"},
        {7500, {{"2", "時間"}, {"5", "分"}}, "2時間5分"},
        {360000, {{"100", "時間"}, {"0", "分"}}, "100時間0分"},
        {-30, {{"0", "分"}}, "0分"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durationParts(c.seconds), c.parts) << c.seconds;
        EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
    }
}

TEST_F(UsageSummary, DayKeysReadBackOnlyWhenReal) {
    EXPECT_EQ(dateFromDayKey("2024-03-31"), localTime(2024, 3, 31, 0, 0));
    // Covers dates that do not exist, such as February 29 in a non-leap year, and wrong spellings:
    // a missing zero, full-width digits, slashes, an empty key and an extra trailing digit.
    for (const char* key : {"2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10", "2024-3-31", "２０２４-03-31",
                            "2024/03/31", "", "2024-03-310"}) {
        EXPECT_FALSE(dateFromDayKey(key).has_value()) << key;
    }
}

TEST(UsageSummaryMidnightGap, DayStartsAtItsFirstMomentWhereMidnightIsSkipped) {
    // Havana moved its clocks from 00:00 to 01:00 on 2024-03-10: that day starts at 01:00.
    ::setenv("TZ", "America/Havana", 1);
    ::tzset();
    const auto start = startOfDay(localTime(2024, 3, 10, 12, 0));
    const auto fields = localFields(start);
    EXPECT_EQ(dayKey(start), "2024-03-10");
    EXPECT_EQ(fields.tm_hour, 1);
    EXPECT_EQ(fields.tm_min, 0);
    // One second earlier is still the 9th, which proves 01:00 is the first moment of the 10th.
    EXPECT_EQ(dayKey(start - std::chrono::seconds(1)), "2024-03-09");
    const auto series = dailySeries(3, localTime(2024, 3, 11, 12, 0), {});
    EXPECT_EQ(dayKey(series[0].day), "2024-03-09");
    EXPECT_EQ(dayKey(series[1].day), "2024-03-10");
    EXPECT_EQ(dayKey(series[2].day), "2024-03-11");
    // Puts back the zone the fixture's tests rely on, since their suite setup does not run again
    // before each test.
    test::useBerlinTime();
}

} // namespace
} // namespace orvane::usage

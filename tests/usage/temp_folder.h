#pragma once
// Files of a test's private folder, and the local time zone these tests reason in.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::test {

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A zone with daylight saving: 2024-03-31 has 23 hours, 2024-10-27 has 25.
inline void useBerlinTime() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
}

// A local wall-clock time in the current zone (the earlier one when it occurs twice).
inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour = 12, int minute = 0,
                                                       int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

} // namespace orvane::test

#include "platform/log/log_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    LogLimiter::Clock reader() {
        return [this] { return now; };
    }
};

// A flood of one cause writes its first line, then one a second that counts what it left out;
// another cause in the middle of it is not held back by it.
TEST(LogLimiter, OneLineASecondPerCauseWithTheCountLeftOut) {
    FakeClock clock;
    LogLimiter limiter(1s, 1, clock.reader());
    const struct {
        std::chrono::milliseconds at;
        const char* cause;
        std::optional<std::string> written;
    } steps[] = {
        {0ms, "origin", "a"},
        {10ms, "origin", std::nullopt},
        {20ms, "token", "a"},
        {500ms, "origin", std::nullopt},
        {999ms, "origin", std::nullopt},
        {1000ms, "origin", "a（同じ記録をほかに 3 件省略）"},
        {1020ms, "token", "a"},
        {2500ms, "origin", "a"},
    };
    for (const auto& step : steps) {
        clock.now = std::chrono::steady_clock::time_point(step.at);
        EXPECT_EQ(limiter.admit(step.cause, "a"), step.written) << step.cause << " at " << step.at.count() << " ms";
    }
}

// Writers on several threads share the budget: one line of a cause in each interval, whoever
// writes it, and none counted twice or lost from the count.
TEST(LogLimiter, CountsEveryLineLeftOutAcrossThreads) {
    FakeClock clock;
    LogLimiter limiter(1s, 1, clock.reader());
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (limiter.admit("flood", "x")) {
                    ++written;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(written, 1);
    clock.now += 1s;
    EXPECT_EQ(limiter.admit("flood", "x"), "x（同じ記録をほかに 3999 件省略）");
}

// A cause allowed a burst writes that many at once, then saves a turn per interval, never more
// than the burst.
TEST(LogLimiter, ABurstAtOnceThenOneATurn) {
    FakeClock clock;
    LogLimiter limiter(1s, 3, clock.reader());
    std::vector<bool> written;
    const auto at = [&](std::chrono::milliseconds when, int lines) {
        clock.now = std::chrono::steady_clock::time_point(when);
        for (int i = 0; i < lines; ++i) {
            written.push_back(limiter.admit("status", "s").has_value());
        }
    };
    at(0ms, 4);      // three of the burst, one left out
    at(1500ms, 2);   // one turn saved
    at(10000ms, 4);  // the burst again, not nine turns
    EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, true, false, true, true, true, false}));
}

} // namespace
} // namespace orvane

// The pump's grid against arrival patterns that a tablet, a network and a busy host produce.

#include "extension/pump_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace orvane::extension {
namespace {

using Ns = PumpGrid::Nanoseconds;
constexpr Ns kMs = 1'000'000;
constexpr Ns T = PumpGrid::kInterval;

struct Sent {
    Ns at;
    int picture; // -1: none arrived yet (black)
};

// Runs the grid as the device source does: a tick whenever due() comes, and a tick at once when
// an arrival asks for it. Returns what went out until `end`.
std::vector<Sent> run(const std::vector<Ns>& arrivals, Ns end, Ns start = 0) {
    PumpGrid grid;
    grid.start(start);
    std::vector<Sent> sent;
    int newest = -1;
    std::size_t next = 0;
    auto tick = [&](Ns now) {
        if (grid.tick(now) != PumpGrid::Tick::wait) {
            sent.push_back({now, newest});
        }
    };
    for (;;) {
        const Ns due = grid.due();
        if (next < arrivals.size() && arrivals[next] <= due) {
            const Ns now = arrivals[next];
            if (now > end)
                break;
            newest = static_cast<int>(next++);
            if (grid.arrival(now))
                tick(now);
            continue;
        }
        if (due > end)
            break;
        tick(due);
    }
    return sent;
}

// A deterministic spread in [-1, 1].
double spread(int n) {
    return std::sin(n * 12.9898) * 0.999;
}

struct Steady {
    std::string name;
    double fps;
    Ns phase;
    Ns jitter;
};

class PumpGridSteadyInput : public ::testing::TestWithParam<Steady> {};

// Steady input at the tablet's rate, whatever its phase against the grid, jitter or a clock a
// little off: every picture goes out once, within a couple of milliseconds of its arrival.
TEST_P(PumpGridSteadyInput, EveryPictureGoesOutOnceAndAtOnce) {
    const auto& c = GetParam();
    std::vector<Ns> arrivals;
    for (int n = 0; n < 1800; ++n) {
        arrivals.push_back(c.phase + static_cast<Ns>(n * 1e9 / c.fps) + static_cast<Ns>(spread(n) * c.jitter));
    }
    std::sort(arrivals.begin(), arrivals.end());
    const auto sent = run(arrivals, arrivals.back() + 1);

    std::map<int, int> times;
    Ns worst = 0;
    for (const auto& s : sent) {
        if (s.picture < 0)
            continue;
        if (times[s.picture]++ == 0)
            worst = std::max(worst, s.at - arrivals[static_cast<std::size_t>(s.picture)]);
    }
    int lost = 0;
    int repeated = 0;
    for (int n = 0; n < static_cast<int>(arrivals.size()); ++n) {
        lost += times.count(n) == 0;
        repeated += times.count(n) != 0 && times[n] > 1;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_LE(worst, PumpGrid::kPhaseWindow);
}

INSTANTIATE_TEST_SUITE_P(Cases, PumpGridSteadyInput,
                         ::testing::Values(Steady{"onTheGrid", 30, 0, 0}, Steady{"halfwayBetweenTicks", 30, T / 2, 0},
                                           Steady{"justAfterATick", 30, 1 * kMs, 0},
                                           Steady{"justBeforeATick", 30, T - 1 * kMs, 0},
                                           Steady{"jitter5ms", 30, 7 * kMs, 5 * kMs},
                                           Steady{"jitter12ms", 30, 20 * kMs, 12 * kMs},
                                           Steady{"tabletClockFast", 30.02, 3 * kMs, 2 * kMs},
                                           Steady{"tabletClockSlow", 29.98, 3 * kMs, 2 * kMs}),
                         [](const auto& info) { return info.param.name; });

// Without input the grid runs on freely at 30 a second, repeating the newest picture; the first
// picture after a pause goes out as it arrives, and the grid goes on from there.
TEST(PumpGrid, WithoutInputTheGridRunsOnAndAPictureAfterAPauseGoesOutAtOnce) {
    const Ns arrival = 1000 * kMs + 11 * kMs;
    const auto sent = run({arrival}, 2000 * kMs);
    std::vector<Ns> before;
    for (const auto& s : sent) {
        if (s.at < arrival)
            before.push_back(s.at);
    }
    ASSERT_EQ(before.size(), 31u);
    for (std::size_t n = 0; n < before.size(); ++n) {
        EXPECT_EQ(before[n], static_cast<Ns>(n) * T) << "tick " << n;
    }
    const auto first = std::find_if(sent.begin(), sent.end(), [](const Sent& s) { return s.picture == 0; });
    ASSERT_NE(first, sent.end());
    EXPECT_EQ(first->at, arrival);
    // The picture is repeated on the new grid, a little later while the grid still waits for a
    // next picture, then every interval.
    for (auto s = first + 1; s != sent.end(); ++s) {
        EXPECT_EQ(s->picture, 0);
        EXPECT_GE(s->at - (s - 1)->at, T / 2);
        EXPECT_LE(s->at - (s - 1)->at, T + PumpGrid::kHold);
    }
    EXPECT_NEAR(static_cast<double>(sent.end() - first), 30.0, 2.0);
}

// Input faster than 30 a second never makes the pump faster: one picture per grid point, the
// newest, and the others are replaced.
TEST(PumpGrid, FasterInputKeepsThirtyASecond) {
    std::vector<Ns> arrivals;
    for (int n = 0; n < 600; ++n)
        arrivals.push_back(5 * kMs + n * T / 2 + static_cast<Ns>(spread(n) * 2 * kMs));
    std::sort(arrivals.begin(), arrivals.end());
    const auto sent = run(arrivals, arrivals.back());
    const double seconds = static_cast<double>(arrivals.back()) / 1e9;
    EXPECT_NEAR(static_cast<double>(sent.size()) / seconds, 30.0, 0.5);
    // From the second picture on (the first goes out as it arrives, whenever black went before).
    for (std::size_t n = 2; n < sent.size(); ++n) {
        EXPECT_GE(sent[n].at - sent[n - 1].at, T / 2) << "send " << n;
    }
}

// A key picture takes longer to decode than an interval, so it reaches the pump after its point
// had to repeat the picture before it. It goes out as it arrives, and the pictures after it,
// on time again, go out as they arrive too: the late one must not take the next point and make
// each following picture wait most of an interval while the grid creeps back.
TEST(PumpGrid, ALatePictureGoesOutAtOnceAndTheOnesAfterItAreNotHeldBack) {
    for (const Ns lateness : {20 * kMs, 25 * kMs, 30 * kMs, 32 * kMs}) {
        SCOPED_TRACE(lateness / kMs);
        std::vector<Ns> arrivals;
        for (int n = 0; n < 600; ++n) {
            arrivals.push_back(5 * kMs + n * T + (n % 60 == 59 ? lateness : 0));
        }
        const auto sent = run(arrivals, arrivals.back() + 1);
        std::map<int, Ns> firstSent;
        for (const auto& s : sent) {
            if (s.picture >= 0 && !firstSent.count(s.picture)) {
                firstSent[s.picture] = s.at;
            }
        }
        for (int n = 1; n < static_cast<int>(arrivals.size()); ++n) {
            ASSERT_TRUE(firstSent.count(n)) << "picture " << n << " lost";
            EXPECT_LE(firstSent[n] - arrivals[static_cast<std::size_t>(n)], PumpGrid::kPhaseWindow) << "picture " << n;
        }
        // Only the late pictures cost a repeat: the one before each is shown twice, nothing else.
        EXPECT_LE(sent.size(), arrivals.size() + arrivals.size() / 60 + 2);
    }
}

// A tick that comes late (the queue was busy for a while) sends once and returns to the grid:
// the points missed meanwhile are skipped, not made up for back to back.
TEST(PumpGrid, ALateTickSendsOnceAndReturnsToTheGrid) {
    PumpGrid grid;
    grid.start(0);
    EXPECT_EQ(grid.tick(0), PumpGrid::Tick::repeat);
    EXPECT_EQ(grid.due(), T);
    const Ns late = 5 * T + 3 * kMs;
    EXPECT_EQ(grid.tick(late), PumpGrid::Tick::repeat);
    EXPECT_EQ(grid.due(), 6 * T);

    // The same with a picture waiting: it goes out once, and the next tick is on the grid.
    grid.arrival(6 * T - 20 * kMs); // after a pause: goes out at once
    EXPECT_EQ(grid.tick(6 * T - 20 * kMs), PumpGrid::Tick::sendNew);
    const Ns stalled = grid.due() + 4 * T + 1 * kMs;
    grid.arrival(stalled - 2 * T);
    EXPECT_EQ(grid.tick(stalled), PumpGrid::Tick::sendNew);
    EXPECT_GT(grid.due(), stalled);
    EXPECT_LE(grid.due(), stalled + T);
}

} // namespace
} // namespace orvane::extension

#pragma once
// When the frame pump sends: a 30-a-second grid whose phase follows the sink's pictures.
//
// A free-running grid makes each picture wait 0..33 ms, depending on where its arrival falls
// between two ticks, and when arrivals sit on a tick boundary their jitter makes pictures drop
// and repeat. So each grid point is the tick of the picture that arrives around it: a picture
// arriving up to half an interval before its point goes out at once (unless the point is due
// within kPhaseWindow anyway), and a point that finds no new picture while the sink is flowing
// waits up to half an interval for it before it repeats the newest. Every point sends exactly one
// picture, and the next point is one interval later, moved by a quarter of how far the picture's
// arrival was from its point: the grid drifts onto the arrivals, and steady input then leaves
// every picture within a couple of milliseconds of its tick, each sent once.
//
// A picture that comes after its point gave up waiting and repeated (a key picture that took
// longer than an interval to decode) goes out as it arrives, on top of the grid: it does not take
// the next point, so the pictures after it, on time again, are not held back. The price is one
// short interval (the late picture is shown only until the next point) where holding the later
// pictures back cost each of them most of an interval of latency. The wait itself stays at half
// an interval: a picture is always taken for the point it is nearest, so a sender that drops a
// picture now and then does not have its next one counted late.
//
// Only a point whose picture replaced none moves the grid: input faster than 30 a second (two
// pictures for one point) leaves the grid at exactly its rate. After a pause the grid is
// re-anchored on the first new picture, which goes out at once. Without input the grid runs on
// freely. A tick that comes late (a busy queue) sends once and returns to the grid: points
// already past are skipped, never made up for in a burst.
//
// Pure arithmetic on host times in nanoseconds; the device source owns the timer.

#include "extension/outputs/frame_output.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace orvane::extension {

class PumpGrid {
public:
    using Nanoseconds = std::int64_t;
    static constexpr Nanoseconds kInterval = outputs::kFrameInterval.count();
    // A picture whose tick is due within this much of its arrival waits for the tick.
    static constexpr Nanoseconds kPhaseWindow = 2'000'000;
    // How far before its point a picture may go out, and how long a point waits for a late one.
    static constexpr Nanoseconds kEarliest = kInterval / 2;
    static constexpr Nanoseconds kHold = kInterval / 2;
    // The share of a picture's distance from its point by which the grid moves.
    static constexpr Nanoseconds kGainDivisor = 4;
    // The sink counts as flowing while its newest picture is younger than this.
    static constexpr Nanoseconds kFlowing = 3 * kInterval;

    enum class Tick { sendNew, repeat, wait };

    // The source stream started: the first point is now.
    void start(Nanoseconds now);
    // A new picture arrived at `now`; true when it must go out now (its tick is pulled in).
    bool arrival(Nanoseconds now);
    // The tick ran at `now` (due() or later, or right after arrival() said so): what to send.
    // After sendNew and repeat the next point is set; after wait the tick is postponed.
    Tick tick(Nanoseconds now);
    // When the next tick is due.
    [[nodiscard]] Nanoseconds due() const { return due_; }
    // Pictures replaced before they went out (input faster than the grid).
    [[nodiscard]] std::uint64_t replaced() const { return replaced_; }

private:
    // How much of a picture's distance from its point may move the grid.
    static Nanoseconds counted(Nanoseconds distance) { return std::clamp(distance, -kEarliest, kHold); }
    void advance(Nanoseconds now, Nanoseconds correction);

    Nanoseconds point_ = 0;
    Nanoseconds due_ = 0;
    bool pending_ = false;         // a picture waits for its tick
    bool pendingReplaced_ = false; // ... and it replaced another one
    Nanoseconds pendingAt_ = 0;
    bool lateForLast_ = false; // the last point repeated after waiting for its picture
    bool late_ = false;        // the pending picture is that late one
    bool everArrived_ = false;
    Nanoseconds lastArrival_ = 0;
    std::uint64_t replaced_ = 0;
};

} // namespace orvane::extension

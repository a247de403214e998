#include "extension/pump_grid.h"

#include <algorithm>
#include <utility>

namespace orvane::extension {

void PumpGrid::start(Nanoseconds now) {
    point_ = now;
    due_ = now;
}

bool PumpGrid::arrival(Nanoseconds now) {
    const bool flowing = everArrived_ && now - lastArrival_ < kFlowing;
    everArrived_ = true;
    lastArrival_ = now;
    if (pending_) {
        ++replaced_;
        pendingReplaced_ = true;
    }
    pending_ = true;
    pendingAt_ = now;
    if (!flowing) {
        // After a pause the new picture sets the phase.
        point_ = now;
        due_ = now;
        lateForLast_ = false;
        return true;
    }
    if (std::exchange(lateForLast_, false)) {
        // The picture the last point waited for and gave up on: it goes out now, on top of the
        // grid. Taking the next point instead would make the next picture, on time, wait for the
        // point after, and every later one a little less while the grid crept back.
        late_ = true;
        due_ = now;
        return true;
    }
    if (now < point_ - kEarliest) {
        return false; // too early for this point: it waits for its tick
    }
    if (due_ >= now && due_ - now <= kPhaseWindow) {
        return false; // the tick is about to come anyway
    }
    due_ = now;
    return true;
}

PumpGrid::Tick PumpGrid::tick(Nanoseconds now) {
    // Once the next point has come, a late picture is that point's own.
    lateForLast_ = false;
    if (pending_ && late_) {
        // The grid moves towards the late picture as for one on its point, and keeps its next
        // point: a sender whose pictures all come just after the wait then moves the grid onto
        // them within a few pictures instead of going out twice each interval.
        late_ = false;
        pending_ = false;
        const Nanoseconds previous = point_ - kInterval;
        point_ += counted(pendingAt_ - previous) / kGainDivisor;
        due_ = std::max(point_, now + kPhaseWindow);
        return Tick::sendNew;
    }
    if (pending_) {
        const Nanoseconds correction = pendingReplaced_ ? 0 : counted(pendingAt_ - point_);
        advance(now, correction);
        return Tick::sendNew;
    }
    const bool flowing = everArrived_ && now - lastArrival_ < kFlowing;
    if (flowing && due_ == point_) {
        // The picture of this point is late: wait a little for it rather than repeat.
        due_ = point_ + kHold;
        if (due_ > now) {
            return Tick::wait;
        }
    }
    // Repeating after a wait for this point's picture: if it comes before the next point, it is
    // this point's, late.
    lateForLast_ = flowing && due_ != point_;
    advance(now, 0);
    return Tick::repeat;
}

void PumpGrid::advance(Nanoseconds now, Nanoseconds correction) {
    pending_ = false;
    pendingReplaced_ = false;
    point_ += kInterval + correction / kGainDivisor;
    if (point_ <= now) {
        point_ += ((now - point_) / kInterval + 1) * kInterval;
    }
    due_ = point_;
}

} // namespace orvane::extension

#include "extension/pump_grid.h"

#include <algorithm>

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
    if (pending_) {
        const Nanoseconds correction = pendingReplaced_ ? 0 : std::clamp(pendingAt_ - point_, -kEarliest, kHold);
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

#include "host/dashboard/coalesced_refresh.h"

namespace orvane::dashboard {

CoalescedRefresh::CoalescedRefresh(QObject* owner, ReceiverModel& model, std::function<void()> refresh)
    : owner_(owner),
      refresh_(std::move(refresh)) {
    changes_ = model.objectWillChange.subscribe([this] { schedule(); });
}

void CoalescedRefresh::schedule() {
    if (pending_ || !owner_) {
        return;
    }
    pending_ = true;
    // Queued with the owner as context: Qt drops the call if the owner (and with it this) is gone.
    QMetaObject::invokeMethod(
        owner_,
        [this] {
        pending_ = false;
        refresh_();
        },
        Qt::QueuedConnection);
}

} // namespace orvane::dashboard

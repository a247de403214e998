#pragma once
// Follows the model's will-change notices and runs `refresh` once, after the current event, however
// many notices came meanwhile. The notice comes before the field changes, so the fields are read
// once the writer is done. Lives inside the widget it refreshes; nothing runs once that is gone.

#include "host/receiver/receiver_model.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace orvane::dashboard {

class CoalescedRefresh {
public:
    CoalescedRefresh(QObject* owner, ReceiverModel& model, std::function<void()> refresh);
    CoalescedRefresh(const CoalescedRefresh&) = delete;
    CoalescedRefresh& operator=(const CoalescedRefresh&) = delete;

private:
    void schedule();

    QPointer<QObject> owner_;
    std::function<void()> refresh_;
    bool pending_ = false;
    dispatch::Subject<>::Subscription changes_;
};

} // namespace orvane::dashboard

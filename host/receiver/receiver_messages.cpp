#include "host/receiver/receiver.h"

namespace orvane {

// What the current sender's messages and comings and goings do to the stream. Which sender is
// current, and the demand sent to it, is the hub's (sender_hub.cpp).

const SenderHub& Receiver::senders() const {
    assertQueue();
    return senders_;
}

void Receiver::senderConnected() {
    auto& q = queueState();
    // The new sender's stream starts afresh. The decoder stays: the sender's first parameter
    // sets replace it, because a new format never equals an empty one.
    q.fpsLog.clear();
    q.format.reset();
    refreshDemand();
}

void Receiver::senderDisconnected() {
    assertQueue();
    onMain([](Receiver& receiver) { receiver.clearPreview(); });
}

void Receiver::parameterSets(const std::vector<std::vector<std::uint8_t>>& sets) {
    applyParameterSets(sets);
}

void Receiver::picture(const std::vector<std::uint8_t>& unit, bool forCamera) {
    if (forCamera) {
        decodeFrame(unit, true);
    } else if (queueState().dashboardVisible) {
        decodeFrame(unit, false);
    }
}

void Receiver::cameraStopped() {
    assertQueue();
    onMain([](Receiver& self) { self.clearPreview(); });
}

} // namespace orvane

#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"

namespace orvane {

bool Receiver::refreshDemand() {
    auto& q = queueState();
    auto* camera = services_.camera.get();
    // Without a camera system there is no device: that reads as "not in use".
    const std::optional<bool> state = camera ? camera->readCameraInUse(camera::kDeviceUID) : std::optional<bool>(false);
    if (camera) {
        camera->watchCameraInUse(services_.queue, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->refreshDemand();
            }
        });
    }
    if (!state) {
        if (q.conn && !q.inUseUnknownLogged) {
            q.inUseUnknownLogged = true;
            log("会議アプリの使用中を読めない：常に送ってもらう");
        }
        sendDemand(Wire::Demand::meeting);
        return true;
    }
    if (*state) {
        sendDemand(Wire::Demand::meeting);
        return true;
    }
    q.sink.reset();
    q.lastSinkTry = 0;
    sendDemand(q.dashboardVisible ? Wire::Demand::preview : Wire::Demand::idle);
    return false;
}

} // namespace orvane

#include "host/camera/camera_client.h"
#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"

namespace orvane {

camera::CameraClient* Receiver::cameraClient() {
    auto& q = queueState();
    if (!q.camera && services_.camera && !q.stopped) {
        q.camera = camera::CameraClient::create(services_.camera, camera::kDeviceUID, services_.cameraQueue,
                                                services_.queue, [weak = weak_from_this()](const auto&) {
                                                    if (auto self = weak.lock()) {
                                                        self->cameraReadingChanged();
                                                    }
                                                });
    }
    return q.camera.get();
}

void Receiver::cameraReadingChanged() {
    auto& q = queueState();
    if (q.stopped || !q.camera) {
        return;
    }
    applyDemand();
    // Told at once rather than at the next meter step: the Setup page shows it.
    onMain([text = q.camera->reading().outputProblems](Receiver& self) { self.model_.cameraOutputProblems.set(text); });
}

bool Receiver::refreshDemand() {
    if (auto* camera = cameraClient()) {
        camera->refresh();
    }
    return applyDemand();
}

bool Receiver::applyDemand() {
    auto& q = queueState();
    // Without a camera system there is no device: that reads as "not in use".
    const std::optional<bool> state = q.camera ? q.camera->reading().inUse : std::optional<bool>(false);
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
    releaseSink();
    q.lastSinkTry = 0;
    sendDemand(q.dashboardVisible ? Wire::Demand::preview : Wire::Demand::idle);
    return false;
}

void Receiver::releaseSink() {
    auto& q = queueState();
    if (!q.sink) {
        return;
    }
    if (q.camera) {
        q.camera->release(std::move(q.sink));
    }
    q.sink.reset();
}

} // namespace orvane

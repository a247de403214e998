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
    followCameraProcess();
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
    // Whatever the in-use state reads, a writer into a camera that the system no longer lists
    // feeds nobody: without pictures to write it would otherwise stay until an app closed the
    // camera.
    if (q.sink && q.camera && q.camera->reading().goneWriterDevice &&
        q.sink->cameraDevice() == q.camera->reading().goneWriterDevice) {
        sinkLost("カメラが入れ替わった");
    }
    // Without a camera system there is no device: that reads as "not in use".
    const std::optional<bool> state = q.camera ? q.camera->reading().inUse : std::optional<bool>(false);
    if (!state) {
        if (senders_.connected() && !q.inUseUnknownLogged) {
            q.inUseUnknownLogged = true;
            log("会議アプリの使用中を読めない：常に送ってもらう");
        }
        senders_.sendDemand(Wire::Demand::meeting);
        return true;
    }
    if (*state) {
        senders_.sendDemand(Wire::Demand::meeting);
        return true;
    }
    releaseSink();
    q.lastSinkTry = 0;
    senders_.sendDemand(q.dashboardVisible ? Wire::Demand::preview : Wire::Demand::idle);
    return false;
}

void Receiver::sinkLost(const std::string& reason) {
    auto& q = queueState();
    log("仮想カメラ：渡せなくなりました（" + reason + "）。開き直します");
    releaseSink();
    q.lastSinkTry = 0;
}

void Receiver::followCameraProcess() {
    auto& q = queueState();
    const auto& reading = q.camera->reading();
    if (!reading.device.known || !reading.device.device) {
        // Between two camera processes, or a list that could not be read: nothing to tell yet.
        return;
    }
    const auto device = *reading.device.device;
    bool notice = q.restartNotice;
    if (reading.inUse == true) {
        // An app has the camera (again): it gets the pictures.
        q.cameraHeldOn = device;
        notice = false;
    } else if (reading.inUse == false) {
        // A new camera process that no app has open, after one that an app had open. A browser
        // keeps showing the old camera's last picture and is told nothing; only the user can
        // make it open the camera again. (No answer says nothing: the first read after a
        // restart fails on the old stream, even when the app has the new one open already.)
        if (q.cameraHeldOn && *q.cameraHeldOn != device) {
            notice = true;
        }
        q.cameraHeldOn.reset();
    }
    if (notice == q.restartNotice) {
        return;
    }
    q.restartNotice = notice;
    onMain([notice](Receiver& self) {
        self.model_.setCameraRestartNotice(notice);
        self.refreshStatus();
    });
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

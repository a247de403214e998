#pragma once
// Copies the fields that the status rules read out of the receiver. Main thread only, like the
// fields themselves. Header-only so that host/status keeps no link dependency on the receiver.

#include "host/receiver/receiver.h"
#include "host/status/status_texts.h"

namespace orvane::status {

[[nodiscard]] inline StatusInput statusInput(const Receiver& receiver) {
    StatusInput input;
    input.extensionState = receiver.extensionState.get();
    input.needsRelaunch = receiver.needsRelaunch.get();
    input.hasPairingURL = receiver.pairingURL.get().has_value() && !receiver.pairingURL.get()->empty();
    input.iPadConnected = receiver.iPadConnected.get();
    input.cameraLive = receiver.cameraLive.get();
    input.cameraInUse = receiver.cameraInUse.get();
    input.previewAvailable = receiver.previewAvailable.get();
    input.sidecarConnected = receiver.sidecarConnected.get();
    input.cameraName = receiver.cameraName.get();
    input.sinkProblem = receiver.sinkProblem;
    return input;
}

} // namespace orvane::status

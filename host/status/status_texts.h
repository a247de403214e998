#pragma once
// The status texts and setup-step rules of the dashboard, as pure functions of a small value
// copied from the receiver's observable fields. Nothing here touches a window or a thread, so
// the receiver, the dashboard and the tests all derive the same answers from the same fields.

#include "host/status/step_state.h"
#include "platform/camdev/camera_device.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::status {

// The one product name that user texts carry.
inline constexpr std::string_view kProductName = "Orvane";

// The camera's name before the system has reported one.
inline constexpr std::string_view kDefaultCameraName = camdev::camera::kDeviceName;

// The receiver fields that the rules read, copied by whoever holds them (the receiver's model).
struct StatusInput {
    StepState extensionState = StepState::waiting;
    bool needsRelaunch = false;
    bool hasPairingURL = false;
    bool iPadConnected = false;
    // The device connected (iPadConnected) is a phone's browser on the sender page, not the tablet.
    bool phoneConnected = false;
    bool cameraLive = false;
    bool cameraInUse = false;
    bool previewAvailable = false;
    // As last measured by refreshStatus (the summary reads the fresh value).
    bool sidecarConnected = false;
    std::string cameraName{kDefaultCameraName};
    std::string sinkProblem;
    // The camera process restarted under an app that had the camera open; that app shows its
    // last picture until it opens the camera again.
    bool cameraRestarted = false;
    // The phone's page sends below its starting rate because its link carries no more.
    bool linkWeak = false;
};

// What the device row says while the phone's link holds its picture back.
inline constexpr std::string_view kWeakLinkText = "電波が弱いため画質を下げています";

// The connected device as the texts name it: "iPad", or "スマートフォン" for the sender page.
[[nodiscard]] std::string_view deviceName(const StatusInput& state);
// The title of the device row on Home and Setup: "iPad", or "スマートフォン（ブラウザ）".
[[nodiscard]] std::string_view deviceTitle(const StatusInput& state);

// The detail of the device row on Home: "未接続", "つながっています", or kWeakLinkText while the
// phone's page sends less than it would because of its link.
[[nodiscard]] std::string_view deviceActivity(const StatusInput& state);

// The microphone row of Home: what the computer's microphone that the phone feeds is doing.
// `recording`: some app records from it; `live`: the phone's sound reaches it; `failure`: why it
// could not be made (empty when it was).
[[nodiscard]] std::string microphoneActivity(const StatusInput& state, bool recording, bool live,
                                             const std::string& failure);

// The extension is installed and running in this process's lifetime (no relaunch pending).
[[nodiscard]] bool extensionReady(const StatusInput& state);

// Open setup checks, 0 to 2: the extension not ready, and no pairing link.
[[nodiscard]] int remainingSetupCount(const StatusInput& state);

// The detail line of the camera step.
[[nodiscard]] std::string cameraDetail(const StatusInput& state);

// The one-line state at the top of the dashboard.
[[nodiscard]] std::string headline(const StatusInput& state);

// The sentence under the headline. `frames` is the count of the last second; none shows 0.
// After a restart of the camera under an app, it asks the user to turn the camera off and on.
[[nodiscard]] std::string summary(const StatusInput& state, std::optional<std::int64_t> frames);

// The four steps of the setup page, in its order.
struct StepStates {
    StepState cameraExtension = StepState::waiting;
    StepState iPad = StepState::waiting;
    StepState cameraInMeeting = StepState::waiting;
    StepState sidecar = StepState::waiting;
    bool operator==(const StepStates&) const = default;
};
[[nodiscard]] StepStates stepStates(const StatusInput& state);

// What the camera is doing, as the Home page's camera row says it: "映像を渡しています" while live,
// "映像を待っています" while an app has it open and an iPad is connected, "待機中" otherwise.
[[nodiscard]] std::string_view cameraActivity(const StatusInput& state);

// The camera extension's step after a failed activation: what failed, where the log keeps the
// reason, and how to install orvane-camera again or start it by hand before trying again.
[[nodiscard]] std::string activationFailedDetail(std::string_view description, const std::filesystem::path& logFile);
// The button of that step, which runs the activation again: "もう一度試す".
[[nodiscard]] std::string_view retryActivationTitle();

// The button that the Home page offers, if any. Both lead to the setup page.
enum class HomeAction { openSetupAction, showPairingCodeAction };
[[nodiscard]] std::optional<HomeAction> homeAction(const StatusInput& state);
// "セットアップを開く" or "ペアリング用QRコードを表示".
[[nodiscard]] std::string_view homeActionTitle(HomeAction action);

} // namespace orvane::status

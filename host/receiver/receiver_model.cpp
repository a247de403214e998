/*
 * Gives the dashboard's fields their starting values and later gathers the current ones for the
 * status rules. The constructor leaves the screen in a "checking" or "waiting" state until the
 * receiver's hand-offs on the main thread overwrite it. statusInput() then copies what those
 * hand-offs left into one plain struct.
 */
#include "host/receiver/receiver_model.h"

namespace orvane {

// Shared by the constructor and applyMeter(), so the first screen and a later disconnect read the
// same. The static lives until exit, which keeps the returned reference valid.
const std::string& waitingDetail() {
    static const std::string text = "接続待ち。iPadでOrvaneアプリを開いてください";
    return text;
}

// Members initialize in declaration order, and main_ is declared after the observable fields:
// `*main` is still valid for them, and the move comes last. Declaring main_ earlier would leave
// them dereferencing an emptied pointer. The default camera name stays until a meter step brings a
// real one.
ReceiverModel::ReceiverModel(std::shared_ptr<dispatch::MainThread> main, usage::Usage initialUsage, Clock currentDate,
                             PreviewWindowHandler previewWindowChanged, video::FramingMode initialFraming,
                             FramingHandler framingChosen)
    : headline(objectWillChange, *main, "確認しています"),
      summary(objectWillChange, *main, "確認しています"),
      usage(objectWillChange, *main, std::move(initialUsage)),
      extensionState(objectWillChange, *main, status::StepState::waiting),
      extensionDetail(objectWillChange, *main, "確認しています"),
      needsRelaunch(objectWillChange, *main, false),
      pairingURL(objectWillChange, *main, std::nullopt),
      pairingStatus(objectWillChange, *main, "接続を準備しています"),
      senderURL(objectWillChange, *main, std::nullopt),
      iPadConnected(objectWillChange, *main, false),
      phoneConnected(objectWillChange, *main, false),
      iPadDetail(objectWillChange, *main, waitingDetail()),
      linkWeak(objectWillChange, *main, false),
      cameraLive(objectWillChange, *main, false),
      cameraDetail(objectWillChange, *main, "Meet・Zoomのカメラで「Orvane (iPad)」を選びます"),
      cameraName(objectWillChange, *main, std::string(status::kDefaultCameraName)),
      sidecarConnected(objectWillChange, *main, false),
      cameraInUse(objectWillChange, *main, false),
      previewAvailable(objectWillChange, *main, false),
      cameraOutputProblems(objectWillChange, *main, std::string()),
      microphoneRecording(objectWillChange, *main, false),
      microphoneLive(objectWillChange, *main, false),
      microphoneFailure(objectWillChange, *main, std::string()),
      framingMode(objectWillChange, *main, initialFraming),
      main_(std::move(main)),
      currentDate_(std::move(currentDate)),
      previewWindowChanged_(std::move(previewWindowChanged)),
      framingChosen_(std::move(framingChosen)) {}

status::StatusInput ReceiverModel::statusInput() const {
    status::StatusInput input;
    input.extensionState = extensionState.get();
    input.needsRelaunch = needsRelaunch.get();
    // An absent URL and an empty one both count as none; has_value() must come first, as it guards
    // the dereference.
    input.hasPairingURL = pairingURL.get().has_value() && !pairingURL.get()->empty();
    input.iPadConnected = iPadConnected.get();
    input.phoneConnected = phoneConnected.get();
    input.linkWeak = linkWeak.get();
    input.cameraLive = cameraLive.get();
    input.cameraInUse = cameraInUse.get();
    input.previewAvailable = previewAvailable.get();
    input.sidecarConnected = sidecarConnected.get();
    input.cameraName = cameraName.get();
    // These two are not observable, and their getters assert the main thread, so statusInput()
    // belongs there too.
    input.sinkProblem = sinkProblem();
    input.cameraRestarted = cameraRestartNotice();
    return input;
}

} // namespace orvane

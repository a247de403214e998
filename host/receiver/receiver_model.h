#pragma once
// What the screen sees of the receiver, and the one way it talks back: the bridge between the
// core and the dashboard. Everything here belongs to the main thread. The receiver computes on
// its queue and writes these fields on the main thread; the widgets and the tray read them,
// redraw on `objectWillChange`, draw `previewFrames`, and report their preview views with
// setPreviewWindow(). No widget reaches into the Receiver itself.
//
// A new thing to show travels: queue-side value -> MeterValues (or another onMain hand-off) ->
// a field below -> the widget that reads it.

#include "host/receiver/observed.h"
#include "host/status/status_texts.h"
#include "host/status/step_state.h"
#include "host/usage/usage.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/subject.h"
#include "platform/surface/surface_ref.h"
#include "platform/video/framing.h"

#include <cassert>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class ReceiverModel {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using PreviewWindowHandler = std::function<void(bool visible, const void* view)>;
    using FramingHandler = std::function<void(video::FramingMode)>;

    ReceiverModel(std::shared_ptr<dispatch::MainThread> main, usage::Usage initialUsage, Clock currentDate,
                  PreviewWindowHandler previewWindowChanged, video::FramingMode initialFraming,
                  FramingHandler framingChosen);
    ReceiverModel(const ReceiverModel&) = delete;
    ReceiverModel& operator=(const ReceiverModel&) = delete;

    // Sent before any observable field is written (also with an equal value). Declared before
    // the fields, which refer to it.
    dispatch::Subject<> objectWillChange;

    // ---- Observable fields -------------------------------------------------------------------
    Observed<std::string> headline;
    Observed<std::string> summary;
    Observed<usage::Usage> usage;
    Observed<status::StepState> extensionState;
    Observed<std::string> extensionDetail;
    Observed<bool> needsRelaunch;
    Observed<std::optional<std::string>> pairingURL;
    Observed<std::string> pairingStatus;
    // The sender page's address (https://ADDRESS:PORT/#TOKEN) while its listener runs.
    Observed<std::optional<std::string>> senderURL;
    Observed<bool> iPadConnected;
    // The connected device is a phone's browser on the sender page (meaningful while connected).
    Observed<bool> phoneConnected;
    Observed<std::string> iPadDetail;
    // The phone's page sends less than it would because its link carries no more.
    Observed<bool> linkWeak;
    Observed<bool> cameraLive;
    Observed<std::string> cameraDetail;
    Observed<std::string> cameraName;
    Observed<bool> sidecarConnected;
    Observed<bool> cameraInUse;
    Observed<bool> previewAvailable;
    // The camera's outputs that do not run, one "<output>: <reason>" line each, as the extension
    // publishes them on the source stream ("pxou"); empty while all run or nothing is published.
    // Set by the meter; shown under the camera step of the Setup page.
    Observed<std::string> cameraOutputProblems;
    // The computer's microphone that the phone's sound feeds: some app records from it, the
    // phone's sound reaches it, or why it could not be made (empty while it is there).
    Observed<bool> microphoneRecording;
    Observed<bool> microphoneLive;
    Observed<std::string> microphoneFailure;
    // How pictures of another shape are put into the camera's frame (the user's setting).
    Observed<video::FramingMode> framingMode;

    // Preview pictures for the dashboard; an empty value withdraws the picture.
    dispatch::Subject<std::optional<surface::SurfaceRef>> previewFrames;

    // Reason of the last failed attempt to create the sink writer; empty after a successful one.
    // Not observable: every write is followed by refreshStatus, which announces the change.
    [[nodiscard]] const std::string& sinkProblem() const {
        check();
        return sinkProblem_;
    }
    void setSinkProblem(std::string problem) {
        check();
        sinkProblem_ = std::move(problem);
    }

    // The camera process restarted while an app had the camera open, and no app has opened the
    // new one yet. Not observable, like sinkProblem.
    [[nodiscard]] bool cameraRestartNotice() const {
        check();
        return cameraRestartNotice_;
    }
    void setCameraRestartNotice(bool shown) {
        check();
        cameraRestartNotice_ = shown;
    }

    // The fields that the status rules read, copied.
    [[nodiscard]] status::StatusInput statusInput() const;

    // The date that the usage figures are counted in (a seam for tests).
    [[nodiscard]] std::chrono::system_clock::time_point currentDate() const { return currentDate_(); }

    // A preview view became visible on screen (`visible`) or left it; `view` is its identity.
    void setPreviewWindow(bool visible, const void* view) { previewWindowChanged_(visible, view); }

    // The user chose how pictures are framed: kept in the settings, and the next picture follows.
    void chooseFramingMode(video::FramingMode mode) {
        check();
        framingChosen_(mode);
    }

    // Runs the camera extension's activation again, after it failed; nothing before the receiver
    // has started or while no activation failed.
    void retryActivation() const {
        check();
        if (retryActivation_) {
            retryActivation_();
        }
    }
    // Set by the receiver's start step.
    void setActivationRetry(std::function<void()> retry) {
        check();
        retryActivation_ = std::move(retry);
    }

    [[nodiscard]] const dispatch::MainThread& mainThread() const { return *main_; }

private:
    void check() const { assert(main_->isCurrent() && "receiver model touched off the main thread"); }

    std::shared_ptr<dispatch::MainThread> main_;
    Clock currentDate_;
    PreviewWindowHandler previewWindowChanged_;
    FramingHandler framingChosen_;
    std::function<void()> retryActivation_;
    std::string sinkProblem_;
    bool cameraRestartNotice_ = false;
};

// The text shown while no iPad is connected.
const std::string& waitingDetail();

} // namespace orvane

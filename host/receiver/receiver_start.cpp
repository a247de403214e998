#include "host/camera/camera_client.h"
#include "host/receiver/receiver.h"
#include "platform/defaults/store.h"
#include "platform/log/log_file.h"
#include "platform/system/activity.h"
#include "platform/system/extension_activator.h"

namespace orvane {

namespace {

constexpr const char* kExtensionIdentifier = "com.mostrel.pellix.camera";

// The answers hold the receiver weakly: a request may outlive it in tests.
system::ActivationAnswers answersFor(const std::shared_ptr<Receiver>& receiver) {
    std::weak_ptr<Receiver> weak = receiver;
    system::ActivationAnswers answers;
    answers.replacingExtension = [weak] {
        auto self = weak.lock();
        return self ? self->activationReplacingExtension() : system::kReplaceExtension;
    };
    answers.needsUserApproval = [weak] {
        if (auto self = weak.lock()) {
            self->activationNeedsUserApproval();
        }
    };
    answers.finished = [weak](int result) {
        if (auto self = weak.lock()) {
            self->activationFinished(result);
        }
    };
    answers.failed = [weak](const std::string& description) {
        if (auto self = weak.lock()) {
            self->activationFailed(description);
        }
    };
    return answers;
}

} // namespace

void Receiver::start() {
    auto& m = mainState();
    if (m.started) {
        return;
    }
    m.started = true;
    // Linux has no automatic termination to switch off; the activity is the whole of it.
    if (services_.beginActivity) {
        m.activity = services_.beginActivity();
    }
    if (services_.activator) {
        services_.activator->activate(kExtensionIdentifier, services_.main, answersFor(shared_from_this()));
    }
    model_.setActivationRetry([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->retryActivation();
        }
    });
    // Listening never waits for the camera: the iPad can pair while the extension is pending.
    services_.queue->post([self = shared_from_this()] { self->startListening(); });
}

void Receiver::stop(std::function<void()> done) {
    assertMain();
    services_.queue->post([self = shared_from_this(), done = std::move(done)]() mutable {
        self->stopOnQueue();
        self->onMain([done = std::move(done)](Receiver& receiver) {
            receiver.mainState().activity.reset();
            // The meter has ended: the last counted seconds go to the file before the process does.
            if (receiver.services_.defaults) {
                receiver.services_.defaults->flush();
            }
            if (done) {
                done();
            }
        });
    });
}

void Receiver::stopOnQueue() {
    auto& q = queueState();
    if (q.stopped) {
        return;
    }
    q.stopped = true;
    q.meter.reset();
    if (q.listener) {
        q.listener->cancel();
        q.listener.reset();
    }
    // Closes every page and joins its thread; a page that was the current sender ends below.
    q.pageListener.reset();
    // Ended here rather than by the transport's report: the process may be gone before that
    // report would come back from the network thread.
    senders_.stop();
    releaseSink();
    if (q.camera) {
        q.camera->stop();
    }
    // Counted all along but never worth a line of its own while it happens.
    if (const auto dropped = q.stream->picturesWithoutSurface(); dropped > 0) {
        log("復号先の空きが無く捨てた映像：" + std::to_string(dropped) + "枚");
    }
    q.stream->drop();
    // Its PipeWire thread reports to this queue; after this nothing more is reported.
    q.microphone.reset();
}

int Receiver::activationReplacingExtension() {
    assertMain();
    return system::kReplaceExtension;
}

void Receiver::activationNeedsUserApproval() {
    assertMain();
    log("カメラ拡張：許可待ち");
    model_.extensionState.set(status::StepState::action);
    model_.extensionDetail.set(
        "システム設定 > 一般 > ログイン項目と機能拡張 > カメラ機能拡張 の ⓘ から「Orvane Camera」をオンにします");
    mainState().extensionWasPending = true;
    refreshStatus();
}

void Receiver::activationFinished(int result) {
    auto& m = model_;
    if (result == system::kActivationWillCompleteAfterReboot) {
        m.extensionState.set(status::StepState::action);
        m.extensionDetail.set("Macを再起動すると有効になります");
    } else if (mainState().extensionWasPending) {
        m.extensionState.set(status::StepState::done);
        m.extensionDetail.set("有効になりました。Orvaneを開き直すと使えます");
        m.needsRelaunch.set(true);
    } else {
        m.extensionState.set(status::StepState::done);
        m.extensionDetail.set("有効");
    }
    log("カメラ拡張：" + m.extensionDetail.get());
    refreshStatus();
}

void Receiver::activationFailed(const std::string& description) {
    assertMain();
    model_.extensionState.set(status::StepState::action);
    // On Linux the camera program is not put in place by moving an app bundle: the text says
    // where the reason is and how to put orvane-camera back or start it, and the Setup page
    // offers the retry.
    model_.extensionDetail.set(status::activationFailedDetail(description, logFileURL()));
    log("カメラ拡張：失敗 " + description);
    refreshStatus();
}

void Receiver::retryActivation() {
    assertMain();
    if (!mainState().started || !services_.activator || model_.extensionState.get() != status::StepState::action) {
        return;
    }
    log("カメラ拡張：もう一度試します");
    model_.extensionState.set(status::StepState::waiting);
    model_.extensionDetail.set("確認しています");
    refreshStatus();
    services_.activator->activate(kExtensionIdentifier, services_.main, answersFor(shared_from_this()));
}

} // namespace orvane

#include "platform/log/log_file.h"
#include "host/receiver/receiver.h"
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
    assertMain();
    if (started) {
        return;
    }
    started = true;
    // Linux has no automatic termination to switch off; the activity is the whole of it.
    if (services_.beginActivity) {
        activity = services_.beginActivity();
    }
    if (services_.activator) {
        services_.activator->activate(kExtensionIdentifier, services_.main, answersFor(shared_from_this()));
    }
    // Listening never waits for the camera: the iPad can pair while the extension is pending.
    services_.queue->post([self = shared_from_this()] { self->startListening(); });
}

void Receiver::stop(std::function<void()> done) {
    assertMain();
    services_.queue->post([self = shared_from_this(), done = std::move(done)]() mutable {
        self->stopOnQueue();
        self->onMain([done = std::move(done)](Receiver& receiver) {
            receiver.activity.reset();
            if (done) {
                done();
            }
        });
    });
}

void Receiver::stopOnQueue() {
    assertQueue();
    if (stopped) {
        return;
    }
    stopped = true;
    meter.reset();
    if (listener) {
        listener->cancel();
        listener.reset();
    }
    // Ended here rather than by its cancelled state: the process may be gone before that
    // report would come back from the network thread.
    if (conn) {
        const auto ended = std::move(conn);
        conn.reset();
        ended->setStateHandler({});
        ended->cancel();
        onMain([](Receiver& receiver) { receiver.clearPreview(); });
        appendLogLine("iPadが切断");
    }
    sink.reset();
    decoder.reset();
    format.reset();
}

int Receiver::activationReplacingExtension() {
    assertMain();
    return system::kReplaceExtension;
}

void Receiver::activationNeedsUserApproval() {
    assertMain();
    appendLogLine("カメラ拡張：許可待ち");
    extensionState.set(status::StepState::action);
    extensionDetail.set("システム設定 > 一般 > ログイン項目と機能拡張 > カメラ機能拡張 の ⓘ から「Orvane Camera」をオンにします");
    extensionWasPending = true;
    refreshStatus();
}

void Receiver::activationFinished(int result) {
    assertMain();
    if (result == system::kActivationWillCompleteAfterReboot) {
        extensionState.set(status::StepState::action);
        extensionDetail.set("Macを再起動すると有効になります");
    } else if (extensionWasPending) {
        extensionState.set(status::StepState::done);
        extensionDetail.set("有効になりました。Orvaneを開き直すと使えます");
        needsRelaunch.set(true);
    } else {
        extensionState.set(status::StepState::done);
        extensionDetail.set("有効");
    }
    appendLogLine("カメラ拡張：" + extensionDetail.get());
    refreshStatus();
}

void Receiver::activationFailed(const std::string& description) {
    assertMain();
    extensionState.set(status::StepState::action);
    extensionDetail.set("入れられませんでした（" + description +
                        "）。Orvane.app を「アプリケーション」フォルダに置いて開いてください");
    appendLogLine("カメラ拡張：失敗 " + description);
    refreshStatus();
}

} // namespace orvane

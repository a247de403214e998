/*
 * Turns one StatusInput, plus a few arguments, into the dashboard's Japanese sentences, the step
 * states and the choice of the Home button. No function keeps state, so they can be called in any
 * order. Where several conditions hold at once, the order of the early returns ranks them; in
 * headline, summary and homeAction an open setup check wins over everything else. Those three must
 * agree on what counts as open, or the page would contradict itself.
 */
#include "host/status/status_texts.h"

namespace orvane::status {

std::string_view deviceName(const StatusInput& state) {
    // phoneConnected counts only together with iPadConnected, so a flag still set after a
    // disconnect gives "iPad". The view points at a literal and stays valid after `state` is gone.
    return state.iPadConnected && state.phoneConnected ? "スマートフォン" : "iPad";
}

std::string_view deviceTitle(const StatusInput& state) {
    return state.iPadConnected && state.phoneConnected ? "スマートフォン（ブラウザ）" : "iPad";
}

std::string_view deviceActivity(const StatusInput& state) {
    if (!state.iPadConnected) {
        return "未接続";
    }
    // linkWeak is ignored for a tablet, which reads as plainly connected.
    return state.phoneConnected && state.linkWeak ? kWeakLinkText : "つながっています";
}

std::string microphoneActivity(const StatusInput& state, bool recording, bool live, const std::string& failure) {
    // A failure outranks both flags, and live outranks recording: with live set, the sound is
    // reported as passed on even when recording is false.
    if (!failure.empty()) {
        return "使えません（" + failure + "）";
    }
    if (live) {
        return "スマートフォンの音を渡しています";
    }
    if (recording) {
        return state.iPadConnected && state.phoneConnected ? "アプリが録音中。スマートフォンの音を待っています"
                                                           : "アプリが録音中（無音）。ブラウザで開いたスマートフォンの音を使えます";
    }
    return "待機中";
}

bool extensionReady(const StatusInput& state) {
    return state.extensionState == StepState::done && !state.needsRelaunch;
}

int remainingSetupCount(const StatusInput& state) {
    // A pending relaunch and an extension that is not done are one check, not two: needsRelaunch
    // set and no pairing link give 2, one for the extension and one for the link.
    int count = 0;
    if (!extensionReady(state)) {
        ++count;
    }
    if (!state.hasPairingURL) {
        ++count;
    }
    return count;
}

std::string cameraDetail(const StatusInput& state) {
    if (state.cameraLive) {
        return "会議アプリに映像を渡しています";
    }
    // With no device connected, an open camera falls through to the last sentence, which tells how
    // to choose the camera. Only this branch shows sinkProblem.
    if (state.cameraInUse && state.iPadConnected) {
        std::string text = "会議アプリがカメラを開きました。" + std::string(deviceName(state)) + "からの映像を待っています";
        if (!state.sinkProblem.empty()) {
            text += "（" + state.sinkProblem + "）";
        }
        return text;
    }
    if (state.iPadConnected) {
        return "会議アプリでカメラ「" + state.cameraName + "」を選ぶと、" + std::string(deviceName(state)) +
               "の映像を送信します。";
    }
    return "Meet・Zoomのカメラで「" + state.cameraName + "」を選びます。一覧に無いときはブラウザを終了して開き直します";
}

std::string headline(const StatusInput& state) {
    if (const int open = remainingSetupCount(state); open >= 1) {
        return "あと" + std::to_string(open) + "つ、設定が必要です";
    }
    if (!state.iPadConnected) {
        return "iPadを待っています";
    }
    if (state.cameraInUse) {
        return state.cameraLive ? "カメラを送っています" : std::string(deviceName(state)) + "の映像を待っています";
    }
    return state.previewAvailable ? "カメラプレビュー" : std::string(deviceName(state)) + "に接続中";
}

std::string summary(const StatusInput& state, std::optional<std::int64_t> frames) {
    if (remainingSetupCount(state) >= 1) {
        return "「セットアップ」を上から順に進めてください";
    }
    // Tested before the connection, so the restart advice shows even while headline says that it
    // waits for the iPad.
    if (state.cameraRestarted) {
        return "カメラが起動し直したため、会議アプリでカメラをいったんオフにしてからオンにしてください。";
    }
    if (!state.iPadConnected) {
        const std::string product(kProductName);
        return "初回はiPadの" + product + "で「カメラでQRコードを読み取る」を押してください。登録済みならiPadで" +
               product + "を開いてください。";
    }
    if (state.cameraInUse) {
        std::string text = "カメラ " + std::to_string(frames.value_or(0)) + "fps";
        if (state.sidecarConnected) {
            text += "・Sidecarと一緒に使っています";
        }
        return text;
    }
    return state.previewAvailable ? "会議前に映り方を確認できます。"
                                  : std::string(deviceName(state)) + "のカメラをオンにすると、ここに映像が出ます。";
}

StepStates stepStates(const StatusInput& state) {
    // Yields done or waiting, so `action` can appear in the result only through extensionState,
    // which is copied as it is.
    const auto doneIf = [](bool satisfied) { return satisfied ? StepState::done : StepState::waiting; };
    return StepStates{
        .cameraExtension = state.extensionState,
        .iPad = doneIf(state.iPadConnected),
        .cameraInMeeting = doneIf(state.cameraLive),
        .sidecar = doneIf(state.sidecarConnected),
    };
}

std::string_view cameraActivity(const StatusInput& state) {
    if (state.cameraLive) {
        return "映像を渡しています";
    }
    // An app waits for pictures only when there is an iPad to send them.
    if (state.cameraInUse && state.iPadConnected) {
        return "映像を待っています";
    }
    return "待機中";
}

// The button's label comes from retryActivationTitle, so the sentence keeps naming the button
// correctly when that text changes.
std::string activationFailedDetail(std::string_view description, const std::filesystem::path& logFile) {
    // The start of the sentence is the one every platform shows; what follows is what a Linux
    // user can do: the package puts orvane-camera back, and its user unit starts it.
    return "入れられませんでした（" + std::string(description) + "）。理由は記録 " + logFile.string() +
           " にあります。sudo apt install --reinstall orvane で入れ直すか、端末で systemctl --user start "
           "orvane-camera を実行してから「" +
           std::string(retryActivationTitle()) + "」を押してください";
}

std::string_view retryActivationTitle() {
    return "もう一度試す";
}

std::optional<HomeAction> homeAction(const StatusInput& state) {
    // The same test as remainingSetupCount(state) >= 1, written out. A check added there is needed
    // here too, or headline would ask for setup while the button offers the pairing code.
    if (state.extensionState != StepState::done || state.needsRelaunch || !state.hasPairingURL) {
        return HomeAction::openSetupAction;
    }
    if (!state.iPadConnected) {
        return HomeAction::showPairingCodeAction;
    }
    return std::nullopt;
}

std::string_view homeActionTitle(HomeAction action) {
    switch (action) {
    case HomeAction::openSetupAction:
        return "セットアップを開く";
    case HomeAction::showPairingCodeAction:
        return "ペアリング用QRコードを表示";
    }
    // Reached only by a value without a case above; its button would get an empty title.
    return {};
}

} // namespace orvane::status

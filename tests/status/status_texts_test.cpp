#include "host/status/status_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::status {
namespace {

// Ready setup: extension done, no relaunch, a pairing link.
StatusInput ready() {
    StatusInput s;
    s.extensionState = StepState::done;
    s.hasPairingURL = true;
    return s;
}

const std::string kWaitingSummary =
    "初回はiPadのOrvaneで「カメラでQRコードを読み取る」を押してください。登録済みならiPadでOrvaneを開いてください。";

TEST(SetupCount, CountsOnlyExtensionAndPairingLink) {
    struct Case {
        const char* name;
        StepState extension;
        bool relaunch;
        bool link;
        int expected;
        bool extensionReady;
    };
    const Case cases[] = {
        {"all set", StepState::done, false, true, 0, true},
        {"relaunch pending", StepState::done, true, true, 1, false},
        {"approval needed", StepState::action, false, true, 1, false},
        {"no link", StepState::done, false, false, 1, true},
        {"nothing yet", StepState::waiting, false, false, 2, false},
        {"relaunch and no link", StepState::done, true, false, 2, false},
    };
    for (const auto& c : cases) {
        StatusInput s;
        s.extensionState = c.extension;
        s.needsRelaunch = c.relaunch;
        s.hasPairingURL = c.link;
        // What the iPad, the camera and Sidecar do never counts as open setup.
        s.iPadConnected = s.cameraLive = s.cameraInUse = s.sidecarConnected = true;
        EXPECT_EQ(remainingSetupCount(s), c.expected) << c.name;
        EXPECT_EQ(extensionReady(s), c.extensionReady) << c.name;
    }
}

TEST(StatusTexts, HeadlineAndSummaryTable) {
    struct Case {
        const char* name;
        StatusInput state;
        std::optional<std::int64_t> frames;
        std::string headline;
        std::string summary;
    };
    auto with = [](auto change) {
        StatusInput s = ready();
        change(s);
        return s;
    };
    const Case cases[] = {
        {"relaunch pending counts one", with([](StatusInput& s) { s.needsRelaunch = true; }), 30,
         "あと1つ、設定が必要です", "「セットアップ」を上から順に進めてください"},
        {"two open whatever the camera does", with([](StatusInput& s) {
             s.extensionState = StepState::waiting;
             s.hasPairingURL = false;
             s.iPadConnected = s.cameraInUse = s.cameraLive = true;
         }),
         30, "あと2つ、設定が必要です", "「セットアップ」を上から順に進めてください"},
        {"no iPad", ready(), std::nullopt, "iPadを待っています", kWaitingSummary},
        {"sending with Sidecar",
         with([](StatusInput& s) { s.iPadConnected = s.cameraInUse = s.cameraLive = s.sidecarConnected = true; }), 30,
         "カメラを送っています", "カメラ 30fps・Sidecarと一緒に使っています"},
        {"sending without Sidecar", with([](StatusInput& s) { s.iPadConnected = s.cameraInUse = s.cameraLive = true; }),
         29, "カメラを送っています", "カメラ 29fps"},
        {"in use, no frames reach the camera", with([](StatusInput& s) {
             s.iPadConnected = s.cameraInUse = true;
             s.sinkProblem = "x";
         }),
         0, "iPadの映像を待っています", "カメラ 0fps"},
        {"no count shows 0", with([](StatusInput& s) { s.iPadConnected = s.cameraInUse = s.sidecarConnected = true; }),
         std::nullopt, "iPadの映像を待っています", "カメラ 0fps・Sidecarと一緒に使っています"},
        {"preview before a meeting", with([](StatusInput& s) { s.iPadConnected = s.previewAvailable = true; }), 12,
         "カメラプレビュー", "会議前に映り方を確認できます。"},
        {"connected, idle", with([](StatusInput& s) { s.iPadConnected = true; }), 0, "iPadに接続中",
         "iPadのカメラをオンにすると、ここに映像が出ます。"},
        {"camera restarted under an app", with([](StatusInput& s) { s.iPadConnected = s.cameraRestarted = true; }), 30,
         "iPadに接続中", "カメラが起動し直したため、会議アプリでカメラをいったんオフにしてからオンにしてください。"},
        {"camera restarted, no iPad", with([](StatusInput& s) { s.cameraRestarted = true; }), std::nullopt,
         "iPadを待っています",
         "カメラが起動し直したため、会議アプリでカメラをいったんオフにしてからオンにしてください。"},
        {"camera restarted, setup open first", with([](StatusInput& s) {
             s.cameraRestarted = true;
             s.hasPairingURL = false;
         }),
         30, "あと1つ、設定が必要です", "「セットアップ」を上から順に進めてください"},
        {"live but not in use is not sending", with([](StatusInput& s) { s.iPadConnected = s.cameraLive = true; }), 30,
         "iPadに接続中", "iPadのカメラをオンにすると、ここに映像が出ます。"},
        // A phone's browser is named as such wherever the texts speak of the connected device.
        {"phone connected, idle", with([](StatusInput& s) { s.iPadConnected = s.phoneConnected = true; }), 0,
         "スマートフォンに接続中", "スマートフォンのカメラをオンにすると、ここに映像が出ます。"},
        {"phone in use, no frames", with([](StatusInput& s) { s.iPadConnected = s.phoneConnected = s.cameraInUse = true; }),
         0, "スマートフォンの映像を待っています", "カメラ 0fps"},
        // Gone, the waiting texts speak of pairing the tablet as before.
        {"phone gone", with([](StatusInput& s) { s.phoneConnected = true; }), std::nullopt, "iPadを待っています",
         kWaitingSummary},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headline(c.state), c.headline) << c.name;
        EXPECT_EQ(summary(c.state, c.frames), c.summary) << c.name;
    }
}

TEST(StatusTexts, CameraDetailTable) {
    struct Case {
        const char* name;
        StatusInput state;
        std::string expected;
    };
    auto with = [](auto change) {
        StatusInput s; // setup still open: the detail does not look at it
        change(s);
        return s;
    };
    const Case cases[] = {
        {"live wins even with setup open", with([](StatusInput& s) {
             s.cameraLive = true;
             s.iPadConnected = s.cameraInUse = true;
             s.sinkProblem = "p";
         }),
         "会議アプリに映像を渡しています"},
        {"opened, problem in full-width parentheses", with([](StatusInput& s) {
             s.cameraInUse = s.iPadConnected = true;
             s.sinkProblem = "デバイスが見つかりません";
         }),
         "会議アプリがカメラを開きました。iPadからの映像を待っています（デバイスが見つかりません）"},
        {"opened, no problem", with([](StatusInput& s) { s.cameraInUse = s.iPadConnected = true; }),
         "会議アプリがカメラを開きました。iPadからの映像を待っています"},
        {"opened, a phone sends", with([](StatusInput& s) { s.cameraInUse = s.iPadConnected = s.phoneConnected = true; }),
         "会議アプリがカメラを開きました。スマートフォンからの映像を待っています"},
        {"a phone connected", with([](StatusInput& s) { s.iPadConnected = s.phoneConnected = true; }),
         "会議アプリでカメラ「Orvane (iPad)」を選ぶと、スマートフォンの映像を送信します。"},
        {"connected names the camera", with([](StatusInput& s) {
             s.iPadConnected = true;
             s.cameraName = "Orvane (iPad) #2";
         }),
         "会議アプリでカメラ「Orvane (iPad) #2」を選ぶと、iPadの映像を送信します。"},
        {"in use without iPad falls through", with([](StatusInput& s) { s.cameraInUse = true; }),
         "Meet・Zoomのカメラで「Orvane (iPad)」を選びます。一覧に無いときはブラウザを終了して開き直します"},
        {"empty name keeps the brackets", with([](StatusInput& s) { s.cameraName.clear(); }),
         "Meet・Zoomのカメラで「」を選びます。一覧に無いときはブラウザを終了して開き直します"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cameraDetail(c.state), c.expected) << c.name;
    }
}

TEST(SetupSteps, StepStatesFollowTheFields) {
    StatusInput s;
    s.extensionState = StepState::action;
    EXPECT_EQ(stepStates(s),
              (StepStates{StepState::action, StepState::waiting, StepState::waiting, StepState::waiting}));
    s.extensionState = StepState::done;
    s.iPadConnected = true;
    s.cameraInUse = true; // in use alone does not finish the meeting step
    EXPECT_EQ(stepStates(s), (StepStates{StepState::done, StepState::done, StepState::waiting, StepState::waiting}));
    s.cameraLive = true;
    s.sidecarConnected = true;
    EXPECT_EQ(stepStates(s), (StepStates{StepState::done, StepState::done, StepState::done, StepState::done}));
}

TEST(SetupSteps, CameraActivityTable) {
    struct Case {
        bool live;
        bool inUse;
        bool iPad;
        std::string_view expected;
    };
    const Case cases[] = {
        {true, true, true, "映像を渡しています"},
        {true, false, false, "映像を渡しています"},
        {false, true, true, "映像を待っています"},
        {false, true, false, "待機中"},
        {false, false, true, "待機中"},
        {false, false, false, "待機中"},
    };
    for (const auto& c : cases) {
        StatusInput s;
        s.cameraLive = c.live;
        s.cameraInUse = c.inUse;
        s.iPadConnected = c.iPad;
        EXPECT_EQ(cameraActivity(s), c.expected) << c.live << c.inUse << c.iPad;
    }
}

TEST(SetupSteps, HomeActionTable) {
    struct Case {
        const char* name;
        StepState extension;
        bool relaunch;
        bool link;
        bool iPad;
        std::optional<HomeAction> expected;
    };
    const Case cases[] = {
        {"extension waiting", StepState::waiting, false, true, true, HomeAction::openSetupAction},
        {"extension needs approval", StepState::action, false, true, true, HomeAction::openSetupAction},
        {"relaunch", StepState::done, true, true, true, HomeAction::openSetupAction},
        {"no link", StepState::done, false, false, true, HomeAction::openSetupAction},
        {"no iPad", StepState::done, false, true, false, HomeAction::showPairingCodeAction},
        {"all there", StepState::done, false, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        StatusInput s;
        s.extensionState = c.extension;
        s.needsRelaunch = c.relaunch;
        s.hasPairingURL = c.link;
        s.iPadConnected = c.iPad;
        EXPECT_EQ(homeAction(s), c.expected) << c.name;
    }
    EXPECT_EQ(homeActionTitle(HomeAction::openSetupAction), "セットアップを開く");
    EXPECT_EQ(homeActionTitle(HomeAction::showPairingCodeAction), "ペアリング用QRコードを表示");
}

} // namespace
} // namespace orvane::status

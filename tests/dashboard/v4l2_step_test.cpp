// The Setup page's V4L2 step and the camera step's output problems, read from the real widgets
// on the offscreen platform. The module's state comes from a scripted source; the helper is a
// real child process (a script standing in for pkexec) started by the real button.

#include "dashboard_fixture.h"

#include "host/dashboard/dashboard.h"
#include "host/dashboard/setup_page.h"
#include "platform/log/log_file.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <optional>

namespace orvane::dashboard {
namespace {

namespace fs = std::filesystem;
using status::LoopbackModuleState;
using status::StepState;

class V4L2Step : public test::DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        dir = test::makeTempDir("orvane-v4l2-step-");
        LoopbackStepServices services;
        services.readState = [this] { return fs::exists(dir / "ran") && afterRun ? *afterRun : state; };
        // Stands in for "pkexec <helper>": records its arguments, says what the helper would
        // say, and ends with the status in the file "status" (0 when there is none).
        const auto script = dir / "pkexec";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "here=$(dirname \"$0\")\n"
                                 "echo \"$*\" >> \"$here/calls\"; touch \"$here/ran\"\n"
                                 "[ -e \"$here/message\" ] && cat \"$here/message\" >&2\n"
                                 "exit $(cat \"$here/status\" 2>/dev/null || echo 0)\n";
        fs::permissions(script, fs::perms::owner_all);
        services.program = QString::fromStdString(script.string());
        services.arguments = {"/usr/libexec/orvane-v4l2-setup"};
        setLoopbackStepServices(services);
    }
    void TearDown() override {
        setLoopbackStepServices(systemLoopbackStepServices());
        DashboardFixture::TearDown();
        fs::remove_all(dir);
    }

    // Presses the button and waits, with a deadline, for the helper to end.
    void press(SetupPage& page) {
        ASSERT_FALSE(page.loopbackRow()->accessory()->isHidden());
        page.loopbackButton()->click();
        EXPECT_TRUE(page.loopbackHelperRunning());
        EXPECT_EQ(page.loopbackRow()->state(), StepState::waiting) << "while the helper runs";
        EXPECT_FALSE(page.loopbackButton()->isEnabled());
        QElapsedTimer clock;
        clock.start();
        while (page.loopbackHelperRunning() && clock.elapsed() < 20'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        ASSERT_FALSE(page.loopbackHelperRunning());
    }
    void helperEnds(int status, const std::string& message) {
        std::ofstream(dir / "status") << status << "\n";
        std::ofstream(dir / "message") << message;
    }
    std::string calls() const { return test::readFile(dir / "calls"); }

    fs::path dir;
    LoopbackModuleState state = LoopbackModuleState::notInstalled;
    // What the module is once the helper has run, when that run changes it.
    std::optional<LoopbackModuleState> afterRun;
};

TEST_F(V4L2Step, EachStateShowsItsTextsAndOffersTheHelperOnlyWhereItHelps) {
    const struct {
        LoopbackModuleState state;
        StepState step;
        QString detail;
        QString button; // empty: none
    } cases[] = {
        {LoopbackModuleState::notInstalled, StepState::waiting,
         "Zoom・ブラウザ・OBSで使うには、端末で sudo apt install v4l2loopback-dkms を実行してください", ""},
        {LoopbackModuleState::notLoaded, StepState::waiting,
         "v4l2loopbackを読み込むと、Zoom・ブラウザ・OBSのカメラに「Orvane (iPad)」が出ます", "読み込む"},
        {LoopbackModuleState::withoutExclusiveCaps, StepState::waiting,
         "v4l2loopbackがexclusive_caps="
         "1なしで読み込まれています。読み込み直すと、Zoom・ブラウザ・OBSのカメラに「Orvane "
         "(iPad)」が出ます",
         "読み込み直す"},
        {LoopbackModuleState::ready, StepState::done, "Zoom・ブラウザ・OBSのカメラで「Orvane (iPad)」を選べます", ""},
    };
    Dashboard view(model, Page::setup);
    auto* page = view.setupPage();
    for (const auto& c : cases) {
        state = c.state;
        // The meter's next step redraws the page; the state is read at each redraw.
        model->iPadConnected.set(false);
        settle();
        auto* row = page->loopbackRow();
        EXPECT_EQ(row->title(), "ほかのアプリ用のカメラ（V4L2）");
        EXPECT_EQ(row->state(), c.step) << c.detail.toStdString();
        EXPECT_EQ(row->detail(), c.detail);
        EXPECT_FALSE(row->noteShown());
        EXPECT_EQ(row->accessory()->isHidden(), c.button.isEmpty());
        if (!c.button.isEmpty()) {
            EXPECT_EQ(page->loopbackButton()->text(), c.button);
            EXPECT_EQ(page->loopbackPersist()->text(), "再起動後も使う");
        }
    }
    // An optional step: it stands with the camera in "会議で使う", not in the one-time setup.
    EXPECT_EQ(page->loopbackRow()->parentWidget(), page->cameraRow()->parentWidget());
    EXPECT_NE(page->loopbackRow()->parentWidget(), page->extensionRow()->parentWidget());

    // Without the PipeWire camera as well, no app can see the camera: then it asks for action.
    state = LoopbackModuleState::notLoaded;
    model->cameraOutputProblems.set("PipeWire: PipeWireのデーモンにつながりません（Connection refused）");
    settle();
    EXPECT_EQ(page->loopbackRow()->state(), StepState::action);
    EXPECT_FALSE(page->loopbackRow()->accessory()->isHidden()) << "the one-click load is still offered";
}

TEST_F(V4L2Step, TheButtonRunsTheHelperThroughItsCommandAndTheStepFollowsTheModule) {
    state = LoopbackModuleState::notLoaded;
    SetupPage page(model);
    helperEnds(0, "");
    press(page);
    EXPECT_EQ(calls(), "/usr/libexec/orvane-v4l2-setup load\n");
    EXPECT_EQ(page.loopbackRow()->state(), StepState::waiting) << "a run that changed nothing";

    // This time the helper loads the module: the step is read again as soon as it ends.
    afterRun = LoopbackModuleState::ready;
    page.loopbackPersist()->setChecked(true);
    press(page);
    EXPECT_EQ(calls(), "/usr/libexec/orvane-v4l2-setup load\n/usr/libexec/orvane-v4l2-setup load --persist\n");
    EXPECT_FALSE(page.loopbackRow()->noteShown()) << "success leaves nothing to say";
    EXPECT_EQ(page.loopbackRow()->state(), StepState::done);
    EXPECT_TRUE(page.loopbackRow()->accessory()->isHidden());
}

TEST_F(V4L2Step, WhatAFailedRunLeavesUnderTheStep) {
    state = LoopbackModuleState::withoutExclusiveCaps;
    SetupPage page(model);
    const struct {
        int status;
        std::string message;
        bool persist;
        QString note; // empty: hidden
    } cases[] = {
        // The helper's English messages (on its standard error) never reach the step.
        {3, "orvane-v4l2-setup: v4l2loopback is loaded without exclusive_caps=1 and in use (1)\n", false,
         "v4l2loopbackが使用中のため読み込み直せませんでした。「再起動後も使う」を選んでもう一度押し、再起動してくださ"
         "い"},
        {3, "", true, "v4l2loopbackが使用中のため読み込み直せませんでした。設定は保存したので、再起動すると使えます"},
        {1, "modprobe: FATAL: Module v4l2loopback not found.\norvane-v4l2-setup: modprobe v4l2loopback failed (1)\n\n",
         false,
         "読み込めませんでした（modprobe が v4l2loopback を読み込めませんでした）。端末で sudo apt install "
         "v4l2loopback-dkms を実行して入れ直してください"},
        {126, "Error executing command as another user: Request dismissed\n", false, ""},
    };
    for (const auto& c : cases) {
        helperEnds(c.status, c.message);
        page.loopbackPersist()->setChecked(c.persist);
        press(page);
        EXPECT_EQ(page.loopbackRow()->noteShown(), !c.note.isEmpty()) << c.status;
        EXPECT_EQ(page.loopbackRow()->note(), c.note);
        EXPECT_EQ(page.loopbackRow()->state(), StepState::waiting) << "the module is as it was";
        EXPECT_TRUE(page.loopbackButton()->isEnabled());
    }
    // Each failure's reason reaches the log once, in the same words.
    const std::string log = test::readFile(logFileURL());
    for (const char* reason : {"読み込めませんでした（modprobe が v4l2loopback を読み込めませんでした）",
                               "v4l2loopbackが使用中のため読み込み直せませんでした。設定は保存したので"}) {
        const std::string line = std::string("ほかのアプリ用のカメラ（V4L2）：") + reason;
        const auto at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("modprobe v4l2loopback failed"), std::string::npos) << "the helper's English stays out";

    // No pkexec at all.
    LoopbackStepServices missing;
    missing.readState = [this] { return state; };
    missing.arguments = {"/usr/libexec/orvane-v4l2-setup"};
    missing.program = QString::fromStdString((dir / "no-such-pkexec").string());
    setLoopbackStepServices(missing);
    SetupPage second(model);
    second.loopbackButton()->click();
    QElapsedTimer clock;
    clock.start();
    while (second.loopbackHelperRunning() && clock.elapsed() < 20'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(second.loopbackRow()->note(), "読み込めませんでした（pkexecを起動できません）");
    EXPECT_TRUE(second.loopbackButton()->isEnabled());
}

TEST_F(V4L2Step, CameraStepShowsWhyAnOutputIsUnavailableUnderItsDetail) {
    state = LoopbackModuleState::ready;
    Dashboard view(model, Page::setup);
    auto* row = view.setupPage()->cameraRow();
    settle();
    const QString detail = row->detail();
    EXPECT_FALSE(row->noteShown()) << "nothing reported";

    const std::string v4l2 = "V4L2: /dev に仮想ビデオデバイス（v4l2loopback）がありません";
    const std::string pipeWire = "PipeWire: PipeWireのデーモンにつながりません（Connection refused）";
    model->cameraOutputProblems.set(v4l2 + "\n" + pipeWire);
    settle();
    EXPECT_TRUE(row->noteShown());
    EXPECT_EQ(row->note(), QString::fromStdString(v4l2 + "\n" + pipeWire));
    EXPECT_EQ(row->detail(), detail) << "cameraDetail itself stays as it is";

    // Without the module the V4L2 step says what is missing; the camera step does not repeat it.
    state = LoopbackModuleState::notInstalled;
    model->cameraOutputProblems.set(v4l2);
    settle();
    EXPECT_FALSE(row->noteShown()) << row->note().toStdString();
    model->cameraOutputProblems.set(v4l2 + "\n" + pipeWire);
    settle();
    EXPECT_EQ(row->note(), QString::fromStdString(pipeWire));

    model->cameraOutputProblems.set("");
    settle();
    EXPECT_FALSE(row->noteShown());
}

} // namespace
} // namespace orvane::dashboard

// The v4l2loopback module's state as the Setup page reads it, from a temporary folder laid out
// like the real sysfs and module tree, and what the V4L2 step says about each state.

#include "host/status/loopback_module.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orvane::status {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRelease = "6.1.0-18-amd64";

class LoopbackModule : public ::testing::Test {
protected:
    void SetUp() override {
        files.root = test::makeTempDir("orvane-loopback-");
        files.kernelRelease = kRelease;
    }
    void TearDown() override { fs::remove_all(files.root); }

    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((files.root / relative).parent_path());
        std::ofstream(files.root / relative) << text;
    }
    fs::path tree() const { return fs::path("lib/modules") / kRelease; }
    // What the module shows in sysfs once loaded: one flag per possible device.
    void load(const std::string& exclusiveCaps) {
        fs::create_directories(files.root / "sys/module/v4l2loopback");
        if (!exclusiveCaps.empty()) {
            write("sys/module/v4l2loopback/parameters/exclusive_caps", exclusiveCaps + "\n");
        }
    }

    LoopbackModuleFiles files;
};

TEST(ExclusiveCaps, OnlyTheFirstDeviceCounts) {
    const struct {
        const char* text;
        bool on;
    } cases[] = {
        {"Y,N,N,N,N,N,N,N\n", true}, {"Y", true}, {"1,0", true}, {" Y ,N", true}, {"N,Y,Y,Y,Y,Y,Y,Y", false},
        {"N,N,N,N,N,N,N,N", false},  {"", false}, {"0", false},  {"YY", false},   {",Y", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exclusiveCapsOn(c.text), c.on) << c.text;
    }
}

TEST_F(LoopbackModule, FourStatesFromTheFiles) {
    EXPECT_EQ(readLoopbackModuleState(files), LoopbackModuleState::notInstalled) << "nothing at all";

    // A module of another kernel does not count.
    write("lib/modules/5.10.0-9-amd64/updates/dkms/v4l2loopback.ko", "");
    EXPECT_EQ(readLoopbackModuleState(files), LoopbackModuleState::notInstalled);

    write(tree() / "updates/dkms/v4l2loopback.ko.xz", "");
    EXPECT_EQ(readLoopbackModuleState(files), LoopbackModuleState::notLoaded);

    load("N,N,N,N,N,N,N,N");
    EXPECT_EQ(readLoopbackModuleState(files), LoopbackModuleState::withoutExclusiveCaps);
    load("Y,N,N,N,N,N,N,N");
    EXPECT_EQ(readLoopbackModuleState(files), LoopbackModuleState::ready);

    // Loaded counts whatever the module tree says (a kernel upgraded under a running system).
    fs::remove_all(files.root / "lib");
    EXPECT_EQ(readLoopbackModuleState(files), LoopbackModuleState::ready);
}

TEST_F(LoopbackModule, LoadedWithoutTheParameterIsWithoutExclusiveCaps) {
    load("");
    EXPECT_EQ(readLoopbackModuleState(files), LoopbackModuleState::withoutExclusiveCaps);
}

TEST_F(LoopbackModule, InstalledWhereverModulePackagesPutIt) {
    for (const char* place : {"updates/dkms/v4l2loopback.ko", "updates/v4l2loopback.ko.zst", "extra/v4l2loopback.ko",
                              "kernel/drivers/media/v4l2-core/v4l2loopback.ko.gz"}) {
        fs::remove_all(files.root / "lib");
        write(tree() / place, "");
        EXPECT_EQ(readLoopbackModuleState(files), LoopbackModuleState::notLoaded) << place;
    }
}

TEST_F(LoopbackModule, ModulesDepFindsItElsewhereAndIsReadAgainOnlyWhenItChanges) {
    const auto dep = tree() / "modules.dep";
    write(dep, "kernel/drivers/media/usb/uvc/uvcvideo.ko.xz: kernel/drivers/media/common/uvc.ko.xz\n"
               "kernel/misc/v4l2loopback.ko.bak:\n"
               "kernel/misc/not-v4l2loopback.kobject.ko:\n");
    LoopbackModuleProbe probe(files);
    EXPECT_EQ(probe.read(), LoopbackModuleState::notInstalled) << "only whole module names count";

    // depmod rewrites the file after an install; the probe notices by its size and time.
    write(dep, "kernel/drivers/media/usb/uvc/uvcvideo.ko.xz: kernel/drivers/media/common/uvc.ko.xz\n"
               "misc/v4l2loopback/v4l2loopback.ko: kernel/drivers/media/v4l2-core/videodev.ko.xz\n");
    EXPECT_EQ(probe.read(), LoopbackModuleState::notLoaded);
    EXPECT_EQ(probe.read(), LoopbackModuleState::notLoaded) << "from the cache";
}

TEST_F(LoopbackModule, UsersOfTheLoadedModule) {
    EXPECT_EQ(loopbackModuleUsers(files), std::nullopt) << "not loaded";
    load("N");
    write("sys/module/v4l2loopback/refcnt", "2\n");
    EXPECT_EQ(loopbackModuleUsers(files), 2);
    write("sys/module/v4l2loopback/refcnt", "0\n");
    EXPECT_EQ(loopbackModuleUsers(files), 0);
    write("sys/module/v4l2loopback/refcnt", "-1\n");
    EXPECT_EQ(loopbackModuleUsers(files), std::nullopt);
}

TEST(LoopbackStep, WhatEachStateShowsAndOffers) {
    const struct {
        LoopbackModuleState state;
        // While the PipeWire camera runs the step is optional and never asks; without it, no
        // app can see the camera and the missing module is something to act on.
        StepState withPipeWire;
        StepState withoutPipeWire;
        std::string detail;
        std::string button;
    } cases[] = {
        {LoopbackModuleState::notInstalled, StepState::waiting, StepState::action,
         "Zoom・ブラウザ・OBSで使うには、端末で sudo apt install v4l2loopback-dkms を実行してください", ""},
        {LoopbackModuleState::notLoaded, StepState::waiting, StepState::action,
         "v4l2loopbackを読み込むと、Zoom・ブラウザ・OBSのカメラに「Orvane (iPad)」が出ます", "読み込む"},
        {LoopbackModuleState::withoutExclusiveCaps, StepState::waiting, StepState::action,
         "v4l2loopbackがexclusive_caps="
         "1なしで読み込まれています。読み込み直すと、Zoom・ブラウザ・OBSのカメラに「Orvane "
         "(iPad)」が出ます",
         "読み込み直す"},
        {LoopbackModuleState::ready, StepState::done, StepState::done,
         "Zoom・ブラウザ・OBSのカメラで「Orvane (iPad)」を選べます", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopbackStepState(c.state, true), c.withPipeWire) << c.detail;
        EXPECT_EQ(loopbackStepState(c.state, false), c.withoutPipeWire) << c.detail;
        EXPECT_EQ(loopbackStepDetail(c.state), c.detail);
        EXPECT_EQ(loopbackButtonTitle(c.state), c.button) << c.detail;
    }
    EXPECT_EQ(loopbackStepTitle(), "ほかのアプリ用のカメラ（V4L2）");
    EXPECT_EQ(loopbackPersistTitle(), "再起動後も使う");
}

TEST(LoopbackStep, WhatTheHelpersEndLeavesToSayInJapanese) {
    const struct {
        int status;
        bool persisted;
        std::string problem;
    } cases[] = {
        {0, false, ""},
        {126, false, ""}, // the user closed the password dialog
        {3, false,
         "v4l2loopbackが使用中のため読み込み直せませんでした。「再起動後も使う」を選んでもう一度押し、再起動してくださ"
         "い"},
        {3, true, "v4l2loopbackが使用中のため読み込み直せませんでした。設定は保存したので、再起動すると使えます"},
        {1, false,
         "読み込めませんでした（modprobe が v4l2loopback を読み込めませんでした）。端末で sudo apt install "
         "v4l2loopback-dkms を実行して入れ直してください"},
        {4, true,
         "読み込めませんでした（再起動後も使うための設定を /etc/modprobe.d と /etc/modules-load.d "
         "に書けませんでした）"},
        {127, false, "読み込めませんでした（管理者として orvane-v4l2-setup を実行できませんでした）"},
        {2, false, "読み込めませんでした（終了コード 2）"},
        {-1, true, "読み込めませんでした（終了コード -1）"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopbackHelperProblem(c.status, c.persisted), c.problem) << c.status;
    }
    EXPECT_EQ(loopbackHelperNotStarted(), "読み込めませんでした（pkexecを起動できません）");
}

TEST(LoopbackStep, TheCameraStepLeavesTheMissingModuleToTheV4L2Step) {
    const std::string v4l2 = "V4L2: /dev に仮想ビデオデバイス（v4l2loopback）がありません";
    const std::string pipeWire = "PipeWire: PipeWireのデーモンにつながりません（No such file or directory）";
    const struct {
        const char* name;
        std::string problems;
        LoopbackModuleState state;
        std::string shown;
        bool pipeWireRuns;
    } cases[] = {
        {"nothing wrong", "", LoopbackModuleState::ready, "", true},
        {"no module: said by the V4L2 step", v4l2, LoopbackModuleState::notInstalled, "", true},
        {"module loaded, device still failing", v4l2, LoopbackModuleState::ready, v4l2, true},
        {"both, module not loaded", v4l2 + "\n" + pipeWire, LoopbackModuleState::notLoaded, pipeWire, false},
        {"both, module ready", v4l2 + "\n" + pipeWire, LoopbackModuleState::ready, v4l2 + "\n" + pipeWire, false},
        {"a line of no known output stays", "extra line", LoopbackModuleState::notLoaded, "extra line", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cameraStepProblems(c.problems, c.state), c.shown) << c.name;
        EXPECT_EQ(pipeWireCameraRuns(c.problems), c.pipeWireRuns) << c.name;
    }
}

} // namespace
} // namespace orvane::status

// The start step and the four answers of the extension activation, driven by a scripted
// activator on a hand-pumped main thread.

#include "host/receiver/receiver.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/system/activity.h"
#include "platform/system/extension_activator.h"
#include "tests/support/memory_log.h"
#include "tests/support/receiver_probe.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Records each request; the test plays the system's answers through the main executor, as the
// real activator delivers them.
class ScriptedActivator final : public system::ExtensionActivator {
public:
    void activate(const std::string& identifier, std::shared_ptr<dispatch::Executor> main,
                  system::ActivationAnswers answers) override {
        identifiers.push_back(identifier);
        main_ = std::move(main);
        answers_ = std::move(answers);
    }
    void needsUserApproval() {
        main_->post([a = answers_] { a.needsUserApproval(); });
    }
    void finished(int result) {
        main_->post([a = answers_, result] { a.finished(result); });
    }
    void failed(std::string description) {
        main_->post([a = answers_, description] { a.failed(description); });
    }
    void replacing(int& answer) {
        main_->post([a = answers_, &answer] { answer = a.replacingExtension(); });
    }

    std::vector<std::string> identifiers;

private:
    std::shared_ptr<dispatch::Executor> main_;
    system::ActivationAnswers answers_;
};

class CountingActivity final : public system::Activity {};

class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReceiverServices services;
        services.main = main;
        services.queue = queue;
        services.log = log.sink();
        services.activator = activator;
        services.beginActivity = [this] {
            ++activitiesBegun;
            return std::make_unique<CountingActivity>();
        };
        receiver = std::make_shared<Receiver>(std::move(services));
    }

    // Posted work holds the receiver; running it all lets the receiver go at the end.
    void TearDown() override {
        while (queue->drain() + main->drain() > 0) {
        }
    }

    void startAndDrain() {
        main->run([&] { receiver->start(); });
        main->drain();
    }

    std::shared_ptr<dispatch::ManualExecutor> main = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::ManualExecutor> queue = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<ScriptedActivator> activator = std::make_shared<ScriptedActivator>();
    std::shared_ptr<Receiver> receiver;
    int activitiesBegun = 0;
    test::MemoryLog log;
};

TEST_F(ActivationTest, StartStepRunsOnceAndSubmitsListeningToTheQueue) {
    main->run([&] {
        receiver->start();
        receiver->start();
    });
    main->run([&] {
        EXPECT_TRUE(test::ReceiverProbe::mainState(*receiver).started);
        EXPECT_NE(test::ReceiverProbe::mainState(*receiver).activity, nullptr);
    });
    EXPECT_EQ(activitiesBegun, 1);
    EXPECT_EQ(activator->identifiers, std::vector<std::string>{"com.mostrel.pellix.camera"});
    // startListening waits on the queue; nothing of it ran on the main thread.
    EXPECT_EQ(queue->pending(), 1u);
}

TEST_F(ActivationTest, StartStepWithoutActivatorOrActivityStillListens) {
    ReceiverServices services;
    services.main = main;
    services.queue = queue;
    auto bare = std::make_shared<Receiver>(std::move(services));
    main->run([&] { bare->start(); });
    main->run([&] { EXPECT_EQ(test::ReceiverProbe::mainState(*bare).activity, nullptr); });
    EXPECT_EQ(queue->pending(), 1u);
}

struct AnswerCase {
    std::string name;
    std::function<void(ScriptedActivator&)> script;
    status::StepState state;
    std::string detail;
    bool needsRelaunch;
    bool wasPending;
    std::vector<std::string> log;
};

class ActivationAnswerTest : public ActivationTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ActivationAnswerTest, AnswerSetsStepDetailRelaunchAndLog) {
    const auto& c = GetParam();
    startAndDrain();
    c.script(*activator);
    main->drain();
    main->run([&] {
        const auto& model = *receiver->model();
        EXPECT_EQ(model.extensionState.get(), c.state);
        EXPECT_EQ(model.extensionDetail.get(), c.detail);
        EXPECT_EQ(model.needsRelaunch.get(), c.needsRelaunch);
        EXPECT_EQ(test::ReceiverProbe::mainState(*receiver).extensionWasPending, c.wasPending);
    });
    EXPECT_EQ(log.messages(), c.log);
}

const std::string kApproval =
    "システム設定 > 一般 > ログイン項目と機能拡張 > カメラ機能拡張 の ⓘ から「Orvane Camera」をオンにします";

INSTANTIATE_TEST_SUITE_P(
    Answers, ActivationAnswerTest,
    ::testing::Values(AnswerCase{"AlreadyEnabled",
                                 [](ScriptedActivator& a) { a.finished(0); },
                                 status::StepState::done,
                                 "有効",
                                 false,
                                 false,
                                 {"カメラ拡張：有効"}},
                      AnswerCase{"AnyOtherResultIsCompleted",
                                 [](ScriptedActivator& a) { a.finished(7); },
                                 status::StepState::done,
                                 "有効",
                                 false,
                                 false,
                                 {"カメラ拡張：有効"}},
                      AnswerCase{"WaitingForApproval",
                                 [](ScriptedActivator& a) { a.needsUserApproval(); },
                                 status::StepState::action,
                                 kApproval,
                                 false,
                                 true,
                                 {"カメラ拡張：許可待ち"}},
                      AnswerCase{"ApprovedAfterWaiting",
                                 [](ScriptedActivator& a) {
    a.needsUserApproval();
    a.finished(0);
                                 },
                                 status::StepState::done,
                                 "有効になりました。Orvaneを開き直すと使えます",
                                 true,
                                 true,
                                 {"カメラ拡張：許可待ち", "カメラ拡張：有効になりました。Orvaneを開き直すと使えます"}},
                      AnswerCase{"AfterReboot",
                                 [](ScriptedActivator& a) { a.finished(1); },
                                 status::StepState::action,
                                 "Macを再起動すると有効になります",
                                 false,
                                 false,
                                 {"カメラ拡張：Macを再起動すると有効になります"}},
                      AnswerCase{
                          "FailedWithoutDescription",
                          [](ScriptedActivator& a) { a.failed(""); },
                          status::StepState::action,
                          "入れられませんでした（）。Orvane.app を「アプリケーション」フォルダに置いて開いてください",
                          false,
                          false,
                          {"カメラ拡張：失敗 "}},
                      AnswerCase{"Failed",
                                 [](ScriptedActivator& a) { a.failed("orvane-camera が見つかりません"); },
                                 status::StepState::action,
                                 "入れられませんでした（orvane-camera が見つかりません）。Orvane.app "
                                 "を「アプリケーション」フォルダに置いて開いてください",
                                 false,
                                 false,
                                 {"カメラ拡張：失敗 orvane-camera が見つかりません"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ActivationTest, ReplacementIsAlwaysAcceptedAndChangesNothing) {
    startAndDrain();
    int answer = -1;
    activator->replacing(answer);
    main->drain();
    EXPECT_EQ(answer, system::kReplaceExtension);
    main->run([&] {
        EXPECT_EQ(receiver->model()->extensionState.get(), status::StepState::waiting);
        EXPECT_EQ(receiver->model()->extensionDetail.get(), "確認しています");
    });
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(ActivationTest, AnswersRefreshTheStatusTexts) {
    startAndDrain();
    int notices = 0;
    auto subscription = receiver->model()->objectWillChange.subscribe([&] { ++notices; });
    activator->finished(0);
    main->drain();
    main->run([&] {
        // With the extension done, only the pairing link is still missing.
        EXPECT_EQ(receiver->model()->headline.get(), "あと1つ、設定が必要です");
    });
    EXPECT_GT(notices, 2);
}

} // namespace
} // namespace orvane

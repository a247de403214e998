// The start step and the four answers of the extension activation, driven by a scripted
// activator on a hand-pumped main thread.

#include "host/receiver/receiver.h"
#include "platform/defaults/store.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/log/log_file.h"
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

// What failed, where the reason is written (the real log file) and what a Linux user does.
std::string failedDetail(const std::string& description) {
    return "入れられませんでした（" + description + "）。理由は記録 " + logFileURL().string() +
           " にあります。sudo apt install --reinstall orvane で入れ直すか、端末で systemctl --user start orvane-camera "
           "を実行してから「もう一度試す」を押してください";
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
                      AnswerCase{"FailedWithoutDescription",
                                 [](ScriptedActivator& a) { a.failed(""); },
                                 status::StepState::action,
                                 failedDetail(""),
                                 false,
                                 false,
                                 {"カメラ拡張：失敗 "}},
                      AnswerCase{"Failed",
                                 [](ScriptedActivator& a) { a.failed("orvane-camera が見つかりません"); },
                                 status::StepState::action,
                                 failedDetail("orvane-camera が見つかりません"),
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

TEST_F(ActivationTest, RetryAfterAFailureActivatesAgainAndOnlyThen) {
    startAndDrain();
    main->run([&] { receiver->model()->retryActivation(); });
    EXPECT_EQ(activator->identifiers.size(), 1u) << "nothing failed yet";

    activator->failed("orvane-camera のカメラが10秒以内に現れませんでした");
    main->drain();
    main->run([&] { receiver->model()->retryActivation(); });
    EXPECT_EQ(activator->identifiers.size(), 2u);
    main->run([&] {
        EXPECT_EQ(receiver->model()->extensionState.get(), status::StepState::waiting);
        EXPECT_EQ(receiver->model()->extensionDetail.get(), "確認しています");
        receiver->model()->retryActivation();
    });
    EXPECT_EQ(activator->identifiers.size(), 2u) << "one retry at a time";

    activator->finished(0);
    main->drain();
    main->run([&] {
        EXPECT_EQ(receiver->model()->extensionState.get(), status::StepState::done);
        EXPECT_EQ(receiver->model()->extensionDetail.get(), "有効");
    });
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"カメラ拡張：失敗 orvane-camera のカメラが10秒以内に現れませんでした",
                                        "カメラ拡張：もう一度試します", "カメラ拡張：有効"}));
}

// The usage store holds seconds back between its writes; the ordered stop hands them to the file.
TEST_F(ActivationTest, TheOrderedStopFlushesTheDefaults) {
    class FlushCount final : public defaults::Store {
    public:
        std::optional<nlohmann::json> value(const std::string&) const override { return std::nullopt; }
        void setValue(const std::string&, nlohmann::json) override {}
        void flush() override { ++flushes; }
        int flushes = 0;
    };
    auto store = std::make_shared<FlushCount>();
    ReceiverServices services;
    services.main = main;
    services.queue = queue;
    services.defaults = store;
    auto stopping = std::make_shared<Receiver>(std::move(services));
    bool done = false;
    main->run([&] { stopping->stop([&] { done = true; }); });
    EXPECT_EQ(store->flushes, 0) << "not before the meter has ended";
    while (queue->drain() + main->drain() > 0) {
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(store->flushes, 1);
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

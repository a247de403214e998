/*
 * Drives a Receiver with a fake camera and checks what comes out: model values on the main
 * executor, bytes sent to the sender, and log lines. Work is split between the main and queue
 * executors, which the tests run or drain by hand, so a hand-off can be seen waiting before it
 * takes effect. Much of it concerns the demand: refreshDemand turns the camera's use and the
 * preview's visibility into 0, 1 or 2 and sends it when it differs from the last one that sender
 * got. A second fixture swaps in a page source whose link callback the test calls itself.
 */
#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "support/fake_camera.h"
#include "support/receiver_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

class ReceiverCore : public test::ReceiverFixture {
protected:
    void SetUp() override { makeReceiver(camera); }

    std::shared_ptr<test::FakeCamera> camera = std::make_shared<test::FakeCamera>();
};

TEST_F(ReceiverCore, StartsWithTheInitialTextsAndStartsNothing) {
    main->run([&] {
        EXPECT_EQ(model().headline(), "確認しています");
        EXPECT_EQ(model().summary(), "確認しています");
        EXPECT_EQ(model().extensionDetail(), "確認しています");
        EXPECT_EQ(model().extensionState(), status::StepState::waiting);
        EXPECT_EQ(model().pairingStatus(), "接続を準備しています");
        EXPECT_EQ(model().iPadDetail(), "接続待ち。iPadでOrvaneアプリを開いてください");
        EXPECT_EQ(model().cameraName(), "Orvane (iPad)");
        EXPECT_EQ(model().cameraDetail(), "Meet・Zoomのカメラで「Orvane (iPad)」を選びます");
        EXPECT_FALSE(model().pairingURL().has_value());
        EXPECT_FALSE(model().iPadConnected() || model().cameraLive() || model().cameraInUse() ||
                     model().needsRelaunch() || model().sidecarConnected() || model().previewAvailable());
    });
    EXPECT_EQ(fromQueue([&] { return q().quietSeconds; }), 5);
    EXPECT_FALSE(fromQueue([&] { return senders().demand(); }).has_value());
    EXPECT_EQ(queue->pending() + main->pending(), 0u);
    EXPECT_EQ(queue->activeTimers() + main->activeTimers(), 0u);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(ReceiverCore, EveryWriteAnnouncesItselfFirstEvenWithTheSameValue) {
    std::vector<std::string> seenBefore;
    // Subscribers run before the value is stored, so reading the headline here gives the old one:
    // the initial text at the first write and "A" at the second.
    auto subscription = model().objectWillChange.subscribe([&] { seenBefore.push_back(model().headline()); });
    main->run([&] {
        model().headline.set("A");
        model().headline.set("A");
    });
    EXPECT_EQ(seenBefore, (std::vector<std::string>{"確認しています", "A"}));
}

TEST_F(ReceiverCore, OnMainRunsLaterOnTheMainThreadInOrder) {
    std::vector<int> order;
    onQueue([&] {
        receiver->onMain([&](Receiver& self) {
            EXPECT_TRUE(self.mainThread()->isCurrent());
            order.push_back(1);
        });
        receiver->onMain([&](Receiver&) { order.push_back(2); });
        EXPECT_TRUE(order.empty()) << "hand-off never runs inline";
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The sender page's link reaches the Setup page when the page starts and again each time the
// computer moves to another network, from whatever thread the page source noticed it on; once
// the receiver stops, a late one changes nothing.
class ReceiverPageLink : public test::ReceiverFixture {
protected:
    void SetUp() override {
        makeReceiver(std::make_shared<test::FakeCamera>(), [&](ReceiverServices& services) {
            services.makePageListener = [&](const std::vector<std::uint8_t>&, const std::string& hostName,
                                            std::shared_ptr<SenderInput>, std::shared_ptr<dispatch::Executor>,
                                            std::function<void(const std::optional<std::string>&)> changed) {
                EXPECT_EQ(hostName, "desk");
                // Kept so that the test can play the page source and report a move itself.
                linkChanged = std::move(changed);
                return ReceiverServices::PageSource{
                    std::make_unique<SenderSource>(), "https://192.168.1.5:47824/#t", {}};
            };
        });
    }

    std::optional<std::string> shown() {
        // The queue is drained first, because what runs there may post to main; the other way
        // round that last step would still be waiting.
        queue->drain();
        main->drain();
        return fromMain([&] { return model().senderURL(); });
    }

    std::function<void(const std::optional<std::string>&)> linkChanged;
};

TEST_F(ReceiverPageLink, FollowsThePageSourceUntilTheReceiverStops) {
    onQueue([&] { test::ReceiverProbe::hostNameFound(*receiver, "desk"); });
    EXPECT_EQ(shown(), "https://192.168.1.5:47824/#t");

    // The link goes away in the middle and then returns with the same address, which must be shown
    // again.
    const std::vector<std::optional<std::string>> moves = {"https://10.0.0.7:47824/#t", std::nullopt,
                                                           "https://10.0.0.7:47824/#t"};
    for (const auto& link : moves) {
        // Joining at once means the callback has returned on its foreign thread before shown
        // drains the executors.
        std::thread([&] { linkChanged(link); }).join();
        EXPECT_EQ(shown(), link);
    }

    onQueue([&] { test::ReceiverProbe::stopOnQueue(*receiver); });
    linkChanged("https://172.16.0.9:47824/#t");
    // The late link is ignored, and the last one before the stop stays in the model.
    EXPECT_EQ(shown(), "https://10.0.0.7:47824/#t");
}

TEST_F(ReceiverCore, StatusTextsAreStoredLoggedAndTheStopTextsWithdrawThePreview) {
    // The OFF text must match exactly, so a trailing space makes it an ordinary status. The
    // stopped text also counts when more follows it, as with the bracketed ending. An empty status
    // is still stored and logged.
    const struct {
        std::string text;
        bool withdraws;
    } cases[] = {
        {"カメラ：OFF", true},          {"カメラ：OFF ", false},
        {"カメラ：止まりました", true}, {"カメラ：止まりました（温度）", true},
        {"カメラ：ON", false},          {"", false},
    };
    connect();
    for (const auto& c : cases) {
        main->run([&] {
            // Set again for each row, since a withdrawing row leaves the preview unavailable. The
            // pointer serves only as a key for one open view.
            m().previewWindows.insert(this);
            model().previewAvailable.set(true);
        });
        log.mark();
        deliver(Wire::Kind::status, bytesOf(c.text));
        EXPECT_EQ(fromQueue([&] { return senders().note(); }), c.text);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"iPad：" + c.text});
        main->run([&] { EXPECT_EQ(model().previewAvailable(), !c.withdraws) << c.text; });
    }
}

TEST_F(ReceiverCore, DemandsAreSentOnlyWhenTheyChange) {
    // Nothing may be kept here, or the first idle demand after connect would look unchanged and
    // not be sent.
    onQueue([&] { receiver->refreshDemand(); });
    EXPECT_FALSE(fromQueue([&] { return senders().demand(); }).has_value()) << "no sender: nothing sent, nothing kept";

    log.mark();
    connect();
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 0}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"iPadが接続"}) << "the first idle of a sender is silent";

    sender->clearSent();
    onQueue([&] { receiver->refreshDemand(); });
    EXPECT_TRUE(sender->sent().empty());

    // Each step differs from the demand before it: 0 to 1, 1 to 2, 2 to 0. A repeated value would
    // send nothing.
    const struct {
        std::optional<bool> inUse;
        bool visible;
        std::uint8_t byte;
        const char* line;
    } steps[] = {
        {true, false, 1, "会議アプリがカメラを開いた：iPadに送ってもらう"},
        {false, true, 2, "ダッシュボードのプレビューを開始"},
        {false, false, 0, "iPadは待機"},
    };
    for (const auto& step : steps) {
        sender->clearSent();
        log.mark();
        camera->inUse = step.inUse;
        showPreview(step.visible);
        onQueue([&] { receiver->refreshDemand(); });
        EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, step.byte}));
        EXPECT_EQ(log.messages(), std::vector<std::string>{step.line});
        EXPECT_EQ(fromQueue([&] { return senders().demand(); }), static_cast<Wire::Demand>(step.byte));
    }
}

TEST_F(ReceiverCore, DemandPolicyFollowsTheCameraAndThePreview) {
    // A camera in use, or unreadable (nullopt), gives 1 and a true result whatever the preview
    // does; otherwise a visible preview gives 2 and a hidden one 0, both with false. An empty
    // before means a new connection, and an empty sent means no bytes at all. In "preview to
    // meeting" both inputs are true and 1 wins.
    const struct {
        const char* name;
        std::optional<Wire::Demand> before;
        std::optional<bool> inUse;
        bool visible;
        std::optional<std::uint8_t> sent;
        bool result;
    } cases[] = {
        {"new connection, in use", std::nullopt, true, false, 1, true},
        {"new connection, unreadable", std::nullopt, std::nullopt, true, 1, true},
        {"new connection, preview", std::nullopt, false, true, 2, false},
        {"new connection, idle", std::nullopt, false, false, 0, false},
        {"meeting ends", Wire::Demand::meeting, false, false, 0, false},
        {"idle to meeting", Wire::Demand::idle, true, false, 1, true},
        {"preview to meeting", Wire::Demand::preview, true, true, 1, true},
        {"idle to preview", Wire::Demand::idle, false, true, 2, false},
        {"preview to idle", Wire::Demand::preview, false, false, 0, false},
        {"same again", Wire::Demand::meeting, true, true, std::nullopt, true},
    };
    const auto arrange = [&](std::optional<bool> inUse, bool visible) {
        camera->inUse = inUse;
        showPreview(visible);
    };
    const auto arrangeWriter = [&] {
        onQueue([&] {
            // Both values are markers: a refresh that lets the writer go clears the sink and sets
            // lastSinkTry back to 0, while any other leaves the sink and the 42 alone.
            q().sink = std::make_shared<test::RecordingSink>();
            q().lastSinkTry = 42;
        });
    };
    for (const auto& c : cases) {
        bool result = false;
        if (c.before) {
            // A sender that was last sent `before`.
            arrange(c.before == Wire::Demand::meeting, c.before == Wire::Demand::preview);
            connect();
            ASSERT_EQ(fromQueue([&] { return senders().demand(); }), c.before) << c.name;
            sender->clearSent();
            arrange(c.inUse, c.visible);
            // Placed after connect, whose own decision could already have dropped the writer while
            // the camera was not in use.
            arrangeWriter();
            onQueue([&] { result = receiver->refreshDemand(); });
        } else {
            // The decision a sender gets the moment it becomes current.
            arrange(c.inUse, c.visible);
            arrangeWriter();
            connect();
            // The bytes add up until they are cleared, so equality after the refresh shows that no
            // second message went out.
            const auto firstSent = sender->sent();
            onQueue([&] { result = receiver->refreshDemand(); });
            EXPECT_EQ(sender->sent(), firstSent) << c.name << ": the same decision is not sent twice";
        }
        EXPECT_EQ(result, c.result) << c.name;
        if (c.sent) {
            EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, *c.sent})) << c.name;
        } else {
            EXPECT_TRUE(sender->sent().empty()) << c.name;
        }
        // Only a known false counts as unused; an unreadable state compares unequal and keeps the
        // writer.
        const bool notInUse = c.inUse == std::optional<bool>(false);
        EXPECT_EQ(fromQueue([&] { return q().sink == nullptr; }), notInUse)
            << c.name << ": the writer goes only when unused";
        EXPECT_EQ(fromQueue([&] { return q().lastSinkTry; }), notInUse ? 0.0 : 42.0) << c.name;
    }
}

TEST_F(ReceiverCore, UnreadableStateIsLoggedOnceAndOnlyWithAnIPad) {
    camera->inUse = std::nullopt;
    onQueue([&] { EXPECT_TRUE(receiver->refreshDemand()); });
    EXPECT_TRUE(log.messages().empty()) << "no iPad connected";

    connect();
    onQueue([&] { receiver->refreshDemand(); });
    connect();
    onQueue([&] { receiver->refreshDemand(); });
    const auto lines = log.messages();
    // Counted over two connections and several refreshes, so a new iPad does not bring the line
    // back.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "会議アプリの使用中を読めない：常に送ってもらう"), 1);
}

TEST_F(ReceiverCore, TheCameraListenerRefreshesTheDemandAtOnce) {
    connect();
    ASSERT_TRUE(camera->listener) << "registered by the sender's first demand";
    sender->clearSent();
    camera->inUse = true;
    // The test calls the listener as the camera would; demand 1 goes out with no direct
    // refreshDemand call.
    onQueue([&] { camera->listener(); });
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 1}));
}

TEST_F(ReceiverCore, ClearPreviewSendsOneEmptyValue) {
    std::vector<bool> values;
    auto subscription = model().previewFrames.subscribe(
        [&](const std::optional<surface::SurfaceRef>& value) { values.push_back(value.has_value()); });
    main->run([&] {
        m().previewWindows.insert(this);
        // A null surface still reaches subscribers as a value; the empty optional comes from
        // clearPreview. The window registered above is needed, since without one the frame is
        // dropped. The second clear has nothing left to withdraw.
        receiver->publishPreview(nullptr);
        receiver->clearPreview();
        receiver->clearPreview();
    });
    EXPECT_EQ(values, (std::vector<bool>{true, false}));
}

TEST_F(ReceiverCore, PreviewVisibilityReachesTheQueueOnlyWhenEmptinessChanges) {
    connect();
    ASSERT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 0}));
    sender->clearSent();
    // Used only for their addresses, which tell the two views apart.
    int first = 0;
    int second = 0;

    main->run([&] { receiver->setPreviewWindow(true, &first); });
    EXPECT_FALSE(fromQueue([&] { return q().dashboardVisible; })) << "not before the queue runs";
    queue->drain();
    EXPECT_TRUE(fromQueue([&] { return q().dashboardVisible; }));
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 2}));

    sender->clearSent();
    // The set of views goes from {first} to {first, second} to {second}, and removing first again
    // changes nothing. It is never empty, so no work is posted to the queue.
    main->run([&] {
        receiver->setPreviewWindow(true, &second);
        receiver->setPreviewWindow(false, &first);
        receiver->setPreviewWindow(false, &first);
    });
    EXPECT_EQ(queue->pending(), 0u) << "a second view, or one of two going away, changes nothing";

    // Taking away the last view clears previewAvailable on main straight away, while
    // dashboardVisible and demand 0 wait for the queue to be drained.
    main->run([&] {
        model().previewAvailable.set(true);
        receiver->setPreviewWindow(false, &second);
        EXPECT_FALSE(model().previewAvailable()) << "withdrawn at once";
    });
    queue->drain();
    EXPECT_FALSE(fromQueue([&] { return q().dashboardVisible; }));
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 0}));
}

TEST_F(ReceiverCore, APreviewArrivingAfterTheLastViewWentAwayIsDropped) {
    std::vector<bool> values;
    auto subscription = model().previewFrames.subscribe(
        [&](const std::optional<surface::SurfaceRef>& value) { values.push_back(value.has_value()); });
    // With no view registered the frame is neither announced nor marked as available.
    main->run([&] { receiver->publishPreview(nullptr); });
    EXPECT_TRUE(values.empty());
    main->run([&] { EXPECT_FALSE(model().previewAvailable()); });
}

} // namespace
} // namespace orvane

// The demand policy as the receiver runs it over the real camera system, with a scripted device
// interface where the provider's failures cannot be produced for real.

#include "camera/fake_camdev.h"
#include "host/camera/host_camera_system.h"
#include "support/fake_camera.h"
#include "support/receiver_fixture.h"
#include "platform/surface/surface.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kUID = camdev::camera::kDeviceUID;
const std::string kUnreadable = "会議アプリの使用中を読めない：常に送ってもらう";

class DemandOverCamdev : public test::ReceiverFixture {
protected:
    void SetUp() override { makeReceiver(camera); }

    bool refresh() {
        bool result = false;
        onQueue([&] { result = receiver->refreshDemand(); });
        return result;
    }

    // The objects listened on: the camera follows the source stream's running and outputs
    // properties, one listener each.
    std::vector<camdev::ObjectID> listenedObjects() const {
        std::vector<camdev::ObjectID> objects;
        for (const auto& [id, registration] : camdev->listeners) {
            objects.push_back(registration.object);
        }
        return objects;
    }

    std::size_t unreadableLines() const {
        const auto lines = log.messages();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), kUnreadable));
    }

    std::shared_ptr<test::FakeCamdev> camdev = std::make_shared<test::FakeCamdev>();
    std::shared_ptr<camera::HostCameraSystem> camera = std::make_shared<camera::HostCameraSystem>(camdev);
};

TEST_F(DemandOverCamdev, RunningTextDecidesTheAnswer) {
    const struct {
        std::optional<std::string> text;
        std::optional<bool> answer;
    } cases[] = {{"1", true}, {"0", false}, {"", false}, {"11", false}, {"yes", false}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        auto fake = std::make_shared<test::FakeCamdev>();
        fake->addCamera(10, kUID, {11, 12}, c.text);
        camera::HostCameraSystem system(fake);
        EXPECT_EQ(system.readCameraInUse(kUID), c.answer) << c.text.value_or("(missing)");
    }
}

TEST_F(DemandOverCamdev, InUseSendsMeetingOnceAndKeepsOneListenerPerProperty) {
    camdev->addCamera(10, kUID, {11, 12}, "1");
    connect();
    EXPECT_TRUE(refresh());
    EXPECT_TRUE(refresh());
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 1})) << "meeting, once";
    EXPECT_EQ(listenedObjects(), (std::vector<camdev::ObjectID>{11, 11})) << "on the source stream";
    EXPECT_TRUE(camdev->removedFrom.empty());
}

TEST_F(DemandOverCamdev, MissingDeviceIsNotInUseDropsTheWriterAndRegistersNothing) {
    connect();
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 0})) << "idle at once";
    sender->clearSent();
    showPreview(true);
    onQueue([&] {
        q().sink = std::make_shared<test::RecordingSink>();
        q().lastSinkTry = 7;
    });
    EXPECT_FALSE(refresh());
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 2})) << "preview";
    EXPECT_EQ(fromQueue([&] { return q().sink; }), nullptr);
    EXPECT_EQ(fromQueue([&] { return q().lastSinkTry; }), 0.0);
    EXPECT_TRUE(camdev->listeners.empty());
    EXPECT_FALSE(camera->monitor().cachedSourceStream());
}

TEST_F(DemandOverCamdev, UnreadableRunningPropertyAsksForMeetingAndLogsOnceOnlyWithAnIPad) {
    camdev->addCamera(10, kUID, {11, 12}, std::nullopt);
    EXPECT_TRUE(refresh()) << "no iPad: still in use";
    EXPECT_EQ(unreadableLines(), 0u) << "logged only with an iPad connected";
    EXPECT_FALSE(camera->monitor().cachedSourceStream()) << "the cache is cleared on every failing read";
    EXPECT_TRUE(camdev->listeners.empty()) << "no listener stays";

    connect();
    EXPECT_TRUE(refresh());
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 1}));
    connect();
    EXPECT_TRUE(refresh());
    EXPECT_EQ(unreadableLines(), 1u) << "once per run";
    EXPECT_TRUE(camdev->listeners.empty());
    EXPECT_FALSE(camera->monitor().cachedSourceStream());
}

// A camera process that does not answer leaves the device list unreadable: that is no missing
// device, so the tablet is not sent to idle while an app may still be reading.
TEST_F(DemandOverCamdev, AnUnreadableDeviceListIsUnknownNotAbsent) {
    camdev->objects[camdev::kSystemObject][camdev::fourCC("dev#")].status = camdev::kStatusNoProvider;
    EXPECT_EQ(camera->readCameraInUse(kUID), std::nullopt);
    connect();
    EXPECT_TRUE(refresh());
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 1})) << "meeting";
}

TEST_F(DemandOverCamdev, NoIPadStillReadsWatchesAndDropsTheWriter) {
    camdev->addCamera(10, kUID, {11, 12}, "0");
    onQueue([&] { q().sink = std::make_shared<test::RecordingSink>(); });
    EXPECT_FALSE(refresh());
    EXPECT_EQ(fromQueue([&] { return q().sink; }), nullptr);
    EXPECT_EQ(fromQueue([&] { return senders().demand(); }), std::nullopt);
    EXPECT_EQ(listenedObjects(), (std::vector<camdev::ObjectID>{11, 11}));
}

TEST_F(DemandOverCamdev, ReinstalledExtensionMovesTheListenerAndItsNoticeRefreshesAtOnce) {
    camdev->addCamera(10, kUID, {11, 12}, "0");
    connect();
    EXPECT_FALSE(refresh());
    ASSERT_EQ(listenedObjects(), (std::vector<camdev::ObjectID>{11, 11}));

    // The extension comes back with new identifiers.
    camdev->removeAll();
    camdev->addCamera(20, kUID, {21, 22}, "0");
    EXPECT_TRUE(refresh()) << "the first read of the old stream fails: no answer";
    EXPECT_TRUE(camdev->listeners.empty()) << "the listener left the old stream";
    EXPECT_EQ(camdev->removedFrom, (std::vector<camdev::ObjectID>{11, 11}));
    EXPECT_FALSE(refresh()) << "found again";
    EXPECT_EQ(listenedObjects(), (std::vector<camdev::ObjectID>{21, 21}));

    sender->clearSent();
    camdev->objects[21][camdev::fourCC("pxlm")].text = "1";
    camdev->fire();
    queue->drain();
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 1})) << "the listener's refresh sends meeting";
}

// kill -9 of the camera process while a meeting reads it: the host starts a new one and the app
// opens the camera again at once, before any reading could find the new camera unused. The
// first picture that meets the dead writer replaces it; not one more picture is lost to it.
TEST_F(DemandOverCamdev, AWriterWhoseCameraIsGoneIsReplacedAtOnceAndTheLossLoggedOnce) {
    camdev->addCamera(10, kUID, {11, 12}, "1");
    connect();
    EXPECT_TRUE(refresh());
    const surface::SurfaceRef picture = surface::Surface::create();
    ASSERT_TRUE(picture);
    onQueue([&] { receiver->routeFrame(picture, true); });
    ASSERT_EQ(camdev->queue->samples.size(), 1u);

    camdev->restartCamera(20, {21, 22}, "1");
    const auto newQueue = camdev->queue;
    newQueue->capacityValue = 64; // the same picture three times: none is dropped as the queue fills
    log.mark();
    for (int i = 0; i < 3; ++i) {
        onQueue([&] { receiver->routeFrame(picture, true); });
    }
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"仮想カメラ：渡せなくなりました（カメラが終了した）。開き直します",
                                        "仮想カメラ：映像を渡しています"}));
    EXPECT_EQ(newQueue->samples.size(), 3u) << "the picture that met the dead writer went to the new one";
    EXPECT_EQ(camdev->starts, (std::vector<std::pair<camdev::ObjectID, camdev::ObjectID>>{{10, 12}, {20, 22}}));
    EXPECT_EQ(camdev->stops, (std::vector<std::pair<camdev::ObjectID, camdev::ObjectID>>{{10, 12}}))
        << "the dead writer was let go";
    EXPECT_EQ(fromQueue([&] { return q().meetingFramesThisSecond; }), 4) << "only pictures that reached a camera";
    EXPECT_EQ(fromMain([&] { return model().sinkProblem(); }), "");
}

// The running state cannot be read: the tablet is asked to keep sending, but a writer into a
// camera that the system lists no longer, or under another identifier, goes at once, so the
// next picture opens the camera that is there. Only a writer into the listed camera stays.
TEST_F(DemandOverCamdev, AnUnreadableStateKeepsNoWriterIntoACameraThatIsGone) {
    const std::string lost = "仮想カメラ：渡せなくなりました（カメラが入れ替わった）。開き直します";
    const struct {
        const char* name;
        std::function<void(test::FakeCamdev&)> change;
        bool kept;
    } cases[] =
        {
            {"camera gone, none in its place yet", [](test::FakeCamdev& c) { c.removeAll(); }, false},
            {"a new camera whose state cannot be read yet",
             [](test::FakeCamdev& c) {
        c.restartCamera(20, {21, 22}, std::nullopt);
             },
             false},
            {"the same camera without its running property",
             [](test::FakeCamdev& c) { c.objects[11].erase(camdev::fourCC("pxlm")); }, true},
            {"a device list that cannot be read (a stuck camera)",
             [](test::FakeCamdev& c) {
        c.objects[11].erase(camdev::fourCC("pxlm"));
        c.objects[camdev::kSystemObject][camdev::fourCC("dev#")].status = camdev::kStatusNoProvider;
             },
             true},
      };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        camdev = std::make_shared<test::FakeCamdev>();
        camera = std::make_shared<camera::HostCameraSystem>(camdev);
        SetUp();
        camdev->addCamera(10, kUID, {11, 12}, "1");
        connect();
        EXPECT_TRUE(refresh());
        onQueue([&] { receiver->routeFrame(surface::SurfaceRef(surface::Surface::create()), true); });
        ASSERT_NE(fromQueue([&] { return q().sink; }), nullptr);

        c.change(*camdev);
        log.mark();
        EXPECT_TRUE(refresh()) << "no answer counts as in use";
        EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 1})) << "meeting, as before";
        EXPECT_EQ(fromQueue([&] { return q().sink != nullptr; }), c.kept);
        const auto lines = log.messages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), lost), c.kept ? 0 : 1);
        if (!c.kept) {
            EXPECT_EQ(fromQueue([&] { return q().lastSinkTry; }), 0.0) << "the next picture opens a writer";
            EXPECT_EQ(camdev->stops.size(), 1u);
            refresh();
            const auto after = log.messages();
            EXPECT_EQ(std::count(after.begin(), after.end(), lost), 1) << "once";
        }
    }
}

// The camera process restarts under a browser: the browser shows the old camera's last picture
// and hears nothing, so the dashboard asks the user to turn the camera off and on, until an app
// has the new camera open. A camera that no app had open, or that the app opened again by
// itself, needs no such word.
TEST_F(DemandOverCamdev, ARestartUnderAnAppAsksTheUserToTurnTheCameraOffAndOn) {
    const std::string sentence =
        "カメラが起動し直したため、会議アプリでカメラをいったんオフにしてからオンにしてください。";
    main->run([&] {
        model().extensionState.set(status::StepState::done);
        model().pairingURL.set(std::string("pellix://pair?host=h.local&key=00"));
    });
    const auto notice = [&] { return fromMain([&] { return model().statusInput().cameraRestarted; }); };
    connect();

    camdev->addCamera(10, kUID, {11, 12}, "1");
    refresh();
    camdev->restartCamera(20, {21, 22}, "0");
    refresh(); // the old stream cannot be read: no answer yet
    EXPECT_FALSE(notice()) << "not before the new camera is read";
    refresh();
    EXPECT_TRUE(notice());
    EXPECT_EQ(fromMain([&] { return model().summary.get(); }), sentence);
    refresh();
    EXPECT_TRUE(notice()) << "it stays while nobody has the new camera";
    camdev->objects[21][camdev::fourCC("pxlm")].text = "1";
    refresh();
    EXPECT_FALSE(notice()) << "an app opened the new camera";
    EXPECT_NE(fromMain([&] { return model().summary.get(); }), sentence);

    // The app closes the camera, then the camera process restarts: nothing to tell.
    camdev->objects[21][camdev::fourCC("pxlm")].text = "0";
    refresh();
    camdev->restartCamera(30, {31, 32}, "0");
    refresh();
    refresh();
    EXPECT_FALSE(notice());

    // An app that opens the new camera before any reading sees it needs nothing either.
    camdev->objects[31][camdev::fourCC("pxlm")].text = "1";
    refresh();
    camdev->restartCamera(40, {41, 42}, "1");
    refresh();
    refresh();
    EXPECT_FALSE(notice());
}

TEST_F(DemandOverCamdev, AFailedRegistrationIsTriedAgainAtTheNextRefresh) {
    camdev->addCamera(10, kUID, {11, 12}, "0");
    camdev->addListenerStatus = camdev::kStatusBadObject;
    refresh();
    EXPECT_FALSE(camera->monitor().inUseListener());
    camdev->addListenerStatus = camdev::kStatusOK;
    refresh();
    EXPECT_TRUE(camera->monitor().inUseListener());
}

} // namespace
} // namespace orvane

// The demand policy as the receiver runs it over the real camera system, with a scripted device
// interface where the provider's failures cannot be produced for real.

#include "camera/fake_camdev.h"
#include "host/camera/host_camera_system.h"
#include "support/fake_camera.h"
#include "support/receiver_fixture.h"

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
    EXPECT_EQ(connection->sent(), (Bytes{0, 0, 0, 2, 3, 1})) << "meeting, once";
    EXPECT_EQ(listenedObjects(), (std::vector<camdev::ObjectID>{11, 11})) << "on the source stream";
    EXPECT_TRUE(camdev->removedFrom.empty());
}

TEST_F(DemandOverCamdev, MissingDeviceIsNotInUseDropsTheWriterAndRegistersNothing) {
    connect();
    onQueue([&] {
        q().sink = std::make_shared<test::RecordingSink>();
        q().lastSinkTry = 7;
        q().dashboardVisible = true;
    });
    EXPECT_FALSE(refresh());
    EXPECT_EQ(connection->sent(), (Bytes{0, 0, 0, 2, 3, 2})) << "preview";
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
    EXPECT_EQ(connection->sent(), (Bytes{0, 0, 0, 2, 3, 1}));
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
    EXPECT_EQ(connection->sent(), (Bytes{0, 0, 0, 2, 3, 1})) << "meeting";
}

TEST_F(DemandOverCamdev, NoIPadStillReadsWatchesAndDropsTheWriter) {
    camdev->addCamera(10, kUID, {11, 12}, "0");
    onQueue([&] { q().sink = std::make_shared<test::RecordingSink>(); });
    EXPECT_FALSE(refresh());
    EXPECT_EQ(fromQueue([&] { return q().sink; }), nullptr);
    EXPECT_EQ(fromQueue([&] { return q().demand; }), std::nullopt);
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

    connection->clearSent();
    camdev->objects[21][camdev::fourCC("pxlm")].text = "1";
    camdev->fire();
    queue->drain();
    EXPECT_EQ(connection->sent(), (Bytes{0, 0, 0, 2, 3, 1})) << "the listener's refresh sends meeting";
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

// Why an output of the camera is unavailable, as the host reads it from the source stream's
// outputs property ("pxou") at the meter step and from its change notices, over the real camera
// system with a scripted device interface.

#include "camera/fake_camdev.h"
#include "host/camera/host_camera_system.h"
#include "support/receiver_fixture.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

constexpr const char* kUID = "7E42B9D0-3A6C-4F15-8B27-C90D1E5F6A01";
const std::string kNoDevices = "V4L2: not available: no virtual video devices in /dev";

class OutputProblems : public test::ReceiverFixture {
protected:
    void SetUp() override { makeReceiver(camera); }

    void tick() {
        onQueue([&] { receiver->meterTick(); });
    }
    void setText(camdev::ObjectID stream, std::optional<std::string> text) {
        camdev->objects[stream][camdev::fourCC("pxou")].text = std::move(text);
    }
    // Read as the dashboard does: on the main thread.
    std::string shown() const {
        std::string text;
        main->run([&] { text = receiver->model()->cameraOutputProblems.get(); });
        return text;
    }

    std::shared_ptr<test::FakeCamdev> camdev = std::make_shared<test::FakeCamdev>();
    std::shared_ptr<camera::HostCameraSystem> camera = std::make_shared<camera::HostCameraSystem>(camdev);
};

TEST_F(OutputProblems, TheMeterCopiesTheTextOfTheSourceStream) {
    camdev->addCamera(10, kUID, {11, 12});
    tick();
    EXPECT_EQ(shown(), "") << "an extension that does not publish it has nothing to report";

    const std::string both = kNoDevices + "\nPipeWire: not available: no PipeWire daemon";
    setText(12, "on the sink stream: never read");
    setText(11, both);
    tick();
    EXPECT_EQ(shown(), both);

    setText(11, "");
    tick();
    EXPECT_EQ(shown(), "") << "every output runs again";
}

TEST_F(OutputProblems, AChangeNoticeUpdatesTheFieldBeforeTheNextMeterStep) {
    camdev->addCamera(10, kUID, {11, 12});
    setText(11, "");
    tick();
    ASSERT_TRUE(camera->monitor().outputsListener());
    EXPECT_EQ(camera->monitor().outputsListener()->stream, 11u);
    EXPECT_EQ(camdev->listeners.size(), 2u) << "running and outputs, one each";

    setText(11, kNoDevices);
    camdev->fire();
    queue->drain();
    main->drain();
    EXPECT_EQ(shown(), kNoDevices);

    tick();
    EXPECT_EQ(camdev->listeners.size(), 2u) << "a meter step keeps the same listeners";
}

TEST_F(OutputProblems, FollowsAReinstalledExtensionAndClearsWhenTheCameraIsGone) {
    camdev->addCamera(10, kUID, {11, 12});
    setText(11, kNoDevices);
    tick();
    EXPECT_EQ(shown(), kNoDevices);

    camdev->removeAll();
    camdev->addCamera(20, kUID, {21, 22});
    setText(21, "PipeWire: not available: no PipeWire daemon");
    tick(); // the old stream cannot be read: the cache goes
    tick();
    EXPECT_EQ(shown(), "PipeWire: not available: no PipeWire daemon");
    ASSERT_TRUE(camera->monitor().outputsListener());
    EXPECT_EQ(camera->monitor().outputsListener()->stream, 21u);

    camdev->removeAll();
    tick();
    tick();
    EXPECT_EQ(shown(), "");
    EXPECT_FALSE(camera->monitor().outputsListener());
}

} // namespace
} // namespace orvane

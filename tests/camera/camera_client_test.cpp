// The camera client runs every camera call on its own thread: a camera system that hangs never
// holds up the queue that asks, asks fold into one, and writers are opened and dropped there.

#include "camera/fake_camdev.h"
#include "host/camera/camera_client.h"
#include "host/camera/host_camera_system.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/dispatch/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;
constexpr const char* kUID = camdev::camera::kDeviceUID;

// A gate the camera thread waits at, as a stopped camera process would keep it waiting.
class Gate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    bool waitForSomeoneWaiting() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

class FakeSink final : public camera::PictureSink {
public:
    explicit FakeSink(std::shared_ptr<dispatch::Executor> cameraQueue, std::atomic<int>& droppedOnCamera)
        : cameraQueue_(std::move(cameraQueue)),
          droppedOnCamera_(droppedOnCamera) {}
    ~FakeSink() override {
        if (cameraQueue_->isCurrent()) {
            ++droppedOnCamera_;
        }
    }
    camdev::Status write(const surface::SurfaceRef&) override { return camdev::kStatusOK; }

private:
    std::shared_ptr<dispatch::Executor> cameraQueue_;
    std::atomic<int>& droppedOnCamera_;
};

class GatedCamera final : public camera::CameraSystem {
public:
    explicit GatedCamera(std::shared_ptr<dispatch::Executor> cameraQueue) : cameraQueue_(std::move(cameraQueue)) {}

    Result<std::shared_ptr<camera::PictureSink>> makeSinkWriter(const std::string&) override {
        ++opens;
        gate.pass();
        if (failOpen) {
            return Failure{"カメラ一覧に無い（0台中）"};
        }
        return std::shared_ptr<camera::PictureSink>(std::make_shared<FakeSink>(cameraQueue_, droppedOnCamera));
    }
    std::optional<std::string> deviceName(const std::string&) override { return name; }
    std::optional<bool> readCameraInUse(const std::string&) override {
        ++reads;
        gate.pass();
        return inUse.load();
    }
    void watchCameraInUse(std::shared_ptr<dispatch::Executor>, std::function<void()> handler) override {
        std::lock_guard lock(mutex);
        listener = std::move(handler);
    }
    // Runs the in-use listener where the camera system would: on the queue it was given.
    void fire() {
        std::lock_guard lock(mutex);
        cameraQueue_->post(listener);
    }

    Gate gate;
    std::atomic<int> reads{0};
    std::atomic<int> opens{0};
    std::atomic<int> droppedOnCamera{0};
    std::atomic<bool> inUse{false};
    std::atomic<bool> failOpen{false};
    std::optional<std::string> name = "Orvane (iPad)";
    std::mutex mutex;
    std::function<void()> listener;

private:
    std::shared_ptr<dispatch::Executor> cameraQueue_;
};

class CameraClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        client =
            camera::CameraClient::create(camera, kUID, cameraQueue, reply,
                                         [this](const camera::CameraClient::Reading& r) { readings.push_back(r); });
    }
    void TearDown() override {
        camera->gate.open();
        reply->run([&] { client->stop(); });
    }

    // Pumps the asking queue until `done` holds, as its own thread would.
    template <typename Predicate>
    bool pumpUntil(Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            reply->drain();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::shared_ptr<dispatch::SerialQueue> cameraQueue = std::make_shared<dispatch::SerialQueue>("pellix.camera");
    std::shared_ptr<dispatch::ManualExecutor> reply = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<GatedCamera> camera = std::make_shared<GatedCamera>(cameraQueue);
    std::shared_ptr<camera::CameraClient> client;
    std::vector<camera::CameraClient::Reading> readings;
};

TEST_F(CameraClientTest, AHangingCameraNeverHoldsTheAskerAndAsksFoldIntoOneMoreRead) {
    camera->gate.close();
    reply->run([&] { client->refresh(); });
    ASSERT_TRUE(camera->gate.waitForSomeoneWaiting());
    // The asker goes on while the camera thread waits; its asks do not pile up.
    for (int i = 0; i < 50; ++i) {
        reply->run([&] { client->refresh(); });
    }
    camera->inUse = true;
    camera->gate.open();
    ASSERT_TRUE(pumpUntil([&] { return !readings.empty() && readings.back().inUse == true; }));
    reply->drain();
    EXPECT_TRUE(pumpUntil([&] { return camera->reads.load() == 2; }));
    reply->drain();
    EXPECT_EQ(camera->reads.load(), 2) << "the first read and one for all the asks made meanwhile";
    reply->run([&] {
        EXPECT_EQ(client->reading().inUse, true);
        EXPECT_EQ(client->reading().name, "Orvane (iPad)");
    });
}

TEST_F(CameraClientTest, ReadingsAreDeliveredOnlyWhenTheyChangeAndListenersReadAtOnce) {
    reply->run([&] { client->refresh(); });
    ASSERT_TRUE(pumpUntil([&] { return readings.size() == 1; })) << "the name is new";
    reply->run([&] { client->refresh(); });
    ASSERT_TRUE(pumpUntil([&] { return camera->reads.load() == 2; }));
    reply->drain();
    std::this_thread::sleep_for(20ms);
    reply->drain();
    EXPECT_EQ(readings.size(), 1u) << "an unchanged reading is not told again";

    camera->inUse = true;
    camera->fire();
    ASSERT_TRUE(pumpUntil([&] { return readings.size() == 2; }));
    EXPECT_EQ(readings.back().inUse, true);
}

TEST_F(CameraClientTest, WritersOpenOnceAtATimeAndAreDroppedOnTheCameraThread) {
    camera->gate.close();
    std::vector<std::shared_ptr<camera::PictureSink>> writers;
    const auto keep = [&](std::shared_ptr<camera::PictureSink> writer, std::string) { writers.push_back(writer); };
    reply->run([&] { client->openSinkWriter(keep); });
    ASSERT_TRUE(camera->gate.waitForSomeoneWaiting());
    reply->run([&] { client->openSinkWriter(keep); });
    camera->gate.open();
    ASSERT_TRUE(pumpUntil([&] { return writers.size() == 1; }));
    EXPECT_EQ(camera->opens.load(), 1);
    ASSERT_NE(writers.front(), nullptr);

    client->release(std::move(writers.front()));
    writers.clear();
    EXPECT_TRUE(pumpUntil([&] { return camera->droppedOnCamera.load() == 1; }));

    camera->failOpen = true;
    std::string failure;
    bool answered = false;
    reply->run([&] {
        client->openSinkWriter([&](std::shared_ptr<camera::PictureSink> writer, std::string why) {
            answered = writer == nullptr;
            failure = std::move(why);
        });
    });
    ASSERT_TRUE(pumpUntil([&] { return answered; }));
    EXPECT_EQ(failure, "カメラ一覧に無い（0台中）");
}

TEST_F(CameraClientTest, AfterStopNothingIsDeliveredAndALateWriterIsDroppedOnTheCameraThread) {
    camera->gate.close();
    bool delivered = false;
    reply->run([&] {
        client->refresh();
        client->openSinkWriter([&](std::shared_ptr<camera::PictureSink>, std::string) { delivered = true; });
    });
    ASSERT_TRUE(camera->gate.waitForSomeoneWaiting());
    reply->run([&] { client->stop(); });
    camera->gate.open();
    EXPECT_TRUE(pumpUntil([&] { return camera->droppedOnCamera.load() == 1; }));
    reply->drain();
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(readings.empty());
}

// The real camera seam reads the device's name once per published device.
TEST(HostCameraSystemName, IsReadAgainOnlyWhenTheDeviceIsPublishedAnew) {
    auto camdev = std::make_shared<test::FakeCamdev>();
    camdev->addCamera(10, kUID, {11, 12});
    camera::HostCameraSystem system(camdev);
    ASSERT_EQ(system.readCameraInUse(kUID), false);
    EXPECT_EQ(system.deviceName(kUID), "Orvane (iPad)");
    camdev->objects[10][camdev::fourCC("lnam")].text = "renamed";
    EXPECT_EQ(system.deviceName(kUID), "Orvane (iPad)") << "same device: no new read";

    camdev->removeAll();
    EXPECT_EQ(system.readCameraInUse(kUID), std::nullopt) << "its stream is gone";
    EXPECT_EQ(system.readCameraInUse(kUID), false) << "no device";
    EXPECT_EQ(system.deviceName(kUID), std::nullopt);
    camdev->addCamera(20, kUID, {21, 22});
    camdev->objects[20][camdev::fourCC("lnam")].text = "Orvane (iPad) 2";
    ASSERT_EQ(system.readCameraInUse(kUID), false);
    EXPECT_EQ(system.deviceName(kUID), "Orvane (iPad) 2");
}

} // namespace
} // namespace orvane

#include "camera/fake_camdev.h"
#include "host/camera/host_camera_system.h"
#include "host/camera/sink_writer.h"
#include "platform/surface/surface.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orvane::camera {
namespace {

constexpr const char* kUID = camdev::camera::kDeviceUID;

TEST(CameraLookup, FourCCFoldsTheBytes) {
    EXPECT_EQ(camdev::fourCC("glob"), 0x676C6F62u);
    EXPECT_EQ(camdev::fourCC("dev#"), 0x64657623u);
    EXPECT_EQ(camdev::fourCC("uid "), 0x75696420u);
    EXPECT_EQ(camdev::fourCC("stm#"), 0x73746D23u);
    EXPECT_EQ(camdev::fourCC("lnam"), 0x6C6E616Du);
    EXPECT_EQ(camdev::camera::kRunningProperty, 0x70786C6Du);
    // Only the low 32 bits stay.
    EXPECT_EQ(camdev::fourCC("xglob"), 0x676C6F62u);
}

TEST(CameraLookup, ASixByteListHoldsOneIdentifierAndReadsNoMoreThanFourBytes) {
    test::FakeCamdev camdev;
    auto& list = camdev.objects[camdev::kSystemObject][camdev::fourCC("dev#")];
    list.list = {7, 8};
    list.reportedSize = 6;
    EXPECT_EQ(camdev::objectList(camdev, camdev::kSystemObject, camdev::fourCC("dev#")), (std::vector<ObjectID>{7}));
    EXPECT_EQ(camdev.dataSizesAsked, (std::vector<std::uint32_t>{4}));
}

TEST(CameraLookup, UnreadableListsAreEmptyAndTextsAreReleased) {
    test::FakeCamdev camdev;
    camdev.objects[5][camdev::fourCC("stm#")].status = camdev::kStatusBadObject;
    EXPECT_TRUE(camdev::objectList(camdev, 5, camdev::fourCC("stm#")).empty());
    EXPECT_TRUE(camdev::objectList(camdev, 6, camdev::fourCC("stm#")).empty());
    camdev.objects[5][camdev::fourCC("lnam")].text = "Orvane (iPad)";
    EXPECT_EQ(camdev::readStringProperty(camdev, 5, camdev::fourCC("lnam")), "Orvane (iPad)");
    EXPECT_EQ(camdev::readStringProperty(camdev, 6, camdev::fourCC("lnam")), std::nullopt);
    EXPECT_EQ(camdev.textsAlive(), 0u);
}

TEST(CameraLookup, FindDeviceTakesTheFirstMatchAndCountsEveryDevice) {
    test::FakeCamdev camdev;
    camdev.addCamera(10, "OTHER", {11, 12});
    camdev.objects[camdev::kSystemObject][camdev::fourCC("dev#")].list.push_back(20); // identifier unreadable
    camdev.addCamera(30, kUID, {31, 32});
    camdev.addCamera(40, kUID, {41, 42});
    const auto found = camdev::findDevice(camdev, kUID);
    EXPECT_EQ(found.device, 30u);
    EXPECT_EQ(found.deviceCount, 4u);
    EXPECT_EQ(camdev::deviceName(camdev, kUID), "Orvane (iPad)");
    EXPECT_EQ(camdev::deviceName(camdev, "MISSING"), std::nullopt);
}

struct CreationCase {
    const char* name;
    std::function<void(test::FakeCamdev&)> setUp;
    const char* failure; // nullptr: success
};

TEST(SinkWriter, CreationFailsWithTheReason) {
    const CreationCase cases[] =
        {
            {"no device at all", [](test::FakeCamdev&) {}, "カメラ一覧に無い（0台中）"},
            {"two devices, neither ours",
             [](test::FakeCamdev& c) {
        c.addCamera(10, "A", {11, 12});
        c.objects[camdev::kSystemObject][camdev::fourCC("dev#")].list.push_back(20);
             },
             "カメラ一覧に無い（2台中）"},
            {"one stream", [](test::FakeCamdev& c) { c.addCamera(10, kUID, {11}); }, "ストリームが1本"},
            {"no stream", [](test::FakeCamdev& c) { c.addCamera(10, kUID, {}); }, "ストリームが0本"},
            {"queue status",
             [](test::FakeCamdev& c) {
        c.addCamera(10, kUID, {11, 12});
        c.queueStatus = -5;
             },
             "キューを取れない（-5）"},
                       {"status 0 without a queue",
                        [](test::FakeCamdev& c) {
        c.addCamera(10, kUID, {11, 12});
        c.queueMissing = true;
                        },
                        "キューを取れない（0）"},
        {"no stream carries the sink's identifier",
         [](test::FakeCamdev& c) {
        c.addCamera(10, kUID, {11, 12, 13});
        c.objects[12][camdev::fourCC("uid ")].text = "SOMETHING ELSE";
         },
         "書き込み先のストリームが無い（3本中）"},
        {"start refused",
         [](test::FakeCamdev& c) {
        c.addCamera(10, kUID, {11, 12});
        c.startStatus = -3;
         },
         "開始できない（-3）"},
        };
    for (const auto& c : cases) {
        auto camdev = std::make_shared<test::FakeCamdev>();
        c.setUp(*camdev);
        const auto made = SinkWriter::create(camdev, kUID);
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.failure(), c.failure) << c.name;
        EXPECT_TRUE(camdev->stops.empty()) << c.name << ": a failed creation stops nothing";
        EXPECT_EQ(camdev->queue.use_count(), 1) << c.name << ": a failed creation keeps no queue";
    }
}

TEST(SinkWriter, StartsTheSinkStreamAndStopsWhenDropped) {
    auto camdev = std::make_shared<test::FakeCamdev>();
    EXPECT_FALSE(SinkWriter::create(camdev, kUID));
    camdev->addCamera(10, kUID, {11, 12, 13});
    auto made = SinkWriter::create(camdev, kUID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    EXPECT_EQ(camdev->starts, (std::vector<std::pair<ObjectID, ObjectID>>{{10, 12}}));
    EXPECT_TRUE(camdev->stops.empty());
    writer.reset();
    EXPECT_EQ(camdev->stops, (std::vector<std::pair<ObjectID, ObjectID>>{{10, 12}}));
    EXPECT_EQ(camdev->queue.use_count(), 1);
}

// The sink is the stream with the sink's identifier, wherever the device lists it; a stream
// whose identifier cannot be read is passed over.
TEST(SinkWriter, TheSinkIsFoundByItsIdentifierNotByItsPlace) {
    auto camdev = std::make_shared<test::FakeCamdev>();
    camdev->addCamera(10, kUID, {11, 12, 13, 14});
    camdev->objects[12][camdev::fourCC("uid ")].text = "OTHER";
    camdev->objects[14][camdev::fourCC("uid ")].text = camdev::camera::kSinkStreamUID;
    auto made = SinkWriter::create(camdev, kUID);
    ASSERT_TRUE(made) << made.failure();
    EXPECT_EQ(made.value()->stream(), 14u);
    EXPECT_EQ(made.value()->cameraDevice(), 10u);
    EXPECT_EQ(camdev->starts, (std::vector<std::pair<ObjectID, ObjectID>>{{10, 14}}));
    EXPECT_EQ(camdev->textsAlive(), 0u);
}

// A camera process that ended leaves its queue behind; what the queue answers then says so, and
// the writer takes nothing more, whatever comes after. A full queue is no such answer.
TEST(SinkWriter, AQueueWhoseCameraIsGoneEndsTheWriterForGood) {
    const struct {
        camdev::Status status;
        bool lost;
    } cases[] = {{camdev::kStatusOK, false}, {camdev::kStatusBadObject, true}, {camdev::kStatusNoProvider, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto camdev = std::make_shared<test::FakeCamdev>();
        camdev->addCamera(10, kUID, {11, 12});
        auto made = SinkWriter::create(camdev, kUID);
        ASSERT_TRUE(made) << made.failure();
        auto writer = std::move(made).value();
        camdev->queue->capacityValue = 64;
        std::shared_ptr<surface::Surface> picture = surface::Surface::create();
        ASSERT_TRUE(picture);

        EXPECT_EQ(writer->write(picture), camdev::kStatusOK) << "a working queue";
        camdev->queue->enqueueStatus = c.status;
        EXPECT_EQ(writer->write(picture), c.status);
        camdev->queue->enqueueStatus = camdev::kStatusOK; // whatever the queue says later
        EXPECT_EQ(writer->write(picture), c.status);
        EXPECT_EQ(camdev->queue->enqueueCalls, c.lost ? 2 : 3) << "a lost writer asks the queue nothing more";
        EXPECT_EQ(picture->externalUses(), static_cast<int>(camdev->queue->samples.size()))
            << "a refused picture is not held for the camera";
    }
    // A full queue drops the picture; the writer goes on.
    auto camdev = std::make_shared<test::FakeCamdev>();
    camdev->addCamera(10, kUID, {11, 12});
    auto writer = SinkWriter::create(camdev, kUID).value();
    camdev->queue->entries = camdev->queue->capacityValue;
    EXPECT_EQ(writer->write(surface::Surface::create()), camdev::kStatusOK);
    EXPECT_EQ(camdev->queue->enqueueCalls, 0);
}

TEST(SinkWriter, WrapsTheSurfaceAndDropsTheNewestWhenTheQueueIsFull) {
    auto camdev = std::make_shared<test::FakeCamdev>();
    camdev->addCamera(10, kUID, {11, 12});
    HostCameraSystem system(camdev);
    auto made = system.makeSinkWriter(kUID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    std::shared_ptr<surface::Surface> first = surface::Surface::create();
    std::shared_ptr<surface::Surface> second = surface::Surface::create();
    ASSERT_TRUE(first && second);

    writer->write(first);
    ASSERT_EQ(camdev->queue->samples.size(), 1u);
    const auto& sample = camdev->queue->samples.front();
    EXPECT_EQ(sample.imageBuffer->fd(), first->fd()) << "the surface itself, not a copy";
    EXPECT_EQ(sample.format, (camdev::VideoFormatDescription{camdev::kPixelFormatI420, 1280, 720}));
    EXPECT_TRUE(sample.timing.presentationTimeStamp.valid());
    EXPECT_FALSE(sample.timing.duration.valid());
    EXPECT_FALSE(sample.timing.decodeTimeStamp.valid());
    EXPECT_EQ(first->externalUses(), 1) << "held for the provider until it lets go";

    camdev->queue->entries = 2; // count == capacity
    writer->write(second);
    EXPECT_EQ(camdev->queue->samples.size(), 1u) << "the newest picture is dropped";
    EXPECT_EQ(second->externalUses(), 0);

    camdev->queue->entries = 1; // the extension took one
    writer->write(second);
    EXPECT_EQ(camdev->queue->samples.size(), 2u);

    camdev->queue->samples.clear();
    EXPECT_EQ(first->externalUses(), 0) << "released with the last sample buffer";
}

// A writer on a camera whose queue never fills, so that only the camera's holds limit it.
std::shared_ptr<SinkWriter> roomyWriter(const std::shared_ptr<test::FakeCamdev>& camdev) {
    camdev->addCamera(10, kUID, {11, 12});
    camdev->queue->capacityValue = 64;
    auto made = SinkWriter::create(camdev, kUID);
    EXPECT_TRUE(made) << made.failure();
    return made ? std::move(made).value() : nullptr;
}

// A camera process that takes pictures but never lets them go (stopped, stuck) keeps only its
// share of the decoder's surfaces; once it releases one, it gets pictures again.
TEST(SinkWriter, ACameraThatHoldsItsShareGetsNoMoreUntilItReleasesOne) {
    auto camdev = std::make_shared<test::FakeCamdev>();
    auto writer = roomyWriter(camdev);
    ASSERT_NE(writer, nullptr);
    surface::SurfacePool pool;
    std::vector<surface::SurfaceRef> written;
    for (int i = 0; i < 8; ++i) {
        auto picture = pool.acquire();
        ASSERT_NE(picture, nullptr) << "picture " << i << ": the pool ran dry";
        writer->write(picture);
        written.push_back(picture);
        // The decoder lets go of what it wrote; only the camera's holds remain.
        written.clear();
    }
    EXPECT_EQ(camdev->queue->samples.size(), std::size_t(SinkWriter::kMaxHeldSurfaces));
    EXPECT_NE(pool.acquire(), nullptr) << "a surface is left for the decoder and the preview";

    camdev->queue->samples.erase(camdev->queue->samples.begin()); // the camera releases one
    auto next = pool.acquire();
    ASSERT_NE(next, nullptr);
    writer->write(next);
    EXPECT_EQ(camdev->queue->samples.size(), std::size_t(SinkWriter::kMaxHeldSurfaces));
    EXPECT_EQ(camdev->queue->samples.back().imageBuffer->fd(), next->fd()) << "the newest went in";
}

// Memory the camera process lends as the camera would: a sealed memfd. `size` and `seal` make the
// broken kinds.
io::UniqueFd lentMemory(std::size_t size = surface::kByteSize, bool seal = true) {
    io::UniqueFd fd(::memfd_create("lent", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    if (seal) {
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    }
    return fd;
}

camdev::LendNotice lend(std::uint64_t key, io::UniqueFd memory,
                        camdev::PictureGeometry geometry = {1280, 720, 1280, camdev::kPixelFormatI420}) {
    return camdev::LendNotice{key, std::move(memory), geometry};
}

// The decoder writes into what the camera process lent: only memory shaped like a surface, only
// while the camera holds no picture of ours in it, and no longer once it is withdrawn.
TEST(SinkWriter, LendsTheCamerasMemoryOnlyWhileTheCameraDoesNotReadIt) {
    auto camdev = std::make_shared<test::FakeCamdev>();
    auto writer = roomyWriter(camdev);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->lentSurface(), nullptr) << "nothing lent yet";

    auto good = lentMemory();
    const int goodFd = ::dup(good.get());
    camdev->queue->notices.push_back(lend(1, std::move(good)));
    camdev->queue->notices.push_back(lend(2, lentMemory(), {640, 480, 640, camdev::kPixelFormatI420}));
    // Memory of the size of a surface, but for the RGB a consumer asked for: never decoded into.
    camdev->queue->notices.push_back(lend(5, lentMemory(), {1280, 270, 5120, camdev::kPixelFormatBGRA}));
    camdev->queue->notices.push_back(lend(3, lentMemory(surface::kByteSize * 2)));
    camdev->queue->notices.push_back(lend(4, lentMemory(surface::kByteSize, false)));

    auto surface = writer->lentSurface();
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(writer->lentSurface(), nullptr) << "only the well-formed memory is used, and only once at a time";
    // The same memory as the camera's: what we write, it reads.
    surface->writablePixels()[100] = 0xAB;
    const auto* seen =
        static_cast<const std::uint8_t*>(::mmap(nullptr, surface::kByteSize, PROT_READ, MAP_SHARED, goodFd, 0));
    ASSERT_NE(seen, MAP_FAILED);
    EXPECT_EQ(seen[100], 0xAB);
    ::munmap(const_cast<std::uint8_t*>(seen), surface::kByteSize);
    ::close(goodFd);

    writer->write(surface);
    surface.reset();
    EXPECT_EQ(writer->lentSurface(), nullptr) << "lent again while the camera holds the picture in it";
    camdev->queue->samples.clear(); // the camera released it
    surface = writer->lentSurface();
    EXPECT_NE(surface, nullptr) << "free again once released";

    camdev->queue->notices.push_back(camdev::LendNotice{1, {}, {}});
    surface.reset();
    EXPECT_EQ(writer->lentSurface(), nullptr) << "withdrawn memory is not written into again";
}

} // namespace
} // namespace orvane::camera

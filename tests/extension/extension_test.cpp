// The extension's provider, device and streams in this process, served over the real camera
// device interface to real clients. Its queues are hand-pumped and its clock is theirs, so every
// pump tick happens when the test says.

#include "extension/output_bridge.h"
#include "extension/outputs/frame_output.h"
#include "extension/provider_source.h"
#include "host/camera/host_camera_system.h"
#include "platform/camdev/system.h"
#include "platform/io/unique_fd.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/surface/surface.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::extension {
namespace {

using camdev::ObjectID;
using namespace std::chrono_literals;

ino_t inodeOf(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return info.st_ino;
}

// Black in the camera's I420: limited-range luma 16, then neutral chroma.
bool allBlack(const std::uint8_t* data, std::size_t size) {
    const std::size_t luma = size * 2 / 3;
    return std::all_of(data, data + luma, [](std::uint8_t b) { return b == 16; }) &&
           std::all_of(data + luma, data + size, [](std::uint8_t b) { return b == 128; });
}

struct Received {
    ino_t inode = 0;
    std::uint64_t hostTime = 0;
    bool black = false;
};

// One client process's view: a System with the source stream's pictures recorded.
struct Client {
    explicit Client(const std::string& dir) : system(std::make_shared<camdev::System>(dir)) {
        const auto devices = system->readList(camdev::kSystemObject, camdev::selector::devices);
        if (!devices.empty()) {
            device = devices.front();
            streams = system->readList(device, camdev::selector::streams);
        }
    }
    // Handler runs already queued happen before whatever the test does next.
    ~Client() {
        if (!streams.empty()) {
            system->setSampleHandler(streams.front(), nullptr, {});
        }
        std::promise<void> drained;
        queue->post([&drained] { drained.set_value(); });
        drained.get_future().wait();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    camdev::Status startSource() {
        // The log is shared with the handler: a sample taken in just before the client ends may
        // still be delivered after it.
        system->setSampleHandler(streams.at(0), queue, [log = log](camdev::ReceivedSample sample) {
            Received r{inodeOf(sample.picture->fd()), sample.hostTimeInNanoseconds,
                       allBlack(sample.picture->data(), sample.picture->dataSize())};
            std::lock_guard lock(log->mutex);
            log->received.push_back(r);
        });
        return system->startStream(device, streams.at(0));
    }
    std::size_t count() {
        std::lock_guard lock(log->mutex);
        return log->received.size();
    }
    Received at(std::size_t i) {
        std::lock_guard lock(log->mutex);
        return log->received.at(i);
    }

    struct Log {
        std::mutex mutex;
        std::vector<Received> received;
    };
    // Destroyed last, so its thread is joined here.
    std::shared_ptr<dispatch::SerialQueue> queue = std::make_shared<dispatch::SerialQueue>("test.client");
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<camdev::System> system;
    ObjectID device = 0;
    std::vector<ObjectID> streams;
};

class ExtensionInProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::usePrivateHome(); }

    void SetUp() override {
        dir = test::makeTempDir("orvane-camdev-") / "camdev";
        Environment environment;
        environment.q = q;
        environment.announcements = announcements;
        environment.hostClock = [q = q.get()] { return camdev::Time{q->now().count() + 1'000'000'000, 1'000'000'000}; };
        environment.fatalError = [](const std::string& message) { FAIL() << message; };
        providerSource = std::make_unique<ProviderSource>(environment);
        const auto started = providerSource->provider->startService(kProviderName, dir);
        ASSERT_TRUE(started) << started.failure().description;
        device = providerSource->deviceSource.get();
    }
    // The provider source settles its queues on the way out; run as if on both of them, it does
    // that at once instead of waiting for a pump that would never come.
    void TearDown() override {
        providerSource->provider->stopService();
        q->drain();
        announcements->drain();
        q->run([&] { announcements->run([&] { providerSource.reset(); }); });
    }

    // Pumps both extension queues until `done` holds (the provider and the clients answer on
    // their own threads meanwhile).
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            q->drain();
            announcements->drain();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    template <class T>
    T onQ(const std::function<T()>& read) {
        T value{};
        q->run([&] { value = read(); });
        return value;
    }

    std::shared_ptr<dispatch::ManualExecutor> q = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::ManualExecutor> announcements = std::make_shared<dispatch::ManualExecutor>();
    std::string dir;
    std::unique_ptr<ProviderSource> providerSource;
    DeviceSource* device = nullptr;
};

int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Out of descriptors, the client cannot list the camera folder; that must not cost a socket on
// each side for every device lookup made meanwhile.
// A provider that is stopped (SIGSTOP, swapping) accepts nothing, and once the kernel's queue of
// connections for it is full a blocking connect would wait for it. A second instance must see it
// as live, at once, and leave its socket in place.
TEST_F(ExtensionInProcess, AProviderWithAFullConnectionQueueIsLiveAndKeepsItsSocket) {
    const std::filesystem::path path = dir + "/stuck.sock";
    io::UniqueFd stuck(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stuck.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(stuck.get(), 0), 0);
    std::vector<io::UniqueFd> queued;
    for (int i = 0; i < 64; ++i) {
        io::UniqueFd client(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(client));
    }

    Environment environment;
    environment.q = q;
    environment.announcements = announcements;
    environment.fatalError = [](const std::string& message) { FAIL() << message; };
    auto second = std::make_unique<ProviderSource>(environment);
    auto started = std::async(std::launch::async, [&] { return second->provider->startService("stuck", dir); });
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "the probe waited for a stuck provider";
    const auto result = started.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure().description, "another provider already serves stuck");
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << "its socket is still there";
    q->run([&] { announcements->run([&] { second.reset(); }); });
}

TEST_F(ExtensionInProcess, AFailedListingOfTheCameraFolderKeepsTheConnectionAndLeaksNothing) {
    camdev::System system(dir);
    ASSERT_EQ(system.readList(camdev::kSystemObject, camdev::selector::devices).size(), 1u);
    const int before = openDescriptors();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1); // no new descriptor can be opened
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int i = 0; i < 5; ++i) {
        system.readList(camdev::kSystemObject, camdev::selector::devices);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(system.readList(camdev::kSystemObject, camdev::selector::devices).size(), 1u);
    EXPECT_EQ(openDescriptors(), before);
}

// Why the outputs apps open are unavailable is a text on the source stream, announced on change.
TEST_F(ExtensionInProcess, OutputProblemsArePublishedOnTheSourceStream) {
    camdev::System system(dir);
    const auto devices = system.readList(camdev::kSystemObject, camdev::selector::devices);
    ASSERT_EQ(devices.size(), 1u);
    const auto source = system.readList(devices[0], camdev::selector::streams).at(0);
    // The answer comes from q, which this thread pumps meanwhile. An empty text reads as none.
    const auto read = [&] {
        auto answer = std::async(std::launch::async, [&] { return system.readText(source, camdev::fourCC("pxou")); });
        pumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; });
        return answer.get().value_or("");
    };
    EXPECT_EQ(read(), "") << "nothing reported yet";

    auto listenerQueue = std::make_shared<dispatch::SerialQueue>("test.listener");
    std::atomic<int> notices{0};
    camdev::ListenerID id = 0;
    ASSERT_EQ(system.addPropertyListener(
                  source, {camdev::fourCC("pxou")}, listenerQueue, [&] { ++notices; }, id),
              0);
    const std::string text = "V4L2: /dev に仮想ビデオデバイス（v4l2loopback）がありません";
    q->run([&] { device->setOutputProblems(text); });
    ASSERT_TRUE(pumpUntil([&] { return notices > 0; }));
    EXPECT_EQ(read(), text);
    q->run([&] { device->setOutputProblems(text); });
    q->run([&] { device->setOutputProblems(""); });
    ASSERT_TRUE(pumpUntil([&] { return read() == ""; }));
    EXPECT_TRUE(pumpUntil([&] { return notices == 2; })) << "an unchanged text is not announced again";
    system.removePropertyListener(source, {camdev::fourCC("pxou")}, id);
}

TEST_F(ExtensionInProcess, PublishesTheDeviceWithSourceThenSinkAndTheOneFormat) {
    camdev::System system(dir);
    const auto devices = system.readList(camdev::kSystemObject, camdev::selector::devices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(system.readText(devices[0], camdev::selector::uid), kDeviceID);
    EXPECT_EQ(system.readText(devices[0], camdev::selector::name), "Orvane (iPad)");
    EXPECT_EQ(system.readText(devices[0], camdev::selector::model), "Orvane");
    const auto streams = system.readList(devices[0], camdev::selector::streams);
    ASSERT_EQ(streams.size(), 2u);
    const struct {
        const char* name;
        const char* id;
        std::uint32_t direction;
    } expected[] = {{"Orvane.Video", kSourceStreamID, 0}, {"Orvane.Sink", kSinkStreamID, 1}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(system.readText(streams[i], camdev::selector::name), expected[i].name);
        EXPECT_EQ(system.readText(streams[i], camdev::selector::uid), expected[i].id);
        std::uint32_t direction = 9, used = 0;
        ASSERT_EQ(system.getPropertyData(streams[i], {camdev::selector::direction}, 4, used, &direction), 0);
        EXPECT_EQ(direction, expected[i].direction);
        std::uint32_t format[6] = {};
        ASSERT_EQ(system.getPropertyData(streams[i], {camdev::selector::format}, sizeof(format), used, format), 0);
        EXPECT_EQ(std::vector<std::uint32_t>(format, format + 6),
                  (std::vector<std::uint32_t>{0x49343230, 1280, 720, 1, 30, 1}))
            << "I420 1280x720, 1/30 s, one format";
    }
    EXPECT_EQ(device->source->formats().size(), 1u);
    EXPECT_EQ(device->source->formats()[0].formatDescription, device->sink->formats()[0].formatDescription);
    EXPECT_TRUE(device->source->formats()[0].validFrameDurations.empty());
}

TEST_F(ExtensionInProcess, BlackFrameIsBlackEverywhereIncludingRowPadding) {
    const auto& black = dynamic_cast<const camdev::Picture&>(*device->pictures.black());
    EXPECT_EQ(black.geometry(), (camdev::PictureGeometry{1280, 720, 1280, camdev::kPixelFormatI420}));
    EXPECT_EQ(black.dataSize(), black.geometry().byteSize());
    EXPECT_TRUE(allBlack(black.data(), black.dataSize()));
    // A padded picture gets black in its padding too.
    auto padded = camdev::Picture::create({4, 2, 20, camdev::kPixelFormatI420});
    fillBlack(*padded);
    EXPECT_TRUE(allBlack(padded->data(), padded->dataSize()));
}

TEST_F(ExtensionInProcess, PropertiesAnswerWhatWasAskedAndSettingChangesNothing) {
    EXPECT_FALSE(providerSource->providerProperties({}, nullptr).manufacturer);
    EXPECT_EQ(providerSource->providerProperties({camdev::property::providerManufacturer}, nullptr).manufacturer,
              "Orvane");
    EXPECT_EQ(providerSource->availableProperties(), camdev::PropertySet{camdev::property::providerManufacturer});
    auto model = device->deviceProperties({camdev::property::deviceModel}, nullptr);
    EXPECT_EQ(model.model, "Orvane");
    EXPECT_FALSE(model.transportType);
    EXPECT_EQ(device->deviceProperties({camdev::property::deviceTransportType}, nullptr).transportType,
              camdev::fourCC("virt"));
    EXPECT_TRUE(providerSource->setProviderProperties({}, nullptr));
    EXPECT_TRUE(device->setDeviceProperties({}, nullptr));
    EXPECT_TRUE(providerSource->connectClient(camdev::Client{99, 1}, nullptr));

    camdev::StreamProperties change;
    change.activeFormatIndex = 3;
    change.frameDuration = camdev::Time{1, 60};
    EXPECT_TRUE(device->source->setStreamProperties(change, nullptr));
    const camdev::PropertySet all{camdev::property::streamActiveFormatIndex, camdev::property::streamFrameDuration,
                                  camdev::property::streamSinkBufferQueueSize,
                                  camdev::property::streamSinkBuffersRequiredForStartup, kRunningProperty};
    for (auto* stream : {device->source.get(), device->sink.get()}) {
        camdev::StreamProperties read;
        q->run([&] { read = stream->streamProperties(all, nullptr); });
        EXPECT_EQ(read.activeFormatIndex, 0);
        EXPECT_EQ(read.frameDuration, (camdev::Time{1, 30}));
        EXPECT_EQ(read.sinkBufferQueueSize, 2u);
        EXPECT_EQ(read.sinkBuffersRequiredForStartup, 1u);
        ASSERT_EQ(read.custom.count(kRunningProperty), 1u) << "answered on either stream";
        EXPECT_EQ(std::get<std::string>(read.custom[kRunningProperty].value), "0");
    }
    EXPECT_EQ(device->sink->availableProperties().count(kRunningProperty), 0u);
    EXPECT_EQ(device->source->availableProperties().count(kRunningProperty), 1u);
}

TEST_F(ExtensionInProcess, RunningPropertyFollowsSourceClientsWithOneTimerAndOneNoticePerChange) {
    Client first(dir), second(dir);
    std::atomic<int> notices{0};
    auto listenerQueue = std::make_shared<dispatch::SerialQueue>("test.listener");
    camdev::ListenerID id = 0;
    ASSERT_EQ(first.system->addPropertyListener(
                  first.streams.at(0), {camdev::fourCC("pxlm")}, listenerQueue, [&] { ++notices; }, id),
              0);
    auto running = [&] { return onQ<bool>([&] { return device->readRunning(); }); };

    ASSERT_EQ(first.startSource(), 0);
    ASSERT_TRUE(pumpUntil([&] { return notices == 1; }));
    EXPECT_TRUE(running());
    EXPECT_EQ(q->activeTimers(), 1u);

    ASSERT_EQ(second.startSource(), 0);
    ASSERT_TRUE(pumpUntil([&] { return onQ<std::int64_t>([&] { return device->sourceStarts; }) == 2; }));
    EXPECT_EQ(q->activeTimers(), 1u) << "one pump for two clients";
    EXPECT_EQ(announcements->pending(), 0u);

    ASSERT_EQ(first.system->stopStream(first.device, first.streams[0]), 0);
    ASSERT_TRUE(pumpUntil([&] { return onQ<std::int64_t>([&] { return device->sourceStarts; }) == 1; }));
    EXPECT_EQ(q->activeTimers(), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notices, 1) << "the first stop announces nothing";

    ASSERT_EQ(second.system->stopStream(second.device, second.streams[0]), 0);
    ASSERT_TRUE(pumpUntil([&] { return notices == 2; }));
    EXPECT_FALSE(running());
    EXPECT_EQ(q->activeTimers(), 0u);

    // An extra stop keeps the count at 0 and announces "0" again.
    q->run([&] { device->stopSource(); });
    EXPECT_EQ(onQ<std::int64_t>([&] { return device->sourceStarts; }), 0);
    ASSERT_TRUE(pumpUntil([&] { return notices == 3; }));
}

TEST_F(ExtensionInProcess, APictureGoesOutAsItArrivesRepeatsForJustUnderASecondThenBlack) {
    Client client(dir);
    ASSERT_EQ(client.startSource(), 0);
    ASSERT_TRUE(pumpUntil([&] { return q->activeTimers() == 1; }));
    q->advance(0ns); // the first tick comes at once
    ASSERT_TRUE(pumpUntil([&] { return client.count() == 1; }));
    EXPECT_TRUE(client.at(0).black);
    EXPECT_EQ(client.at(0).inode, inodeOf(device->pictures.black()->fd()));
    q->advance(10ms); // between two ticks

    // The host writes one picture through the real sink writer; it goes out as it arrives, with
    // no tick to wait for.
    camera::HostCameraSystem host(std::make_shared<camdev::System>(dir));
    auto made = host.makeSinkWriter(kDeviceID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    std::shared_ptr<surface::Surface> picture = surface::Surface::create();
    std::fill_n(picture->writablePixels(), picture->byteSize(), 0x80);
    writer->write(picture);
    ASSERT_TRUE(pumpUntil([&] { return client.count() == 2; }));
    const auto arrived = onQ<std::int64_t>([&] { return device->pictures.latestAt(); });
    EXPECT_EQ(client.at(1).inode, inodeOf(picture->fd())) << "same memory, no copy";
    EXPECT_EQ(std::int64_t(client.at(1).hostTime), arrived);

    // No further pictures: the pump repeats it at 30 a second until it is a second old.
    // Tick by tick, each one received before the next (a client gets only a few pictures ahead).
    const auto hostNow = [&] { return std::int64_t(q->now().count()) + 1'000'000'000; };
    while (hostNow() < arrived + kPictureAgeLimit.count() * 13 / 10) {
        const auto due = onQ<std::int64_t>([&] { return device->grid.due(); });
        ASSERT_GT(due, hostNow()) << "the tick that was due has run";
        q->advance(std::chrono::nanoseconds(due - hostNow()));
        const auto sentSoFar = onQ<std::uint64_t>([&] { return device->picturesSent; });
        ASSERT_TRUE(pumpUntil([&] { return client.count() == sentSoFar; }));
    }
    const auto sent = client.count();
    std::size_t shown = 0;
    for (std::size_t n = 1; n < sent; ++n) {
        const auto got = client.at(n);
        const std::int64_t age = std::int64_t(got.hostTime) - arrived;
        if (age < kPictureAgeLimit.count()) {
            EXPECT_EQ(got.inode, inodeOf(picture->fd())) << "send " << n;
            ++shown;
        } else {
            EXPECT_TRUE(got.black) << "send " << n;
        }
        if (n > 1) {
            const std::int64_t interval = std::int64_t(got.hostTime - client.at(n - 1).hostTime);
            EXPECT_GE(interval, PumpGrid::kInterval / 2) << "send " << n;
            EXPECT_LE(interval, PumpGrid::kInterval * 3 / 2 + 1'000'000) << "send " << n << ": never a gap";
        }
    }
    EXPECT_GE(shown, 29u);
    EXPECT_LE(shown, 31u);

    // After a pause the new picture goes out as it arrives, too.
    std::shared_ptr<surface::Surface> next = surface::Surface::create();
    writer->write(next);
    ASSERT_TRUE(pumpUntil([&] { return client.count() == sent + 1; }));
    EXPECT_EQ(client.at(sent).inode, inodeOf(next->fd()));
}

// The bridge to the outputs views the source stream from inside the process: it gets the same
// pictures as a socket client, the host's own memory (no copy), on the pump's queue as the pump
// sends them, and it counts as a client for the running state while it views.
TEST_F(ExtensionInProcess, AnInProcessViewerGetsThePumpsPicturesAndCountsAsAClient) {
    std::vector<ino_t> viewed;
    std::vector<std::uint64_t> serials;
    const auto viewer = [&](const PictureChoice::Pick& pick) {
        EXPECT_TRUE(q->isCurrent());
        viewed.push_back(inodeOf(pick.picture->fd()));
        serials.push_back(pick.serial);
    };
    q->run([&] { device->startLocalViewer(viewer); });
    EXPECT_TRUE(onQ<bool>([&] { return device->readRunning(); }));
    // Set again (the bridge starting once more): still one client.
    q->run([&] { device->startLocalViewer(viewer); });
    EXPECT_EQ(onQ<std::int64_t>([&] { return device->sourceStarts; }), 1);
    EXPECT_EQ(q->activeTimers(), 1u);

    Client client(dir);
    ASSERT_EQ(client.startSource(), 0);
    ASSERT_TRUE(pumpUntil([&] { return onQ<std::int64_t>([&] { return device->sourceStarts; }) == 2; }));
    q->advance(0ns);
    ASSERT_TRUE(pumpUntil([&] { return client.count() == 1; }));
    ASSERT_EQ(viewed.size(), 1u);
    EXPECT_EQ(viewed[0], inodeOf(device->pictures.black()->fd()));
    EXPECT_EQ(serials[0], device->pictures.idle().serial) << "black, by its serial";

    camera::HostCameraSystem host(std::make_shared<camdev::System>(dir));
    auto made = host.makeSinkWriter(kDeviceID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    std::shared_ptr<surface::Surface> picture = surface::Surface::create();
    writer->write(picture);
    ASSERT_TRUE(pumpUntil([&] { return client.count() == 2; }));
    ASSERT_EQ(viewed.size(), 2u) << "the viewer gets each picture the clients get";
    EXPECT_EQ(viewed[1], inodeOf(picture->fd())) << "the host's memory itself";
    EXPECT_EQ(client.at(1).inode, viewed[1]);
    EXPECT_NE(serials[1], serials[0]) << "a new picture has a serial of its own";
    // The next send repeats it (a point may first wait a little for a new one): the same
    // picture, by the same serial.
    for (int ticks = 0; viewed.size() < 3 && ticks < 3; ++ticks) {
        const auto due = onQ<std::int64_t>([&] { return device->grid.due(); });
        q->advance(std::chrono::nanoseconds(due - (std::int64_t(q->now().count()) + 1'000'000'000)));
    }
    ASSERT_EQ(viewed.size(), 3u);
    EXPECT_EQ(viewed[2], viewed[1]);
    EXPECT_EQ(serials[2], serials[1]);
    ASSERT_TRUE(pumpUntil([&] { return client.count() == 3; }));

    // The viewer leaves; the socket client keeps the stream running, then it leaves too.
    q->run([&] { device->stopLocalViewer(); });
    q->run([&] { device->stopLocalViewer(); });
    EXPECT_EQ(onQ<std::int64_t>([&] { return device->sourceStarts; }), 1);
    ASSERT_EQ(client.system->stopStream(client.device, client.streams[0]), 0);
    ASSERT_TRUE(pumpUntil([&] { return !onQ<bool>([&] { return device->readRunning(); }); }));
    EXPECT_EQ(q->activeTimers(), 0u);
    EXPECT_EQ(viewed.size(), 3u);
}

// What the outputs lend reaches the host that starts the sink stream, as memory it can decode
// into (the very memory of the output); what they take back is withdrawn; lenders do not clash.
TEST_F(ExtensionInProcess, LentMemoryReachesTheHostThatStartsTheSinkAndIsWithdrawnWhenItGoes) {
    const camdev::PictureGeometry geometry{1280, 720, 1280, camdev::kPixelFormatI420};
    const auto a = camdev::Picture::create(geometry);
    const auto b = camdev::Picture::create(geometry);
    const auto c = camdev::Picture::create(geometry);
    ASSERT_TRUE(a && b && c);
    // Lent before any host has the sink: it waits for one.
    q->run([&] { device->setLendableMemory(0, {{1, a}, {2, b}}); });

    camera::HostCameraSystem host(std::make_shared<camdev::System>(dir));
    auto made = host.makeSinkWriter(kDeviceID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    // The memory the host can decode into now: every lent surface, each taken once.
    const auto lentNow = [&] {
        std::vector<std::shared_ptr<surface::Surface>> held;
        std::set<ino_t> inodes;
        while (auto surface = writer->lentSurface()) {
            inodes.insert(inodeOf(surface->fd()));
            held.push_back(std::move(surface));
        }
        return inodes;
    };
    std::set<ino_t> lent;
    ASSERT_TRUE(pumpUntil([&] { return (lent = lentNow()).size() == 2; })) << lent.size();
    EXPECT_EQ(lent, (std::set<ino_t>{inodeOf(a->fd()), inodeOf(b->fd())}));

    q->run([&] { device->setLendableMemory(0, {{2, b}}); }); // the first output takes `a` back
    q->run([&] { device->setLendableMemory(1, {{1, c}}); }); // another output, the same key
    // Notices arrive in order: once `c` is here, `a` is gone.
    ASSERT_TRUE(pumpUntil([&] { return (lent = lentNow()).count(inodeOf(c->fd())) == 1; }));
    EXPECT_EQ(lent, (std::set<ino_t>{inodeOf(b->fd()), inodeOf(c->fd())}));
}

// An output as the bridge drives it: it records what it is given, and its consumer comes and
// goes when the test says.
class RecordingOutput final : public outputs::FrameOutput {
public:
    struct Given {
        std::uint64_t serial = 0;
        std::uint64_t inode = 0;
        bool black = false;
    };

    outputs::StartResult start() override {
        started_ = true;
        return outputs::StartResult::success();
    }
    void stop() override { started_ = false; }
    using FrameOutput::push;
    void push(outputs::FrameRef frame) override {
        if (!started_) {
            return;
        }
        const auto* pixels = frame->i420;
        const std::size_t luma = frame->stride * outputs::kFrameHeight;
        const bool black = std::all_of(pixels, pixels + luma, [](std::uint8_t b) { return b == 16; }) &&
                           std::all_of(pixels + luma, pixels + frame->byteSize(), [](std::uint8_t b) { return b == 128; });
        std::lock_guard lock(mutex_);
        given_.push_back({frame->serial, frame->memory.inode, black});
    }
    bool isStreaming() const override { return reading_; }
    void consumer(bool reading) {
        reading_ = reading;
        reportStreaming(reading);
    }
    std::vector<Given> given() {
        std::lock_guard lock(mutex_);
        return given_;
    }
    std::size_t count() { return given().size(); }

private:
    std::atomic<bool> started_{false};
    std::atomic<bool> reading_{false};
    std::mutex mutex_;
    std::vector<Given> given_;
};

// The pump alone decides what a reader gets, and every output is given exactly that, picture by
// picture with the same serials: black before any picture came, the newest picture while it is
// younger than the age limit (at once for a consumer that arrives late), black from then on. While
// the pump does not run for them (before the first consumer, after the last) the outputs hold
// black, never an old picture.
TEST_F(ExtensionInProcess, EveryOutputIsGivenWhatThePumpChoseAndBlackWhileItDoesNotRun) {
    auto* first = new RecordingOutput;
    auto* second = new RecordingOutput;
    std::vector<std::unique_ptr<outputs::FrameOutput>> outputs;
    outputs.emplace_back(first);
    outputs.emplace_back(second);
    auto bridge = OutputBridge::create(std::move(outputs), providerSource->deviceSource);
    bridge->start();

    const auto black = onQ<PictureChoice::Pick>([&] { return device->pictures.idle(); });
    const auto blackInode = std::uint64_t(inodeOf(black.picture->fd()));
    const auto hostNow = [&] { return std::int64_t(q->now().count()) + 1'000'000'000; };
    // What both outputs were given since `from`, after checking they were given the same.
    const auto givenSince = [&](std::size_t from) {
        const auto a = first->given();
        const auto b = second->given();
        EXPECT_EQ(a.size(), b.size());
        std::vector<RecordingOutput::Given> since;
        for (std::size_t i = from; i < std::min(a.size(), b.size()); ++i) {
            EXPECT_EQ(a[i].serial, b[i].serial) << "output given " << i;
            EXPECT_EQ(a[i].inode, b[i].inode) << "output given " << i;
            since.push_back(a[i]);
        }
        return since;
    };
    const auto isBlack = [&](const RecordingOutput::Given& given) {
        return given.serial == black.serial && given.inode == blackInode && given.black;
    };

    // Started, each output holds the pump's idle picture.
    ASSERT_TRUE(pumpUntil([&] { return first->count() == 1 && second->count() == 1; }));
    EXPECT_TRUE(isBlack(givenSince(0).at(0)));

    camera::HostCameraSystem host(std::make_shared<camdev::System>(dir));
    auto made = host.makeSinkWriter(kDeviceID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    std::shared_ptr<surface::Surface> picture = surface::Surface::create();
    std::fill_n(picture->writablePixels(), picture->byteSize(), 0x80);
    const auto pictureInode = std::uint64_t(inodeOf(picture->fd()));

    // A consumer comes: the first tick gives every output the pump's choice at once. Then it
    // leaves, and the outputs are given black to hold.
    struct Arrival {
        const char* when;
        std::int64_t pictureAge; // when the consumer comes; negative: no picture came yet
        bool getsThePicture;
    };
    const Arrival arrivals[] = {
        {"before any picture", -1, false},
        {"half a second after the picture", kPictureAgeLimit.count() / 2, true},
        {"long after the picture", 2 * kPictureAgeLimit.count(), false},
    };
    std::int64_t arrived = 0;
    for (const Arrival& arrival : arrivals) {
        SCOPED_TRACE(arrival.when);
        if (arrival.pictureAge >= 0) {
            if (arrived == 0) {
                writer->write(picture);
                ASSERT_TRUE(pumpUntil([&] {
                    return onQ<bool>([&] {
                        const auto& latest = device->pictures.latest();
                        return latest && std::uint64_t(inodeOf(latest->fd())) == pictureInode;
                    });
                }));
                arrived = onQ<std::int64_t>([&] { return device->pictures.latestAt(); });
            }
            ASSERT_LE(hostNow(), arrived + arrival.pictureAge);
            q->advance(std::chrono::nanoseconds(arrived + arrival.pictureAge - hostNow()));
        }
        const std::size_t before = first->count();
        first->consumer(true);
        ASSERT_TRUE(pumpUntil([&] { return onQ<std::int64_t>([&] { return device->sourceStarts; }) == 1; }));
        q->advance(0ns); // the first tick comes at once
        ASSERT_TRUE(pumpUntil([&] { return first->count() == before + 1 && second->count() == before + 1; }));
        const auto firstGiven = givenSince(before).at(0);
        if (arrival.getsThePicture) {
            EXPECT_EQ(firstGiven.inode, pictureInode);
            EXPECT_FALSE(firstGiven.black);
        } else {
            EXPECT_TRUE(isBlack(firstGiven));
        }

        if (arrival.getsThePicture) {
            // No newer picture: tick by tick, the same picture until it is as old as the age
            // limit, then black, to every output alike.
            while (hostNow() < arrived + kPictureAgeLimit.count() + 3 * PumpGrid::kInterval) {
                const auto due = onQ<std::int64_t>([&] { return device->grid.due(); });
                q->advance(std::chrono::nanoseconds(due - hostNow()));
            }
            const auto ticks = givenSince(before);
            std::size_t shown = 0;
            while (shown < ticks.size() && !isBlack(ticks[shown])) {
                EXPECT_EQ(ticks[shown].serial, firstGiven.serial) << "tick " << shown << ": the same picture";
                EXPECT_EQ(ticks[shown].inode, pictureInode) << "tick " << shown;
                ++shown;
            }
            EXPECT_GE(shown, 14u) << "the picture for the half second it had left";
            EXPECT_LE(shown, 16u);
            EXPECT_GE(ticks.size() - shown, 3u);
            for (std::size_t n = shown; n < ticks.size(); ++n) {
                EXPECT_TRUE(isBlack(ticks[n])) << "tick " << n << ": black once the picture is too old";
            }
        }

        const std::size_t feeding = first->count();
        first->consumer(false);
        ASSERT_TRUE(pumpUntil([&] { return first->count() == feeding + 1 && second->count() == feeding + 1; }));
        EXPECT_TRUE(isBlack(givenSince(feeding).at(0))) << "what the outputs hold while the pump does not run";
        ASSERT_TRUE(pumpUntil([&] { return onQ<std::int64_t>([&] { return device->sourceStarts; }) == 0; }));
    }
    writer.reset();
    bridge->stop();
}

TEST_F(ExtensionInProcess, AFullSinkQueueDropsTheNewestUntilTheExtensionTakesOne) {
    camera::HostCameraSystem host(std::make_shared<camdev::System>(dir));
    auto made = host.makeSinkWriter(kDeviceID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    std::vector<std::shared_ptr<surface::Surface>> pictures;
    for (int i = 0; i < 4; ++i) {
        pictures.push_back(surface::Surface::create());
    }
    // q has not run: the extension takes nothing yet.
    writer->write(pictures[0]);
    writer->write(pictures[1]);
    writer->write(pictures[2]);
    EXPECT_EQ(pictures[0]->externalUses(), 1);
    EXPECT_EQ(pictures[1]->externalUses(), 1);
    EXPECT_EQ(pictures[2]->externalUses(), 0) << "count == capacity: the newest is dropped";

    // startSink runs, the chain takes the first picture and reports it scheduled.
    ASSERT_TRUE(pumpUntil([&] {
        writer->write(pictures[3]);
        return pictures[3]->externalUses() == 1;
    }));
    // Once the extension has replaced its newest picture, the older ones are free again.
    ASSERT_TRUE(pumpUntil([&] { return pictures[0]->externalUses() == 0 && pictures[1]->externalUses() == 0; }));
    writer.reset();
    ASSERT_TRUE(pumpUntil([&] { return !onQ<bool>([&] { return device->sinkClient.has_value(); }); }))
        << "dropping the writer stops the sink";
}

TEST_F(ExtensionInProcess, AWriterDroppedAndMadeAgainLeavesOneQuietChainThatStillDelivers) {
    camera::HostCameraSystem host(std::make_shared<camdev::System>(dir));
    auto made = host.makeSinkWriter(kDeviceID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    ASSERT_TRUE(pumpUntil([&] { return onQ<bool>([&] { return device->sinkClient.has_value(); }); }));
    writer.reset(); // the sink stops while the chain's request is pending
    ASSERT_TRUE(pumpUntil([&] { return q->activeTimers() == 1; })) << "the pending request ended empty: one retry";
    q->advance(kSinkRetryDelay);
    EXPECT_EQ(q->activeTimers(), 0u) << "the old chain met no sink client and ended";

    auto again = host.makeSinkWriter(kDeviceID);
    ASSERT_TRUE(again) << again.failure();
    writer = std::move(again).value();
    std::shared_ptr<surface::Surface> picture = surface::Surface::create();
    writer->write(picture);
    ASSERT_TRUE(pumpUntil([&] {
        return onQ<bool>([&] {
            const auto& latest = device->pictures.latest();
            return latest && latest->fd() >= 0 && inodeOf(latest->fd()) == inodeOf(picture->fd());
        });
    }));
    EXPECT_EQ(q->activeTimers(), 0u) << "a chain waiting for pictures costs nothing";
}

// The host's stop can reach the provider before the chain's first request: q has not run the
// start yet when the stop is answered. That request must come back empty, not wait forever to
// become a second chain once the sink starts again.
TEST_F(ExtensionInProcess, ARequestThatArrivesAfterTheSinkStoppedEndsEmpty) {
    camera::HostCameraSystem host(std::make_shared<camdev::System>(dir));
    auto made = host.makeSinkWriter(kDeviceID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    writer.reset();
    ASSERT_TRUE(pumpUntil([&] { return q->activeTimers() == 1; })) << "the late request ended empty: one retry";
    q->advance(kSinkRetryDelay);
    EXPECT_EQ(q->activeTimers(), 0u) << "no sink client: the chain ended";
}

TEST_F(ExtensionInProcess, AClientThatGoesAwayHasItsStreamsStopped) {
    auto client = std::make_unique<Client>(dir);
    ASSERT_EQ(client->startSource(), 0);
    ASSERT_TRUE(pumpUntil([&] { return onQ<std::int64_t>([&] { return device->sourceStarts; }) == 1; }));
    client.reset();
    ASSERT_TRUE(pumpUntil([&] { return onQ<std::int64_t>([&] { return device->sourceStarts; }) == 0; }));
    EXPECT_EQ(q->activeTimers(), 0u);
}

TEST_F(ExtensionInProcess, ASinkRequestWithoutAPictureIsRetriedAfterFiveMilliseconds) {
    q->run([&] {
        device->sinkClient = camdev::Client{12345, 1}; // not connected: the request comes back empty
        device->consumeNext();
    });
    ASSERT_TRUE(pumpUntil([&] { return q->activeTimers() == 1; }));
    q->advance(4ms);
    EXPECT_EQ(q->activeTimers(), 1u);
    q->run([&] { device->stopSink(); });
    q->advance(1ms);
    EXPECT_EQ(q->activeTimers(), 0u) << "the retry ran once and the chain ended with the sink stopped";
}

} // namespace
} // namespace orvane::extension

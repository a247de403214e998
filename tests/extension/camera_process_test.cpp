// The real orvane-camera program, started by the test in a private runtime directory, with the
// host's camera system, real camdev clients, the orvane-camctl tool and raw sockets as peers.

#include "host/camera/host_camera_system.h"
#include "platform/camdev/protocol.h"
#include "platform/camdev/system.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/io/unique_fd.h"
#include "platform/surface/surface.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvane {
namespace {

using namespace std::chrono_literals;
using camdev::ObjectID;
using camdev::protocol::Type;
using camdev::protocol::Writer;

constexpr const char* kUID = "7E42B9D0-3A6C-4F15-8B27-C90D1E5F6A01";

std::string binary(const char* name) {
    return std::string(std::getenv("ORVANE_BINARY_DIR")) + "/bin/" + name;
}

ino_t inodeOf(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return info.st_ino;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Counts the opens of a directory itself (to read its entries), by any process; the opens of
// the files in it are not counted.
class DirectoryOpens {
public:
    explicit DirectoryOpens(const char* path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = fd_.get() >= 0 && ::inotify_add_watch(fd_.get(), path, IN_OPEN) >= 0;
    }
    [[nodiscard]] bool watching() const { return watching_; }
    long count() {
        alignas(inotify_event) char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) && event->len == 0) {
                    ++opens_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens_;
    }

private:
    io::UniqueFd fd_;
    bool watching_ = false;
    long opens_ = 0;
};

// A child process whose output goes to a file; killed (SIGKILL) if still running at the end.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Sends `signal` and returns the wait status.
    int stop(int signal) {
        int status = -1;
        ::kill(pid_, signal);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

class CameraProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { root = test::usePrivateHome("orvane-camera-process-"); }

    void SetUp() override { start(); }

    void start() {
        output = (root / ("orvane-camera-" + std::to_string(++launches) + ".out")).string();
        extension = std::make_unique<Child>(std::vector<std::string>{binary("orvane-camera")}, output);
        ASSERT_GT(extension->pid(), 0);
        camdev::System probe;
        ASSERT_TRUE(eventually([&] {
            return !probe.readList(camdev::kSystemObject, camdev::selector::devices).empty();
        })) << "orvane-camera did not publish its device";
    }

    // Ends the extension as the system does and checks that it said nothing.
    void stopExtension() {
        const int status = extension->stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(test::readFile(output), "") << "the extension prints nothing";
        extension.reset();
    }

    void TearDown() override {
        if (extension) {
            stopExtension();
        }
    }

    static inline std::filesystem::path root;
    static inline int launches = 0;
    std::string output;
    std::unique_ptr<Child> extension;
};

// A client of the source stream that counts the pictures and remembers the last one.
struct Viewer {
    // What the handler saw. Shared with the handler: a sample the client had already taken in
    // when the viewer ends may still be delivered afterwards.
    struct Seen {
        std::atomic<long> count{0};
        std::atomic<bool> firstBlack{false};
        std::atomic<ino_t> lastInode{0};
        std::atomic<int> lastByte{-1};
    };

    Viewer() {
        for (auto d : system.readList(camdev::kSystemObject, camdev::selector::devices)) {
            if (system.readText(d, camdev::selector::uid) == kUID) {
                device = d;
            }
        }
        streams = system.readList(device, camdev::selector::streams);
    }
    // Waits for the handler runs already queued, so that they happen before whatever the test
    // does next.
    ~Viewer() {
        if (!streams.empty()) {
            system.setSampleHandler(streams.front(), nullptr, {});
        }
        std::promise<void> drained;
        queue->post([&drained] { drained.set_value(); });
        drained.get_future().wait();
    }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    camdev::Status start() {
        system.setSampleHandler(streams.at(0), queue, [seen = seen](camdev::ReceivedSample sample) {
            if (seen->count == 0) {
                // Black in the camera's I420: luma 16, then neutral chroma.
                const auto* data = sample.picture->data();
                const std::size_t size = sample.picture->dataSize();
                const std::size_t luma = size * 2 / 3;
                seen->firstBlack = std::all_of(data, data + luma, [](std::uint8_t b) { return b == 16; }) &&
                                   std::all_of(data + luma, data + size, [](std::uint8_t b) { return b == 128; });
            }
            seen->lastInode = inodeOf(sample.picture->fd());
            seen->lastByte = sample.picture->data()[0];
            ++seen->count;
        });
        return system.startStream(device, streams.at(0));
    }
    camdev::Status stop() { return system.stopStream(device, streams.at(0)); }

    // Destroyed last: the queue's thread is joined here, after the client let go of it.
    std::shared_ptr<dispatch::SerialQueue> queue = std::make_shared<dispatch::SerialQueue>("test.viewer");
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    camdev::System system;
    ObjectID device = 0;
    std::vector<ObjectID> streams;
    std::atomic<long>& count = seen->count;
    std::atomic<bool>& firstBlack = seen->firstBlack;
    std::atomic<ino_t>& lastInode = seen->lastInode;
    std::atomic<int>& lastByte = seen->lastByte;
};

TEST_F(CameraProcess, SendsAboutThirtyBlackPicturesASecondToAClient) {
    Viewer viewer;
    ASSERT_EQ(viewer.start(), 0);
    ASSERT_TRUE(eventually([&] { return viewer.count > 0; }));
    // The pictures keep coming (four seconds' worth; the limit is only there to end a stall).
    const auto from = std::chrono::steady_clock::now();
    const long before = viewer.count;
    ASSERT_TRUE(eventually([&] { return viewer.count >= before + 120; }, 60s)) << "the pump stalled";
    const long pictures = viewer.count - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // And never faster than 30 a second: a busy machine makes the pump late, not quick. A second of
    // deliveries that bunched up before the window may land in it; a second pump, or one that
    // replays the points it missed, goes past that.
    EXPECT_LE(pictures, 30 * seconds * 1.25 + 30) << pictures << " pictures in " << seconds << " s";
    EXPECT_TRUE(viewer.firstBlack) << "black until the host writes";
}

TEST_F(CameraProcess, TheHostsSurfaceReachesTheClientWithoutACopyAndInUseFollowsTheClient) {
    auto host = std::make_shared<camera::HostCameraSystem>();
    EXPECT_EQ(host->deviceName(kUID), "Orvane (iPad)");
    EXPECT_EQ(host->readCameraInUse(kUID), false);

    Viewer viewer;
    ASSERT_EQ(viewer.start(), 0);
    EXPECT_TRUE(eventually([&] { return host->readCameraInUse(kUID) == true; }));

    auto made = host->makeSinkWriter(kUID);
    ASSERT_TRUE(made) << made.failure();
    auto writer = std::move(made).value();
    std::shared_ptr<surface::Surface> picture = surface::Surface::create();
    std::memset(picture->writablePixels(), 0x40, picture->byteSize());
    writer->write(picture);
    EXPECT_TRUE(eventually([&] { return viewer.lastInode == inodeOf(picture->fd()); }))
        << "the client maps the very memfd the host wrote";
    EXPECT_EQ(viewer.lastByte, 0x40);
    // No newer picture: black again after a second.
    EXPECT_TRUE(eventually([&] { return viewer.lastInode != inodeOf(picture->fd()); }, 5s));

    ASSERT_EQ(viewer.stop(), 0);
    EXPECT_TRUE(eventually([&] { return host->readCameraInUse(kUID) == false; }));
}

TEST_F(CameraProcess, ARestartedExtensionIsFoundAgainAndTheListenerMoves) {
    auto host = std::make_shared<camera::HostCameraSystem>();
    auto queue = std::make_shared<dispatch::SerialQueue>("test.receiver");
    // Shared with the listener, which may still hear the viewer leave after the test body ends.
    auto notices = std::make_shared<std::atomic<int>>(0);
    auto onQueue = [&](const std::function<void()>& work) {
        std::promise<void> done;
        queue->post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    };
    auto refresh = [&] {
        std::optional<bool> state;
        onQueue([&] {
            state = host->readCameraInUse(kUID);
            host->watchCameraInUse(queue, [notices] { ++*notices; });
        });
        return state;
    };
    EXPECT_EQ(refresh(), false);
    const auto firstStream = host->monitor().inUseListener()->stream;

    stopExtension();
    start();
    EXPECT_EQ(refresh(), std::nullopt) << "the first read of the old stream fails";
    EXPECT_FALSE(host->monitor().inUseListener());
    EXPECT_EQ(refresh(), false) << "found again";
    ASSERT_TRUE(host->monitor().inUseListener());
    EXPECT_NE(host->monitor().inUseListener()->stream, firstStream) << "new identifiers, never reused";

    Viewer viewer;
    ASSERT_EQ(viewer.start(), 0);
    EXPECT_TRUE(eventually([&] { return *notices >= 1; })) << "the moved listener hears the new extension";
    EXPECT_EQ(refresh(), true);
}

TEST_F(CameraProcess, AKilledClientHasItsStreamsStopped) {
    auto host = std::make_shared<camera::HostCameraSystem>();
    Child camctl({binary("orvane-camctl"), "watch", "--seconds", "60"}, (root / "camctl.out").string());
    ASSERT_TRUE(eventually([&] { return host->readCameraInUse(kUID) == true; }));
    camctl.stop(SIGKILL);
    EXPECT_TRUE(eventually([&] { return host->readCameraInUse(kUID) == false; }));
}

// Here no PipeWire daemon runs and no loopback device exists: both outputs are unavailable, and
// the reasons reach a camera client through the source stream and the log file, once each.
TEST_F(CameraProcess, WhyTheOutputsAreUnavailableIsPublishedAndLoggedOnce) {
    Viewer viewer;
    const auto problems = [&]() -> std::string {
        return viewer.system.readText(viewer.streams.at(0), camdev::fourCC("pxou")).value_or("<absent>");
    };
    ASSERT_TRUE(eventually([&] { return problems().find("V4L2: ") != std::string::npos; })) << problems();
    const std::string text = problems();
    EXPECT_EQ(text.rfind("PipeWire: ", 0), 0u) << text;
    EXPECT_NE(text.find("\nV4L2: "), std::string::npos) << text;

    const auto logPath = root / "state" / "orvane" / "Library" / "Logs" / "Pellix.log";
    const auto count = [&](const std::string& needle) {
        const std::string log = test::readFile(logPath);
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string unavailable =
        "orvane-camera：V4L2 出力を使えません（/dev に仮想ビデオデバイス（v4l2loopback）がありません）";
    ASSERT_TRUE(eventually([&] { return count(unavailable) > 0; })) << test::readFile(logPath);
    // The bridge tries its outputs again every 2 s, and each try reads /dev for loopback devices,
    // a few times. Six reads cover at least one whole try from here on: a reason that stays the
    // same is not logged again.
    DirectoryOpens devOpened("/dev");
    ASSERT_TRUE(devOpened.watching());
    const auto before = count("orvane-camera：");
    ASSERT_TRUE(eventually([&] { return devOpened.count() >= 6; }, 60s)) << "the outputs are not tried again";
    EXPECT_EQ(count("orvane-camera："), before) << test::readFile(logPath);
    EXPECT_EQ(problems(), text);
}

TEST_F(CameraProcess, CamctlListsTheDeviceAndReportsTheRate) {
    const auto listing = (root / "list.out").string();
    Child list({binary("orvane-camctl"), "list"}, listing);
    ASSERT_TRUE(eventually([&] { return !list.alive(); }));
    const auto text = test::readFile(listing);
    EXPECT_NE(text.find("name=\"Orvane (iPad)\""), std::string::npos) << text;
    EXPECT_LT(text.find("Orvane.Video"), text.find("Orvane.Sink")) << text;

    const auto saved = root / "pictures";
    std::filesystem::create_directories(saved);
    const auto watching = (root / "watch.out").string();
    Child watch({binary("orvane-camctl"), "watch", "--seconds", "2", "--save", saved.string(), "--save-every", "1000"},
                watching);
    ASSERT_TRUE(eventually([&] { return !watch.alive(); }));
    EXPECT_NE(test::readFile(watching).find("per second"), std::string::npos);
    const auto png = test::readFile(saved / "picture-0000.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

// ---- bad peers --------------------------------------------------------------------------------

class RawClient {
public:
    RawClient() {
        const std::string path = camdev::defaultDirectory() + "/com.mostrel.pellix.camera.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        connected = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    void send(const std::vector<std::uint8_t>& packet, int fd = -1) { camdev::protocol::send(fd_.get(), packet, fd); }
    void sendTwoDescriptors(const std::vector<std::uint8_t>& packet, int a, int b) {
        iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(2 * sizeof(int));
        int fds[2] = {a, b};
        std::memcpy(CMSG_DATA(cmsg), fds, sizeof(fds));
        ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    }
    // The next packet of `type` (others are skipped), or nothing within 5 s.
    std::optional<camdev::protocol::Message> next(Type type, std::uint32_t tag = 0) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            camdev::protocol::Message message;
            if (camdev::protocol::receive(fd_.get(), message) != camdev::protocol::ReceiveResult::message) {
                continue;
            }
            if (message.type == type && (tag == 0 || message.tag == tag)) {
                return message;
            }
        }
        return std::nullopt;
    }
    std::optional<std::pair<camdev::Status, camdev::protocol::Value>> request(const Writer& writer, std::uint32_t tag) {
        send(writer.bytes());
        auto reply = next(Type::reply, tag);
        if (!reply) {
            return std::nullopt;
        }
        auto body = reply->body();
        const auto status = static_cast<camdev::Status>(body.u32());
        return std::make_pair(status, body.value());
    }
    // The token of the next dropped / scheduled notice.
    std::optional<std::uint64_t> tokenOf(Type type) {
        auto message = next(type);
        if (!message) {
            return std::nullopt;
        }
        auto body = message->body();
        body.u32();
        return body.u64();
    }

    bool connected = false;

private:
    io::UniqueFd fd_;
};

io::UniqueFd memfd(std::size_t size, bool seal) {
    io::UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ::ftruncate(fd.get(), static_cast<off_t>(size));
    if (seal) {
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    }
    return fd;
}

TEST_F(CameraProcess, BadMessagesAndDescriptorsAreRefusedAndNothingElseIsDisturbed) {
    Viewer viewer;
    ASSERT_EQ(viewer.start(), 0);

    RawClient raw;
    ASSERT_TRUE(raw.connected);
    auto devices = raw.request(
        Writer(Type::getProperty, 1).u32(0).u32(camdev::fourCC("dev#")).u32(camdev::kScopeGlobal).u32(0), 1);
    ASSERT_TRUE(devices && devices->first == 0 && devices->second.numbers.size() == 1);
    const auto device = devices->second.numbers[0];
    auto streams = raw.request(
        Writer(Type::getProperty, 2).u32(device).u32(camdev::fourCC("stm#")).u32(camdev::kScopeGlobal).u32(0), 2);
    ASSERT_TRUE(streams && streams->second.numbers.size() == 2);
    const auto sink = streams->second.numbers[1];
    ASSERT_EQ(raw.request(Writer(Type::openQueue, 3).u32(sink), 3)->first, 0);
    ASSERT_EQ(raw.request(Writer(Type::startStream, 4).u32(device).u32(sink), 4)->first, 0);

    // Unknown type, short body, unknown object: each answered with a status, never a crash.
    EXPECT_EQ(raw.request(Writer(static_cast<Type>(77), 5), 5)->first, camdev::kStatusBadMessage);
    EXPECT_EQ(raw.request(Writer(Type::getProperty, 6).u32(device), 6)->first, camdev::kStatusBadMessage);
    EXPECT_EQ(
        raw.request(Writer(Type::getProperty, 7).u32(999).u32(camdev::fourCC("uid ")).u32(camdev::kScopeGlobal).u32(0),
                    7)
            ->first,
        camdev::kStatusBadObject);
    // An oversized packet and one with two descriptors are discarded whole.
    raw.send(std::vector<std::uint8_t>(20000, 0xAB));
    {
        auto a = memfd(1280 * 720 * 3 / 2, true), b = memfd(1280 * 720 * 3 / 2, true);
        raw.sendTwoDescriptors(Writer(Type::enqueue, 0)
                                   .u32(sink)
                                   .u64(50)
                                   .u64(0)
                                   .geometry({1280, 720, 1280, camdev::kPixelFormatI420})
                                   .bytes(),
                               a.get(), b.get());
    }

    // Pictures the extension must not map: each is dropped (and released) by token.
    const camdev::PictureGeometry good{1280, 720, 1280, camdev::kPixelFormatI420};
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    io::UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
    auto unsealed = memfd(good.byteSize(), false);
    auto shortOne = memfd(4096, true);
    auto fine = memfd(good.byteSize(), true);
    const struct {
        const char* name;
        std::uint64_t token;
        int fd;
        camdev::PictureGeometry geometry;
    } bad[] = {
        {"a pipe", 1, pipeRead.get(), good},
        {"an unsealed memfd", 2, unsealed.get(), good},
        {"a memfd shorter than its picture", 3, shortOne.get(), good},
        {"an implausible geometry", 4, fine.get(), {0, 720, 1280, camdev::kPixelFormatI420}},
        {"another pixel format", 5, fine.get(), {1280, 720, 1280, camdev::fourCC("420v")}},
        {"no descriptor", 6, -1, good},
    };
    for (const auto& c : bad) {
        raw.send(Writer(Type::enqueue, 0).u32(sink).u64(c.token).u64(0).geometry(c.geometry).bytes(), c.fd);
        EXPECT_EQ(raw.tokenOf(Type::dropped), c.token) << c.name;
    }

    // The same connection still feeds the sink, and the extension takes the picture.
    raw.send(Writer(Type::enqueue, 0).u32(sink).u64(7).u64(0).geometry(good).bytes(), fine.get());
    EXPECT_EQ(raw.tokenOf(Type::scheduledOutput), 7u);

    // The other client never noticed.
    EXPECT_TRUE(extension->alive());
    const long before = viewer.count;
    EXPECT_TRUE(eventually([&] { return viewer.count >= before + 10; }));
    EXPECT_EQ(viewer.system.readText(viewer.device, camdev::selector::name), "Orvane (iPad)");
}

TEST_F(CameraProcess, OnlyOneInstanceServesTheCameraAndStaleSocketsAreSkipped) {
    // A second instance finds the first alive and leaves quietly.
    const auto second = (root / "second.out").string();
    Child another({binary("orvane-camera")}, second);
    ASSERT_TRUE(eventually([&] { return !another.alive(); }));
    EXPECT_EQ(test::readFile(second), "");

    // A socket file nobody listens on is skipped by clients.
    const std::string stale = camdev::defaultDirectory() + "/stale.sock";
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        io::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    camdev::System system;
    EXPECT_EQ(system.readList(camdev::kSystemObject, camdev::selector::devices).size(), 1u);
    ::unlink(stale.c_str());

    struct stat info {};
    ASSERT_EQ(::stat(camdev::defaultDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

} // namespace
} // namespace orvane

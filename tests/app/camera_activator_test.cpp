// The real activation of orvane-camera against real processes: a stand-in provider that
// publishes a socket in the camera device folder, started detached by the activator.

#include "platform/camdev/camera_device.h"
#include "host/camera/camera_system.h"
#include "platform/camdev/system.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/system/camera_activator.h"
#include "platform/system/spawn.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace orvane::system {
namespace {

const std::filesystem::path kFakeProvider = FAKE_PROVIDER_PATH;

struct Outcome {
    std::optional<int> finished;
    std::optional<std::string> failed;
};

class CameraActivatorTest : public ::testing::Test {
protected:
    void SetUp() override { root = test::usePrivateHome("orvane-camact-"); }
    void TearDown() override {
        if (auto pid = providerPid()) {
            ::kill(*pid, SIGKILL);
        }
    }

    std::optional<pid_t> providerPid() const {
        std::ifstream in(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "fake-provider.pid");
        pid_t pid = 0;
        if (in >> pid) {
            return pid;
        }
        return std::nullopt;
    }

    // Runs one activation to its answer; the answer arrives on the main executor.
    Outcome activate(CameraActivator::Options options) {
        Outcome outcome;
        auto main = std::make_shared<dispatch::ManualExecutor>();
        {
            CameraActivator activator(std::move(options));
            ActivationAnswers answers;
            answers.finished = [&](int result) { outcome.finished = result; };
            answers.failed = [&](const std::string& why) { outcome.failed = why; };
            activator.activate("com.mostrel.pellix.camera", main, answers);
            // The activator's own deadline bounds this; the loop only waits for its answer.
            while (!outcome.finished && !outcome.failed) {
                main->drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return outcome;
    }

    static CameraActivator::Options options(std::filesystem::path program, std::chrono::milliseconds deadline) {
        CameraActivator::Options o;
        o.program = std::move(program);
        o.unit.clear();
        o.deadline = deadline;
        return o;
    }

    // An executable shell script in the test's folder.
    std::filesystem::path script(const std::string& name, const std::string& body) const {
        const auto path = root / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // Options whose watcher looks every 50 ms and backs off from `firstBackOff` up to `maxBackOff`.
    static CameraActivator::Options watchedOften(std::filesystem::path program, std::chrono::milliseconds deadline,
                                                 std::chrono::milliseconds firstBackOff,
                                                 std::chrono::milliseconds maxBackOff) {
        auto o = options(std::move(program), deadline);
        o.watchInterval = std::chrono::milliseconds(50);
        o.firstBackOff = firstBackOff;
        o.maxBackOff = maxBackOff;
        return o;
    }

    std::filesystem::path root;
};

TEST_F(CameraActivatorTest, RunningProviderCompletesWithoutStartingAnything) {
    ASSERT_TRUE(spawnDetached(kFakeProvider, {}));
    while (!cameraProviderRunning(cameraDeviceDirectory())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto outcome = activate(options(root / "no-such-program", std::chrono::milliseconds(10'000)));
    EXPECT_EQ(outcome.finished, kActivationCompleted);
    EXPECT_FALSE(outcome.failed);
}

TEST_F(CameraActivatorTest, StartsTheCameraDetachedAndWaitsForItsDevice) {
    // The provider publishes only after a while: the activator must wait for it.
    const auto outcome = activate(
        options(script("camera.sh", "exec " + kFakeProvider.string() + " 700\n"), std::chrono::milliseconds(20'000)));
    ASSERT_EQ(outcome.finished, kActivationCompleted) << outcome.failed.value_or("");
    const auto pid = providerPid();
    ASSERT_TRUE(pid);
    // Its own session, and not our child: it outlives the host.
    EXPECT_NE(::getsid(*pid), ::getsid(0));
    EXPECT_NE(::getppid(), *pid);
    EXPECT_NE(::getpgid(*pid), ::getpgid(0));
    EXPECT_TRUE(cameraProviderRunning(cameraDeviceDirectory()));
}

// The pid of the process serving a provider socket, from the kernel's peer credentials.
// Whether the real camera program's device is published, asked through the camera-device
// interface as the host asks.
std::function<bool()> realDeviceRegistered() {
    auto probe = std::make_shared<camdev::System>();
    return [probe] { return camdev::findDevice(*probe, camdev::camera::kDeviceUID).device.has_value(); };
}

std::optional<pid_t> providerProcess(const std::filesystem::path& directory) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        entry.path().string().copy(address.sun_path, sizeof address.sun_path - 1);
        ucred peer{};
        socklen_t length = sizeof peer;
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
        ::close(fd);
        if (ok) {
            return peer.pid;
        }
    }
    return std::nullopt;
}

TEST_F(CameraActivatorTest, RealCameraProgramPublishesTheOrvaneDevice) {
    auto options = CameraActivatorTest::options(ORVANE_CAMERA_PATH, std::chrono::milliseconds(20'000));
    options.deviceRegistered = realDeviceRegistered();
    const auto outcome = activate(std::move(options));
    const auto camera = providerProcess(cameraDeviceDirectory());
    ASSERT_EQ(outcome.finished, kActivationCompleted) << outcome.failed.value_or("");
    ASSERT_TRUE(camera);
    EXPECT_NE(::getsid(*camera), ::getsid(0));
    // A second activation finds it running and starts nothing.
    auto again = CameraActivatorTest::options(root / "no-such-program", std::chrono::milliseconds(10'000));
    again.deviceRegistered = realDeviceRegistered();
    EXPECT_EQ(activate(std::move(again)).finished, kActivationCompleted);
    ::kill(*camera, SIGTERM);
}

// Lines the activator logs, collected from its worker thread.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the activation to its answer; then the pid of the camera that serves, if any.
std::optional<pid_t> activateAndFindCamera(CameraActivator& activator) {
    auto main = std::make_shared<dispatch::ManualExecutor>();
    std::optional<int> finished;
    ActivationAnswers answers;
    answers.finished = [&](int result) { finished = result; };
    activator.activate("com.mostrel.pellix.camera", main, answers);
    const bool answered = eventually([&] {
        main->drain();
        return finished.has_value();
    });
    return answered ? providerProcess(cameraDeviceDirectory()) : std::nullopt;
}

// The camera is killed (a crash): the activator starts it again by itself, and the new camera
// publishes the device.
TEST_F(CameraActivatorTest, AKilledCameraIsStartedAgain) {
    auto o = options(ORVANE_CAMERA_PATH, std::chrono::milliseconds(20'000));
    o.deviceRegistered = realDeviceRegistered();
    LogLines log;
    o.log = log.sink();
    CameraActivator activator(std::move(o));
    const auto first = activateAndFindCamera(activator);
    ASSERT_TRUE(first);

    ::kill(*first, SIGKILL);
    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
        const auto now = providerProcess(cameraDeviceDirectory());
        return now && *now != *first;
    })) << "no new camera";
    const auto back =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt);
    EXPECT_EQ(log.get(), std::vector<std::string>{"カメラ拡張が止まっていました：起動し直します"});
    std::cout << "[ figure ] camera back " << back.count() << " ms after the kill\n";
    ::kill(*providerProcess(cameraDeviceDirectory()), SIGTERM);
}

// A camera process that is stopped (or too busy to answer) is still there: starting a second one
// would only find the first serving, so nothing is restarted and nothing is logged.
TEST_F(CameraActivatorTest, AStoppedCameraIsLeftAlone) {
    auto o = options(ORVANE_CAMERA_PATH, std::chrono::milliseconds(20'000));
    o.deviceRegistered = realDeviceRegistered();
    o.watchInterval = std::chrono::milliseconds(50);
    std::atomic<int> checks{0};
    std::atomic<int> missing{0};
    o.providerAlive = [&] {
        const bool alive = cameraProviderRunning(cameraDeviceDirectory());
        missing += alive ? 0 : 1;
        ++checks;
        return alive;
    };
    LogLines log;
    o.log = log.sink();
    CameraActivator activator(std::move(o));
    const auto camera = activateAndFindCamera(activator);
    ASSERT_TRUE(camera);

    ::kill(*camera, SIGSTOP);
    const int before = checks;
    EXPECT_TRUE(eventually([&] { return checks >= before + 20; })) << "the watcher looked twenty times";
    EXPECT_EQ(missing.load(), 0);
    EXPECT_TRUE(log.get().empty());
    ::kill(*camera, SIGCONT);
    EXPECT_EQ(providerProcess(cameraDeviceDirectory()), camera);
    ::kill(*camera, SIGTERM);
}

// A camera that dies at once is not restarted in a tight loop: the waits double up to a limit.
TEST_F(CameraActivatorTest, ACameraThatKeepsDyingBacksOff) {
    auto o = watchedOften(script("crashing.sh", "exit 1\n"), std::chrono::milliseconds(100),
                          std::chrono::milliseconds(200), std::chrono::milliseconds(800));
    LogLines log;
    o.log = log.sink();
    auto main = std::make_shared<dispatch::ManualExecutor>();
    CameraActivator activator(std::move(o));
    activator.activate("com.mostrel.pellix.camera", main, {});
    const auto backOffs = [&] {
        std::vector<std::string> found;
        for (const auto& line : log.get()) {
            if (line.rfind("カメラ拡張が続けて止まりました：", 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    };
    ASSERT_TRUE(eventually([&] { return backOffs().size() >= 4; }));
    const auto found = backOffs();
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 4),
              (std::vector<std::string>{"カメラ拡張が続けて止まりました：0.2秒後に起動し直します",
                                        "カメラ拡張が続けて止まりました：0.4秒後に起動し直します",
                                        "カメラ拡張が続けて止まりました：0.8秒後に起動し直します",
                                        "カメラ拡張が続けて止まりました：0.8秒後に起動し直します"}));
}

// The Setup step follows the camera, not just its first start: a camera that could not start
// and later runs turns the first activation's answer to finished, and one that dies and can no
// longer start turns it back to failed.
TEST_F(CameraActivatorTest, TheAnswerFollowsACameraThatComesBackAndGoesAgain) {
    const auto marker = root / "may-start";
    const auto camera =
        script("camera.sh", "[ -e " + marker.string() + " ] || exit 1\nexec " + kFakeProvider.string() + "\n");
    auto o = watchedOften(camera, std::chrono::milliseconds(20'000), std::chrono::milliseconds(100),
                          std::chrono::milliseconds(200));
    LogLines log;
    o.log = log.sink();
    auto main = std::make_shared<dispatch::ManualExecutor>();
    std::vector<std::string> answered;
    ActivationAnswers answers;
    answers.finished = [&](int) { answered.push_back("finished"); };
    answers.failed = [&](const std::string& why) { answered.push_back("failed: " + why); };
    CameraActivator activator(std::move(o));
    activator.activate("com.mostrel.pellix.camera", main, answers);
    const auto answersReach = [&](std::size_t count) {
        return eventually([&] {
            main->drain();
            return answered.size() >= count;
        });
    };

    ASSERT_TRUE(answersReach(1));
    EXPECT_EQ(answered[0], "failed: orvane-camera が始まってすぐ終了しました");
    std::ofstream(marker) << "";
    ASSERT_TRUE(answersReach(2));
    EXPECT_EQ(answered[1], "finished");
    ASSERT_TRUE(providerPid());

    std::filesystem::remove(marker);
    ::kill(*providerPid(), SIGKILL);
    ASSERT_TRUE(answersReach(3));
    EXPECT_EQ(answered[2], "failed: orvane-camera が始まってすぐ終了しました");
    // Further failed restarts are the same outcome: logged, not answered again.
    ASSERT_TRUE(eventually([&] {
        const auto lines = log.get();
        return std::count(lines.begin(), lines.end(), "カメラ拡張：失敗 orvane-camera が始まってすぐ終了しました") >= 2;
    }));
    main->drain();
    EXPECT_EQ(answered.size(), 3u);
}

TEST_F(CameraActivatorTest, MissingProgramFailsWithItsPath) {
    const auto outcome = activate(options(root / "bin" / "orvane-camera", std::chrono::milliseconds(10'000)));
    ASSERT_TRUE(outcome.failed);
    EXPECT_NE(outcome.failed->find((root / "bin" / "orvane-camera").string()), std::string::npos);
    EXPECT_FALSE(outcome.finished);
}

TEST_F(CameraActivatorTest, ProgramThatNeverPublishesFailsAtTheDeadline) {
    const auto outcome = activate(options(script("silent.sh", "exec sleep 3\n"), std::chrono::milliseconds(1'000)));
    ASSERT_TRUE(outcome.failed);
    EXPECT_EQ(*outcome.failed, "orvane-camera のカメラが1秒以内に現れませんでした");
}

// A camera killed before the activator saw its device must not hold the watcher for the whole
// deadline (a minute here): its end is the answer.
TEST_F(CameraActivatorTest, ProgramThatEndsBeforePublishingFailsWithoutWaitingOutTheDeadline) {
    const auto outcome = activate(options("/bin/true", std::chrono::milliseconds(60'000)));
    ASSERT_TRUE(outcome.failed);
    EXPECT_EQ(*outcome.failed, "orvane-camera が始まってすぐ終了しました");
}

TEST_F(CameraActivatorTest, SocketLeftByADeadProviderDoesNotCount) {
    const auto dir = cameraDeviceDirectory();
    std::filesystem::create_directories(dir);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (dir / "stale.sock").string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd); // bound, never listening: what a crashed provider leaves behind
    EXPECT_FALSE(cameraProviderRunning(dir));
}

TEST(SpawnTest, ExecFailureIsReportedWithTheReason) {
    const auto spawned = spawnDetached("/nonexistent/program", {});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.failure(), "/nonexistent/program を実行できません（" + std::string(std::strerror(ENOENT)) + "）");
}

TEST(SpawnTest, ADetachedProgramIsSeenToEndThoughItIsNoChildOfOurs) {
    const auto root = test::makeTempDir("orvane-spawn-end-");
    const auto fifo = root / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The program waits on the fifo until the test lets it end.
    auto started = spawnDetached("/bin/sh", {"-c", "read line < \"$0\"", fifo.string()});
    ASSERT_TRUE(started) << started.failure();
    EXPECT_FALSE(started.value().ended());
    std::ofstream(fifo) << "end\n";
    EXPECT_TRUE(eventually([&] { return started.value().ended(); }));
}

TEST(SpawnTest, DetachedProgramInheritsNoDescriptorOfOurs) {
    const auto root = test::makeTempDir("orvane-spawn-fds-");
    const auto marker = root / "result";
    const int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    const std::string script = "test -e /proc/self/fd/" + std::to_string(leaked) + "; echo $? > " + marker.string();
    ASSERT_TRUE(spawnDetached("/bin/sh", {"-c", script}));
    for (int i = 0; i < 300 && test::readFile(marker).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(leaked);
    EXPECT_EQ(test::readFile(marker), "1\n");
}

TEST(SpawnTest, RelaunchCommandStartsTheProgramAnewAfterItsCallerIsGone) {
    const auto root = test::makeTempDir("orvane-relaunch-");
    const auto program = root / "app.sh";
    const auto marker = root / "started";
    std::ofstream(program) << "#!/bin/sh\necho \"$0\" > " << marker.string() << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The same command relaunchSelf() runs, with a stand-in for our own executable.
    ASSERT_TRUE(spawnDetached("/bin/sh", {"-c", "sleep 1; exec \"$0\"", program.string()}));
    for (int i = 0; i < 300 && test::readFile(marker).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(test::readFile(marker), program.string() + "\n");
}

} // namespace
} // namespace orvane::system

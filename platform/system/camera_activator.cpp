#include "platform/system/camera_activator.h"

#include "platform/io/unique_fd.h"
#include "platform/paths/runtime_directory.h"
#include "platform/system/spawn.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane::system {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::string seconds(std::chrono::milliseconds value) {
    const auto whole = value.count() / 1000;
    const auto tenths = (value.count() % 1000) / 100;
    return tenths == 0 ? std::to_string(whole) : std::to_string(whole) + "." + std::to_string(tenths);
}

bool acceptsConnection(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = socketPath.string();
    if (text.size() >= sizeof address.sun_path) {
        return false;
    }
    text.copy(address.sun_path, text.size());
    // Not blocking: the kernel queues connections for a stopped provider, and once that queue is
    // full a blocking connect would wait for the provider. A full queue (EAGAIN) is a live one.
    const io::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    return fd &&
           (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN);
}

} // namespace

std::filesystem::path cameraDeviceDirectory() {
    const auto runtime = paths::runtimeDirectory();
    return runtime.empty() ? std::filesystem::path() : runtime / "orvane-camdev";
}

bool cameraProviderRunning(const std::filesystem::path& directory) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        // A socket left behind by a provider that died refuses the connection.
        if (entry.is_socket(error) && acceptsConnection(entry.path())) {
            return true;
        }
    }
    return false;
}

CameraActivator::CameraActivator(Options options) : options_(std::move(options)) {
    if (options_.program.empty()) {
        options_.program = ownExecutable().parent_path() / "orvane-camera";
    }
    if (!options_.deviceRegistered) {
        options_.deviceRegistered = [] { return cameraProviderRunning(cameraDeviceDirectory()); };
    }
    if (!options_.providerAlive) {
        options_.providerAlive = [] { return cameraProviderRunning(cameraDeviceDirectory()); };
    }
}

CameraActivator::~CameraActivator() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void CameraActivator::activate(const std::string& /*identifier*/, std::shared_ptr<dispatch::Executor> main,
                               ActivationAnswers answers) {
    std::lock_guard lock(mutex_);
    // One watcher for the activator's life, whichever activation started it.
    const bool watcher = options_.watchInterval.count() > 0 && !std::exchange(watching_, true);
    workers_.emplace_back([this, watcher, main = std::move(main), answers = std::move(answers)] {
        auto running = ensureRunning();
        const bool ok = running.ok();
        report(*main, answers, std::move(running));
        if (watcher) {
            watch(*main, answers, ok);
        }
    });
}

void CameraActivator::report(dispatch::Executor& main, const ActivationAnswers& answers, Result<void> running) {
    main.post([answers, running = std::move(running)] {
        if (running) {
            if (answers.finished) {
                answers.finished(kActivationCompleted);
            }
        } else if (answers.failed) {
            answers.failed(running.failure());
        }
    });
}

void CameraActivator::watch(dispatch::Executor& main, const ActivationAnswers& answers, bool reportedRunning) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> lastRestart;
    auto backOff = std::chrono::milliseconds(0);
    while (pause(options_.watchInterval)) {
        if (options_.providerAlive()) {
            continue;
        }
        // Dying soon after our last restart (or failing to start) is a crash in a row; the first
        // loss after a healthy run is restarted at once.
        const bool inARow = lastRestart && Clock::now() - *lastRestart < options_.healthyAfter;
        backOff = inARow ? std::min(options_.maxBackOff, std::max(2 * backOff, options_.firstBackOff))
                         : std::chrono::milliseconds(0);
        if (backOff.count() > 0) {
            log("カメラ拡張が続けて止まりました：" + seconds(backOff) + "秒後に起動し直します");
            if (!pause(backOff)) {
                return;
            }
            if (options_.providerAlive()) {
                continue;
            }
        }
        log("カメラ拡張が止まっていました：起動し直します");
        lastRestart = Clock::now();
        auto running = ensureRunning();
        // The activation's answer follows the camera: a camera that failed to come up and is back
        // turns the step to done, and one that can no longer be started turns it to failed. An
        // unchanged outcome is not told again, a failure only logged.
        if (running.ok() != reportedRunning) {
            reportedRunning = running.ok();
            report(main, answers, std::move(running));
        } else if (!running) {
            log("カメラ拡張：失敗 " + running.failure());
        }
    }
}

bool CameraActivator::pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, time, [this] { return stopping_; });
    return !stopping_;
}

void CameraActivator::log(const std::string& line) const {
    if (options_.log) {
        options_.log(line);
    }
}

Result<void> CameraActivator::ensureRunning() {
    if (options_.deviceRegistered()) {
        return {};
    }
    // systemd keeps the camera under the user's session and restarts it; a plain detached
    // program is the fallback where no unit is installed or no user manager runs.
    bool started = false;
    if (!options_.unit.empty() && runQuietly("systemctl", {"--user", "cat", options_.unit}) == 0) {
        started = runQuietly("systemctl", {"--user", "start", options_.unit}) == 0;
    }
    // A manager that says it started the unit may still not run it (inside a container or a
    // chroot systemctl answers success and does nothing): then the program is started directly.
    if (started && waitForDevice()) {
        return {};
    }
    if (::access(options_.program.c_str(), X_OK) != 0) {
        return Failure{options_.program.string() + " が見つかりません"};
    }
    // A second instance that finds the unit's camera already serving leaves by itself.
    const auto spawned = spawnDetached(options_.program, {});
    if (!spawned) {
        return Failure{"orvane-camera を起動できません：" + spawned.failure()};
    }
    if (!waitForDevice(&spawned.value())) {
        // A camera that dies before we see its device (killed, or crashing as it starts) is told
        // at once, so the watcher's back-off runs instead of the whole deadline.
        if (spawned.value().ended()) {
            return Failure{"orvane-camera が始まってすぐ終了しました"};
        }
        return Failure{"orvane-camera のカメラが" + seconds(options_.deadline) + "秒以内に現れませんでした"};
    }
    return {};
}

bool CameraActivator::waitForDevice(const DetachedProcess* started) {
    const auto deadline = std::chrono::steady_clock::now() + options_.deadline;
    while (true) {
        if (options_.deviceRegistered()) {
            return true;
        }
        // Looked at after the device: a second instance that found one serving has ended too.
        if (started != nullptr && started->ended()) {
            return options_.deviceRegistered();
        }
        std::unique_lock lock(mutex_);
        if (stopping_ || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        wake_.wait_for(lock, kPollInterval, [this] { return stopping_; });
    }
}

} // namespace orvane::system

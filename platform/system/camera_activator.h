#pragma once
// The Linux activation of the camera extension: make sure `orvane-camera` runs and has published
// its device. Already there → finished (completed). Otherwise it is started (through its systemd
// user unit when one is installed, else as a detached program of its own session that outlives
// the host) and given a bounded time to publish its device → finished (completed), or failed
// with the reason. Nothing here ever asks for the user's approval.
//
// After the first activation the activator keeps the camera alive: while it is not running
// (crashed, killed, or it never came up) it is started again within about a second, and the
// first activation's answers hear of it whenever the outcome turns (failed, then running
// again). A camera process that is there but does not answer (stopped, swapping) is left alone. Starts that
// keep failing, or a camera that keeps dying soon after it came up, back off (2, 4, ... up to
// 60 s between tries) and each back-off is logged; the camera never restarts in a tight loop.

#include "platform/base/result.h"
#include "platform/system/extension_activator.h"
#include "platform/system/spawn.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::system {

// orvane-camdev in the user's runtime folder: where camera providers publish their sockets.
std::filesystem::path cameraDeviceDirectory();

// True when some provider accepts a connection on one of the sockets in `directory`.
bool cameraProviderRunning(const std::filesystem::path& directory);

class CameraActivator final : public ExtensionActivator {
public:
    struct Options {
        // The camera program; default: orvane-camera next to the running executable.
        std::filesystem::path program;
        // The systemd user unit tried first; empty: never use systemd.
        std::string unit = "orvane-camera.service";
        // How long a freshly started camera has to publish its device.
        std::chrono::milliseconds deadline{10'000};
        // Whether the device is registered; default: a provider answers in cameraDeviceDirectory().
        std::function<bool()> deviceRegistered;
        // Whether the camera process that came up is still there, answering or not: a camera
        // that is stopped or busy for a while is not a crash, and a second one started beside it
        // would only find the first serving and leave. Default: a provider in
        // cameraDeviceDirectory() accepts connections (the kernel accepts them for a stopped one).
        std::function<bool()> providerAlive;
        // How often a camera that came up is looked after; zero: never restarted.
        std::chrono::milliseconds watchInterval{1000};
        // A camera that dies within this time of its start counts as a crash in a row.
        std::chrono::milliseconds healthyAfter{30'000};
        std::chrono::milliseconds firstBackOff{2000};
        std::chrono::milliseconds maxBackOff{60'000};
        // Where restarts and back-offs are told; may be empty.
        std::function<void(const std::string& line)> log;
    };

    explicit CameraActivator(Options options);
    ~CameraActivator() override;
    CameraActivator(const CameraActivator&) = delete;
    CameraActivator& operator=(const CameraActivator&) = delete;

    void activate(const std::string& identifier, std::shared_ptr<dispatch::Executor> main,
                  ActivationAnswers answers) override;

private:
    // Runs on a worker thread: the start and the wait may take seconds.
    Result<void> ensureRunning();
    // Until the device is registered (true), the deadline passes, the activator stops, or the
    // program `started` (if given) ends.
    bool waitForDevice(const DetachedProcess* started = nullptr);
    // The worker's loop after the first activation; returns when the activator goes. Tells the
    // first activation's `answers` when the camera's state turns from what was last reported.
    void watch(dispatch::Executor& main, const ActivationAnswers& answers, bool reportedRunning);
    static void report(dispatch::Executor& main, const ActivationAnswers& answers, Result<void> running);
    // Sleeps up to `time`; false once the activator is stopping.
    bool pause(std::chrono::milliseconds time);
    void log(const std::string& line) const;

    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool watching_ = false;
    std::vector<std::thread> workers_;
};

} // namespace orvane::system

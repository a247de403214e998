#pragma once
// Whether apps that read V4L2 devices (Zoom, browsers by default, OBS) can see the camera: that
// needs the v4l2loopback kernel module, loaded with exclusive_caps=1 so that apps list its device
// as a camera only while orvane-camera writes to it. The state is read from files only (sysfs
// and the module tree of the running kernel), never by running a command, so the Setup page can
// read it on the main thread at every redraw. Plain C++, no UI: orvane-v4l2-setup uses it too.

#include "host/status/step_state.h"
#include "platform/camdev/camera_device.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::status {

enum class LoopbackModuleState {
    notInstalled,         // no v4l2loopback module file for the running kernel
    notLoaded,            // installed, /sys/module/v4l2loopback absent
    withoutExclusiveCaps, // loaded, but its first device does not have exclusive_caps on
    ready,
};

// What the module's devices and file are called, and how to install and load it.
inline constexpr std::string_view kLoopbackModule = "v4l2loopback";
inline constexpr std::string_view kLoopbackInstallCommand = "sudo apt install v4l2loopback-dkms";
inline constexpr std::string_view kLoopbackCardLabel = camdev::camera::kDeviceName;
// The options the helper loads the module with and keeps across restarts.
[[nodiscard]] std::string loopbackOptions();
// The root helper that loads the module (run through pkexec).
inline constexpr std::string_view kLoopbackHelperName = "orvane-v4l2-setup";

// Where the files are looked up. Tests point `root` at a temporary folder laid out like "/".
struct LoopbackModuleFiles {
    std::filesystem::path root = "/";
    // The running kernel's release (uname -r) when empty.
    std::string kernelRelease;
};

// The module's exclusive_caps parameter as sysfs shows it: one Y/N per possible device, comma
// separated ("Y,N,N,N,N,N,N,N"). Only the first device counts: it is the one the helper creates
// (devices=1) and the lowest-numbered loopback device, which orvane-camera tries first.
[[nodiscard]] bool exclusiveCapsOn(std::string_view parameter);

// Loaded or not, and exclusive_caps: sysfs only, a stat and one small read.
[[nodiscard]] bool loopbackModuleLoaded(const LoopbackModuleFiles& files);
[[nodiscard]] bool loopbackExclusiveCaps(const LoopbackModuleFiles& files);
// The number of users of the loaded module (/sys/module/v4l2loopback/refcnt); nothing when the
// file cannot be read.
[[nodiscard]] std::optional<long> loopbackModuleUsers(const LoopbackModuleFiles& files);

// The four states, read once (no cache).
[[nodiscard]] LoopbackModuleState readLoopbackModuleState(const LoopbackModuleFiles& files);

// readLoopbackModuleState for repeated reads: the scan of modules.dep, the one read that is not
// small, is done again only when that file changes.
class LoopbackModuleProbe {
public:
    explicit LoopbackModuleProbe(LoopbackModuleFiles files = {});
    [[nodiscard]] LoopbackModuleState read();

private:
    bool installed();

    LoopbackModuleFiles files_;
    struct DepCache {
        std::filesystem::file_time_type written;
        std::uintmax_t size = 0;
        bool listed = false;
    };
    std::optional<DepCache> depCache_;
};

// The Setup page's V4L2 step. It is optional: apps that open PipeWire cameras see the camera
// without it. Ready is done; otherwise it asks for action only while the PipeWire camera does not
// run either (then no app at all can see the camera), and waits quietly while it does.
[[nodiscard]] StepState loopbackStepState(LoopbackModuleState state, bool pipeWireCameraRuns);

// The camera's output problems as orvane-camera publishes them: one "<output>: <reason>" line
// per output that does not run, "PipeWire" and "V4L2" the outputs.
// Whether the PipeWire camera runs: no line of its own.
[[nodiscard]] bool pipeWireCameraRuns(std::string_view outputProblems);
// The lines the camera step shows: all of them, except the V4L2 line while the module is not
// ready, which the V4L2 step explains better (that it is missing is no fault).
[[nodiscard]] std::string cameraStepProblems(std::string_view outputProblems, LoopbackModuleState state);
[[nodiscard]] std::string loopbackStepTitle();
[[nodiscard]] std::string loopbackStepDetail(LoopbackModuleState state);
// The button that runs the helper; empty where the step has none (not installed, ready).
[[nodiscard]] std::string loopbackButtonTitle(LoopbackModuleState state);
// The check box that makes the helper keep the module across restarts.
[[nodiscard]] std::string loopbackPersistTitle();

// Exit statuses of orvane-v4l2-setup (pkexec adds 126 and 127).
namespace helper_exit {
inline constexpr int ok = 0;
inline constexpr int loadFailed = 1;
inline constexpr int usage = 2;
inline constexpr int busy = 3;
inline constexpr int configFailed = 4;
inline constexpr int dismissed = 126;     // pkexec: the user closed the authentication dialog
inline constexpr int notAuthorized = 127; // pkexec: not allowed, or the helper could not be run
} // namespace helper_exit

// What the step says after the helper ended: empty on success or when the user dismissed the
// authentication; else a Japanese sentence chosen by the exit status (the helper's own messages
// are English, for terminal users). `persisted`: whether "keep across restarts" was asked for.
[[nodiscard]] std::string loopbackHelperProblem(int exitStatus, bool persisted);
// When the helper could not be started at all.
[[nodiscard]] std::string loopbackHelperNotStarted();

} // namespace orvane::status

// orvane-camera: the camera extension process. Publishes the virtual camera, bridges it to the
// PipeWire camera node and a V4L2 loopback device, and runs until it is told to stop; it takes
// no arguments and prints nothing. Why an output is not available goes to the host's log file,
// each line marked as the camera's, and to the source stream's output-problems property. So does
// why it could not start at all: the host otherwise sees only that no camera appeared.

#include "extension/output_bridge.h"
#include "extension/outputs/pipewire_camera_output.h"
#include "extension/outputs/v4l2_loopback_output.h"
#include "extension/provider_source.h"
#include "platform/io/descriptor_limit.h"
#include "platform/log/log_file.h"
#include "platform/paths/runtime_directory.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

// The provider's reason in the words of the log: a path stays as it is.
std::string startFailureReason(const std::string& description) {
    struct Known {
        const char* start;
        const char* said;
    };
    static const Known known[] = {
        {"another provider already serves", "別の orvane-camera がすでにカメラを公開しています"},
        {"the directory ", "ソケットのフォルダがこのユーザー専用ではありません："},
        {"cannot bind ", "ソケットを作れません："},
        {"cannot listen on ", "ソケットで待ち受けられません："},
        {"socket path too long: ", "ソケットのパスが長すぎます："},
    };
    for (const auto& k : known) {
        const std::string start = k.start;
        if (description.starts_with(start)) {
            if (start.back() != ' ') {
                return k.said;
            }
            auto detail = description.substr(start.size());
            if (const auto end = detail.find(" is not a private directory"); end != std::string::npos) {
                detail.erase(end);
            }
            return k.said + detail;
        }
    }
    return description;
}

void logStartFailure(const std::string& reason) {
    orvane::appendLogLine("orvane-camera：起動できません（" + reason + "）");
}

} // namespace

int main() {
    using namespace orvane;
    // Stop signals are taken synchronously below, so the socket is removed on the way out.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Every camera app is a client with sockets and pictures of its own.
    io::raiseDescriptorLimit();
    // The PipeWire library would otherwise report an absent daemon on stderr.
    ::setenv("PIPEWIRE_DEBUG", "0", 0);

    // Without a runtime folder of our own the camera's sockets have no safe place.
    std::string why;
    if (paths::runtimeDirectory(&why).empty()) {
        logStartFailure("自分専用の実行時フォルダがありません：" + why);
        return EXIT_FAILURE;
    }
    extension::ProviderSource providerSource;
    if (auto started = providerSource.provider->startService(extension::kProviderName); !started) {
        // Another instance serves the camera already, or the runtime folder is unsafe.
        logStartFailure(startFailureReason(started.failure().description));
        return EXIT_FAILURE;
    }

    std::vector<std::unique_ptr<outputs::FrameOutput>> outputs;
    outputs.push_back(std::make_unique<outputs::PipeWireCameraOutput>());
    outputs.push_back(std::make_unique<outputs::V4L2LoopbackOutput>());
    auto bridge = extension::OutputBridge::create(std::move(outputs), providerSource.deviceSource);
    bridge->setLog([](const std::string& line) { appendLogLine(line); });
    bridge->setProblemsHandler([device = std::weak_ptr(providerSource.deviceSource)](const std::string& problems) {
        if (auto source = device.lock()) {
            source->onQueue([problems](extension::DeviceSource& d) { d.setOutputProblems(problems); });
        }
    });
    bridge->start();

    int signal = 0;
    sigwait(&stop, &signal);
    bridge->stop();
    return EXIT_SUCCESS;
}

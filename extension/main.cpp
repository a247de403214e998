// orvane-camera: the camera extension process. Publishes the virtual camera, bridges it to the
// PipeWire camera node and a V4L2 loopback device, and runs until it is told to stop; it takes
// no arguments and prints nothing. Why an output is not available goes to the host's log file,
// each line marked as the camera's, and to the source stream's output-problems property.

#include "extension/output_bridge.h"
#include "extension/outputs/pipewire_camera_output.h"
#include "extension/outputs/v4l2_loopback_output.h"
#include "extension/provider_source.h"
#include "platform/io/descriptor_limit.h"
#include "platform/log/log_file.h"

#include <csignal>
#include <cstdlib>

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

    extension::ProviderSource providerSource;
    if (!providerSource.provider->startService(extension::kProviderName)) {
        // Another instance serves the camera already, or the runtime directory is unsafe.
        return EXIT_FAILURE;
    }

    std::vector<std::unique_ptr<outputs::FrameOutput>> outputs;
    outputs.push_back(std::make_unique<outputs::PipeWireCameraOutput>());
    outputs.push_back(std::make_unique<outputs::V4L2LoopbackOutput>());
    auto bridge = extension::OutputBridge::create(std::move(outputs));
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

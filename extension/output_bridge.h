#pragma once
// Carries the camera's source stream to the outputs that real apps open (the PipeWire camera
// node, a V4L2 loopback device). The bridge is one more client of the source stream, like any
// conferencing app: it starts the stream only while some output has a consumer, so the running
// property tells the host the truth and the pump idles otherwise.

#include "extension/outputs/frame_output.h"
#include "platform/camdev/system.h"
#include "platform/dispatch/serial_queue.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvane::extension {

class OutputBridge : public std::enable_shared_from_this<OutputBridge> {
public:
    static constexpr std::chrono::seconds kReviveInterval{2};

    // `directory`: where the camera's provider publishes (this process's own).
    static std::shared_ptr<OutputBridge> create(std::vector<std::unique_ptr<outputs::FrameOutput>> outputs,
                                                std::string directory = camdev::defaultDirectory());
    ~OutputBridge();
    OutputBridge(const OutputBridge&) = delete;
    OutputBridge& operator=(const OutputBridge&) = delete;

    // Starts every output in the background. One that cannot start (no daemon yet, no loopback
    // device) or that loses its daemon later is tried again every few seconds, so the camera
    // appears once the desktop's PipeWire runs and comes back after the daemon restarts.
    void start();
    // Stops the stream and the outputs; waits for the bridge's queue.
    void stop();

    [[nodiscard]] bool feeding() const { return feeding_; }

private:
    OutputBridge(std::vector<std::unique_ptr<outputs::FrameOutput>> outputs, std::string directory);
    void streamingChanged(); // on queue_
    bool findStream();       // on queue_
    void reviveOutputs();    // on queue_

    dispatch::SerialQueue queue_{"pellix.outputs"};
    std::string directory_;
    std::vector<std::unique_ptr<outputs::FrameOutput>> outputs_;
    std::vector<bool> started_;
    std::unique_ptr<camdev::System> system_;
    std::unique_ptr<dispatch::Timer> revive_;
    camdev::ObjectID device_ = 0;
    camdev::ObjectID stream_ = 0;
    std::atomic<bool> feeding_{false};
    bool stopped_ = false;
};

} // namespace orvane::extension

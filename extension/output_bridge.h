#pragma once
// Carries the camera's source stream to the outputs that real apps open (the PipeWire camera
// node, a V4L2 loopback device). The bridge is one more viewer of the source stream, like any
// conferencing app: it starts the stream only while some output has a consumer, so the running
// property tells the host the truth and the pump idles otherwise. It views from inside the
// process: the pump hands each picture to the outputs as it sends it, on the pump's own queue,
// so a picture wakes no thread between the pump and the outputs. While it does not feed them
// (before the first consumer, after the last), the outputs hold the pump's idle picture.

#include "extension/outputs/frame_output.h"
#include "platform/dispatch/serial_queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::extension {

class DeviceSource;

class OutputBridge : public std::enable_shared_from_this<OutputBridge> {
public:
    static constexpr std::chrono::seconds kReviveInterval{2};
    // Gets the text of every output that is not available, one line each, "<name>: <reason>";
    // empty once all run. Called on the bridge's queue whenever the text changes.
    using ProblemsHandler = std::function<void(const std::string& problems)>;
    using LogLine = std::function<void(const std::string& line)>;

    // `device`: the camera whose source stream the outputs show (this process's own).
    static std::shared_ptr<OutputBridge> create(std::vector<std::unique_ptr<outputs::FrameOutput>> outputs,
                                                std::weak_ptr<DeviceSource> device);
    // Both set before start(). The log gets one line each time an output's availability or its
    // reason changes.
    void setProblemsHandler(ProblemsHandler handler) { problemsHandler_ = std::move(handler); }
    void setLog(LogLine log) { log_ = std::move(log); }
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
    // What the pump's queue uses of the bridge: the outputs and the pictures' mappings.
    struct Feed;

    OutputBridge(std::vector<std::unique_ptr<outputs::FrameOutput>> outputs, std::weak_ptr<DeviceSource> device);
    void streamingChanged();                                 // on queue_
    void reviveOutputs();                                    // on queue_
    void startOutput(std::size_t index);                     // on queue_
    void noteProblem(std::size_t index, std::string reason); // on queue_
    // Takes the bridge off the source stream; waits until the pump's queue has let go of it.
    void stopFeeding(); // on queue_

    dispatch::SerialQueue queue_{"pellix.outputs"};
    std::weak_ptr<DeviceSource> device_;
    std::shared_ptr<Feed> feed_;
    // The feed's outputs: fixed at construction, so both queues read them without a lock.
    const std::vector<std::shared_ptr<outputs::FrameOutput>>& outputs_;
    std::vector<bool> started_;
    std::vector<std::string> problems_;
    bool problemsKnown_ = false;
    ProblemsHandler problemsHandler_;
    LogLine log_;
    std::unique_ptr<dispatch::Timer> revive_;
    std::atomic<bool> feeding_{false};
    bool stopped_ = false;
};

} // namespace orvane::extension

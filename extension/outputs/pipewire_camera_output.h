#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "extension/outputs/frame_output.h"

namespace orvane::outputs {

struct PipeWireCameraOptions {
    std::string nodeName = "orvane-camera";
    std::string description = camdev::camera::kDeviceName;
    // Empty: the user's daemon as libpipewire finds it (PIPEWIRE_REMOTE, else pipewire-0 in
    // XDG_RUNTIME_DIR). Otherwise a socket name in XDG_RUNTIME_DIR or an absolute socket path.
    std::string remote;
    // How long start() waits for the daemon to register the node.
    std::chrono::milliseconds registerTimeout{5000};
};

// The camera as a PipeWire node (media.class Video/Source, media.role Camera) that apps and the
// camera portal list by its description. The node drives its own graph: every picture pushed
// while a consumer reads triggers one cycle, so consumers see the pump's 30 pictures a second,
// repeats and black included; the node keeps no timer and no picture of its own (the pump starts
// to feed a consumer the moment it arrives). All PipeWire objects live on a private
// pw_thread_loop thread ("pellix.pipewire").
//
// The node offers the camera's I420 first, then NV12, BGRA and BGRx, one plain format per param;
// whatever a consumer takes other than I420 is made for it here. The buffers are memfds of ours.
// With I420 most of them are lent (setLendingHandler) to the host, which decodes into them: such
// a picture is queued in its own buffer without a copy, and held until the consumer is done with
// that buffer, so the host does not write into it meanwhile. A picture pushed again (the same
// serial) goes out in a buffer of ours that holds it already: it is written once per buffer.
class PipeWireCameraOutput final : public FrameOutput {
public:
    using DisconnectedHandler = std::function<void(const std::string& reason)>;

    explicit PipeWireCameraOutput(PipeWireCameraOptions options = {});
    ~PipeWireCameraOutput() override;
    PipeWireCameraOutput(const PipeWireCameraOutput&) = delete;
    PipeWireCameraOutput& operator=(const PipeWireCameraOutput&) = delete;

    // Connects to the daemon and publishes the node; fails with the reason when no daemon answers
    // or the node is refused. Never throws.
    StartResult start() override;
    void stop() override;
    using FrameOutput::push;
    void push(FrameRef frame) override;
    bool isStreaming() const override;
    std::string name() const override { return "PipeWire"; }

    // False before start(), after stop() and once the daemon went away (then stop() and start()
    // again reconnect).
    bool isConnected() const override;
    // Called on the PipeWire thread when the daemon closes the connection; set before start().
    void setDisconnectedHandler(DisconnectedHandler handler);

    std::uint32_t nodeId() const;        // the node's global id while started
    std::uint64_t framesSent() const;    // pictures queued to PipeWire since construction
    std::uint64_t framesDropped() const; // pictures replaced before PipeWire took them
    // Pictures written into a buffer of ours, because they were not in a buffer we lent nor in
    // one of ours already.
    std::uint64_t framesCopied() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvane::outputs

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "extension/outputs/latest_frame.h"
#include "extension/outputs/frame_output.h"
#include "extension/outputs/yuyv_converter.h"
#include "platform/io/unique_fd.h"

namespace orvane::outputs {

struct V4L2LoopbackOptions {
    // Probed in order video0, video1, ... (every "video<N>" entry of this folder).
    std::string deviceDir = "/dev";
    // When set, only this device is tried.
    std::string devicePath;
    // Only devices that also appear here are opened. Loopback devices are virtual; a real camera
    // is never opened by the probe, which runs again every few seconds while no loopback device
    // exists and would otherwise keep waking USB cameras. Empty: every device of deviceDir.
    std::string virtualDir = "/sys/devices/virtual/video4linux";
};

// What the probe found: the first v4l2loopback device that takes an output stream.
struct LoopbackProbe {
    std::string devicePath; // empty: none
    std::string reason;     // why none, for the report
};
LoopbackProbe findLoopbackDevice(const V4L2LoopbackOptions& options);

// Writes the camera's pictures as YUYV 1280 x 720 into a v4l2loopback device (best loaded with
// exclusive_caps=1, so that apps list it as a camera only once we write). Conversion and writing
// run on the writer's own thread, straight from the pushed picture's memory; push() only hands
// over a reference. The YUYV picture is allocated with the first picture, not before.
//
// Readers are noticed by the module's client-usage event where it has one (0.13 and later), or
// else by finding other processes of this user that hold the device open: all of them whenever
// the device is opened or closed (inotify) and at least every kRescanIdle (kRescanBlind without
// inotify), the known holders every kRecheckHolders. A reader counts, and isStreaming() turns
// true, after it has held the device for kReaderHoldTime.
//
// The writer shows the last picture pushed, black included, and nothing of its own: which
// picture a reader gets is the pump's choice. While any process holds the device, every pushed
// picture is written; when pushes pause (a reader the pump does not feed yet, not counted before
// kReaderHoldTime) the last one is written again every frame interval, since a reader's read()
// waits for a write. A picture pushed again (the same serial) is written without converting it
// again. While nobody holds the device nothing is written, except the first picture after
// start(), which makes apps list the device.
class V4L2LoopbackOutput final : public FrameOutput {
public:
    static constexpr std::chrono::milliseconds kReaderHoldTime{1000};
    static constexpr std::chrono::milliseconds kRecheckHolders{250};
    static constexpr std::chrono::milliseconds kRescanIdle{5000};
    static constexpr std::chrono::milliseconds kRescanBlind{1000};

    explicit V4L2LoopbackOutput(V4L2LoopbackOptions options = {});
    ~V4L2LoopbackOutput() override;
    V4L2LoopbackOutput(const V4L2LoopbackOutput&) = delete;
    V4L2LoopbackOutput& operator=(const V4L2LoopbackOutput&) = delete;

    // Fails, with a reason that names the device folder, when no loopback device exists.
    StartResult start() override;
    void stop() override;
    using FrameOutput::push;
    void push(FrameRef frame) override;
    bool isStreaming() const override { return streaming_; }
    std::string name() const override { return "V4L2"; }

    // Whether the module tells us about capturing clients (v4l2loopback 0.13 and later); without
    // it readers are found through /proc.
    bool detectsConsumers() const { return detectsConsumers_; }
    const std::string& devicePath() const { return devicePath_; }
    std::uint64_t framesWritten() const { return written_; }
    // Pictures converted to YUYV: a picture written again is not converted again.
    std::uint64_t framesConverted() const { return picture_.conversions(); }

private:
    using Clock = std::chrono::steady_clock;
    void run();
    void drainEvents();
    bool writeFrame(std::span<const std::uint8_t> yuyv);
    void setStreaming(bool now);

    const V4L2LoopbackOptions options_;
    LatestFrame latest_;
    YuyvPicture picture_; // the writer thread's, once started

    io::UniqueFd fd_;
    std::mutex wakeMutex_; // guards wakeFd_ against a push() racing stop()
    io::UniqueFd wakeFd_;  // eventfd: a new picture or stop
    std::string devicePath_;
    bool detectsConsumers_ = false;
    std::uint32_t moduleReaders_ = 0; // writer thread: the module's count, when it reports one
    std::atomic<bool> started_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> streaming_{false};
    std::atomic<std::uint64_t> written_{0};
    std::thread writer_;
};

} // namespace orvane::outputs

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "extension/outputs/frame_mailbox.h"
#include "extension/outputs/frame_output.h"
#include "extension/outputs/yuyv_converter.h"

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
  std::string devicePath;  // empty: none
  std::string reason;      // why none, for the report
};
LoopbackProbe findLoopbackDevice(const V4L2LoopbackOptions& options);

// Writes the camera's pictures as YUYV 1280 x 720 at 30/1 into a v4l2loopback device (best
// loaded with exclusive_caps=1, so that apps list it as a camera only once we write). Conversion
// and writing run on the writer's own thread; push() only hands over a copy.
class V4L2LoopbackOutput final : public FrameOutput {
 public:
  explicit V4L2LoopbackOutput(V4L2LoopbackOptions options = {});
  ~V4L2LoopbackOutput() override;
  V4L2LoopbackOutput(const V4L2LoopbackOutput&) = delete;
  V4L2LoopbackOutput& operator=(const V4L2LoopbackOutput&) = delete;

  // Fails with a reason starting "not available" when no loopback device exists.
  StartResult start() override;
  void stop() override;
  void push(const std::uint8_t* bgra, std::size_t stride) override;
  bool isStreaming() const override { return streaming_; }

  // Whether the module tells us about capturing clients (v4l2loopback 0.13 and later); without
  // it isStreaming() stays false and the device is fed only while someone else streams.
  bool detectsConsumers() const { return detectsConsumers_; }
  const std::string& devicePath() const { return devicePath_; }
  std::uint64_t framesWritten() const { return written_; }

 private:
  void run();
  void drainEvents();
  bool writeFrame(const std::uint8_t* yuyv);
  void setStreaming(bool now);

  const V4L2LoopbackOptions options_;
  FrameMailbox mailbox_;
  YuyvConverter converter_;
  std::unique_ptr<std::uint8_t[]> yuyv_;

  int fd_ = -1;
  std::mutex wakeMutex_;  // guards wakeFd_ against a push() racing stop()
  int wakeFd_ = -1;       // eventfd: a new picture or stop
  std::string devicePath_;
  bool detectsConsumers_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<std::uint64_t> written_{0};
  std::thread writer_;
};

}  // namespace orvane::outputs

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <map>
#include <utility>

#include "platform/camdev/camera_device.h"
#include "platform/camdev/picture.h"

namespace orvane::outputs {

// Every output republishes the camera's one picture format.
inline constexpr int kFrameWidth = camdev::camera::kWidth;
inline constexpr int kFrameHeight = camdev::camera::kHeight;
inline constexpr int kFrameRateNum = 30;
inline constexpr int kFrameRateDen = 1;
// The camera's frame interval, the one for the whole process: the pump sends a picture every
// interval, the outputs announce it as their rate, and the V4L2 writer repeats at it while the
// pump does not feed it.
inline constexpr std::chrono::nanoseconds kFrameInterval{std::int64_t{1'000'000'000} * kFrameRateDen / kFrameRateNum};
// I420 as the camera carries it: the luma rows, then the Cb rows and the Cr rows of half the
// width, in one block.
inline constexpr std::size_t kLumaRowBytes = static_cast<std::size_t>(kFrameWidth);
inline constexpr std::size_t kI420FrameBytes = kLumaRowBytes * kFrameHeight * 3 / 2;
inline constexpr std::size_t kBgraRowBytes = static_cast<std::size_t>(kFrameWidth) * 4;
inline constexpr std::size_t kBgraFrameBytes = kBgraRowBytes * kFrameHeight;

// Outcome of FrameOutput::start(); `reason` says why an output is not available.
struct StartResult {
    bool ok = false;
    std::string reason;

    static StartResult success() { return {true, {}}; }
    static StartResult failure(std::string why) { return {false, std::move(why)}; }
    explicit operator bool() const { return ok; }
};

// The memory object a picture lives in (a memfd's device and inode): an output knows by it a
// picture that was written into memory it lent. Zero when not known.
struct MemoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    [[nodiscard]] bool known() const { return inode != 0; }
    friend bool operator==(const MemoryIdentity&, const MemoryIdentity&) = default;
};
// The identity of the memory behind `fd`, or an unknown one.
MemoryIdentity identifyMemory(int fd);

// One picture as the outputs take it: 1280 x 720 I420 in the camera's colours (BT.601, limited
// range), `stride` bytes between luma rows and half that between chroma rows, the three planes
// one after the other, in memory that stays mapped and unchanged for as long as the frame lives
// (`keepAlive` owns it: a mapped surface and the sample that keeps the host from writing into it
// again).
//
// `serial` names the picture: frames with the same non-zero serial show the same pixels. The
// pump gives the same picture again on every tick while the sender is quiet (and black, for as
// long as nobody sends), so an output that already holds that serial in a buffer sends the
// buffer again rather than copying the pixels once more. Zero: not known, always a new picture.
struct Frame {
    const std::uint8_t* i420 = nullptr;
    std::size_t stride = 0;
    std::shared_ptr<const void> keepAlive;
    MemoryIdentity memory;
    std::uint64_t serial = 0;

    [[nodiscard]] std::size_t chromaStride() const { return stride / 2; }
    [[nodiscard]] const std::uint8_t* cb() const { return i420 + stride * kFrameHeight; }
    [[nodiscard]] const std::uint8_t* cr() const { return cb() + chromaStride() * (kFrameHeight / 2); }
    [[nodiscard]] std::size_t byteSize() const { return stride * kFrameHeight * 3 / 2; }
};

// Memory an output lends to whoever writes the pictures, by keys unique within the output for its
// lifetime: a picture written into it reaches the output's consumers without a copy. The writer
// may write into a piece whenever it holds no frame of it (the output holds one for as long as
// its consumers may read that memory).
using LendableMemory = std::map<std::uint64_t, std::shared_ptr<const camdev::PixelBuffer>>;
using FrameRef = std::shared_ptr<const Frame>;

// A frame that owns a copy of the I420 picture at `i420` (luma rows `stride` apart), for callers
// whose pixels do not outlive the call.
FrameRef copyFrame(const std::uint8_t* i420, std::size_t stride);

// A sink for the pictures that the extension's pump sends. Each output delivers pictures on its
// own thread, so push() never waits for a consumer: it hands over a reference to the picture
// (never its pixels) and returns, and an unsent picture is simply replaced by the next one.
// What a reader gets, and when it gets the same picture again or black, is the pump's choice
// alone: an output shows the last picture pushed and keeps no age or picture of its own.
//
// Lifecycle: construct, optionally setStreamingHandler(), start(), push()... , stop(). stop()
// may be followed by start() again; the destructor stops.
class FrameOutput {
public:
    using StreamingHandler = std::function<void(bool streaming)>;

    virtual ~FrameOutput() = default;

    virtual StartResult start() = 0;
    virtual void stop() = 0;

    // One 1280 x 720 I420 picture (luma stride at least 1280, even); the output keeps the
    // reference until a newer picture replaces it. Ignored while the output is not started; an
    // output may also drop a picture that no consumer of it can see.
    virtual void push(FrameRef frame) = 0;
    // The same for pixels that are copied before push() returns.
    void push(const std::uint8_t* i420, std::size_t stride) { push(copyFrame(i420, stride)); }

    // How the output is named in the log and on the dashboard ("PipeWire", "V4L2").
    virtual std::string name() const { return "output"; }

    // Whether some consumer currently streams from this output.
    virtual bool isStreaming() const = 0;

    // False once a started output lost what it writes to (its daemon went away); stop() and then
    // start() connect it again.
    virtual bool isConnected() const { return true; }

    // Called on the output's own thread whenever isStreaming() changes; set before start().
    // The handler must not block and must not call start() or stop() of this output: post the
    // change to the thread that owns the stream state.
    void setStreamingHandler(StreamingHandler handler) { streamingHandler_ = std::move(handler); }

    // Gets the whole set of memory the output lends, each time it changes (its consumers'
    // buffers come and go with them), on the output's own thread; the same rules as the
    // streaming handler. Set before start().
    using LendingHandler = std::function<void(LendableMemory memory)>;
    void setLendingHandler(LendingHandler handler) { lendingHandler_ = std::move(handler); }

protected:
    void reportStreaming(bool streaming) const {
        if (streamingHandler_)
            streamingHandler_(streaming);
    }
    void reportLendable(LendableMemory memory) const {
        if (lendingHandler_)
            lendingHandler_(std::move(memory));
    }

private:
    StreamingHandler streamingHandler_;
    LendingHandler lendingHandler_;
};

} // namespace orvane::outputs

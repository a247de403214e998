#pragma once
// The receiver's hands on the virtual camera, kept off its queue. Every call into the camera
// system may wait up to its request timeout on another process (a camera process that is
// stopped, swapping or stuck), so all of them run on a queue of their own and their answers are
// posted back. The receiver reads the last answer, never waits for one: a slow camera process
// then costs decoding and the preview nothing, and the camera path only the pictures it could
// not take.

#include "host/camera/camera_system.h"
#include "platform/dispatch/executor.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::camera {

class CameraClient : public std::enable_shared_from_this<CameraClient> {
public:
    // What the camera system said when last asked.
    struct Reading {
        // true: some app has the camera's source stream started; nothing: cannot be read.
        std::optional<bool> inUse = false;
        // The device's name; nothing while the device is not found.
        std::optional<std::string> name;
        // The device itself; a new identifier means a new camera process.
        DevicePresence device;
        // The device of the last writer opened, once the system lists its camera no longer or
        // under another identifier: that writer feeds a camera process that is gone. Read after
        // the writer was made, so it never speaks of a newer writer.
        std::optional<ObjectID> goneWriterDevice;
        // One "<output>: <reason>" line per camera output that does not run.
        std::string outputProblems;

        bool operator==(const Reading&) const = default;
    };

    using ReadingHandler = std::function<void(const Reading&)>;
    using WriterHandler = std::function<void(std::shared_ptr<PictureSink> writer, std::string failure)>;

    // `system` is used on `cameraQueue` only. Answers and `onReading` run on `replyQueue`;
    // `onReading` runs after each read that changed the reading. Given one queue for both,
    // every call is made in place and answered before it returns (a host without a camera
    // thread of its own, and tests that pump one queue by hand).
    static std::shared_ptr<CameraClient> create(std::shared_ptr<CameraSystem> system, std::string uid,
                                                std::shared_ptr<dispatch::Executor> cameraQueue,
                                                std::shared_ptr<dispatch::Executor> replyQueue,
                                                ReadingHandler onReading);

    // Reply queue only. Asks for a fresh reading. While one is being read, further asks fold into
    // one more read after it, so a stuck camera process never gathers a backlog.
    void refresh();

    // Reply queue only. The last reading (initially: not in use, no name).
    [[nodiscard]] const Reading& reading() const;

    // Reply queue only. Opens a writer into the sink stream; `done` gets it, or nullptr and the
    // reason. Ignored while an earlier open has not answered.
    void openSinkWriter(WriterHandler done);

    // Any thread. Drops a writer on the camera queue: stopping its stream is a call to the camera
    // process.
    void release(std::shared_ptr<PictureSink> writer);

    // Reply queue only. No answer and no reading is delivered after this; work already on the
    // camera queue finishes there.
    void stop();

private:
    CameraClient(std::shared_ptr<CameraSystem> system, std::string uid, std::shared_ptr<dispatch::Executor> cameraQueue,
                 std::shared_ptr<dispatch::Executor> replyQueue, ReadingHandler onReading);

    // Camera queue.
    void readAndReply(bool asked);
    // Reply queue.
    void answered(Reading reading, bool asked);
    [[nodiscard]] bool inPlace() const;

    const std::string uid_;
    const std::shared_ptr<dispatch::Executor> cameraQueue_;
    const std::shared_ptr<dispatch::Executor> replyQueue_;
    const std::shared_ptr<CameraSystem> system_; // used on cameraQueue_ only
    // Camera-queue state: the last writer made, to tell whether its camera is still listed.
    std::shared_ptr<std::weak_ptr<PictureSink>> lastWriter_ = std::make_shared<std::weak_ptr<PictureSink>>();

    // Reply-queue state.
    ReadingHandler onReading_;
    Reading reading_;
    bool readInFlight_ = false;
    bool readAgain_ = false;
    bool opening_ = false;
    bool stopped_ = false;
};

} // namespace orvane::camera

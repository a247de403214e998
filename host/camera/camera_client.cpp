#include "host/camera/camera_client.h"

#include <cassert>

namespace orvane::camera {

std::shared_ptr<CameraClient> CameraClient::create(std::shared_ptr<CameraSystem> system, std::string uid,
                                                   std::shared_ptr<dispatch::Executor> cameraQueue,
                                                   std::shared_ptr<dispatch::Executor> replyQueue,
                                                   ReadingHandler onReading) {
    return std::shared_ptr<CameraClient>(new CameraClient(std::move(system), std::move(uid), std::move(cameraQueue),
                                                          std::move(replyQueue), std::move(onReading)));
}

CameraClient::CameraClient(std::shared_ptr<CameraSystem> system, std::string uid,
                           std::shared_ptr<dispatch::Executor> cameraQueue,
                           std::shared_ptr<dispatch::Executor> replyQueue, ReadingHandler onReading)
    : uid_(std::move(uid)),
      cameraQueue_(std::move(cameraQueue)),
      replyQueue_(std::move(replyQueue)),
      system_(std::move(system)),
      onReading_(std::move(onReading)) {}

void CameraClient::refresh() {
    assert(replyQueue_->isCurrent());
    if (stopped_ || !system_) {
        return;
    }
    if (readInFlight_) {
        readAgain_ = true;
        return;
    }
    readInFlight_ = true;
    if (inPlace()) {
        readAndReply(true);
        return;
    }
    cameraQueue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->readAndReply(true);
        }
    });
}

bool CameraClient::inPlace() const {
    return cameraQueue_ == replyQueue_;
}

const CameraClient::Reading& CameraClient::reading() const {
    assert(replyQueue_->isCurrent());
    return reading_;
}

void CameraClient::readAndReply(bool asked) {
    assert(cameraQueue_->isCurrent());
    // A listener that fires reads at once: the state it tells of is the one the receiver waits for.
    const auto changed = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->readAndReply(false);
        }
    };
    Reading reading;
    reading.inUse = system_->readCameraInUse(uid_);
    system_->watchCameraInUse(cameraQueue_, changed);
    reading.name = system_->deviceName(uid_);
    reading.device = system_->lastDevice();
    if (const auto writer = lastWriter_->lock()) {
        const auto device = writer->cameraDevice();
        if (device && reading.device.known && reading.device.device != device) {
            reading.goneWriterDevice = device;
        }
    }
    // Read from the stream that the in-use read just found.
    reading.outputProblems = system_->readOutputProblems(uid_);
    system_->watchOutputProblems(cameraQueue_, changed);
    if (inPlace()) {
        answered(std::move(reading), asked);
        return;
    }
    replyQueue_->post([weak = weak_from_this(), reading = std::move(reading), asked]() mutable {
        if (auto self = weak.lock()) {
            self->answered(std::move(reading), asked);
        }
    });
}

void CameraClient::answered(Reading reading, bool asked) {
    if (stopped_) {
        return;
    }
    if (asked) {
        readInFlight_ = false;
    }
    if (!(reading == reading_)) {
        reading_ = std::move(reading);
        if (onReading_) {
            onReading_(reading_);
        }
    }
    if (asked && readAgain_) {
        readAgain_ = false;
        refresh();
    }
}

void CameraClient::openSinkWriter(WriterHandler done) {
    assert(replyQueue_->isCurrent());
    if (stopped_ || opening_) {
        return;
    }
    if (!system_) {
        done(nullptr, std::string());
        return;
    }
    if (inPlace()) {
        auto made = system_->makeSinkWriter(uid_);
        if (made) {
            *lastWriter_ = made.value();
            done(std::move(made).value(), std::string());
        } else {
            done(nullptr, made.failure());
        }
        return;
    }
    opening_ = true;
    cameraQueue_->post([weak = weak_from_this(), system = system_, uid = uid_, cameraQueue = cameraQueue_,
                        replyQueue = replyQueue_, lastWriter = lastWriter_, done = std::move(done)]() mutable {
        auto made = system->makeSinkWriter(uid);
        std::string failure = made ? std::string() : made.failure();
        std::shared_ptr<PictureSink> writer = made ? std::move(made).value() : nullptr;
        if (writer) {
            *lastWriter = writer;
        }
        replyQueue->post([weak, writer = std::move(writer), failure = std::move(failure), cameraQueue,
                          done = std::move(done)]() mutable {
            auto self = weak.lock();
            if (!self || self->stopped_) {
                // Nobody wants it any more; its stream is stopped where the camera is spoken to.
                cameraQueue->post([writer = std::move(writer)]() mutable { writer.reset(); });
                return;
            }
            self->opening_ = false;
            done(std::move(writer), std::move(failure));
        });
    });
}

void CameraClient::release(std::shared_ptr<PictureSink> writer) {
    if (!writer) {
        return;
    }
    if (inPlace() && cameraQueue_->isCurrent()) {
        writer.reset();
        return;
    }
    cameraQueue_->post([writer = std::move(writer)]() mutable { writer.reset(); });
}

void CameraClient::stop() {
    assert(replyQueue_->isCurrent());
    stopped_ = true;
    onReading_ = nullptr;
}

} // namespace orvane::camera

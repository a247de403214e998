#include "extension/output_bridge.h"

#include "platform/camdev/camera_device.h"

#include "extension/device_source.h"

#include <future>

namespace orvane::extension {

std::shared_ptr<OutputBridge> OutputBridge::create(std::vector<std::unique_ptr<outputs::FrameOutput>> outputs,
                                                   std::string directory) {
    return std::shared_ptr<OutputBridge>(new OutputBridge(std::move(outputs), std::move(directory)));
}

OutputBridge::OutputBridge(std::vector<std::unique_ptr<outputs::FrameOutput>> outputs, std::string directory)
    : directory_(std::move(directory)),
      outputs_(std::move(outputs)),
      started_(outputs_.size(), false),
      problems_(outputs_.size()) {}

OutputBridge::~OutputBridge() {
    stop();
}

void OutputBridge::start() {
    // The outputs report consumers on their own threads; the change is looked at on our queue.
    for (auto& output : outputs_) {
        output->setStreamingHandler([weak = weak_from_this()](bool) {
            if (auto self = weak.lock()) {
                self->queue_.post([weak] {
                    if (auto bridge = weak.lock()) {
                        bridge->streamingChanged();
                    }
                });
            }
        });
    }
    queue_.post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->stopped_) {
            return;
        }
        self->system_ = std::make_unique<camdev::System>(self->directory_);
        for (std::size_t i = 0; i < self->outputs_.size(); ++i) {
            self->startOutput(i);
        }
        self->revive_ = self->queue_.schedule(kReviveInterval, kReviveInterval, [weak] {
            if (auto bridge = weak.lock()) {
                bridge->reviveOutputs();
            }
        });
        self->streamingChanged();
    });
}

void OutputBridge::reviveOutputs() {
    if (stopped_) {
        return;
    }
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        if (started_[i] && outputs_[i]->isConnected()) {
            continue;
        }
        if (started_[i]) {
            // Clears the remains of the lost connection; its consumers are gone with it.
            outputs_[i]->stop();
            started_[i] = false;
            noteProblem(i, "接続が切れました");
        }
        startOutput(i);
    }
    streamingChanged();
}

void OutputBridge::startOutput(std::size_t index) {
    const auto result = outputs_[index]->start();
    started_[index] = result.ok;
    noteProblem(index, result.ok ? std::string() : result.reason);
}

void OutputBridge::noteProblem(std::size_t index, std::string reason) {
    if (problemsKnown_ && problems_[index] == reason) {
        return;
    }
    const bool first = !problemsKnown_;
    const bool changed = problems_[index] != reason;
    problems_[index] = std::move(reason);
    if (log_ && (changed || (first && !problems_[index].empty()))) {
        const auto name = outputs_[index]->name();
        log_(problems_[index].empty() ? "orvane-camera：" + name + " 出力を使えます"
                                      : "orvane-camera：" + name + " 出力を使えません（" + problems_[index] + "）");
    }
    // The first report waits until every output had its first try, so the dashboard never
    // shows a half-known state.
    if (first && index + 1 < outputs_.size()) {
        return;
    }
    problemsKnown_ = true;
    if (problemsHandler_) {
        std::string text;
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            if (!problems_[i].empty()) {
                text += outputs_[i]->name() + ": " + problems_[i] + "\n";
            }
        }
        if (!text.empty()) {
            text.pop_back();
        }
        problemsHandler_(text);
    }
}

void OutputBridge::stop() {
    std::promise<void> done;
    queue_.post([this, &done] {
        if (!stopped_) {
            stopped_ = true;
            revive_.reset();
            if (feeding_ && system_) {
                system_->stopStream(device_, stream_);
            }
            feeding_ = false;
            mappings_.clear();
            for (std::size_t i = 0; i < outputs_.size(); ++i) {
                if (started_[i]) {
                    outputs_[i]->stop();
                }
            }
            system_.reset();
        }
        done.set_value();
    });
    done.get_future().wait();
}

bool OutputBridge::findStream() {
    const auto device = camdev::findDevice(*system_, kDeviceID).device;
    const auto streams =
        device ? system_->readList(*device, camdev::selector::streams) : std::vector<camdev::ObjectID>{};
    if (streams.empty()) {
        return false;
    }
    device_ = *device;
    stream_ = streams.front();
    return true;
}

void OutputBridge::streamingChanged() {
    if (stopped_ || !system_) {
        return;
    }
    bool wanted = false;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        wanted = wanted || (started_[i] && outputs_[i]->isStreaming());
    }
    if (wanted == feeding_) {
        return;
    }
    if (!wanted) {
        system_->stopStream(device_, stream_);
        feeding_ = false;
        mappings_.clear();
        return;
    }
    if (!findStream()) {
        return;
    }
    system_->setSampleHandler(stream_, std::shared_ptr<dispatch::Executor>(&queue_, [](dispatch::Executor*) {}),
                              [weak = weak_from_this()](camdev::ReceivedSample sample) {
        auto self = weak.lock();
        if (self && !self->stopped_) {
            self->deliver(std::move(sample));
        }
    });
    feeding_ = system_->startStream(device_, stream_) == camdev::kStatusOK;
}

void OutputBridge::deliver(camdev::ReceivedSample sample) {
    if (!sample.picture) {
        return;
    }
    const auto& g = sample.picture->geometry();
    if (g.width != std::uint32_t(outputs::kFrameWidth) || g.height != std::uint32_t(outputs::kFrameHeight)) {
        return;
    }
    // Read through the surface's lasting mapping rather than the sample's own, which is new for
    // every picture and would fault each page in again.
    auto pixels = mappings_.map(sample.picture->fd(), static_cast<std::size_t>(g.byteSize()));
    const std::uint8_t* bgra = pixels ? pixels.get() : sample.picture->data();
    if (!bgra) {
        return;
    }
    // The frame holds the sample too: while it lives the host does not write into that surface.
    struct Hold {
        std::shared_ptr<const camdev::Picture> sample;
        std::shared_ptr<const std::uint8_t> pixels;
    };
    auto frame = std::make_shared<const outputs::Frame>(outputs::Frame{
        bgra, g.stride, std::make_shared<const Hold>(Hold{std::move(sample.picture), std::move(pixels)})});
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        if (started_[i]) {
            outputs_[i]->push(frame);
        }
    }
}

} // namespace orvane::extension

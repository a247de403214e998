#include "extension/output_bridge.h"

#include "extension/device_source.h"
#include "extension/outputs/picture_mappings.h"
#include "platform/camdev/picture.h"

#include <future>

namespace orvane::extension {

struct OutputBridge::Feed {
    std::vector<std::shared_ptr<outputs::FrameOutput>> outputs;
    // The pictures' memory, mapped once per surface while the stream runs.
    outputs::PictureMappings mappings;

    // On the pump's queue: `pick` as the outputs take it, or null when they cannot.
    outputs::FrameRef frameOf(const PictureChoice::Pick& pick);
    // On the pump's queue, as the pump sends `pick`. An output that is not started ignores it.
    void deliver(const PictureChoice::Pick& pick) {
        if (const auto frame = frameOf(pick)) {
            for (const auto& output : outputs) {
                output->push(frame);
            }
        }
    }
};

std::shared_ptr<OutputBridge> OutputBridge::create(std::vector<std::unique_ptr<outputs::FrameOutput>> outputs,
                                                   std::weak_ptr<DeviceSource> device) {
    return std::shared_ptr<OutputBridge>(new OutputBridge(std::move(outputs), std::move(device)));
}

OutputBridge::OutputBridge(std::vector<std::unique_ptr<outputs::FrameOutput>> outputs,
                           std::weak_ptr<DeviceSource> device)
    : device_(std::move(device)),
      feed_(std::make_shared<Feed>(
          Feed{{std::make_move_iterator(outputs.begin()), std::make_move_iterator(outputs.end())}, {}})),
      outputs_(feed_->outputs),
      started_(outputs_.size(), false),
      problems_(outputs_.size()) {}

OutputBridge::~OutputBridge() {
    stop();
}

void OutputBridge::start() {
    // Memory an output lends goes to the host, through the pump's queue, which knows the sink.
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        outputs_[i]->setLendingHandler(
            [device = device_, lender = static_cast<std::uint32_t>(i)](outputs::LendableMemory memory) {
            if (auto d = device.lock()) {
                d->onQueue([lender, memory = std::move(memory)](DeviceSource& source) mutable {
                    source.setLendableMemory(lender, std::move(memory));
                });
            }
        });
    }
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
    if (!result.ok) {
        return;
    }
    // Until the pump feeds it, an output holds the pump's idle picture: a V4L2 device is listed
    // as a camera only once it has a picture, and a reader that opens it before the pump runs
    // then gets black from the start.
    if (auto device = device_.lock()) {
        device->onQueue([feed = feed_, output = outputs_[index]](DeviceSource& d) {
            if (const auto frame = feed->frameOf(d.pictures.idle())) {
                output->push(frame);
            }
        });
    }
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
            stopFeeding();
            for (std::size_t i = 0; i < outputs_.size(); ++i) {
                if (started_[i]) {
                    outputs_[i]->stop();
                }
            }
        }
        done.set_value();
    });
    done.get_future().wait();
}

void OutputBridge::stopFeeding() {
    if (!feeding_) {
        return;
    }
    feeding_ = false;
    auto device = device_.lock();
    if (!device) {
        return;
    }
    // Waiting here is safe: the pump's queue never waits for ours. Should the device go before
    // the work runs, the dropped work breaks the promise and the wait ends all the same.
    auto left = std::make_shared<std::promise<void>>();
    auto done = left->get_future();
    device->onQueue([feed = feed_, left = std::move(left)](DeviceSource& d) {
        d.stopLocalViewer();
        // The pump no longer ticks for the outputs, so what they hold now stays until it feeds
        // them again: that is its idle picture, never the newest one ageing unseen.
        feed->deliver(d.pictures.idle());
        feed->mappings.clear();
        left->set_value();
    });
    device.reset();
    done.wait();
}

void OutputBridge::streamingChanged() {
    if (stopped_) {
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
        stopFeeding();
        return;
    }
    auto device = device_.lock();
    if (!device) {
        return;
    }
    device->onQueue([feed = feed_](DeviceSource& d) {
        d.startLocalViewer([feed](const PictureChoice::Pick& pick) { feed->deliver(pick); });
    });
    feeding_ = true;
}

outputs::FrameRef OutputBridge::Feed::frameOf(const PictureChoice::Pick& pick) {
    const auto& picture = pick.picture;
    if (!picture) {
        return nullptr;
    }
    const auto& g = picture->geometry();
    if (g.width != std::uint32_t(outputs::kFrameWidth) || g.height != std::uint32_t(outputs::kFrameHeight) ||
        g.pixelFormat != camdev::kPixelFormatI420) {
        return nullptr;
    }
    // Read through the surface's lasting mapping rather than the picture's own, which is new for
    // every picture from the host and would fault each page in again.
    outputs::MemoryIdentity memory;
    auto pixels = mappings.map(picture->fd(), static_cast<std::size_t>(g.byteSize()), &memory);
    const std::uint8_t* i420 = pixels.get();
    if (!i420) {
        const auto* own = dynamic_cast<const camdev::Picture*>(picture.get());
        i420 = own ? own->data() : nullptr;
    }
    if (!i420) {
        return nullptr;
    }
    // The frame holds the picture too: while it lives the host does not write into that surface.
    struct Hold {
        std::shared_ptr<const camdev::PixelBuffer> picture;
        std::shared_ptr<const std::uint8_t> pixels;
    };
    return std::make_shared<const outputs::Frame>(outputs::Frame{
        i420, g.stride, std::make_shared<const Hold>(Hold{picture, std::move(pixels)}), memory, pick.serial});
}

} // namespace orvane::extension

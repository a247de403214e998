/*
 * Runs the virtual camera: a timer-driven pump sends the current picture, or black, to the source
 * stream and to an in-process viewer, while a consume loop takes pictures from the sink stream.
 * Each sink picture goes into `pictures`, and its arrival can move the pump's `grid`; the pump
 * then picks by time. Stream state is touched on `q`, and work queued there holds the device
 * weakly, so it does nothing once the device is gone. Property notices are posted to
 * `announcements`. The pump runs while `sourceStarts` is above zero, and the local viewer counts
 * as one start.
 */
#include "extension/device_source.h"

#include "platform/dispatch/serial_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

namespace orvane::extension {

namespace {

// `_Exit` runs no static destructors or exit handlers and need not flush streams, hence the
// explicit flush before it.
void exitWithMessage(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

// Black in the camera's colours (limited-range I420).
void fillBlack(camdev::Picture& picture) {
    const auto& g = picture.geometry();
    // The luma plane is stride times height, so row padding is filled too; the remaining bytes up
    // to `byteSize()` are chroma, where 128 means no colour.
    const std::size_t luma = std::size_t{g.stride} * g.height;
    std::memset(picture.mutableData(), 16, luma);
    std::memset(picture.mutableData() + luma, 128, static_cast<std::size_t>(g.byteSize()) - luma);
}

// Two steps, because `weak_from_this()` yields nothing until a `shared_ptr` owns the object; the
// streams are therefore made after construction.
std::shared_ptr<DeviceSource> DeviceSource::create(Environment environment) {
    auto device = std::shared_ptr<DeviceSource>(new DeviceSource(std::move(environment)));
    device->makeStreams();
    return device;
}

DeviceSource::DeviceSource(Environment environment)
    // Steps 1 and 2: the fields start empty (their initialisers), then q and announcements.
    : q(environment.q ? environment.q : std::make_shared<dispatch::SerialQueue>("pellix.extension")),
      announcements(environment.announcements ? environment.announcements
                                              : std::make_shared<dispatch::SerialQueue>("pellix.extension.announce")),
      hostClock_(environment.hostClock ? environment.hostClock : camdev::hostTimeNow),
      fatalError_(environment.fatalError ? environment.fatalError : exitWithMessage) {
    // Step 3: the black frame, made once.
    auto picture =
        camdev::Picture::create(camdev::PictureGeometry{kWidth, kHeight, kWidth, camdev::kPixelFormatI420});
    if (!picture) {
        // A replaced `fatalError_` may return, so the constructor leaves here rather than
        // dereference the null picture below.
        fatalError_("black frame: no shared memory");
        return;
    }
    fillBlack(*picture);
    pictures = PictureChoice(std::move(picture));
}

// Must run before the device is used: the other methods dereference `source->stream` and
// `sink->stream` without a check.
void DeviceSource::makeStreams() {
    // Step 5: the device.
    device = std::make_shared<camdev::Device>(kDeviceName, kDeviceID, std::nullopt, *this);
    // Step 6: the one format, shared by both streams.
    const camdev::StreamFormat format{
        camdev::VideoFormatDescription{camdev::kPixelFormatI420, kWidth, kHeight}, kFrameDuration, kFrameDuration, {}};
    // Steps 7 and 8.
    source = std::make_shared<StreamSource>(format, *this, false);
    // The stream takes its `StreamSource` by reference, so that object has to exist first and
    // receives the stream afterwards.
    source->stream =
        std::make_shared<camdev::Stream>(kSourceStreamName, kSourceStreamID, camdev::StreamDirection::source,
                                         camdev::StreamClockType::hostTime, *source);
    sink = std::make_shared<StreamSource>(format, *this, true);
    sink->stream = std::make_shared<camdev::Stream>(kSinkStreamName, kSinkStreamID, camdev::StreamDirection::sink,
                                                    camdev::StreamClockType::hostTime, *sink);
    // Step 9: the host takes the first stream as the source and the second as the sink.
    if (const auto added = device->addStream(source->stream); !added) {
        fatalError_("addStream: " + added.failure().description);
        return;
    }
    if (const auto added = device->addStream(sink->stream); !added) {
        fatalError_("addStream: " + added.failure().description);
    }
}

DeviceSource::~DeviceSource() = default;

camdev::PropertySet DeviceSource::availableProperties() const {
    return {camdev::property::deviceTransportType, camdev::property::deviceModel};
}

camdev::DeviceProperties DeviceSource::deviceProperties(const camdev::PropertySet& properties, camdev::Error*) {
    camdev::DeviceProperties result;
    // Only the properties asked for are filled in; the others keep their defaults.
    if (properties.count(camdev::property::deviceTransportType)) {
        result.transportType = kTransportVirtual;
    }
    if (properties.count(camdev::property::deviceModel)) {
        result.model = kModel;
    }
    return result;
}

// The given values are ignored and the call still reports success.
bool DeviceSource::setDeviceProperties(const camdev::DeviceProperties&, camdev::Error*) {
    return true;
}

// The queued work does not keep the device alive. If the device is gone when its turn comes, the
// work is destroyed without running, along with whatever it captured; `OutputBridge::stopFeeding`
// relies on that to end its wait.
void DeviceSource::onQueue(std::function<void(DeviceSource&)> work) {
    q->post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) {
            work(*self);
        }
    });
}

// Counts clients: with two starts and two stops the count goes 1, 2, 1, 0, and the running state
// is announced at the first and the last of these. A later client joins the grid already running
// instead of restarting it.
void DeviceSource::startSource() {
    ++sourceStarts;
    if (sourceStarts == 1) {
        announceRunning();
    }
    if (timer) {
        return;
    }
    // The first tick comes at once.
    const auto start = nanoseconds(now());
    grid.start(start);
    armPump(start);
}

void DeviceSource::stopSource() {
    // Clamped at zero, so a surplus stop cannot swallow the next start.
    sourceStarts = std::max<std::int64_t>(sourceStarts - 1, 0);
    if (sourceStarts > 0) {
        return;
    }
    if (timer) {
        timer->cancel();
        timer.reset();
    }
    announceRunning();
}

PumpGrid::Nanoseconds DeviceSource::nanoseconds(const camdev::Time& time) {
    // Exact integer arithmetic: a time that went through a double may come out a nanosecond
    // early, and a timer armed from it would then miss its tick by that nanosecond.
    if (!time.valid()) {
        return 0;
    }
    constexpr std::int64_t kBillion = 1'000'000'000;
    const std::int64_t seconds = time.value / time.timescale;
    const std::int64_t rest = time.value % time.timescale;
    // Splitting off whole seconds keeps the products small, where `value * kBillion` could
    // overflow. For 1001/30: 33 seconds, rest 11, so 33,000,000,000 + 366,666,666 = 33,366,666,666
    // ns, rounded down.
    return seconds * kBillion + rest * kBillion / time.timescale;
}

void DeviceSource::armPump(PumpGrid::Nanoseconds now) {
    // One timer per tick: the grid moves its ticks, so a fixed repeating timer cannot follow it.
    const auto delay = std::chrono::nanoseconds(std::max<PumpGrid::Nanoseconds>(grid.due() - now, 0));
    // The one-hour repeat does not pace the pump, since `pumpFrame` puts a new timer in place
    // after each tick. An overdue tick gets delay 0: due at 1,000 ns and now at 1,200 fires at
    // once, while now at 400 waits 600.
    timer = q->schedule(delay, std::chrono::hours(1), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->pumpFrame();
        }
    });
}

// One clock reading serves the grid, the picture's choice and timestamp, and the next delay, so
// they cannot disagree.
void DeviceSource::pumpFrame() {
    const camdev::Time time = now();
    const auto at = nanoseconds(time);
    if (grid.tick(at) != PumpGrid::Tick::wait) {
        sendPicture(time);
    }
    // `stopSource` clears the timer; arming without this check would revive a stopped pump.
    if (timer) {
        armPump(at);
    }
}

void DeviceSource::sendPicture(const camdev::Time& time) {
    const PictureChoice::Pick pick = pictures.at(nanoseconds(time));
    const auto& picture = pick.picture;
    if (!picture) {
        return;
    }
    const auto format = camdev::formatDescriptionForImageBuffer(*picture);
    if (!format) {
        return;
    }
    // The sample carries the pump's time, not the picture's arrival, so a picture sent again still
    // gets a fresh timestamp.
    const camdev::SampleTiming timing{kFrameDuration, time, camdev::Time::invalid()};
    std::optional<camdev::SampleBuffer> sample;
    if (camdev::makeReadySampleBuffer(picture, *format, timing, sample) != camdev::kStatusOK || !sample) {
        return;
    }
    source->stream->sendSampleBuffer(*sample, 0, camdev::hostTimeNanoseconds(time));
    if (localViewer_) {
        localViewer_(pick);
    }
    // Reached only when a sample was built and sent; the early returns above leave the count
    // alone.
    ++picturesSent;
}

void DeviceSource::startLocalViewer(LocalViewer viewer) {
    // Read before the assignment below, so that replacing a viewer does not add a second start.
    const bool counted = static_cast<bool>(localViewer_);
    localViewer_ = std::move(viewer);
    if (!counted && localViewer_) {
        startSource();
    }
}

void DeviceSource::stopLocalViewer() {
    // Balances the single start of `startLocalViewer`; a repeated call finds no viewer and leaves
    // the count alone.
    if (localViewer_) {
        localViewer_ = nullptr;
        stopSource();
    }
}

namespace {
// One key space for the memory of all lenders: the lender's number above an output's own keys.
constexpr int kLenderShift = 48;
// The key keeps its low 48 bits and the lender takes the 16 above them: lender 2 with key 5 gives
// 0x0002000000000005. Higher bits of either are cut off, so keys must differ within their low 48
// bits.
std::uint64_t lendingKey(std::uint32_t lender, std::uint64_t key) {
    return (std::uint64_t(lender) << kLenderShift) | (key & ((std::uint64_t(1) << kLenderShift) - 1));
}
} // namespace

// Replaces one lender's whole set and tells the sink client just the difference. Going from keys
// {1, 2} to {2, 3} withdraws 1, lends 3 and sends nothing for 2. Pieces are compared by key alone,
// so different memory needs a new key.
void DeviceSource::setLendableMemory(std::uint32_t lender, LendableMemory memory) {
    LendableMemory now;
    for (auto& [key, piece] : memory) {
        // A null piece counts as absent, so one lent earlier under that key is withdrawn.
        if (piece) {
            now.emplace(lendingKey(lender, key), std::move(piece));
        }
    }
    // The map is ordered with the lender in the top bits, so one lender's entries form a single
    // run, ending where the next lender's keys would begin.
    const auto first = lendable_.lower_bound(lendingKey(lender, 0));
    const auto last = lendable_.lower_bound(lendingKey(lender + 1, 0));
    for (auto it = first; it != last; ++it) {
        // With no sink client only the map changes; `startSink` lends what it then holds.
        if (sinkClient && now.count(it->first) == 0) {
            sink->stream->withdrawMemory(*sinkClient, it->first);
        }
    }
    for (const auto& [key, piece] : now) {
        if (sinkClient && lendable_.count(key) == 0) {
            sink->stream->lendMemory(*sinkClient, key, piece);
        }
    }
    // Erasing comes first because `merge` does not overwrite keys already present.
    lendable_.erase(first, last);
    lendable_.merge(now);
}

// Requires `sinkClient` to be set, as it is dereferenced for each piece.
void DeviceSource::lendAll() {
    for (const auto& [key, piece] : lendable_) {
        sink->stream->lendMemory(*sinkClient, key, piece);
    }
}

void DeviceSource::startSink(const camdev::Client& client) {
    // Set first, since both calls below use it.
    sinkClient = client;
    lendAll();
    consumeNext();
}

void DeviceSource::stopSink() {
    // The chain ends at its next consumeNext; the newest picture simply ages out.
    sinkClient.reset();
}

void DeviceSource::consumeNext() {
    if (!sinkClient) {
        return;
    }
    sink->stream->consumeSampleBuffer(
        *sinkClient, [weak = weak_from_this()](std::optional<camdev::SampleBuffer> sample, std::uint64_t sequenceNumber,
                                               std::uint32_t, bool, std::optional<camdev::Error>) {
            if (auto self = weak.lock()) {
                // The answer is handed to `q` whatever thread it comes on, because the pictures
                // and the grid belong to that queue.
                self->onQueue([sample = std::move(sample), sequenceNumber](DeviceSource& device) mutable {
                    device.receiveSinkSample(std::move(sample), sequenceNumber);
                });
            }
        });
}

void DeviceSource::receiveSinkSample(std::optional<camdev::SampleBuffer> sample, std::uint64_t sequenceNumber) {
    if (sample && sample->imageBuffer) {
        const camdev::Time time = now();
        pictures.arrived(std::move(sample->imageBuffer), nanoseconds(time));
        sink->stream->notifyScheduledOutputChanged(
            camdev::ScheduledOutput{sequenceNumber, camdev::hostTimeNanoseconds(time)});
        // The next request goes out before the pump is run for this picture.
        consumeNext();
        // A new picture may pull the pump's tick in, so that it goes out as it arrives.
        if (timer && grid.arrival(nanoseconds(time))) {
            pumpFrame();
        }
        return;
    }
    // No picture came, so the next request waits `kSinkRetryDelay` rather than spinning. The map
    // keeps the timer alive until it fires and removes its own entry; if the sink has stopped by
    // then, `consumeNext` ends the chain.
    const auto id = nextRetry_++;
    retries_[id] = q->schedule(kSinkRetryDelay, std::chrono::hours(1), [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) {
            self->retries_.erase(id);
            self->consumeNext();
        }
    });
}

void DeviceSource::announceRunning() {
    camdev::PropertyState state{std::string(sourceStarts > 0 ? "1" : "0")};
    // The notice carries its own stream pointer and a copy of the state, so the other queue never
    // reads this object's fields.
    announcements->post([stream = source->stream, state] {
        stream->notifyPropertiesChanged({{kRunningProperty, state}});
    });
}

void DeviceSource::setOutputProblems(std::string text) {
    // An unchanged text sends no notice.
    if (text == outputProblems) {
        return;
    }
    outputProblems = std::move(text);
    camdev::PropertyState state{outputProblems};
    announcements->post([stream = source->stream, state] {
        stream->notifyPropertiesChanged({{kOutputProblemsProperty, state}});
    });
}

std::string DeviceSource::readOutputProblems() {
    // On `q` itself, posting and waiting would block the very queue that has to answer.
    if (q->isCurrent()) {
        return outputProblems;
    }
    auto answer = std::make_shared<std::promise<std::string>>();
    auto result = answer->get_future();
    // Posted directly rather than through `onQueue`, which skips its work when the device is gone;
    // the promise would then stay unset and `get()` would wait forever. Here a vanished device
    // answers with an empty text.
    q->post([weak = weak_from_this(), answer] {
        auto self = weak.lock();
        answer->set_value(self ? self->outputProblems : std::string());
    });
    return result.get();
}

bool DeviceSource::readRunning() {
    if (q->isCurrent()) {
        return sourceStarts > 0;
    }
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    q->post([weak = weak_from_this(), answer] {
        auto self = weak.lock();
        // Works like `readOutputProblems`; a device that is gone counts as not running.
        answer->set_value(self && self->sourceStarts > 0);
    });
    return result.get();
}

} // namespace orvane::extension

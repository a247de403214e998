#include "host/receiver/receiver.h"

#include "host/camera/camera_system.h"
#include "host/status/sidecar.h"
#include "platform/defaults/store.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/system/activity.h"

#include <cassert>
#include <stdexcept>

namespace orvane {

namespace {

// Seconds between the Unix epoch and 2001-01-01T00:00:00Z, the origin of the absolute clock.
constexpr double kAbsoluteEpochOffset = 978307200.0;

ReceiverServices withDefaults(ReceiverServices services) {
    if (!services.main) {
        throw std::invalid_argument("Receiver needs a main-thread executor");
    }
    if (!services.queue) {
        services.queue = std::make_shared<dispatch::SerialQueue>("pellix.mac");
    }
    if (!services.cameraQueue && services.camera) {
        services.cameraQueue = std::make_shared<dispatch::SerialQueue>("pellix.camera");
    }
    if (!services.absoluteTime) {
        services.absoluteTime = [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            return std::chrono::duration<double>(since).count() - kAbsoluteEpochOffset;
        };
    }
    if (!services.currentDate) {
        services.currentDate = [] { return std::chrono::system_clock::now(); };
    }
    if (!services.log) {
        services.log = [](std::string_view) {};
    }
    if (!services.sidecarDisplayPresent) {
        services.sidecarDisplayPresent = [] { return status::sidecarDisplayPresent(); };
    }
    return services;
}

usage::Usage initialUsage(const ReceiverServices& services) {
    return services.defaults ? usage::loadUsage(*services.defaults) : usage::Usage{};
}

// The setting as the user left it; a value this version does not know counts as no setting.
video::FramingMode initialFraming(const ReceiverServices& services) {
    const auto stored = services.defaults ? services.defaults->value(std::string(kFramingModeKey)) : std::nullopt;
    if (stored && stored->is_string()) {
        if (const auto mode = video::framingModeNamed(stored->get<std::string>())) {
            return *mode;
        }
    }
    return video::FramingMode::automatic;
}

} // namespace

Receiver::Receiver(ReceiverServices services)
    : services_(withDefaults(std::move(services))),
      model_(services_.main, initialUsage(services_), services_.currentDate,
             // The model never outlives the receiver: whoever holds it holds the receiver.
             [this](bool visible, const void* view) { setPreviewWindow(visible, view); },
             initialFraming(services_), [this](video::FramingMode mode) { setFramingMode(mode); }),
      senders_(*this, services_.queue, services_.log) {
    queueState_.stream = std::make_unique<StreamDecoder>(services_.decoderFactory,
                                                         [this](const std::string& line) { log(line); });
    // Read again rather than from the model: a receiver may be made off the main thread.
    queueState_.stream->setFramingMode(initialFraming(services_));
}

// Out of line so that the owned platform types are complete here.
Receiver::~Receiver() = default;

void Receiver::onMain(std::function<void(Receiver&)> work) {
    services_.main->post([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

Receiver::MainState& Receiver::mainState() {
    assert(services_.main->isCurrent() && "main-thread field touched off the main thread");
    return mainState_;
}

const Receiver::MainState& Receiver::mainState() const {
    assert(services_.main->isCurrent() && "main-thread field touched off the main thread");
    return mainState_;
}

Receiver::QueueState& Receiver::queueState() {
    assert(services_.queue->isCurrent() && "queue field touched off the queue");
    return queueState_;
}

const Receiver::QueueState& Receiver::queueState() const {
    assert(services_.queue->isCurrent() && "queue field touched off the queue");
    return queueState_;
}

} // namespace orvane

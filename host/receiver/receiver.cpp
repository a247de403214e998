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
    if (!services.absoluteTime) {
        services.absoluteTime = [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            return std::chrono::duration<double>(since).count() - kAbsoluteEpochOffset;
        };
    }
    if (!services.currentDate) {
        services.currentDate = [] { return std::chrono::system_clock::now(); };
    }
    if (!services.sidecarDisplayPresent) {
        services.sidecarDisplayPresent = [] { return status::sidecarDisplayPresent(); };
    }
    return services;
}

usage::Usage initialUsage(const ReceiverServices& services) {
    return services.defaults ? usage::loadUsage(*services.defaults) : usage::Usage{};
}

} // namespace

const std::string& waitingDetail() {
    static const std::string text = "接続待ち。iPadでOrvaneアプリを開いてください";
    return text;
}

Receiver::Receiver(ReceiverServices services)
    : services_(withDefaults(std::move(services))),
      headline(objectWillChange, *services_.main, "確認しています"),
      summary(objectWillChange, *services_.main, "確認しています"),
      usage(objectWillChange, *services_.main, initialUsage(services_)),
      extensionState(objectWillChange, *services_.main, status::StepState::waiting),
      extensionDetail(objectWillChange, *services_.main, "確認しています"),
      needsRelaunch(objectWillChange, *services_.main, false),
      pairingURL(objectWillChange, *services_.main, std::nullopt),
      pairingStatus(objectWillChange, *services_.main, "接続を準備しています"),
      iPadConnected(objectWillChange, *services_.main, false),
      iPadDetail(objectWillChange, *services_.main, waitingDetail()),
      cameraLive(objectWillChange, *services_.main, false),
      cameraDetail(objectWillChange, *services_.main, "Meet・Zoomのカメラで「Orvane (iPad)」を選びます"),
      cameraName(objectWillChange, *services_.main, "Orvane (iPad)"),
      sidecarConnected(objectWillChange, *services_.main, false),
      cameraInUse(objectWillChange, *services_.main, false),
      previewAvailable(objectWillChange, *services_.main, false) {}

// Out of line so that the owned platform types are complete here.
Receiver::~Receiver() = default;

void Receiver::onMain(std::function<void(Receiver&)> work) {
    services_.main->post([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void Receiver::assertMain() const {
    assert(services_.main->isCurrent() && "main-thread field touched off the main thread");
}

void Receiver::assertQueue() const {
    assert(services_.queue->isCurrent() && "queue field touched off the queue");
}

} // namespace orvane

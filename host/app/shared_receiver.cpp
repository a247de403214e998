#include "host/app/shared_receiver.h"

#include "host/app/qt_main_thread.h"
#include "host/camera/host_camera_system.h"
#include "host/pairing/listener_parameters.h"
#include "host/pairing/pairing_key.h"
#include "platform/defaults/json_file_store.h"
#include "platform/system/camera_activator.h"
#include "platform/system/idle_inhibitor.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace orvane::app {

namespace {

constexpr const char* kActivityReason = "iPadのカメラを受け取っています";

std::optional<std::string> kernelHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return std::nullopt;
    }
    std::string text(name);
    return text.substr(0, text.find('.'));
}

// Test-only: lets the application tests run beside a receiver that already holds 47823.
std::uint16_t listenerPort() {
    if (const char* value = std::getenv("ORVANE_TEST_LISTENER_PORT")) {
        char* end = nullptr;
        const long port = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && port > 0 && port < 65536) {
            return static_cast<std::uint16_t>(port);
        }
    }
    return pairing::listenerPort;
}

} // namespace

ReceiverServices makeAppServices() {
    ReceiverServices services;
    services.main = std::make_shared<QtMainThread>();
    services.defaults = std::make_shared<defaults::JsonFileStore>();
    services.camera = std::make_shared<camera::HostCameraSystem>();
    services.loadOrCreatePairingKey = [] { return pairing::loadOrCreatePairingKey(); };
    services.localHostName = kernelHostName;
    services.makeListener = [](const std::vector<std::uint8_t>& key, std::uint16_t port) {
        return pairing::makeListener(key, port);
    };
    services.listenerPort = listenerPort();
    services.activator = std::make_shared<system::CameraActivator>(system::CameraActivator::Options{});
    services.beginActivity = [] { return system::beginIdleInhibitor("Orvane", kActivityReason); };
    return services;
}

const std::shared_ptr<Receiver>& sharedReceiver() {
    // Deliberately leaked: the receiver's queue thread runs until the process ends, and no
    // destructor may race it at exit.
    static std::once_flag once;
    static std::shared_ptr<Receiver>* instance = nullptr;
    std::call_once(once, [] { instance = new std::shared_ptr<Receiver>(std::make_shared<Receiver>(makeAppServices())); });
    return *instance;
}

} // namespace orvane::app

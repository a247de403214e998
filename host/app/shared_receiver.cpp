// The host's wiring: which real component feeds which. The receiver, the camera system, the
// pairing key, the listener, the log and the activation are chosen here and nowhere else; the
// dashboard window and the tray bind to the receiver's model (dashboard_window.cpp, main.cpp).
//
// Threads of the host and what each owns:
//   main ("orvane", the Qt event loop)
//       every widget, the tray and the single-instance socket; the receiver's model (the
//       observable fields, the preview pictures) and its main-thread state (preview views,
//       start and activation flags, the idle inhibitor). Reached from the queue only by
//       Receiver::onMain.
//   receiver queue ("pellix.mac", a SerialQueue)
//       the receiver's queue state: listener, current sender, stream format, decoder, sink
//       writer, the per-second counters and the meter timer. Reached from the main thread only
//       by posting to it. It never calls into the camera system itself. Every sender (the
//       tablet's TLS connection, the browser page) reports to Receiver::senderInput() on this
//       queue: a transport running on a thread of its own posts to Receiver::queue() first and
//       holds the input weakly.
//   camera queue ("pellix.camera", a SerialQueue, made by the receiver)
//       every camera-device call (in-use state, device name, outputs, opening and dropping the
//       sink writer) through camera::CameraClient, which posts the answers back to the receiver
//       queue. These calls can wait on orvane-camera (up to the request timeout); a camera
//       process that is stopped or slow costs decoding and the preview nothing.
//   host name ("pellix.name", a SerialQueue, made by the receiver when it starts listening)
//       the one lookup of the computer's network name, which asks Avahi on the system bus and
//       can wait seconds; the answer is posted back to the receiver queue, and the pairing
//       link appears then. The listener and the meter do not wait for it.
//   network ("pellix.net", one per process, inside platform/net)
//       every socket: both ports' acceptors, the tablet's TLS connections and Boost.Beast's
//       HTTPS and WebSocket connections of the browser pages; it owns no receiver state and
//       only posts completions to the queue that started the listener or connection, and the
//       receiver's calls reach it by posting back.
//   network watch ("pellix.netwatch", inside platform/net)
//       waits for the kernel's address and route notices; when the computer has moved to another
//       network it makes the page's new certificate and link there, and posts the link to the
//       receiver queue.
//   camera-device clients ("camdev.client", one per camdev::System in platform/camdev)
//       the socket to orvane-camera: they read replies, notices and pictures and deliver
//       property listeners on the executor those were registered with (the camera queue). The
//       activation's probe has a System of its own and polls from the activator's worker
//       threads, so a slow camera never holds up the queue's pictures or the window.
// The one hand-off under a lock is the preview's single-picture slot between the receiver
// queue and the main thread (only the newest picture waits there). Otherwise nothing is shared
// between threads under a lock: values cross by posting, and every handler that can outlive its
// owner holds a weak_ptr.

#include "host/app/shared_receiver.h"

#include "host/app/qt_main_thread.h"
#include "host/audio/microphone.h"
#include "platform/camdev/camera_device.h"
#include "host/camera/host_camera_system.h"
#include "host/pairing/listener_parameters.h"
#include "host/pairing/pairing_key.h"
#include "host/web/page_endpoint.h"
#include "platform/keystore/secret_store.h"
#include "platform/defaults/json_file_store.h"
#include "platform/defaults/write_behind_store.h"
#include "platform/log/log_file.h"
#include "platform/camdev/system.h"
#include "platform/system/camera_activator.h"
#include "platform/system/host_name.h"
#include "platform/system/idle_inhibitor.h"

#include <cstdlib>
#include <mutex>

namespace orvane::app {

namespace {

constexpr const char* kActivityReason = "iPadのカメラを受け取っています";

// Test-only: lets the application tests run beside a receiver that already holds the ports.
std::uint16_t portFromEnvironment(const char* name, std::uint16_t standard) {
    if (const char* value = std::getenv(name)) {
        char* end = nullptr;
        const long port = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && port > 0 && port < 65536) {
            return static_cast<std::uint16_t>(port);
        }
    }
    return standard;
}

std::uint16_t listenerPort() {
    return portFromEnvironment("ORVANE_TEST_LISTENER_PORT", pairing::listenerPort);
}

// The sender page's listener with its certificate, which names this computer as phones reach it
// now; it is kept beside the pairing key and made anew when the computer's addresses change.
ReceiverServices::PageSource makePageListener(std::shared_ptr<net::DescriptorBudget> budget,
                                              const std::vector<std::uint8_t>& key, const std::string& hostName,
                                              std::shared_ptr<SenderInput> input,
                                              std::shared_ptr<dispatch::Executor> queue,
                                              std::function<void(const std::optional<std::string>&)> linkChanged) {
    ReceiverServices::PageSource result;
    const auto root = keystore::FileSecretStore::defaultRoot();
    if (!root) {
        result.error = "no home folder for the certificate";
        return result;
    }
    web::PageEndpoint::Options options;
    options.listener.pairingKey = key;
    options.listener.computerName = hostName;
    options.listener.port = pagePort();
    options.listener.descriptorBudget = std::move(budget);
    options.listener.log = [](const std::string& line) { appendLogLine(line); };
    options.certificatePath = *root / pairing::kPairingService / web::kCertificateFileName;
    // The kernel says when an address or a route changes; a move between networks settles
    // within a second or two.
    options.watch = net::AddressWatch::Options{};
    options.linkChanged = std::move(linkChanged);
    auto endpoint = web::PageEndpoint::start(std::move(options), std::move(queue), input, result.error);
    if (endpoint) {
        result.link = endpoint->link();
        result.source = std::move(endpoint);
    }
    return result;
}

} // namespace

std::uint16_t pagePort() {
    return portFromEnvironment("ORVANE_TEST_PAGE_PORT", web::kPagePort);
}

ReceiverServices makeAppServices() {
    ReceiverServices services;
    services.main = std::make_shared<QtMainThread>();
    services.log = [](std::string_view line) { appendLogLine(line); };
    // The usage counts change every live second: they reach the file from a thread of their
    // own, at most every 10 s and at the ordered stop.
    services.defaults = std::make_shared<defaults::WriteBehindStore>(std::make_unique<defaults::JsonFileStore>());
    services.camera = std::make_shared<camera::HostCameraSystem>();
    services.loadOrCreatePairingKey = [] { return pairing::loadOrCreatePairingKey(); };
    services.localHostName = [] { return system::localHostName(); };
    // Both ports' peers that have not proven themselves share what the descriptor limit leaves.
    const auto budget = std::make_shared<net::DescriptorBudget>();
    services.makeListener = [budget](const std::vector<std::uint8_t>& key, std::uint16_t port) {
        auto parameters = pairing::makeListenerParameters(key);
        parameters.descriptorBudget = budget;
        return net::makeTlsListener(parameters, port);
    };
    services.listenerPort = listenerPort();
    services.makePageListener = [budget](const std::vector<std::uint8_t>& key, const std::string& hostName,
                                         std::shared_ptr<SenderInput> input, std::shared_ptr<dispatch::Executor> queue,
                                         std::function<void(const std::optional<std::string>&)> linkChanged) {
        return makePageListener(budget, key, hostName, std::move(input), std::move(queue), std::move(linkChanged));
    };
    services.makeMicrophone = [](audio::Microphone::DemandHandler onDemand) {
        return std::make_unique<audio::Microphone>(std::move(onDemand));
    };
    // The activation asks through a connection of its own: it polls from its own thread while
    // the receiver's queue uses the camera.
    system::CameraActivator::Options activation;
    activation.deviceRegistered = [probe = std::shared_ptr<camdev::System>()]() mutable {
        if (!probe) {
            probe = std::make_shared<camdev::System>();
        }
        return camdev::findDevice(*probe, camdev::camera::kDeviceUID).device.has_value();
    };
    // After the first activation the activator keeps the camera running; its restarts go to the log.
    activation.log = [](const std::string& line) { appendLogLine(line); };
    services.activator = std::make_shared<system::CameraActivator>(std::move(activation));
    services.beginActivity = [] { return system::beginIdleInhibitor("Orvane", kActivityReason); };
    return services;
}

const std::shared_ptr<Receiver>& sharedReceiver() {
    // Deliberately leaked: the receiver's queue thread runs until the process ends, and no
    // destructor may race it at exit.
    static std::once_flag once;
    static std::shared_ptr<Receiver>* instance = nullptr;
    std::call_once(once,
                   [] { instance = new std::shared_ptr<Receiver>(std::make_shared<Receiver>(makeAppServices())); });
    return *instance;
}

} // namespace orvane::app

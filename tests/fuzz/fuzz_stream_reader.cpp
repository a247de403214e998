// Feeds arbitrary bytes, in arbitrary chunks, to a tablet connection and everything behind it:
// the stream reader, the tablet sender, the sender hub with its params parsing and status
// decoding, and the decode path. A crash, a hang or a sanitizer report is a finding; cancelling
// the connection is the expected outcome of bad framing.

#include "host/receiver/receiver.h"
#include "platform/dispatch/manual_executor.h"
#include "support/fake_camera.h"
#include "support/memory_connection.h"
#include "support/receiver_probe.h"

#include <cstdlib>

using namespace orvane;

namespace {

struct Fixture {
    Fixture() {
        ReceiverServices services;
        services.main = main;
        services.queue = queue;
        services.camera = camera;
        services.cameraQueue = queue;
        receiver = std::make_shared<Receiver>(std::move(services));
    }
    std::shared_ptr<dispatch::ManualExecutor> main = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::ManualExecutor> queue = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<test::FakeCamera> camera = std::make_shared<test::FakeCamera>();
    std::shared_ptr<Receiver> receiver;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size < 1) {
        return 0;
    }
    // The first byte picks the chunk size and whether the camera is in use (the demand is then
    // meeting) and a preview visible, so every path of frame routing runs.
    const std::size_t chunk = 1 + data[0] % 64;
    fixture.camera->inUse = (data[0] & 0x80) != 0;
    fixture.queue->run(
        [&] { test::ReceiverProbe::queueState(*fixture.receiver).dashboardVisible = (data[0] & 0x40) != 0; });
    auto connection = std::make_shared<test::MemoryConnection>();
    fixture.queue->run([&] { fixture.receiver->acceptConnection(connection); });
    connection->reportState(net::Connection::State::ready);
    fixture.queue->drain();
    fixture.main->drain();
    for (std::size_t at = 1; at < size; at += chunk) {
        const auto end = std::min(size, at + chunk);
        connection->feed(std::vector<std::uint8_t>(data + at, data + end));
        fixture.queue->drain();
        fixture.main->drain();
    }
    connection->closeFromPeer();
    fixture.queue->drain();
    fixture.main->drain();
    if (!connection->cancelled()) {
        std::abort(); // the end of the stream must always end the connection
    }
    if (connection->hasStateHandler()) {
        std::abort(); // the ended connection lets go of its sender
    }
    return 0;
}

// Feeds arbitrary bytes, in arbitrary chunks, to the stream reader and everything behind it:
// handleMessage with its params parsing and status decoding. A crash, a hang or a sanitizer
// report is a finding; cancelling the connection is the expected outcome of bad framing.

#include "host/receiver/receiver.h"
#include "host/wire/stream_reader.h"
#include "platform/dispatch/manual_executor.h"
#include "support/memory_connection.h"

#include <cstdlib>

using namespace orvane;

namespace {

struct Fixture {
    Fixture() {
        ReceiverServices services;
        services.main = main;
        services.queue = queue;
        receiver = std::make_shared<Receiver>(std::move(services));
    }
    std::shared_ptr<dispatch::ManualExecutor> main = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::ManualExecutor> queue = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<Receiver> receiver;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size < 1) {
        return 0;
    }
    // The first byte picks the chunk size and the demand, so both paths of frame routing run.
    const std::size_t chunk = 1 + data[0] % 64;
    auto connection = std::make_shared<test::MemoryConnection>();
    connection->start(fixture.queue);
    fixture.queue->run([&] {
        auto& state = fixture.receiver->queueState();
        state.conn = connection;
        state.demand = (data[0] & 0x80) ? std::optional(Wire::Demand::meeting) : std::nullopt;
        state.dashboardVisible = (data[0] & 0x40) != 0;
        readNextMessage(connection, [weak = std::weak_ptr(fixture.receiver), conn = std::weak_ptr(connection)](
                                        Wire::Kind kind, std::vector<std::uint8_t> payload) {
            auto receiver = weak.lock();
            auto current = conn.lock();
            if (receiver && current && receiver->queueState().conn == current) {
                receiver->handleMessage(kind, std::move(payload));
            }
        });
    });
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
    fixture.queue->run([&] { fixture.receiver->queueState().conn.reset(); });
    return 0;
}

#pragma once
// Drains a connection's outbox (protocol::Outbox) as its socket takes more, on the thread that
// owns the connection's descriptor watch; the provider's and the client's connections share it.
//
// `Connection` has `watch` (an asio stream_descriptor), `outbox`, `outboxMutex()` (the lock that
// guards the outbox and the descriptor) and `liveFd()` (-1 once closed, read under that lock).

#include "platform/camdev/protocol.h"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <memory>
#include <mutex>

namespace orvane::camdev {

// On the watch's thread.
template <class Connection>
void flushWhenWritable(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connection->outboxMutex());
    if (connection->liveFd() < 0) {
        return;
    }
    connection->watch->async_wait(asio::posix::stream_descriptor::wait_write,
                                  [connection](const std::error_code& error) {
        if (error) {
            return;
        }
        bool again = false;
        {
            std::lock_guard lock(connection->outboxMutex());
            const int fd = connection->liveFd();
            again = fd >= 0 && connection->outbox.flush(fd) == protocol::SendResult::wouldBlock;
        }
        if (again) {
            flushWhenWritable(connection);
        }
    });
}

// Sends `packet` through the outbox; called with outboxMutex() held and liveFd() >= 0.
template <class Connection>
protocol::SendResult sendThroughOutbox(Connection& connection, const std::vector<std::uint8_t>& packet, int passFd) {
    bool flushNeeded = false;
    const auto result = connection.outbox.send(connection.liveFd(), packet, passFd, flushNeeded);
    if (flushNeeded) {
        // The descriptor watch belongs to the connection's own thread.
        asio::post(connection.watch->get_executor(),
                   [self = connection.shared_from_this()] { flushWhenWritable(self); });
    }
    return result;
}

} // namespace orvane::camdev

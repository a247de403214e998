#pragma once
// The tablet's TLS connection as a sender: once its handshake has proved the pairing key it
// reports itself ready, then cuts its byte stream into wire messages (stream_reader.h) for the
// input until the connection ends.

#include "host/receiver/sender.h"
#include "platform/dispatch/executor.h"
#include "platform/net/connection.h"

#include <memory>

namespace orvane {

class TabletSender final : public Sender, public std::enable_shared_from_this<TabletSender> {
public:
    // Takes over an accepted connection and starts it on `queue`, which must be the input's
    // queue. The connection's state handler keeps the sender alive until it is cancelled; a
    // sender whose input has gone cancels itself.
    static void start(const std::shared_ptr<net::Connection>& connection, std::shared_ptr<dispatch::Executor> queue,
                      std::weak_ptr<SenderInput> input);

    explicit TabletSender(std::shared_ptr<net::Connection> connection, std::weak_ptr<SenderInput> input);

    [[nodiscard]] Kind kind() const override { return Kind::tablet; }
    void send(std::vector<std::uint8_t> message) override;
    void cancel() override;

private:
    void stateChanged(net::Connection::State state);

    std::shared_ptr<net::Connection> connection_;
    std::weak_ptr<SenderInput> input_;
};

} // namespace orvane

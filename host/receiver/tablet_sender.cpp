/*
 * Follows one connection through its states and turns them into calls on the input. The state
 * handler holds the sender and the sender holds the connection, a cycle that keeps both alive
 * without an outside owner until the cancelled state removes the handler. Messages are read once
 * the input has been told that the sender is ready.
 */
#include "host/receiver/tablet_sender.h"

#include "host/wire/stream_reader.h"

namespace orvane {

void TabletSender::start(const std::shared_ptr<net::Connection>& connection, std::shared_ptr<dispatch::Executor> queue,
                         std::weak_ptr<SenderInput> input) {
    auto sender = std::make_shared<TabletSender>(connection, std::move(input));
    // Set before start(), so that no state change goes by unheard.
    connection->setStateHandler(
        [sender](net::Connection::State state, const std::string&) { sender->stateChanged(state); });
    connection->start(std::move(queue));
}

TabletSender::TabletSender(std::shared_ptr<net::Connection> connection, std::weak_ptr<SenderInput> input)
    : connection_(std::move(connection)),
      input_(std::move(input)) {}

void TabletSender::send(std::vector<std::uint8_t> message) {
    connection_->send(std::move(message));
}

void TabletSender::cancel() {
    connection_->cancel();
}

void TabletSender::stateChanged(net::Connection::State state) {
    auto input = input_.lock();
    switch (state) {
    // No end is reported here: cancelling leads to the cancelled state, which reports it once.
    case net::Connection::State::failed:
        connection_->cancel();
        return;
    case net::Connection::State::ready: {
        if (!input) {
            connection_->cancel();
            return;
        }
        // Must precede the reading, since the input ignores messages from a sender that is not
        // current.
        input->senderReady(shared_from_this());
        // Weak references keep a pending read from prolonging the life of the sender or the input.
        readNextMessage(connection_, [weakSelf = weak_from_this(),
                                      weakInput = input_](Wire::Kind kind, std::vector<std::uint8_t> payload) {
            auto self = weakSelf.lock();
            auto to = weakInput.lock();
            if (self && to) {
                to->senderMessage(*self, kind, std::move(payload));
            }
        });
        return;
    }
    case net::Connection::State::cancelled: {
        // Held here: removing the handler releases the reference that kept this sender alive.
        const auto self = shared_from_this();
        connection_->setStateHandler({});
        if (input) {
            input->senderEnded(*self);
        }
        return;
    }
    case net::Connection::State::setup:
    case net::Connection::State::preparing:
    case net::Connection::State::waiting:
        if (!input) {
            connection_->cancel();
        }
        return;
    }
}

} // namespace orvane

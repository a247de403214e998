#include "host/receiver/receiver.h"

// Placeholder bodies until the connection lifecycle lands.
namespace orvane {
void Receiver::startListening() { assertQueue(); }
void Receiver::listenerStateChanged(net::Listener::State, const std::string&, const std::string&,
                                    const std::vector<std::uint8_t>&) { assertQueue(); }
void Receiver::acceptConnection(const std::shared_ptr<net::Connection>&) { assertQueue(); }
void Receiver::connectionStateChanged(const std::shared_ptr<net::Connection>&, net::Connection::State) {
    assertQueue();
}
} // namespace orvane

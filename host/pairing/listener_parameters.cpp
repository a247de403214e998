#include "host/pairing/listener_parameters.h"

namespace orvane::pairing {

net::TlsPskParameters makeListenerParameters(std::span<const std::uint8_t> key) {
    return net::TlsPskParameters{std::vector<std::uint8_t>(key.begin(), key.end()), std::string(pskIdentity)};
}

net::ListenerResult makeListener(const std::vector<std::uint8_t>& key, std::uint16_t port) {
    return net::makeTlsListener(makeListenerParameters(key), port);
}

} // namespace orvane::pairing
